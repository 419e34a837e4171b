// Feeds arbitrary bytes to the image decoders (PNG and JPEG, with their size limits and EXIF
// orientation) and checks the clipboard block they build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "image_clipboard/decode.hpp"

using namespace kestrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dib = image_clipboard::decode_to_dib({data, size});
  if (!dib) return 0;
  if (dib->width == 0 || dib->height == 0 || dib->block.size() != 40 + std::size_t{dib->width} * dib->height * 4)
    std::abort();
  return 0;
}
