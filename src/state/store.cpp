#include "state/store.hpp"

#include <mutex>
#include <system_error>

#include "platform/files.hpp"
#include "protocol/json.hpp"

namespace kestrin::state {

using json::Value;

namespace {

// Absent metadata (typically: no such file) means "no stored data", not an error.
bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

Result<TrustedDeviceMap> parse_v2(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error();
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
    TrustedDevice d{id.as_string(), std::string(kLegacyDeviceName), "", 0};
    out.insert_or_assign(d.device_id, std::move(d));
  }
  return out;
}

std::mutex g_settings_mutex;

}  // namespace

Result<TrustedDeviceMap> load_trusted_devices(const std::filesystem::path& path) {
  if (!metadata_readable(path)) return TrustedDeviceMap{};
  auto text = platform::read_file(path);
  if (!text) return std::move(text).error();
  if (auto v2 = parse_v2(*text)) return v2;
  return parse_v1(*text);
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
  return platform::write_file_atomic(path, *text, platform::FileAccess::owner_only);
}

Result<SettingsFile> load_settings(const std::filesystem::path& path) {
  if (!metadata_readable(path)) return SettingsFile{};
  auto text = platform::read_file(path);
  if (!text) return std::move(text).error();
  auto doc = json::parse(*text);
  if (!doc) return std::move(doc).error();
  std::uint32_t schema = 2;
  SettingsFile s;
  auto r = json::read_object(*doc, {{"schemaVersion", &schema, false},
                                    {"pairCode", &s.pair_code, false},
                                    {"uiLanguage", &s.ui_language, false}});
  if (!r) return std::move(r).error();
  return s;
}

Result<void> save_settings(const std::filesystem::path& path, const SettingsFile& s) {
  auto text =
      json::write_pretty(Value::object({{"schemaVersion", 2}, {"pairCode", s.pair_code}, {"uiLanguage", s.ui_language}}));
  if (!text) return std::move(text).error();
  // The file holds the pair code, a secret: keep it from other users.
  return platform::write_file_atomic(path, *text, platform::FileAccess::owner_only);
}

Result<void> update_settings_field(const std::filesystem::path& path, SettingsField field, std::string value) {
  std::lock_guard lock(g_settings_mutex);
  SettingsFile s = load_settings(path).value_or(SettingsFile{});
  (field == SettingsField::pair_code ? s.pair_code : s.ui_language) = std::move(value);
  return save_settings(path, s);
}

}  // namespace kestrin::state
