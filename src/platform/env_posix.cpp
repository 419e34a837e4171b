/*
 * Reads a POSIX environment variable, copying its value at once and treating non-UTF-8 values as
 * absent.
 */
#include <cstdlib>

#include "platform/env.hpp"
#include "platform/text.hpp"

namespace kestrin::platform {

std::optional<std::string> env_var(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace kestrin::platform
