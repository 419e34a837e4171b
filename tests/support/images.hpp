#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrin::test {

// A PNG (or JPEG) of the given RGBA pixels, row by row from the top.
std::vector<std::uint8_t> png(int width, int height, const std::vector<std::uint8_t>& rgba);
std::vector<std::uint8_t> jpeg(int width, int height, const std::vector<std::uint8_t>& rgb);
// A PNG written by libspng in any of its formats: `raw` holds the rows as stored in the file
// (samples of 16 bits big-endian), `palette` RGB triples and `palette_alpha` their tRNS values.
struct PngSpec {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 8;
  int color_type = 6;  // 0 gray, 2 RGB, 3 palette, 4 gray+alpha, 6 RGBA
  bool interlaced = false;
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> palette;
  std::vector<std::uint8_t> palette_alpha;
};
std::vector<std::uint8_t> png_encoded(const PngSpec& spec);
// The JPEG with an APP1 "Exif" segment holding `orientation` put right after its start marker.
std::vector<std::uint8_t> with_exif_orientation(const std::vector<std::uint8_t>& jpeg, int orientation,
                                                bool big_endian);
std::string base64(const std::vector<std::uint8_t>& bytes);

}  // namespace kestrin::test
