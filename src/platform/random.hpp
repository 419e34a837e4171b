// The operating system's cryptographic random source, and version 4 UUIDs drawn from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kestrin::platform {

// Fills the buffer from the OS random source (getrandom on Linux, ProcessPrng on Windows).
// The source does not fail on supported systems; if it ever does, the process aborts rather
// than hand out predictable identifiers or codes.
void random_bytes(std::span<std::uint8_t> out);

// 16 random bytes with the version (4) and variant (10) bits set.
std::array<std::uint8_t, 16> uuid_v4_bytes();
// The 36-character lower-case hyphenated form.
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);
std::string new_uuid_v4();

}  // namespace kestrin::platform
