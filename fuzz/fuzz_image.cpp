// Feeds arbitrary bytes to the image decoder (PNG and JPEG, with its size limits) and builds the
// clipboard block from whatever decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "image_clipboard/clipboard.hpp"

using namespace kestrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = image_clipboard::decode_image({data, size});
  if (!image) return 0;
  if (image->width == 0 || image->height == 0 ||
      image->rgba.size() != std::size_t{image->width} * image->height * 4)
    std::abort();
  auto dib = image_clipboard::dib_block(*image);
  if (dib.size() != 40 + image->rgba.size()) std::abort();
  return 0;
}
