/*
 * Prints the headless banner to stdout: the folders, one line per connection URL and the pair
 * code.
 */
#include <cstdio>

#include "base/log.hpp"
#include "main/desktop.hpp"

namespace kestrin::app {

bool has_control_center() { return false; }

void announce(const Banner& b) {
  std::printf("Kestrin agent running (headless)\n");
  std::printf("  log folder:      %s\n", log::path_text(b.log_dir).c_str());
  std::printf("  trusted devices: %s\n", log::path_text(b.trusted_devices_path).c_str());
  std::printf("  settings:        %s\n", log::path_text(b.settings_path).c_str());
  for (const auto& url : b.urls) std::printf("  connect to:      %s\n", url.c_str());
  std::printf("  pair code:       %s\n", b.pair_code.c_str());
  // Flushes at once, so a terminal or pipe sees the banner while the agent keeps running.
  std::fflush(stdout);
}

}  // namespace kestrin::app
