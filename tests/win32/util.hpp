// Helpers shared by the Win32 tests.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/wide_win32.hpp"

namespace kestrin::wintest {

using Bytes = std::vector<std::uint8_t>;

// The clipboard's current block of `format`, or nothing.
inline std::optional<Bytes> clipboard_block(UINT format) {
  // If the clipboard cannot be opened, for example while another window holds it, the result is
  // nothing, the same as when no block of that format exists.
  if (!::OpenClipboard(nullptr)) return std::nullopt;
  std::optional<Bytes> out;
  if (HANDLE h = ::GetClipboardData(format)) {
    auto* p = static_cast<const std::uint8_t*>(::GlobalLock(h));
    // GlobalSize can be larger than the data that was written, so the copy may carry trailing
    // bytes; clipboard_text stops at the first NUL.
    if (p) out = Bytes(p, p + ::GlobalSize(h));
    ::GlobalUnlock(h);
  }
  ::CloseClipboard();
  return out;
}

// The clipboard's CF_UNICODETEXT up to its NUL, as UTF-8.
inline std::optional<std::string> clipboard_text() {
  auto block = clipboard_block(CF_UNICODETEXT);
  if (!block) return std::nullopt;
  std::u16string units;
  // Reads the bytes as little-endian UTF-16 pairs and ignores an odd last byte; for example, 41 00
  // 42 00 00 00 gives "AB".
  for (std::size_t i = 0; i + 1 < block->size(); i += 2) {
    char16_t u = static_cast<char16_t>((*block)[i] | ((*block)[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return platform::utf16_to_utf8(units);
}

// Dispatches this thread's messages for about `ms` milliseconds, sleeping 5 ms between rounds, so
// windows owned by the test keep answering while it waits.
inline void pump(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::Sleep(5);
  }
}

inline std::wstring wide(const std::string& s) { return platform::to_wide(s); }
inline std::string narrow(const wchar_t* s, std::size_t n) { return platform::from_wide({s, n}); }

inline std::string window_text(HWND h) {
  int len = ::GetWindowTextLengthW(h);
  // One extra unit for the NUL that GetWindowTextW writes; the copied count excludes it.
  std::wstring buf(static_cast<std::size_t>(len) + 1, L'\0');
  int got = ::GetWindowTextW(h, buf.data(), len + 1);
  return narrow(buf.data(), static_cast<std::size_t>(got));
}

// Polls `cond` for up to `ms` milliseconds.
template <class F>
bool wait_until(F&& cond, int ms = 8000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    ::Sleep(20);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return cond();
}

}  // namespace kestrin::wintest
