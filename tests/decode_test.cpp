// The PNG and JPEG decoders: every PNG format to the exact BGRA bytes, JPEG photos turned upright
// by their EXIF orientation, and files that must be refused before they cost memory.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <thread>

#include "image_clipboard/decode.hpp"
#include "support/images.hpp"

namespace kestrin {
namespace {

using Bytes = std::vector<std::uint8_t>;
using image_clipboard::decode_to_dib;

// Pixel (x, y) of the upright picture (y = 0 at the top) as B, G, R, A.
std::array<int, 4> pixel(const image_clipboard::Dib& dib, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = dib.block.data() + 40 + ((std::size_t{dib.height} - 1 - y) * dib.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::array<int, 4> bgra(int r, int g, int b, int a = 255) { return {b, g, r, a}; }

TEST(Decoders, EveryPngFormatGivesTheExactPixels) {
  struct Case {
    const char* name;
    test::PngSpec spec;
    std::vector<std::array<int, 4>> want;  // row by row from the top
  };
  const auto red = bgra(255, 0, 0), blue = bgra(0, 0, 255);
  const Case cases[] = {
      {"gray 8", {2, 1, 8, 0, false, {0, 200}}, {bgra(0, 0, 0), bgra(200, 200, 200)}},
      {"gray 1 bit", {3, 1, 1, 0, false, {0b10100000}}, {bgra(255, 255, 255), bgra(0, 0, 0), bgra(255, 255, 255)}},
      {"gray+alpha", {1, 1, 8, 4, false, {90, 10}}, {bgra(90, 90, 90, 10)}},
      {"RGB 8", {2, 1, 8, 2, false, {255, 0, 0, 0, 0, 255}}, {red, blue}},
      {"RGBA 16, high bytes kept", {1, 1, 16, 6, false, {0x12, 0xFF, 0x34, 0x00, 0x56, 0x80, 0x78, 0x01}},
       {bgra(0x12, 0x34, 0x56, 0x78)}},
      {"palette with tRNS", {3, 1, 8, 3, false, {0, 1, 2}, {255, 0, 0, 0, 255, 0, 0, 0, 255}, {255, 0}},
       {red, bgra(0, 255, 0, 0), blue}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dib = decode_to_dib(test::png_encoded(c.spec));
    ASSERT_TRUE(dib);
    ASSERT_EQ(dib->width * dib->height, c.want.size());
    for (std::uint32_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(pixel(*dib, i % dib->width, i / dib->width), c.want[i]) << i;
  }

  // Interlaced: seven passes fill each row in several visits.
  test::PngSpec interlaced{9, 9, 8, 6, true, {}};
  for (int i = 0; i < 81; ++i) interlaced.raw.insert(interlaced.raw.end(), {std::uint8_t(i), std::uint8_t(2 * i), 7, 255});
  auto dib = decode_to_dib(test::png_encoded(interlaced));
  ASSERT_TRUE(dib);
  for (std::uint32_t i = 0; i < 81; ++i) EXPECT_EQ(pixel(*dib, i % 9, i / 9), bgra(int(i), int(2 * i), 7)) << i;
}

TEST(Decoders, JpegPhotosAreTurnedUprightByTheirExifOrientation) {
  // 32 x 16, quadrants red | green over blue | white (16 x 8 each, far from the block edges).
  Bytes rgb;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 32; ++x) {
      const bool right = x >= 16, bottom = y >= 8;
      std::array<std::uint8_t, 3> c = !bottom ? (right ? std::array<std::uint8_t, 3>{0, 255, 0} : std::array<std::uint8_t, 3>{255, 0, 0})
                                              : (right ? std::array<std::uint8_t, 3>{255, 255, 255} : std::array<std::uint8_t, 3>{0, 0, 255});
      rgb.insert(rgb.end(), c.begin(), c.end());
    }
  }
  const auto jpeg = test::jpeg(32, 16, rgb);
  auto name = [](const std::array<int, 4>& p) {
    auto near = [](int v, int want) { return std::abs(v - want) < 60; };
    if (near(p[2], 255) && near(p[1], 0) && near(p[0], 0)) return 'R';
    if (near(p[2], 0) && near(p[1], 255) && near(p[0], 0)) return 'G';
    if (near(p[2], 0) && near(p[1], 0) && near(p[0], 255)) return 'B';
    if (near(p[2], 255) && near(p[1], 255) && near(p[0], 255)) return 'W';
    return '?';
  };
  struct Case {
    int orientation;
    std::uint32_t width, height;
    const char* corners;  // top-left, top-right, bottom-left, bottom-right
  };
  const Case cases[] = {{0, 32, 16, "RGBW"}, {1, 32, 16, "RGBW"}, {2, 32, 16, "GRWB"}, {3, 32, 16, "WBGR"},
                        {4, 32, 16, "BWRG"}, {5, 16, 32, "RBGW"}, {6, 16, 32, "BRWG"}, {7, 16, 32, "WGBR"},
                        {8, 16, 32, "GWRB"}, {9, 32, 16, "RGBW"}};
  for (bool big_endian : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "orientation " << c.orientation << (big_endian ? " MM" : " II"));
      auto dib = decode_to_dib(c.orientation ? test::with_exif_orientation(jpeg, c.orientation, big_endian) : jpeg);
      ASSERT_TRUE(dib);
      ASSERT_EQ(dib->width, c.width);
      ASSERT_EQ(dib->height, c.height);
      const std::uint32_t w = c.width, h = c.height;
      const std::string got = {name(pixel(*dib, w / 4, h / 4)), name(pixel(*dib, 3 * w / 4, h / 4)),
                               name(pixel(*dib, w / 4, 3 * h / 4)), name(pixel(*dib, 3 * w / 4, 3 * h / 4))};
      EXPECT_EQ(got, c.corners);
      EXPECT_EQ(pixel(*dib, 0, 0)[3], 255);
    }
  }
}

TEST(Decoders, ExifOrientationReaderRefusesMalformedBlocks) {
  auto app1 = [](Bytes tiff) {
    Bytes out = {'E', 'x', 'i', 'f', 0, 0};
    out.insert(out.end(), tiff.begin(), tiff.end());
    return out;
  };
  const Bytes good_tail = {1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  auto ii = [&](Bytes head) {
    head.insert(head.end(), good_tail.begin(), good_tail.end());
    return app1(head);
  };
  EXPECT_EQ(image_clipboard::exif_orientation(ii({'I', 'I', 42, 0, 8, 0, 0, 0})), 6);
  const std::pair<const char*, Bytes> refused[] = {
      {"no Exif name", Bytes{'E', 'x', 'i', 'x', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0}},
      {"unknown byte order", ii({'I', 'M', 42, 0, 8, 0, 0, 0})},
      {"not TIFF", ii({'I', 'I', 43, 0, 8, 0, 0, 0})},
      {"IFD past the end", ii({'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0xFF})},
      {"entry count past the end", app1({'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF, 0x12, 0x01})},
      {"LONG instead of SHORT", app1({'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 4, 0, 1, 0, 0, 0, 6, 0, 0, 0})},
      {"value 0", app1({'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0})},
      {"value 9", app1({'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 9, 0, 0, 0})},
      {"too short", Bytes{'E', 'x', 'i', 'f', 0, 0, 'I', 'I'}},
  };
  for (const auto& [why, bytes] : refused) EXPECT_EQ(image_clipboard::exif_orientation(bytes), 1) << why;
}

TEST(Decoders, DamagedOrOversizedFilesAreRefused) {
  const auto png = test::png(4, 4, Bytes(64, 200));
  const auto jpeg = test::jpeg(16, 16, Bytes(16 * 16 * 3, 100));
  ASSERT_TRUE(decode_to_dib(png));
  ASSERT_TRUE(decode_to_dib(jpeg));
  EXPECT_FALSE(decode_to_dib(Bytes(png.begin(), png.begin() + png.size() / 2))) << "truncated PNG";
  // A JPEG cut short still decodes (libjpeg fills the rest in grey), as photo viewers show it.
  EXPECT_FALSE(decode_to_dib(Bytes(jpeg.begin(), jpeg.begin() + 40))) << "JPEG without its frame";
  Bytes bad_crc = png;
  bad_crc[30] ^= 0xFF;  // inside IHDR
  EXPECT_FALSE(decode_to_dib(bad_crc));
  EXPECT_FALSE(decode_to_dib(Bytes{})) << "empty";
  EXPECT_FALSE(decode_to_dib(Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0})) << "GIF";

  // A JPEG frame announcing 60000 x 60000 pixels (14 GB) is refused from its header.
  Bytes huge = jpeg;
  for (std::size_t i = 2; i + 9 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = 0xEA, huge[i + 6] = 0x60, huge[i + 7] = 0xEA, huge[i + 8] = 0x60;
      break;
    }
  }
  EXPECT_FALSE(decode_to_dib(huge));
}

TEST(Decoders, InputsThatCrashedEarlierDecodersAreHandled) {
  // Found by fuzzing the earlier decoder: a progressive JPEG with a damaged Huffman table.
  std::ifstream in(KESTRIN_SOURCE_DIR "/fuzz/known-crashes/stb-2.27-progressive-jpeg-huffman.jpg", std::ios::binary);
  ASSERT_TRUE(in);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto dib = decode_to_dib(bytes);  // refused or decoded; under the sanitizers, never out of bounds
  if (dib) {
    EXPECT_EQ(dib->block.size(), 40 + std::size_t{dib->width} * dib->height * 4);
  }
}

// Bytes fed from another thread in small pieces while the decoder waits give the same result as
// the whole file in memory, for the formats and the damaged files alike.
TEST(Decoders, AFeedDecodesAsTheWholeFileDoes) {
  test::PngSpec interlaced{9, 9, 8, 6, true, {}};
  for (int i = 0; i < 81; ++i) interlaced.raw.insert(interlaced.raw.end(), {std::uint8_t(i), std::uint8_t(3 * i), 7, 255});
  const auto png = test::png_encoded(interlaced);
  const auto jpeg = test::with_exif_orientation(test::jpeg(32, 16, Bytes(32 * 16 * 3, 90)), 6, false);
  const std::pair<const char*, Bytes> cases[] = {
      {"interlaced PNG", png},
      {"PNG", test::png(40, 30, Bytes(40 * 30 * 4, 77))},
      {"JPEG, turned", jpeg},
      {"PNG cut short", Bytes(png.begin(), png.begin() + png.size() / 2)},
      {"JPEG cut short", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() - 30)},
      {"neither", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0}},
      {"empty", Bytes{}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    image_clipboard::ByteFeed feed;
    std::thread feeder([&, &bytes = bytes] {
      for (std::size_t at = 0; at < bytes.size(); at += 7) {
        feed.append(std::span(bytes).subspan(at, std::min<std::size_t>(7, bytes.size() - at)));
        if (at % 140 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      feed.finish();
    });
    const auto streamed = decode_to_dib(feed);
    feeder.join();
    const auto whole = decode_to_dib(bytes);
    ASSERT_EQ(streamed.has_value(), whole.has_value());
    if (whole) {
      EXPECT_EQ(streamed->block, whole->block);
    }
  }

  // Abandoned halfway, the decoder gives up at once instead of waiting out the stall limit.
  image_clipboard::ByteFeed feed;
  feed.append(std::span(png).first(png.size() / 2));
  std::thread quitter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    feed.abandon();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(decode_to_dib(feed));
  EXPECT_LT(std::chrono::steady_clock::now() - start, image_clipboard::ByteFeed::kStall);
  quitter.join();
}

}  // namespace
}  // namespace kestrin
