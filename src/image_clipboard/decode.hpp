// PNG (libspng) and JPEG (libjpeg-turbo) bytes decoded straight into the clipboard's DIB block:
// a BITMAPINFOHEADER and the pixels bottom-up as BGRA, with no full-size copy in between.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace kestrin::image_clipboard {

// Decoding that would need more pixel memory than this is refused, from the header alone.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull << 20;
// A JPEG with more scans than this is refused: each scan re-walks the whole image.
inline constexpr int kMaxJpegScans = 500;

struct Dib {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // 40-byte BITMAPINFOHEADER, then width * height * 4 bytes.
  std::vector<std::uint8_t> block;
};

// PNG or JPEG, told from the bytes themselves. JPEG photos are turned upright by their EXIF
// orientation. Nothing for other formats, damaged files and images past the limits.
std::optional<Dib> decode_to_dib(std::span<const std::uint8_t> bytes);

// Bytes handed to a decoder on another thread while they still arrive. The decoder waits for
// more until `finish()`; after `abandon()`, or `kStall` without new bytes, its reads fail.
class ByteFeed {
 public:
  static constexpr std::chrono::seconds kStall{5};

  // `pace`: until the last byte is in, the decoder rests twice as long as it has worked (at most
  // 1 ms at a time), so that it takes at most a third of a core (the sender of the bytes, and
  // other devices, need the rest). It catches up at full speed once the bytes are all in.
  void append(std::span<const std::uint8_t> bytes, bool pace = false);
  void finish();  // every byte has been appended
  void abandon();

  // Fills `out` with the next bytes, waiting for them; fewer only at the end. Nothing when the
  // feed was abandoned or stalled.
  std::optional<std::size_t> read(std::span<std::uint8_t> out);

 private:
  std::mutex mutex_;
  std::condition_variable more_;
  std::deque<std::vector<std::uint8_t>> pieces_;
  std::size_t offset_ = 0;  // into the first piece
  bool finished_ = false;
  bool abandoned_ = false;
  bool pace_ = false;
  static constexpr std::chrono::microseconds kSlice{250};
  std::chrono::steady_clock::time_point returned_{};  // when the last read returned
  std::chrono::steady_clock::duration worked_{};      // decoding since the last rest
};

// The same decode, reading the bytes from a feed as they arrive.
std::optional<Dib> decode_to_dib(ByteFeed& feed);

// The EXIF orientation (1..8) in the payload of a JPEG APP1 segment ("Exif\0\0" and a TIFF
// block); 1 when it is missing or malformed.
int exif_orientation(std::span<const std::uint8_t> app1);

}  // namespace kestrin::image_clipboard
