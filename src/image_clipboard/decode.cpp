/*
 * Decodes PNG (via libspng) and JPEG (via libjpeg) into a 32-bit BGRA DIB, from a complete buffer
 * or from a ByteFeed filled by another thread. The format is chosen from the leading signature
 * bytes, and the dimensions are checked against kMaxDecodedBytes before any pixel buffer is
 * allocated. Rows are written straight into their bottom-up place, and each row calls
 * CpuShare::step. JPEG also applies the EXIF orientation, rotating through a second buffer when
 * the axes swap. ByteFeed is a mutex-guarded queue: append, finish and abandon wake the decoder
 * blocked in read, which can pace itself and gives up after kStall without data.
 */
#include "image_clipboard/decode.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <jerror.h>
#include <jpeglib.h>
#include <spng.h>

#include "base/cpu_share.hpp"

namespace kestrin::image_clipboard {
namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A zero width or height is rejected here as well as a size over the limit.
bool within_limits(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width * height * 4 <= kMaxDecodedBytes;
}

// Sizes the block for a width x height image and writes its header.
void start_dib(Dib& dib, std::uint32_t width, std::uint32_t height) {
  // The 40-byte header stores its size, width, height, one plane, 32 bits per pixel, no
  // compression and the pixel byte count. For example, a 3x2 image gives 24 pixel bytes and a
  // 64-byte block.
  const std::size_t pixels = std::size_t{width} * height * 4;
  dib.width = width;
  dib.height = height;
  dib.block.assign(40 + pixels, 0);
  std::uint8_t* h = dib.block.data();
  put_u32(h + 0, 40);
  put_u32(h + 4, width);
  put_u32(h + 8, height);  // positive: bottom-up rows
  put_u16(h + 12, 1);
  put_u16(h + 14, 32);
  put_u32(h + 16, 0);                                 // BI_RGB
  put_u32(h + 20, static_cast<std::uint32_t>(pixels));  // low 32 bits
  // 24..39 stay zero: resolution and palette fields.
}

// Row `y` (0 = bottom) of the block's pixels.
std::uint8_t* dib_row(Dib& dib, std::size_t y) { return dib.block.data() + 40 + y * std::size_t{dib.width} * 4; }

// Swaps 4-byte pixels pairwise from both ends inward: width 4 swaps 0 with 3, then 1 with 2, and
// width 1 swaps nothing.
void mirror_row(std::uint8_t* row, std::uint32_t width) {
  for (std::uint32_t a = 0, b = width - 1; a < b; ++a, --b) std::swap_ranges(row + 4 * a, row + 4 * a + 4, row + 4 * b);
}

// ---- PNG ------------------------------------------------------------------------------------

// A feed's bytes, after the few already read from it to tell the format.
struct FeedReader {
  // The stream the rest of the bytes come from once head is used up.
  ByteFeed& feed;
  // The bytes already taken from the feed to sniff the format; they are served before any further
  // reads.
  std::span<const std::uint8_t> head;

  // The next out.size() bytes; fewer only at the end.
  std::optional<std::size_t> read(std::span<std::uint8_t> out) {
    // Head bytes are copied first, and the feed is asked only for what they do not cover; a feed
    // failure gives nullopt even if some head bytes were copied.
    const std::size_t n = std::min(head.size(), out.size());
    std::memcpy(out.data(), head.data(), n);
    head = head.subspan(n);
    if (n == out.size()) return n;
    const auto more = feed.read(out.subspan(n));
    if (!more) return std::nullopt;
    return n + *more;
  }
};

bool is_png(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Checks the 8-byte PNG file signature.
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kPng, 8) == 0;
}

