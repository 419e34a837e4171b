#include <windows.h>

#include <vector>

#include "platform/env.hpp"
#include "platform/text.hpp"

namespace kestrin::platform {

std::optional<std::string> env_var(std::string_view name) {
  std::u16string wname = utf8_to_utf16(name);
  auto* wn = reinterpret_cast<const wchar_t*>(wname.c_str());
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(0);
    DWORD n = ::GetEnvironmentVariableW(wn, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // 0 is also the length of an empty value; only a non-zero last error means absent.
      if (::GetLastError() != 0) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      return utf16_to_utf8_strict(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), n));
    }
    buf.resize(n);  // n includes the terminating NUL when the buffer was too small
  }
}

}  // namespace kestrin::platform
