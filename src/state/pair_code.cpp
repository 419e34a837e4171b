/*
 * Checks and derives six-digit pair codes by reducing the 16 UUID bytes modulo 1000000, one byte
 * at a time.
 */
#include "state/pair_code.hpp"

#include <cstdint>
#include <cstdio>

#include "platform/random.hpp"

namespace kestrin::state {

bool is_valid_pair_code(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string pair_code_from_uuid(const unsigned char (&bytes)[16]) {
  // Long division, most significant byte first: r stays below 1000000 * 256.
  std::uint64_t r = 0;
  // Example: fifteen zero bytes followed by 0x01 give 1, printed as "000001".
  for (unsigned char b : bytes) r = (r * 256 + b) % 1000000;
  char buf[8];
  // buf holds the six digits and the terminator.
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(r));
  return buf;
}

std::string generate_pair_code() {
  auto uuid = platform::uuid_v4_bytes();
  unsigned char bytes[16];
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = uuid[i];
  return pair_code_from_uuid(bytes);
}

}  // namespace kestrin::state
