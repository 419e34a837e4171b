#include <windows.h>

#include "main/instance.hpp"
#include "ui/control_center_win32.hpp"

namespace kestrin::app {

bool claim_single_instance() {
  // "Local\": the session's own namespace, so each signed-in user gets an agent of their own.
  // The handle stays open until the process ends; the system then releases the name.
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, L"Local\\Kestrin.Agent");
  if (mutex == nullptr) return true;  // without the name we cannot tell; carry on as before
  if (::GetLastError() != ERROR_ALREADY_EXISTS) return true;
  ::CloseHandle(mutex);
  // The running agent's window may come to the front: it is the user's own request.
  ::AllowSetForegroundWindow(ASFW_ANY);
  if (UINT show = ::RegisterWindowMessageW(ui::win32::kShowControlCenterMessage)) {
    ::PostMessageW(HWND_BROADCAST, show, 0, 0);
  }
  return false;
}

}  // namespace kestrin::app
