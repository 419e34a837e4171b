#include <windows.h>

#include <cstdlib>

#include "platform/process.hpp"

namespace kestrin::platform {

void exit_now(int code) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  std::_Exit(code);  // not reached: TerminateProcess does not return for the calling process
}

}  // namespace kestrin::platform
