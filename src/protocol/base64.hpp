#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::protocol {

// Standard alphabet with canonical padding.
std::string base64_encode(const std::uint8_t* data, std::size_t size);

// Standard alphabet ("+", "/"), canonical "=" padding required, no white space, unused bits zero.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// The same, appended to `out`; on failure `out` is left as it was.
bool base64_decode_append(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace kestrin::protocol
