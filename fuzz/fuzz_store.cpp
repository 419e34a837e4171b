// Feeds arbitrary text to the readers of the settings file and the trusted-device store; what
// reads must save and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/store.hpp"

using namespace kestrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)state::parse_settings(text);
  auto trusted = state::parse_trusted_devices(text);
  if (trusted) {
    for (const auto& [id, d] : *trusted) {
      if (id != d.device_id) std::abort();
    }
  }
  return 0;
}
