// Feeds arbitrary text to the strict Base64 decoder: whatever it accepts must encode back to the
// very same text (only canonical input is accepted).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/base64.hpp"

using namespace kestrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = protocol::base64_decode(text);
  if (!bytes) return 0;
  if (protocol::base64_encode(bytes->data(), bytes->size()) != text) std::abort();
  return 0;
}