bool is_jpeg(std::span<const std::uint8_t> bytes) {
  // A JPEG starts with the SOI marker FF D8, followed by the FF that opens the next marker.
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

struct SpngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

// libspng's read callback: a short read is reported as end of stream, and a feed failure as an I/O
// error.
int spng_read(spng_ctx*, void* user, void* dest, std::size_t length) {
  const auto got = static_cast<FeedReader*>(user)->read({static_cast<std::uint8_t*>(dest), length});
  if (!got) return SPNG_IO_ERROR;
  return *got == length ? 0 : SPNG_IO_EOF;
}

// From `bytes`, or from `feed` when there is one.
std::optional<Dib> decode_png(std::span<const std::uint8_t> bytes, FeedReader* feed) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return std::nullopt;
  // Ancillary chunks (text, profiles, also once inflated) may hold at most this much in all,
  // whatever the file claims; the pixel data is not counted.
  if (spng_set_chunk_limits(ctx.get(), 16u << 20, 16u << 20) != 0) return std::nullopt;
  if ((feed ? spng_set_png_stream(ctx.get(), spng_read, feed)
            : spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size())) != 0) {
    return std::nullopt;
  }
  spng_ihdr ihdr{};
  // The size limit is checked from the header alone, before anything is allocated for pixels.
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0 || !within_limits(ihdr.width, ihdr.height)) return std::nullopt;
  std::size_t size = 0;
  // The size is cross-checked so that every decoded row fits exactly into a DIB row of width*4
  // bytes.
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0 ||
      size != std::size_t{ihdr.width} * ihdr.height * 4) {
    return std::nullopt;
  }
  // Progressive mode lets the rows be pulled one at a time below. SPNG_DECODE_TRNS turns a
  // transparency chunk into alpha.
  if (spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) != 0) {
    return std::nullopt;
  }
  Dib dib;
  start_dib(dib, ihdr.width, ihdr.height);
  const std::size_t stride = std::size_t{ihdr.width} * 4;
  // Each row is decoded into its final (bottom-up) place; interlaced images visit rows several
  // times and fill in their own pixels each time.
  CpuShare share;
  int ret = 0;
  do {
    share.step();
    spng_row_info info{};
    ret = spng_get_row_info(ctx.get(), &info);
    if (ret != 0) break;
    // Guards the subtraction below: with height 10, row 0 goes to DIB row 9, and any row_num of 10
    // or more would land outside the block.
    if (info.row_num >= ihdr.height) return std::nullopt;
    ret = spng_decode_row(ctx.get(), dib_row(dib, ihdr.height - 1 - info.row_num), stride);
  } while (ret == 0);
  // Only reaching the end of the image counts as success; any other code is a decoding or input
  // failure.
  if (ret != SPNG_EOI) return std::nullopt;
  for (std::uint32_t y = 0; y < ihdr.height; ++y) {
    share.step();
    // Swaps bytes 0 and 2 of each pixel, turning RGBA into the BGRA order a DIB uses.
    for (std::uint8_t *p = dib_row(dib, y), *end = p + stride; p != end; p += 4) std::swap(p[0], p[2]);
  }
  return dib;
}

// ---- JPEG -----------------------------------------------------------------------------------

struct JpegErrors {
  // mgr must stay the first member: cinfo.err points at it, and the callbacks cast that pointer
  // back to JpegErrors to reach jump.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Jumps back to the setjmp in run_jpeg, which then returns false.
[[noreturn]] void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}  // warnings (corrupt but decodable data) are not printed

// libjpeg calls this progress monitor while decoding; once the input scan count passes
// kMaxJpegScans it raises an error, which ends in jpeg_fail.
void jpeg_scan_limit(j_common_ptr c) {
  if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxJpegScans) {
    c->err->msg_code = JERR_NOT_COMPILED;  // any code: the message is never shown
    c->err->error_exit(c);
  }
}

// Pixel (x, y) of the upright picture comes from (sx, sy) of the stored one.
void source_of(int orientation, std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y, std::uint32_t& sx,
               std::uint32_t& sy) {
  // Called only for orientations 5 to 8, so the default branch is 8. For orientation 6 with stored
  // w=4, h=3, upright pixel (0,0) comes from sx=0, sy=2.
  switch (orientation) {
    case 5: sx = y, sy = x; break;
    case 6: sx = y, sy = h - 1 - x; break;
    case 7: sx = w - 1 - y, sy = h - 1 - x; break;
    default: sx = w - 1 - y, sy = x; break;  // 8
  }
}

// Converts one row of CMYK (Adobe files store it inverted) to BGRA.
void cmyk_to_bgra(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
    unsigned c = in[0], m = in[1], y = in[2], k = in[3];
    // After this the values are inverted in both cases, so all-zero plain CMYK becomes 255
    // everywhere and maps to white.
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    out[0] = static_cast<std::uint8_t>(y * k / 255);
    out[1] = static_cast<std::uint8_t>(m * k / 255);
    out[2] = static_cast<std::uint8_t>(c * k / 255);
    // The output is always fully opaque.
    out[3] = 255;
  }
}

