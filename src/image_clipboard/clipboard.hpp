// Putting content on the system clipboard: the exact blocks (a bottom-up 32-bit DIB, NUL-terminated
// UTF-16 text) are built here; a Clipboard puts one block under one format.
#pragma once

#include "image_clipboard/decode.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "injector/keyboard.hpp"

namespace kestrin::image_clipboard {

inline constexpr std::uint32_t kCfDib = 8;
inline constexpr std::uint32_t kCfUnicodeText = 13;
inline constexpr std::uint32_t kCfHdrop = 15;

enum class PutResult { ok, open_failed, alloc_failed, lock_failed, set_data_failed };

// The agent calls a clipboard only from its desktop lane (text pushes, images, file drops), one
// job at a time; tests may call it from any thread.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Opens the clipboard without an owner, empties it and hands it the block under `format`.
  virtual PutResult put(std::uint32_t format, std::span<const std::uint8_t> block) = 0;
};

enum class ClipboardOutcome { ok, decode_failed, open_failed, alloc_failed, set_data_failed };
// "OpenFailed", "AllocFailed", "SetDataFailed", "DecodeFailed".
std::string_view outcome_text(ClipboardOutcome o);

// UTF-16LE units of the text and one NUL unit.
std::vector<std::uint8_t> unicode_text_block(std::string_view text);

ClipboardOutcome set_clipboard_image(Clipboard& clipboard, std::span<const std::uint8_t> image_bytes);
// The same with the image decoded already.
ClipboardOutcome set_clipboard_dib(Clipboard& clipboard, const Dib& dib);
ClipboardOutcome set_clipboard_text(Clipboard& clipboard, std::string_view text);

// When `enabled`, presses Enter once about 120 ms later on `lane`, the ordered executor that
// runs every keyboard job, so the Enter lands between two jobs, never inside one; returns at once.
void schedule_auto_enter(bool enabled, std::shared_ptr<injector::KeyboardSink> keyboard,
                         boost::asio::any_io_executor lane);

// Keeps the last block put under each format (tests, and the Linux stand-in).
class RecordingClipboard final : public Clipboard {
 public:
  PutResult put(std::uint32_t format, std::span<const std::uint8_t> block) override;
  std::optional<std::vector<std::uint8_t>> last(std::uint32_t format) const;
  std::size_t puts() const;
  void fail_with(PutResult r);

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> last_;
  std::size_t puts_ = 0;
  PutResult fail_ = PutResult::ok;
};

// This platform's clipboard: the Win32 clipboard, or on Linux a stand-in keeping the last block.
std::shared_ptr<Clipboard> system_clipboard();

}  // namespace kestrin::image_clipboard
