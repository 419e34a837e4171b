// What this build's desktop offers the start-up sequence.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrin::app {

// False where there is no Control Center: the agent then always runs headless.
bool has_control_center();

struct Banner {
  std::filesystem::path log_dir;
  std::filesystem::path trusted_devices_path;
  std::filesystem::path settings_path;
  std::vector<std::string> urls;
  std::string pair_code;
};

// Tells a person at a terminal where things are (Linux); the Windows program has no console.
void announce(const Banner& banner);

}  // namespace kestrin::app
