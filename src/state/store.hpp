// The two small JSON files the agent keeps across restarts: the trusted devices and the
// settings (pair code and interface language).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kestrin::state {

struct TrustedDevice {
  std::string device_id;
  std::string device_name;
  std::string pub_key_fingerprint;
  std::int64_t approved_at_ms = 0;
  friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
};

using TrustedDeviceMap = std::map<std::string, TrustedDevice>;

inline constexpr std::string_view kLegacyDeviceName = "Legacy Device";

// A missing file is an empty store. Reads the current format (schema 2) and the older list of
// ids (schema 1); the latter is rewritten as schema 2 at the next save.
Result<TrustedDeviceMap> load_trusted_devices(const std::filesystem::path& path);
Result<TrustedDeviceMap> parse_trusted_devices(std::string_view text);
// Replaces the file atomically, readable by its owner only. A file there that cannot be read or
// parsed is first kept as "<name>.broken-<UTC time>"; if that fails, nothing is written.
Result<void> save_trusted_devices(const std::filesystem::path& path, const TrustedDeviceMap& devices);

struct SettingsFile {
  std::optional<std::string> pair_code;
  std::optional<std::string> ui_language;
  friend bool operator==(const SettingsFile&, const SettingsFile&) = default;
};

// A missing file gives both fields absent.
Result<SettingsFile> load_settings(const std::filesystem::path& path);
Result<SettingsFile> parse_settings(std::string_view text);
Result<void> save_settings(const std::filesystem::path& path, const SettingsFile& settings);

// Removes the temporary files an interrupted save of `path` left beside it (logged).
void remove_stale_temp_files(const std::filesystem::path& path);

enum class SettingsField { pair_code, ui_language };
// Reads the file, replaces one field, keeps the other and writes it back. A file that cannot be
// read or parsed counts as empty once it has been kept aside as "<name>.broken-<UTC time>" (when
// that fails, nothing is written). Updates are serialised across the process so two fields
// changed at once both land.
Result<void> update_settings_field(const std::filesystem::path& path, SettingsField field, std::string value);

}  // namespace kestrin::state
