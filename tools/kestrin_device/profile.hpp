// What kestrin-device remembers between runs: its own identity, the agent it paired with and that
// agent's certificate, pinned on first use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace kestrin::device {

struct Profile {
  std::string device_id;
  std::string device_name;
  std::string fingerprint;  // this device's key fingerprint, made once
  std::string url;          // wss://host:port of the agent
  std::string cert_sha256;  // the agent's certificate, pinned at pairing
  std::string pair_code;    // presented at every connection (the file is owner-only)
};

// $KESTRIN_DEVICE_PROFILE, else $XDG_CONFIG_HOME/kestrin-device/profile.json, else
// ~/.config/kestrin-device/profile.json (on Windows %APPDATA%\kestrin-device\profile.json).
std::filesystem::path default_profile_path();

// A missing file gives nullopt.
Result<std::optional<Profile>> load_profile(const std::filesystem::path& path);
Result<void> save_profile(const std::filesystem::path& path, const Profile& p);
// A fresh identity: random device id and key fingerprint.
Profile new_identity(std::string name);

}  // namespace kestrin::device
