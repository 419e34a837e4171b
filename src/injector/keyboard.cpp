/*
 * Turns text, Enter and Ctrl+V into lists of key-down and key-up events and hands them to a
 * KeyboardSink, one batch per send call. Text is cut into chunks of at most kChunkBytes UTF-8
 * bytes, and each chunk is typed as Unicode key events. Every send goes through send_all, which
 * turns a refusal into the injection_blocked error. RecordingKeyboard keeps each batch under a
 * mutex for tests.
 */
#include "injector/keyboard.hpp"

#include <thread>

#include "platform/text.hpp"

namespace kestrin::injector {

Error injection_blocked() { return Error(ErrorCode::injection_blocked, "InjectionBlocked"); }
bool is_injection_blocked(const Error& e) { return e.code() == ErrorCode::injection_blocked; }

namespace {

// UTF-16 units of a UTF-8 text that holds whole characters, without building a string.
template <class F>
void for_each_utf16_unit(std::string_view s, F&& f) {
  // Decodes by the lead byte alone and does no validation; the bounds check on the continuation
  // loop keeps a truncated tail from reading past the view.
  for (std::size_t i = 0; i < s.size();) {
    auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (b0 < 0x80) {
      cp = b0, len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F, len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F, len = 3;
    } else {
      cp = b0 & 0x07, len = 4;
    }
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    // Characters above the BMP become a surrogate pair: U+1F600 gives cp 0xF600, then 0xD800 +
    // 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      f(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      f(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      f(static_cast<std::uint16_t>(cp));
    }
  }
}

// Only a count of 0 becomes injection_blocked; any other count is returned as Ok.
Result<void> send_all(KeyboardSink& sink, std::span<const KeyEvent> events) {
  if (sink.send(events) == 0) return injection_blocked();
  return Ok{};
}

}  // namespace

Result<void> inject_text(KeyboardSink& sink, std::string_view text) {
  std::vector<KeyEvent> events;
  std::size_t start = 0;
  while (start < text.size()) {
    // If the cut lands on a continuation byte (10xxxxxx), the following loop steps back to that
    // character's lead byte, so the chunk ends before the split character. Empty text skips the
    // loop and sends nothing.
    std::size_t end = std::min(start + kChunkBytes, text.size());
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    auto chunk = text.substr(start, end - start);
    std::size_t units = 0;
    // The first pass only counts units, so the reserve below fits exactly: two events per unit.
    for_each_utf16_unit(chunk, [&](std::uint16_t) { ++units; });
    events.clear();
    events.reserve(units * 2);  // one allocation per chunk, reused by later chunks
    for_each_utf16_unit(chunk, [&](std::uint16_t u) {
      // vk stays 0 and the UTF-16 unit goes in the scan field, as KEYEVENTF_UNICODE requires.
      events.push_back({0, u, KEYEVENTF_UNICODE_FLAG});
      events.push_back({0, u, KEYEVENTF_UNICODE_FLAG | KEYEVENTF_KEYUP_FLAG});
    });
    // The first refused chunk stops the typing; chunks already sent stay typed.
    if (auto r = send_all(sink, events); !r) return r;
    start = end;
  }
  return Ok{};
}

Result<void> press_enter(KeyboardSink& sink) {
  const KeyEvent events[] = {{VK_RETURN_KEY, 0, 0}, {VK_RETURN_KEY, 0, KEYEVENTF_KEYUP_FLAG}};
  return send_all(sink, events);
}

Result<void> send_paste_shortcut(KeyboardSink& sink) {
  const KeyEvent events[] = {{VK_CONTROL_KEY, 0, 0},
                             {VK_V_KEY, 0, 0},
                             {VK_V_KEY, 0, KEYEVENTF_KEYUP_FLAG},
                             {VK_CONTROL_KEY, 0, KEYEVENTF_KEYUP_FLAG}};
  return send_all(sink, events);
}

Result<void> run_injection(KeyboardSink& sink, std::string_view action, std::string_view text) {
  if (action == "enter") return press_enter(sink);
  return inject_text(sink, text);
}

std::string normalize_action(std::string_view action) {
  // Only ASCII letters matter for the one word compared ("enter"); other characters are kept as
  // they are, which never turns a non-match into a match.
  return platform::ascii_lower(platform::trim(action));
}

std::uint32_t RecordingKeyboard::send(std::span<const KeyEvent> events) {
  std::chrono::milliseconds pause;
  std::uint32_t accepted;
  {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(events.begin(), events.end());
    // calls_ already holds this batch, so size() - 1 is this call's 0-based number. Its default of
    // SIZE_MAX is never reached in practice.
    accepted = refuse_all_ || calls_.size() - 1 == refuse_call_ ? 0 : static_cast<std::uint32_t>(events.size());
    pause = per_call_;
  }
  // Sleeps after the lock is released, so calls() and the setters are not held up by the pause.
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
  return accepted;
}

void RecordingKeyboard::slow_down(std::chrono::milliseconds per_call) {
  std::lock_guard lock(mutex_);
  per_call_ = per_call;
}

std::vector<std::vector<KeyEvent>> RecordingKeyboard::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingKeyboard::refuse_call(std::size_t n) {
  std::lock_guard lock(mutex_);
  refuse_call_ = n;
}

void RecordingKeyboard::refuse_all(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_all_ = refuse;
}

}  // namespace kestrin::injector
