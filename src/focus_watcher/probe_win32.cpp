#include <windows.h>
#include <tlhelp32.h>

#include "focus_watcher/focus.hpp"
#include "platform/text.hpp"

namespace kestrin::focus_watcher {
namespace {

std::string utf8(const wchar_t* s, std::size_t n) {
  return platform::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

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

class Win32Probe final : public FocusProbe {
 public:
  // UI Automation arrives with the Windows desktop layer; until then the window heuristic serves
  // both steps.
  Result<FocusState> uia_snapshot() override { return window_snapshot(); }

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
