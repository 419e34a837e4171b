/*
 * Builds version 4 UUIDs by drawing 16 bytes from random_bytes, stamping the version and variant
 * bits, then formatting them as lower-case hex.
 */
#include "platform/random.hpp"

namespace kestrin::platform {

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  // The high nibble of byte 6 becomes 4, the version.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string uuid_text(const std::array<std::uint8_t, 16>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string new_uuid_v4() { return uuid_text(uuid_v4_bytes()); }

}  // namespace kestrin::platform
