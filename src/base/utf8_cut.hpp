// Cutting text for display without splitting a UTF-8 character.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrin {

// The length of the longest prefix of `s` of at most `max` bytes that ends on a character
// boundary (for valid UTF-8; other bytes are cut where they stand).
inline std::size_t utf8_prefix_length(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t end = max;
  // Step back over at most three continuation bytes to the start of the cut character.
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++k) --end;
  return (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80 ? max : end;
}

}  // namespace kestrin
