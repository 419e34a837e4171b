#include "support/images.hpp"

#include <spng.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "protocol/base64.hpp"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace kestrin::test {
namespace {
void append(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(ctx);
  auto* p = static_cast<std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}
}  // namespace

std::vector<std::uint8_t> png(int width, int height, const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> out;
  stbi_write_png_to_func(append, &out, width, height, 4, rgba.data(), width * 4);
  return out;
}

std::vector<std::uint8_t> jpeg(int width, int height, const std::vector<std::uint8_t>& rgb) {
  std::vector<std::uint8_t> out;
  stbi_write_jpg_to_func(append, &out, width, height, 3, rgb.data(), 95);
  return out;
}

std::vector<std::uint8_t> png_encoded(const PngSpec& spec) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> enc(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  spng_set_option(enc.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = spec.width;
  ihdr.height = spec.height;
  ihdr.bit_depth = static_cast<std::uint8_t>(spec.bit_depth);
  ihdr.color_type = static_cast<std::uint8_t>(spec.color_type);
  ihdr.interlace_method = spec.interlaced ? 1 : 0;
  spng_set_ihdr(enc.get(), &ihdr);
  if (!spec.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(spec.palette.size() / 3);
    for (std::uint32_t i = 0; i < plte.n_entries; ++i) {
      plte.entries[i].red = spec.palette[3 * i];
      plte.entries[i].green = spec.palette[3 * i + 1];
      plte.entries[i].blue = spec.palette[3 * i + 2];
    }
    spng_set_plte(enc.get(), &plte);
  }
  if (!spec.palette_alpha.empty()) {
    spng_trns trns{};
    trns.n_type3_entries = static_cast<std::uint32_t>(spec.palette_alpha.size());
    for (std::size_t i = 0; i < spec.palette_alpha.size(); ++i) trns.type3_alpha[i] = spec.palette_alpha[i];
    spng_set_trns(enc.get(), &trns);
  }
  auto raw = spec.raw;
  if (int r = spng_encode_image(enc.get(), raw.data(), raw.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE); r != 0) {
    throw std::runtime_error(spng_strerror(r));
  }
  std::size_t size = 0;
  int error = 0;
  auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(enc.get(), &size, &error));
  std::vector<std::uint8_t> out(buf, buf + size);
  std::free(buf);
  return out;
}

std::vector<std::uint8_t> with_exif_orientation(const std::vector<std::uint8_t>& jpeg, int orientation,
                                                bool big_endian) {
  std::vector<std::uint8_t> tiff = big_endian ? std::vector<std::uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                                                                          0, static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0}
                                              : std::vector<std::uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                                                                          static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
  const std::uint8_t name[] = {'E', 'x', 'i', 'f', 0, 0};
  const std::size_t len = 2 + sizeof name + tiff.size();
  // SOI, the APP1 segment, then the rest of the file.
  std::vector<std::uint8_t> out(jpeg.size() + 2 + len);
  std::uint8_t* p = out.data();
  std::memcpy(p, jpeg.data(), 2);
  p[2] = 0xFF, p[3] = 0xE1, p[4] = static_cast<std::uint8_t>(len >> 8), p[5] = static_cast<std::uint8_t>(len);
  std::memcpy(p + 6, name, sizeof name);
  std::memcpy(p + 6 + sizeof name, tiff.data(), tiff.size());
  std::memcpy(p + 4 + len, jpeg.data() + 2, jpeg.size() - 2);
  return out;
}

std::string base64(const std::vector<std::uint8_t>& bytes) { return protocol::base64_encode(bytes.data(), bytes.size()); }

}  // namespace kestrin::test
