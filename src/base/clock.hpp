#pragma once

#include <chrono>
#include <cstdint>

namespace kestrin {

// Milliseconds since the Unix epoch from the system clock; 0 when the clock is set earlier.
inline std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

inline std::int64_t now_unix_ms() { return unix_ms(std::chrono::system_clock::now()); }

}  // namespace kestrin