int orientation_of(const jpeg_decompress_struct& cinfo) {
  // Only APP1 markers saved before jpeg_read_header are seen here; the first one that starts with
  // an Exif header decides, and without one the result is 1, upright.
  for (auto* m = cinfo.marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    std::span<const std::uint8_t> payload(m->data, m->data_length);
    if (payload.size() >= 6 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0) return exif_orientation(payload);
  }
  return 1;
}

// Everything that must outlive a longjmp out of libjpeg lives here, built before setjmp.
struct JpegJob {
  // Everything here lives on the heap in decode_jpeg, and its address is stored in
  // cinfo.client_data for the feed callbacks.
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  jpeg_progress_mgr progress{};
  std::vector<std::uint8_t> row;      // one CMYK row
  std::vector<std::uint8_t> rotated;  // the stored picture, for orientations that swap the axes
  Dib dib;
  // Reading from a feed instead of from memory:
  FeedReader* feed = nullptr;
  jpeg_source_mgr source{};
  // The chunk that feed_fill refills and libjpeg reads from; use_feed sizes it to 64 KiB.
  std::vector<std::uint8_t> buffer;
};

// Source callback for feed input: it refills the buffer with the next bytes. A failed feed leaves
// through error_exit, and so through jpeg_fail.
boolean feed_fill(j_decompress_ptr c) {
  auto& job = *static_cast<JpegJob*>(c->client_data);
  auto got = job.feed->read(job.buffer);
  if (!got) {
    c->err->msg_code = JERR_INPUT_EMPTY;
    c->err->error_exit(reinterpret_cast<j_common_ptr>(c));  // does not return
    return FALSE;
  }
  if (*got == 0) {  // the file ends early: an EOI marker ends the image, as it does from memory
    WARNMS(c, JWRN_JPEG_EOF);
    // Two bytes are always available here, since the buffer holds 64 KiB.
    job.buffer[0] = 0xFF;
    job.buffer[1] = JPEG_EOI;
    got = 2;
  }
  c->src->next_input_byte = job.buffer.data();
  c->src->bytes_in_buffer = *got;
  return TRUE;
}

