#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <tlhelp32.h>

#include <cstdio>

#include "focus_watcher/focus.hpp"
#include "focus_watcher/uia_win32.hpp"
#include "platform/wide_win32.hpp"

namespace kestrin::focus_watcher {
namespace {

std::string utf8(const wchar_t* s, std::size_t n) { return platform::from_wide({s, n}); }

std::optional<std::string> exe_name_of(DWORD pid) {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> name;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = ::Process32FirstW(snap, &entry); ok; ok = ::Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == pid) {
      name = utf8(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH));
      break;
    }
  }
  ::CloseHandle(snap);
  return name;
}

Error hresult_error(const char* what, HRESULT hr) {
  char code[32];
  std::snprintf(code, sizeof code, "HRESULT(0x%08lX)", static_cast<unsigned long>(hr));
  return Error(std::string(what) + " failed: " + code);
}

template <class T>
struct ComRelease {
  void operator()(T* p) const {
    if (p) p->Release();
  }
};
template <class T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

// A text getter's value. A failed call hands out nothing; a string it hands out is ours to free.
Result<std::string> get_text(uia::Element& element, HRESULT (STDMETHODCALLTYPE uia::Element::*getter)(BSTR*),
                             const char* what) {
  BSTR value = nullptr;
  HRESULT hr = (element.*getter)(&value);
  if (FAILED(hr)) return hresult_error(what, hr);
  std::string out = value ? utf8(value, ::SysStringLen(value)) : std::string();
  if (value) ::SysFreeString(value);
  return out;
}

Result<FocusState> uia_focus_snapshot() {
  HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return hresult_error("CoInitializeEx", init);
  struct Uninit {
    bool active;
    ~Uninit() {
      if (active) ::CoUninitialize();
    }
  } uninit{SUCCEEDED(init)};

  // A fresh instance each time; released (before COM is left) at the end of the snapshot.
  ComPtr<uia::Automation> automation;
  {
    void* raw = nullptr;
    HRESULT hr = ::CoCreateInstance(uia::kClsidCUIAutomation, nullptr, CLSCTX_INPROC_SERVER, uia::kIidAutomation, &raw);
    if (FAILED(hr)) return hresult_error("CoCreateInstance", hr);
    if (!raw) return Error("CoCreateInstance returned no interface");
    automation.reset(static_cast<uia::Automation*>(raw));
  }
  ComPtr<uia::Element> element;
  {
    uia::Element* raw = nullptr;
    HRESULT hr = automation->GetFocusedElement(&raw);
    if (FAILED(hr)) return hresult_error("GetFocusedElement", hr);  // nothing to release after a failure
    if (!raw) return Error("GetFocusedElement returned no element");
    element.reset(raw);
  }
  HWND foreground = ::GetForegroundWindow();
  uia::Element& e = *element;

  UiaFacts f;
  BOOL enabled = FALSE, focused = FALSE, offscreen = FALSE;
  int control_type = 0;
  HRESULT hr;
  if (FAILED(hr = e.get_CurrentControlType(&control_type))) return hresult_error("get_CurrentControlType", hr);
  if (FAILED(hr = e.get_CurrentIsEnabled(&enabled))) return hresult_error("get_CurrentIsEnabled", hr);
  if (FAILED(hr = e.get_CurrentHasKeyboardFocus(&focused))) return hresult_error("get_CurrentHasKeyboardFocus", hr);
  if (FAILED(hr = e.get_CurrentIsOffscreen(&offscreen))) return hresult_error("get_CurrentIsOffscreen", hr);
  auto class_name = get_text(e, &uia::Element::get_CurrentClassName, "get_CurrentClassName");
  if (!class_name) return std::move(class_name).error();
  auto name = get_text(e, &uia::Element::get_CurrentName, "get_CurrentName");
  if (!name) return std::move(name).error();
  int pid = 0;
  bool has_pid = SUCCEEDED(e.get_CurrentProcessId(&pid)) && pid > 0;
  auto localized = get_text(e, &uia::Element::get_CurrentLocalizedControlType, "get_CurrentLocalizedControlType");
  if (!localized) return std::move(localized).error();

  f.control_type = control_type;
  f.is_enabled = enabled != FALSE;
  f.has_keyboard_focus = focused != FALSE;
  f.is_offscreen = offscreen != FALSE;
  f.class_name = std::move(class_name).value();
  f.name = std::move(name).value();
  f.localized_control_type = std::move(localized).value();
  // Without the element's process, the foreground window's.
  DWORD owner = has_pid ? static_cast<DWORD>(pid) : 0;
  if (!has_pid && foreground) {
    DWORD fg_pid = 0;
    if (::GetWindowThreadProcessId(foreground, &fg_pid) != 0 && fg_pid != 0) owner = fg_pid;
  }
  if (owner != 0) f.exe_name = exe_name_of(owner);
  element.reset();
  automation.reset();
  return classify_uia(f);
}

class Win32Probe final : public FocusProbe {
 public:
  Result<FocusState> uia_snapshot() override { return uia_focus_snapshot(); }

  FocusState window_snapshot() override {
    WindowFacts f;
    HWND fg = ::GetForegroundWindow();
    if (!fg) return classify_window(f);
    f.has_foreground = true;
    HWND focus = nullptr;
    if (DWORD tid = ::GetWindowThreadProcessId(fg, nullptr)) {
      GUITHREADINFO info{};
      info.cbSize = sizeof info;
      if (::GetGUIThreadInfo(tid, &info)) {
        focus = info.hwndFocus;
        f.has_caret = info.hwndCaret != nullptr;
      }
    }
    wchar_t cls[256];
    int n = ::GetClassNameW(focus ? focus : fg, cls, 256);
    f.class_name = n > 0 ? utf8(cls, static_cast<std::size_t>(n)) : std::string();
    if (int len = ::GetWindowTextLengthW(fg); len > 0) {
      std::wstring title(static_cast<std::size_t>(len) + 1, L'\0');
      int got = ::GetWindowTextW(fg, title.data(), len + 1);
      f.title = utf8(title.data(), static_cast<std::size_t>(std::max(got, 0)));
    }
    DWORD pid = 0;
    DWORD tid = ::GetWindowThreadProcessId(fg, &pid);
    if (tid != 0 && pid != 0) f.exe_name = exe_name_of(pid);
    return classify_window(f);
  }
};

}  // namespace

std::shared_ptr<FocusProbe> system_focus_probe() { return std::make_shared<Win32Probe>(); }

}  // namespace kestrin::focus_watcher
