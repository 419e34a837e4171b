#pragma once

#include <string>
#include <string_view>

namespace kestrin::state {

// Exactly six bytes, each an ASCII digit.
bool is_valid_pair_code(std::string_view code);

// A fresh code from the OS random source: a random version 4 UUID read as a big-endian 128-bit
// number, modulo 1000000, zero-padded to six digits.
std::string generate_pair_code();
// The same from given UUID bytes (for tests).
std::string pair_code_from_uuid(const unsigned char (&bytes)[16]);

}  // namespace kestrin::state
