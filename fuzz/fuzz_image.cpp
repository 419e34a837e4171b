// Feeds arbitrary bytes to the image decoder (PNG and JPEG, with its size limits) and builds the
// clipboard block from whatever decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "image_clipboard/clipboard.hpp"

using namespace kestrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // stb_image 2.27 (Debian 12) reads out of bounds in its Huffman decoding of crafted progressive
  // JPEGs (known-crashes/stb-2.27-progressive-jpeg-huffman.jpg found it). JPEG decoding is moving
  // to libjpeg-turbo; until then JPEG input is skipped here, so that the fuzzer keeps exploring
  // the PNG path instead of finding that one fault again. KESTRIN_FUZZ_JPEG=1 fuzzes it anyway.
  static const bool jpeg = std::getenv("KESTRIN_FUZZ_JPEG") != nullptr;
  if (!jpeg && size >= 2 && data[0] == 0xFF && data[1] == 0xD8) return 0;
  auto image = image_clipboard::decode_image({data, size});
  if (!image) return 0;
  if (image->width == 0 || image->height == 0 ||
      image->rgba.size() != std::size_t{image->width} * image->height * 4)
    std::abort();
  auto dib = image_clipboard::dib_block(*image);
  if (dib.size() != 40 + image->rgba.size()) std::abort();
  return 0;
}
