// UTF-8 / UTF-16 conversion and white-space trimming shared by every module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrin::platform {

bool is_valid_utf8(std::string_view s);

// Lossy: invalid sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);
// Lossy: unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view s);
// Strict: nullopt when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view s);

// Trims Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim(std::string_view s);

// `text` trimmed; when longer than 2 * `keep` bytes, its first and last (at most) `keep` bytes,
// cut on character boundaries, around "...".
std::string elide_middle(std::string_view text, std::size_t keep);

// ASCII-only lower-casing; other bytes are kept as they are.
std::string ascii_lower(std::string_view s);

}  // namespace kestrin::platform