// Skips count bytes, refilling as needed. For example, skipping 100 with 30 buffered uses up those
// 30, refills, then moves 70 further.
void feed_skip(j_decompress_ptr c, long count) {
  if (count <= 0) return;
  while (static_cast<unsigned long>(count) > c->src->bytes_in_buffer) {
    count -= static_cast<long>(c->src->bytes_in_buffer);
    feed_fill(c);
  }
  c->src->next_input_byte += count;
  c->src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void feed_nothing(j_decompress_ptr) {}

void use_feed(JpegJob& job) {
  // client_data lets the callbacks, which receive only cinfo, find the job and its feed.
  job.cinfo.client_data = &job;
  job.buffer.resize(64 * 1024);
  job.source.init_source = feed_nothing;
  job.source.fill_input_buffer = feed_fill;
  job.source.skip_input_data = feed_skip;
  job.source.resync_to_restart = jpeg_resync_to_restart;
  job.source.term_source = feed_nothing;
  job.cinfo.src = &job.source;
}

bool run_jpeg(JpegJob& job, std::span<const std::uint8_t> bytes) {
  auto& cinfo = job.cinfo;
  // The error manager is set before jpeg_create_decompress and the setjmp before any libjpeg call,
  // so every libjpeg error returns false here rather than exiting.
  cinfo.err = jpeg_std_error(&job.errors.mgr);
  job.errors.mgr.error_exit = jpeg_fail;
  job.errors.mgr.output_message = jpeg_quiet;
  if (setjmp(job.errors.jump)) return false;
  jpeg_create_decompress(&cinfo);
  // Without a backing store this caps libjpeg's own buffers (a progressive file's coefficients).
  cinfo.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(2 * kMaxDecodedBytes, LONG_MAX));
  job.progress.progress_monitor = jpeg_scan_limit;
  cinfo.progress = &job.progress;
  if (job.feed) {
    use_feed(job);
  } else {
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  }
  // APP1 markers up to 0xFFFF bytes are kept; this must come before jpeg_read_header so that
  // orientation_of can read them.
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return false;
  if (!within_limits(cinfo.image_width, cinfo.image_height)) return false;
  const int orientation = orientation_of(cinfo);
  // CMYK and YCCK files are decoded to CMYK and converted row by row below; every other colour
  // space is asked for BGRA directly.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
  jpeg_start_decompress(&cinfo);
  const std::uint32_t w = cinfo.output_width, h = cinfo.output_height;
  // Checked again after jpeg_start_decompress, which fixes the output size and the component count
  // that the row buffers rely on.
  if (!within_limits(w, h) || cinfo.output_components != 4) return false;
  // Orientations 5 to 8 swap width and height, so the DIB is created with the swapped dimensions.
  const bool swaps_axes = orientation >= 5;
  start_dib(job.dib, swaps_axes ? h : w, swaps_axes ? w : h);
  if (swaps_axes) job.rotated.assign(std::size_t{w} * h * 4, 0);
  if (cmyk) job.row.assign(std::size_t{w} * 4, 0);
  CpuShare share;
  while (cinfo.output_scanline < h) {
    share.step();
    const std::uint32_t sy = cinfo.output_scanline;
    // Axis-swapping images go top-down into the rotated buffer. Orientations 3 and 4 flip
    // vertically, so stored row 0 becomes DIB row 0, the bottom. All others keep it on top: with
    // h=5, row 0 goes to DIB row 4.
    std::uint8_t* dest = swaps_axes                          ? job.rotated.data() + std::size_t{sy} * w * 4
                         : (orientation == 3 || orientation == 4) ? dib_row(job.dib, sy)
                                                                  : dib_row(job.dib, h - 1 - sy);
    JSAMPROW line = cmyk ? job.row.data() : dest;
    if (jpeg_read_scanlines(&cinfo, &line, 1) != 1) return false;
    if (cmyk) cmyk_to_bgra(job.row.data(), dest, w, cinfo.saw_Adobe_marker);
    // A horizontal mirror: orientation 2 is a mirror alone, and 3 is a vertical flip plus this
    // mirror, which together make 180 degrees.
    if (orientation == 2 || orientation == 3) mirror_row(dest, w);
  }
  jpeg_finish_decompress(&cinfo);
  // Second pass: each upright row, counted from the top, is gathered pixel by pixel from the
  // stored picture and written into its bottom-up DIB row.
  if (swaps_axes) {
    const std::uint32_t dw = h, dh = w;
    for (std::uint32_t y = 0; y < dh; ++y) {
      share.step();
      std::uint8_t* out = dib_row(job.dib, dh - 1 - y);
      for (std::uint32_t x = 0; x < dw; ++x, out += 4) {
        std::uint32_t sx = 0, sy = 0;
        source_of(orientation, w, h, x, y, sx, sy);
        std::memcpy(out, job.rotated.data() + (std::size_t{sy} * w + sx) * 4, 4);
      }
    }
  }
  return true;
}

std::optional<Dib> decode_jpeg(std::span<const std::uint8_t> bytes, FeedReader* feed) {
  // jpeg_mem_src takes an unsigned long length, so larger buffers are refused before any decoding.
  if (bytes.size() > ULONG_MAX) return std::nullopt;
  auto job = std::make_unique<JpegJob>();
  job->feed = feed;
  const bool ok = run_jpeg(*job, bytes);
  // This runs after a failure too, since run_jpeg may longjmp out with libjpeg memory still held.
  jpeg_destroy_decompress(&job->cinfo);  // also after a failure: frees what libjpeg allocated
  if (!ok) return std::nullopt;
  return std::move(job->dib);
}

}  // namespace

