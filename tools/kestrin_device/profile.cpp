/*
 * Finds, reads, writes and creates the device profile, a JSON object on disk. default_profile_path
 * picks the file from environment variables, load_profile rebuilds a Profile, and save_profile
 * writes every field plus schemaVersion 1. new_identity fills only id, name and fingerprint,
 * leaving url, certificate and pair code empty. Load and save must use the same JSON keys.
 */
#include "profile.hpp"

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "protocol/json.hpp"

namespace kestrin::device {
namespace fs = std::filesystem;

fs::path default_profile_path() {
  auto env = [](const char* name) { return platform::env_var(name); };
  // An empty variable counts as unset and falls through to the next one; only HOME gets .config
  // appended.
  if (auto p = env("KESTRIN_DEVICE_PROFILE"); p && !p->empty()) return fs::path(*p);
  fs::path base;
  if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty()) {
    base = *x;
  } else if (auto a = env("APPDATA"); a && !a->empty()) {
    base = *a;
  } else if (auto h = env("HOME"); h && !h->empty()) {
    base = fs::path(*h) / ".config";
  } else {
    // With no usable variable the path becomes ./kestrin-device/profile.json under the current
    // directory.
    base = ".";
  }
  return base / "kestrin-device" / "profile.json";
}

Result<std::optional<Profile>> load_profile(const fs::path& path) {
  std::error_code ec;
  // exists also reports false on a filesystem error, so an unreachable location yields nullopt
  // rather than an error.
  if (!fs::exists(path, ec)) return std::optional<Profile>();
  auto text = platform::read_file(path);
  if (!text) return std::move(text).error();
  auto doc = json::parse(*text);
  if (!doc) return doc.error().context("broken profile " + path.string());
  Profile p;
  std::uint32_t schema = 0;
  auto r = json::read_object(*doc, {{"schemaVersion", &schema},
                                    {"deviceId", &p.device_id},
                                    {"deviceName", &p.device_name},
                                    {"pubKeyFingerprint", &p.fingerprint},
                                    {"agentUrl", &p.url},
                                    {"agentCertSha256", &p.cert_sha256},
                                    {"pairCode", &p.pair_code}});
  if (!r) return r.error().context("broken profile " + path.string());
  return std::optional<Profile>(std::move(p));
}

Result<void> save_profile(const fs::path& path, const Profile& p) {
  auto text = json::write_pretty(json::Value::object({{"schemaVersion", 1},
                                                     {"deviceId", p.device_id},
                                                     {"deviceName", p.device_name},
                                                     {"pubKeyFingerprint", p.fingerprint},
                                                     {"agentUrl", p.url},
                                                     {"agentCertSha256", p.cert_sha256},
                                                     {"pairCode", p.pair_code}}));
  if (!text) return std::move(text).error();
  // The trailing newline ends the file, and the file is written owner-only because it holds the
  // pair code.
  return platform::write_file_atomic(path, *text + "\n", platform::FileAccess::owner_only);
}

Profile new_identity(std::string name) {
  Profile p;
  p.device_id = "kestrin-device-" + platform::new_uuid_v4();
  p.device_name = std::move(name);
  std::array<std::uint8_t, 32> key{};
  platform::random_bytes(key);
  static constexpr char kHex[] = "0123456789abcdef";
  for (auto b : key) {
    // Each byte becomes two lowercase hex digits, high nibble first: 0xa7 gives 'a' then '7', so
    // 32 bytes make 64 characters.
    p.fingerprint += kHex[b >> 4];
    p.fingerprint += kHex[b & 15];
  }
  return p;
}

}  // namespace kestrin::device
