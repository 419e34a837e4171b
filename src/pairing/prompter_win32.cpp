/*
 * Shows the pairing questions as Windows dialogs. The task dialog is looked up in comctl32.dll at
 * each call. It reports unavailable when the library or function cannot be found, when the call
 * fails, or when a button other than Yes or No comes back. The message box reports unavailable
 * only when it fails and treats every result other than Yes as no. Neither keeps state between
 * calls.
 */
#include <windows.h>
#include <commctrl.h>

#include "pairing/prompter.hpp"
#include "platform/wide_win32.hpp"

namespace kestrin::pairing {
namespace {

using platform::to_wide;

using TaskDialogFn = HRESULT(WINAPI*)(HWND, HINSTANCE, PCWSTR, PCWSTR, PCWSTR, TASKDIALOG_COMMON_BUTTON_FLAGS,
                                      PCWSTR, int*);

class Win32Prompter final : public Prompter {
 public:
  DialogAnswer show_task_dialog(const std::string& title, const std::string& instruction,
                                const std::string& content, bool warning) override {
    auto wtitle = to_wide(title), winstruction = to_wide(instruction), wcontent = to_wide(content);
    // Loaded at each use: TaskDialog exists only with Common Controls v6 active in the process.
    HMODULE mod = ::LoadLibraryW(L"comctl32.dll");
    if (!mod) return DialogAnswer::unavailable;
    // The cast goes through void* to turn the FARPROC into the TaskDialog signature declared
    // above; the call relies on that signature matching.
    auto fn = reinterpret_cast<TaskDialogFn>(reinterpret_cast<void*>(::GetProcAddress(mod, "TaskDialog")));
    if (!fn) {
      ::FreeLibrary(mod);
      return DialogAnswer::unavailable;
    }
    int button = 0;
    // With no owner window and no instance the dialog stands alone. It shows only Yes and No, and
    // a warning icon for a changed fingerprint.
    HRESULT hr = fn(nullptr, nullptr, wtitle.c_str(), winstruction.c_str(), wcontent.c_str(),
                    TDCBF_YES_BUTTON | TDCBF_NO_BUTTON, warning ? TD_WARNING_ICON : TD_INFORMATION_ICON, &button);
    ::FreeLibrary(mod);
    if (FAILED(hr)) return DialogAnswer::unavailable;
    if (button == IDYES) return DialogAnswer::yes;
    if (button == IDNO) return DialogAnswer::no;
    return DialogAnswer::unavailable;
  }

  DialogAnswer show_message_box(const std::string& caption, const std::string& text) override {
    auto wcaption = to_wide(caption), wtext = to_wide(text);
    // The box is system-modal, foreground and topmost so the question is not left hidden behind
    // other windows while the caller blocks on it.
    int r = ::MessageBoxW(nullptr, wtext.c_str(), wcaption.c_str(),
                          MB_YESNO | MB_ICONQUESTION | MB_SYSTEMMODAL | MB_SETFOREGROUND | MB_TOPMOST);
    if (r == IDYES) return DialogAnswer::yes;
    // MessageBoxW returns 0 only on failure; any other result that is not Yes counts as no.
    if (r == 0) return DialogAnswer::unavailable;
    return DialogAnswer::no;
  }
};

}  // namespace

std::shared_ptr<Prompter> make_system_prompter() { return std::make_shared<Win32Prompter>(); }

}  // namespace kestrin::pairing
