/*
 * Reads and writes the trusted-devices and settings JSON files through the platform file helpers.
 * Loads treat a missing file as empty data, and trusted-device text is tried as schema 2 first,
 * then as the schema 1 id list. Each save first moves an unparseable existing file aside and only
 * then writes the new text atomically with owner-only access. Single-field settings updates hold a
 * process-wide mutex across the read, merge and write, so concurrent changes to different fields
 * do not overwrite each other.
 */
#include "state/store.hpp"

#include <mutex>
#include <system_error>

#include "base/log.hpp"
#include "platform/files.hpp"
#include "protocol/json.hpp"

namespace kestrin::state {

using json::Value;

namespace {

// Absent metadata (typically: no such file) means "no stored data", not an error.
bool metadata_readable(const std::filesystem::path& path) {
  // A failure to get the status also counts as absent, so loads return empty data instead of an
  // error.
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

Result<TrustedDeviceMap> parse_v2(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error();
  // schemaVersion is read but its value is never compared; the parser that succeeds decides the
  // format.
  std::uint32_t schema = 0;
  Value list;
  if (auto r = json::read_object(*doc, {{"schemaVersion", &schema}, {"trustedDevices", &list}}); !r)
    return std::move(r).error();
  if (!list.is_array()) return Error("invalid type for field `trustedDevices`: expected an array");
  TrustedDeviceMap out;
  for (auto& item : list.as_array()) {
    TrustedDevice d;
    auto r = json::read_object(item, {{"deviceId", &d.device_id},
                                      {"deviceName", &d.device_name},
                                      {"pubKeyFingerprint", &d.pub_key_fingerprint},
                                      {"approvedAtMs", &d.approved_at_ms}});
    if (!r) return std::move(r).error();
    // If a deviceId appears more than once, the last record in the list wins.
    out.insert_or_assign(d.device_id, std::move(d));
  }
  return out;
}

Result<TrustedDeviceMap> parse_v1(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error();
  std::uint32_t schema = 0;
  Value ids;
  if (auto r = json::read_object(*doc, {{"schemaVersion", &schema}, {"trustedDeviceIds", &ids}}); !r)
    return std::move(r).error();
  if (!ids.is_array()) return Error("invalid type for field `trustedDeviceIds`: expected an array");
  TrustedDeviceMap out;
  for (auto& id : ids.as_array()) {
    if (!id.is_string()) return Error("invalid type for an element of `trustedDeviceIds`: expected a string");
    // Schema 1 holds only ids, so each device gets the legacy name, an empty fingerprint and an
    // approval time of 0.
    TrustedDevice d{id.as_string(), std::string(kLegacyDeviceName), "", 0};
    out.insert_or_assign(d.device_id, std::move(d));
  }
  return out;
}

// Shared by every update_settings_field call in the process, whatever the path.
std::mutex g_settings_mutex;
constexpr std::string_view kTarget = "kestrin_windows_agent::state";

// Before a new file is written over `path`: a file there that cannot be read or parsed is kept as
// "<name>.broken-<UTC time>" beside it, so what it held is not lost. When it cannot be moved, the
// result is an error and the file stays as it is.
template <class Load>
Result<void> keep_broken_file(const std::filesystem::path& path, Load load) {
  if (!metadata_readable(path)) return Ok{};
  auto loaded = load(path);
  // A file that loads successfully is left in place to be overwritten.
  if (loaded) return Ok{};
  auto copy = platform::move_aside_as_broken(path);
  if (!copy) {
    log::warn(kTarget, "unreadable file left in place; changes are kept in memory only",
              {{"path", path}, {"err", loaded.error().to_string()}, {"move_err", copy.error().to_string()}});
    // Returning an error makes the caller stop before writing, so the unreadable file is never
    // replaced.
    return loaded.error().context("not replacing unreadable file " + log::path_text(path));
  }
  log::warn(kTarget, "unreadable file kept aside",
            {{"path", path}, {"copy", *copy}, {"err", loaded.error().to_string()}});
  return Ok{};
}

Result<void> write_settings(const std::filesystem::path& path, const SettingsFile& s) {
  auto text =
      json::write_pretty(Value::object({{"schemaVersion", 2}, {"pairCode", s.pair_code}, {"uiLanguage", s.ui_language}}));
  if (!text) return std::move(text).error();
  // The file holds the pair code, a secret: keep it from other users.
  return platform::write_file_atomic(path, *text, platform::FileAccess::owner_only);
}

}  // namespace

void remove_stale_temp_files(const std::filesystem::path& path) {
  for (const auto& removed : platform::remove_stale_temp_files(path)) {
    log::info(kTarget, "removed temporary file left by an interrupted save", {{"path", removed}});
  }
}

Result<TrustedDeviceMap> parse_trusted_devices(std::string_view text) {
  // Text that fails as schema 2 is retried as schema 1. When both fail, only the schema 1 error is
  // returned.
  if (auto v2 = parse_v2(text)) return v2;
  return parse_v1(text);
}

Result<TrustedDeviceMap> load_trusted_devices(const std::filesystem::path& path) {
  if (!metadata_readable(path)) return TrustedDeviceMap{};
  auto text = platform::read_file(path);
  if (!text) return std::move(text).error();
  return parse_trusted_devices(*text);
}

Result<void> save_trusted_devices(const std::filesystem::path& path, const TrustedDeviceMap& devices) {
  Value::Array list;
  list.reserve(devices.size());
  for (const auto& [id, d] : devices) {
    list.push_back(Value::object({{"deviceId", d.device_id},
                                  {"deviceName", d.device_name},
                                  {"pubKeyFingerprint", d.pub_key_fingerprint},
                                  {"approvedAtMs", d.approved_at_ms}}));
  }
  auto text = json::write_pretty(Value::object({{"schemaVersion", 2}, {"trustedDevices", std::move(list)}}));
  if (!text) return std::move(text).error();
  // This runs after serialising, so a serialisation failure leaves the existing file untouched.
  if (auto r = keep_broken_file(path, load_trusted_devices); !r) return r;
  return platform::write_file_atomic(path, *text, platform::FileAccess::owner_only);
}

Result<SettingsFile> load_settings(const std::filesystem::path& path) {
  if (!metadata_readable(path)) return SettingsFile{};
  auto text = platform::read_file(path);
  if (!text) return std::move(text).error();
  return parse_settings(*text);
}

Result<SettingsFile> parse_settings(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error();
  // schemaVersion defaults to 2 and is not compared afterwards.
  std::uint32_t schema = 2;
  SettingsFile s;
  auto r = json::read_object(*doc, {{"schemaVersion", &schema, false},
                                    {"pairCode", &s.pair_code, false},
                                    {"uiLanguage", &s.ui_language, false}});
  if (!r) return std::move(r).error();
  return s;
}

Result<void> save_settings(const std::filesystem::path& path, const SettingsFile& s) {
  // Unlike update_settings_field, this path does not take g_settings_mutex.
  if (auto r = keep_broken_file(path, load_settings); !r) return r;
  return write_settings(path, s);
}

Result<void> update_settings_field(const std::filesystem::path& path, SettingsField field, std::string value) {
  std::lock_guard lock(g_settings_mutex);
  auto current = load_settings(path);
  // When the load fails, the update starts from an empty SettingsFile, so the other field's stored
  // value is dropped.
  SettingsFile s = current ? std::move(current).value() : SettingsFile{};
  if (!current) {
    // The broken file is moved aside before it is replaced. If it cannot be moved, nothing is
    // written.
    if (auto r = keep_broken_file(path, load_settings); !r) return r;
  }
  (field == SettingsField::pair_code ? s.pair_code : s.ui_language) = std::move(value);
  return write_settings(path, s);
}

}  // namespace kestrin::state
