#include "image_clipboard/clipboard.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "base/log.hpp"
#include "platform/text.hpp"

#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_FAILURE_STRINGS
#define STBI_NO_THREAD_LOCALS
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace kestrin::image_clipboard {
namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

ClipboardOutcome from_put(PutResult r) {
  switch (r) {
    case PutResult::ok: return ClipboardOutcome::ok;
    case PutResult::open_failed: return ClipboardOutcome::open_failed;
    case PutResult::alloc_failed:
    case PutResult::lock_failed: return ClipboardOutcome::alloc_failed;
    case PutResult::set_data_failed: return ClipboardOutcome::set_data_failed;
  }
  return ClipboardOutcome::set_data_failed;
}

}  // namespace

std::string_view outcome_text(ClipboardOutcome o) {
  switch (o) {
    case ClipboardOutcome::ok: return "Ok";
    case ClipboardOutcome::decode_failed: return "DecodeFailed";
    case ClipboardOutcome::open_failed: return "OpenFailed";
    case ClipboardOutcome::alloc_failed: return "AllocFailed";
    case ClipboardOutcome::set_data_failed: return "SetDataFailed";
  }
  return "SetDataFailed";
}

std::optional<DecodedImage> decode_image(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  int w = 0, h = 0, comp = 0;
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  // Check the size first, so that a tiny file announcing a huge image costs nothing.
  if (!stbi_info_from_memory(data, len, &w, &h, &comp) || w <= 0 || h <= 0) return std::nullopt;
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4 > kMaxDecodedBytes) return std::nullopt;
  stbi_uc* pixels = stbi_load_from_memory(data, len, &w, &h, &comp, 4);
  if (!pixels) return std::nullopt;
  DecodedImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  stbi_image_free(pixels);
  return out;
}

std::vector<std::uint8_t> dib_block(const DecodedImage& img) {
  const std::size_t row = static_cast<std::size_t>(img.width) * 4;
  const std::size_t pixels = row * img.height;
  std::vector<std::uint8_t> block(40 + pixels);
  std::uint8_t* h = block.data();
  put_u32(h + 0, 40);
  put_u32(h + 4, img.width);
  put_u32(h + 8, img.height);
  put_u16(h + 12, 1);
  put_u16(h + 14, 32);
  put_u32(h + 16, 0);
  put_u32(h + 20, static_cast<std::uint32_t>(pixels));  // low 32 bits
  // 24..39 stay zero: resolution and palette fields.
  std::uint8_t* out = block.data() + 40;
  for (std::size_t y = img.height; y-- > 0;) {
    const std::uint8_t* in = img.rgba.data() + y * row;
    for (std::size_t x = 0; x < img.width; ++x, in += 4, out += 4) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = in[3];
    }
  }
  return block;
}

std::vector<std::uint8_t> unicode_text_block(std::string_view text) {
  auto units = platform::utf8_to_utf16(text);
  std::vector<std::uint8_t> block((units.size() + 1) * 2, 0);
  for (std::size_t i = 0; i < units.size(); ++i) put_u16(block.data() + 2 * i, units[i]);
  return block;
}

ClipboardOutcome set_clipboard_image(Clipboard& clipboard, std::span<const std::uint8_t> image_bytes) {
  auto img = decode_image(image_bytes);
  if (!img) return ClipboardOutcome::decode_failed;
  auto block = dib_block(*img);
  img.reset();  // the pixels are in the block now
  return from_put(clipboard.put(kCfDib, block));
}

ClipboardOutcome set_clipboard_text(Clipboard& clipboard, std::string_view text) {
  return from_put(clipboard.put(kCfUnicodeText, unicode_text_block(text)));
}

void schedule_auto_enter(bool enabled, std::shared_ptr<injector::KeyboardSink> keyboard,
                         boost::asio::any_io_executor lane) {
  if (!enabled) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(lane, std::chrono::milliseconds(120));
  timer->async_wait([timer, keyboard = std::move(keyboard)](boost::system::error_code ec) {
    if (ec) return;  // the runtime is going away
    if (auto r = injector::press_enter(*keyboard); !r) {
      log::warn("kestrin_windows_agent::image_clipboard", "image pasted but auto-enter send failed",
                {{"err", r.error().to_string()}});
    }
  });
}

PutResult RecordingClipboard::put(std::uint32_t format, std::span<const std::uint8_t> block) {
  std::lock_guard lock(mutex_);
  ++puts_;
  if (fail_ != PutResult::ok) return fail_;
  last_.clear();  // emptied first, like the real one
  last_.emplace_back(format, std::vector<std::uint8_t>(block.begin(), block.end()));
  return PutResult::ok;
}

std::optional<std::vector<std::uint8_t>> RecordingClipboard::last(std::uint32_t format) const {
  std::lock_guard lock(mutex_);
  for (const auto& [f, b] : last_) {
    if (f == format) return b;
  }
  return std::nullopt;
}

std::size_t RecordingClipboard::puts() const {
  std::lock_guard lock(mutex_);
  return puts_;
}

void RecordingClipboard::fail_with(PutResult r) {
  std::lock_guard lock(mutex_);
  fail_ = r;
}

}  // namespace kestrin::image_clipboard
