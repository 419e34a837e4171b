// UTF-8 text to and from the wide strings of the Win32 API (wchar_t is a UTF-16 unit there).
// For the Windows build only.
#pragma once

#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace kestrin::platform {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wide strings are UTF-16 on Windows");

// Lossy like utf8_to_utf16: invalid sequences become U+FFFD.
inline std::wstring to_wide(std::string_view s) {
  auto u = utf8_to_utf16(s);
  return std::wstring(u.begin(), u.end());
}

// Lossy like utf16_to_utf8: unpaired surrogates become U+FFFD.
inline std::string from_wide(std::wstring_view s) {
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

}  // namespace kestrin::platform
