// Reading environment variables. A variable that is absent or whose value is not valid Unicode
// counts as absent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::platform {

// Looks up one variable by name. Configuration code takes one of these so tests can pass a table.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<std::string> env_var(std::string_view name);
EnvLookup process_env();

// True exactly for "1" or ASCII-case-insensitive "true"; nothing is trimmed.
bool is_truthy(const std::optional<std::string>& value);

}  // namespace kestrin::platform
