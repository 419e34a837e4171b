// Synthesized keyboard input: the exact event lists for typing text, Enter and Ctrl+V, handed to a
// KeyboardSink (SendInput on Windows, a recorder elsewhere) one chunk per call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kestrin::injector {

inline constexpr std::uint32_t KEYEVENTF_KEYUP_FLAG = 0x0002;
inline constexpr std::uint32_t KEYEVENTF_UNICODE_FLAG = 0x0004;
inline constexpr std::uint16_t VK_RETURN_KEY = 0x0D;
inline constexpr std::uint16_t VK_CONTROL_KEY = 0x11;
inline constexpr std::uint16_t VK_V_KEY = 0x56;
// Text goes to the system in chunks of at most this many UTF-8 bytes, never splitting a character.
inline constexpr std::size_t kChunkBytes = 2048;

// One keyboard INPUT record (time and extra info are always 0).
struct KeyEvent {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// The agent calls a keyboard only from its desktop lane, one thread that runs every desktop job
// in turn, so an implementation needs no locking of its own and sees each job's events whole.
class KeyboardSink {
 public:
  virtual ~KeyboardSink() = default;
  // Hands one batch to the system; returns how many events it accepted (0: refused).
  virtual std::uint32_t send(std::span<const KeyEvent> events) = 0;
};

// The one error of the keyboard primitives.
Error injection_blocked();
bool is_injection_blocked(const Error& e);

Result<void> inject_text(KeyboardSink& sink, std::string_view text);
Result<void> press_enter(KeyboardSink& sink);
Result<void> send_paste_shortcut(KeyboardSink& sink);
// Presses Enter when the (already normalized) action is "enter", else types the text.
Result<void> run_injection(KeyboardSink& sink, std::string_view action, std::string_view text);

// Trimmed of Unicode white space and lower-cased.
std::string normalize_action(std::string_view action);

// Keeps every batch it is given (tests) and can be told to refuse one.
class RecordingKeyboard final : public KeyboardSink {
 public:
  std::uint32_t send(std::span<const KeyEvent> events) override;
  std::vector<std::vector<KeyEvent>> calls() const;
  // The call with this 0-based number returns 0.
  void refuse_call(std::size_t n);
  void refuse_all(bool refuse);
  // Each call takes this long after it is recorded, as a busy desktop would.
  void slow_down(std::chrono::milliseconds per_call);

 private:
  mutable std::mutex mutex_;
  std::chrono::milliseconds per_call_{0};
  std::vector<std::vector<KeyEvent>> calls_;
  std::size_t refuse_call_ = SIZE_MAX;
  bool refuse_all_ = false;
};

// This platform's keyboard: SendInput on Windows; on Linux a stand-in that accepts every event and
// keeps nothing (there is no desktop to type into).
std::shared_ptr<KeyboardSink> system_keyboard();

}  // namespace kestrin::injector