// Parses the TIFF header after the Exif prefix: byte order, magic 42, the first IFD offset, then
// that IFD's entries. It returns 1 whenever any of these is missing or invalid.
int exif_orientation(std::span<const std::uint8_t> app1) {
  if (app1.size() < 6 + 8 || std::memcmp(app1.data(), "Exif\0\0", 6) != 0) return 1;
  const auto tiff = app1.subspan(6);
  bool little = false;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    little = true;
  } else if (!(tiff[0] == 'M' && tiff[1] == 'M')) {
    return 1;
  }
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1];
  };
  auto u32 = [&](std::size_t at) -> std::uint64_t { return little ? u16(at) | std::uint64_t{u16(at + 2)} << 16 : std::uint64_t{u16(at)} << 16 | u16(at + 2); };
  if (u16(2) != 42) return 1;
  const std::uint64_t ifd = u32(4);
  // The first 8 TIFF bytes are guaranteed by the size check above; the IFD offset comes from the
  // file, so it is bounded here, and each entry is bounded below.
  if (ifd + 2 > tiff.size()) return 1;
  const std::uint32_t entries = u16(ifd);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint64_t e = ifd + 2 + std::uint64_t{i} * 12;
    if (e + 12 > tiff.size()) break;
    if (u16(e) != 0x0112) continue;
    const std::uint32_t type = u16(e + 2);  // SHORT, one value, held in the entry itself
    const std::uint32_t value = u16(e + 8);
    // Each entry is tag, type, count, then value. A little-endian 12 01 03 00 01 00 00 00 06 00
    // gives 6; a non-SHORT type, a zero count or a value outside 1..8 gives 1.
    return type == 3 && u32(e + 4) >= 1 && value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

std::optional<Dib> decode_to_dib(std::span<const std::uint8_t> bytes) {
  // Formats other than PNG and JPEG give nullopt.
  if (is_png(bytes)) return decode_png(bytes, nullptr);
  if (is_jpeg(bytes)) return decode_jpeg(bytes, nullptr);
  return std::nullopt;
}

std::optional<Dib> decode_to_dib(ByteFeed& feed) {
  std::array<std::uint8_t, 8> head{};
  // Fewer than 8 bytes come back only when the feed has ended; those bytes are replayed to the
  // decoder through FeedReader.
  const auto got = feed.read(head);
  if (!got) return std::nullopt;
  FeedReader reader{feed, std::span(head).first(*got)};
  if (is_png(reader.head)) return decode_png({}, &reader);
  if (is_jpeg(reader.head)) return decode_jpeg({}, &reader);
  return std::nullopt;
}

void ByteFeed::append(std::span<const std::uint8_t> bytes, bool pace) {
  // Empty input, and any input after finish or abandon, is dropped. The pace flag of the latest
  // append applies to later reads.
  if (bytes.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (finished_ || abandoned_) return;
    pace_ = pace;
    pieces_.emplace_back(bytes.begin(), bytes.end());
  }
  more_.notify_one();
}

void ByteFeed::finish() {
  {
    std::lock_guard lock(mutex_);
    // Queued pieces stay readable; once they are drained, read returns a short count.
    finished_ = true;
  }
  more_.notify_one();
}

void ByteFeed::abandon() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    // Queued data is discarded, and reads fail from now on.
    pieces_.clear();
  }
  more_.notify_one();
}

// Blocks until out is full, the feed has finished, it is abandoned, or no data arrives within
// kStall. A short count means finished; the two other cases give nullopt.
std::optional<std::size_t> ByteFeed::read(std::span<std::uint8_t> out) {
  using clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  if (pace_ && !finished_ && returned_ != clock::time_point{}) {
    // The time since the previous read returned is the decoder's work. Once that reaches kSlice,
    // the reader sleeps twice as long, capped at 4 slices; 1.5 slices of work gives a 3-slice
    // sleep.
    worked_ += clock::now() - returned_;
    if (worked_ >= kSlice) {
      // Time the thread spent preempted counts as work too: the rest is capped.
      const auto rest = std::min<clock::duration>(worked_ * 2, 4 * kSlice);
      worked_ = {};
      lock.unlock();
      std::this_thread::sleep_for(rest);
      lock.lock();
    }
  }
  std::size_t got = 0;
  while (got < out.size()) {
    if (!more_.wait_for(lock, kStall, [&] { return abandoned_ || finished_ || !pieces_.empty(); })) return std::nullopt;
    if (abandoned_) return std::nullopt;
    if (pieces_.empty()) break;  // finished
    const auto& front = pieces_.front();
    const std::size_t n = std::min(out.size() - got, front.size() - offset_);
    std::memcpy(out.data() + got, front.data() + offset_, n);
    got += n;
    offset_ += n;
    if (offset_ == front.size()) {
      pieces_.pop_front();
      offset_ = 0;
    }
  }
  // The start of the next stretch of decoder work that the pacing above measures.
  returned_ = clock::now();
  return got;
}

}  // namespace kestrin::image_clipboard
