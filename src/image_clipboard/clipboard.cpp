/*
 * Converts text and decoded images into the exact blocks a Clipboard takes, calls its put and maps
 * each PutResult onto a ClipboardOutcome, so callers see a single outcome type whether decoding or
 * the clipboard failed. schedule_auto_enter can follow a successful paste with one Enter press,
 * run later on the keyboard lane. RecordingClipboard serialises every member behind one mutex, so
 * tests may drive it from any thread.
 */
#include "image_clipboard/clipboard.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "base/log.hpp"
#include "image_clipboard/decode.hpp"
#include "platform/text.hpp"

namespace kestrin::image_clipboard {
namespace {

// Little-endian: low byte first, so 0x0041 is written as 41 00.
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Allocation and lock failures both surface as alloc_failed, because callers get no separate
// outcome for a lock failure.
ClipboardOutcome from_put(PutResult r) {
  switch (r) {
    case PutResult::ok: return ClipboardOutcome::ok;
    case PutResult::open_failed: return ClipboardOutcome::open_failed;
    case PutResult::alloc_failed:
    case PutResult::lock_failed: return ClipboardOutcome::alloc_failed;
    case PutResult::set_data_failed: return ClipboardOutcome::set_data_failed;
  }
  // Reached only for a value outside the listed enumerators.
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
  // Reached only for a value outside the listed enumerators.
  return "SetDataFailed";
}

std::vector<std::uint8_t> unicode_text_block(std::string_view text) {
  auto units = platform::utf8_to_utf16(text);
  // The block is zero-filled and one unit longer than the text, so the last two bytes stay as the
  // NUL. For example, "hi" gives 2 units and a 6-byte block: 68 00 69 00 00 00.
  std::vector<std::uint8_t> block((units.size() + 1) * 2, 0);
  for (std::size_t i = 0; i < units.size(); ++i) put_u16(block.data() + 2 * i, units[i]);
  return block;
}

ClipboardOutcome set_clipboard_image(Clipboard& clipboard, std::span<const std::uint8_t> image_bytes) {
  auto dib = decode_to_dib(image_bytes);
  // A decoding failure returns before the clipboard is opened, so its previous contents stay.
  if (!dib) return ClipboardOutcome::decode_failed;
  return set_clipboard_dib(clipboard, *dib);
}

ClipboardOutcome set_clipboard_dib(Clipboard& clipboard, const Dib& dib) {
  return from_put(clipboard.put(kCfDib, dib.block));
}

ClipboardOutcome set_clipboard_text(Clipboard& clipboard, std::string_view text) {
  return from_put(clipboard.put(kCfUnicodeText, unicode_text_block(text)));
}

void schedule_auto_enter(bool enabled, std::shared_ptr<injector::KeyboardSink> keyboard,
                         boost::asio::any_io_executor lane) {
  if (!enabled) return;
  // The timer is owned by a shared_ptr captured in its own handler, which keeps it alive until the
  // handler has run even though this function returns at once.
  auto timer = std::make_shared<boost::asio::steady_timer>(lane, std::chrono::milliseconds(120));
  timer->async_wait([timer, keyboard = std::move(keyboard)](boost::system::error_code ec) {
    if (ec) return;  // the runtime is going away
    // A failed Enter is only logged, because the image is already on the clipboard by then.
    if (auto r = injector::press_enter(*keyboard); !r) {
      log::warn("kestrin_windows_agent::image_clipboard", "image pasted but auto-enter send failed",
                {{"err", r.error().to_string()}});
    }
  });
}

PutResult RecordingClipboard::put(std::uint32_t format, std::span<const std::uint8_t> block) {
  std::lock_guard lock(mutex_);
  // Every call is counted, including those refused through fail_with.
  ++puts_;
  // An injected failure returns before last_ is touched, so the block stored earlier is kept.
  if (fail_ != PutResult::ok) return fail_;
  last_.clear();  // emptied first, like the real one
  // Because last_ is cleared first, it never holds more than this one block; asking last() for any
  // other format gives nullopt.
  last_.emplace_back(format, std::vector<std::uint8_t>(block.begin(), block.end()));
  return PutResult::ok;
}

std::optional<std::vector<std::uint8_t>> RecordingClipboard::last(std::uint32_t format) const {
  std::lock_guard lock(mutex_);
  for (const auto& [f, b] : last_) {
    // Returns a copy, so the caller may keep it after later puts.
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
  // The failure stays in force for every later put until fail_with(PutResult::ok) is called.
  fail_ = r;
}

}  // namespace kestrin::image_clipboard
