// A test stand-in for the UI Automation class (CLSID_CUIAutomation), as an in-process COM server
// (kestrin_uia_test_server.dll) that the Win32 tests register for the current user. It answers
// GetFocusedElement with one element whose properties the test sets, and can make any one call
// fail, so the probe's UI Automation path runs for real where the system has no automation server.
#pragma once

#include <windows.h>

namespace kestrin::wintest {

struct UiaScenario {
  int control_type = 0;  // UIA_EditControlTypeId 50004, UIA_ButtonControlTypeId 50000, ...
  BOOL enabled = TRUE;
  BOOL focused = TRUE;
  BOOL offscreen = FALSE;
  const wchar_t* class_name = L"";
  const wchar_t* name = L"";
  const wchar_t* localized_control_type = L"";
  int process_id = 0;
  // The call that fails with E_FAIL ("GetFocusedElement", "get_CurrentName", ...), or null.
  const char* failing = nullptr;
  // GetFocusedElement succeeds without an element.
  bool no_element = false;
};

// The server's exports, found with GetProcAddress.
using ConfigureFn = void (*)(const UiaScenario*);
using CountFn = long (*)();
inline constexpr char kConfigureExport[] = "kestrin_uia_test_configure";
// Objects alive (the automation object and its elements).
inline constexpr char kLiveObjectsExport[] = "kestrin_uia_test_live_objects";
// Getter calls answered, to tell that each one was reached.
inline constexpr char kCallsExport[] = "kestrin_uia_test_calls";

}  // namespace kestrin::wintest
