/*
 * Wraps the platform's env_var as an EnvLookup and decides whether a flag's value is set.
 */
#include "platform/env.hpp"

#include "platform/text.hpp"

namespace kestrin::platform {

EnvLookup process_env() {
  return [](std::string_view name) { return env_var(name); };
}

bool is_truthy(const std::optional<std::string>& value) {
  return value && (*value == "1" || ascii_lower(*value) == "true");
}

}  // namespace kestrin::platform
