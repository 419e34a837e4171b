// Delivering an image as a pasted file: save it in the temporary image folder, put a file drop
// (CF_HDROP) on the clipboard and press Ctrl+V; old files are removed by a background task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "image_clipboard/clipboard.hpp"
#include "injector/keyboard.hpp"
#include "platform/env.hpp"

namespace kestrin::file_fallback {

inline constexpr std::chrono::seconds kCleanupPause{600};
inline constexpr std::chrono::seconds kMaxFileAge{3600};

// PROGRAMDATA (else "./data"), then Kestrin/temp/images.
std::filesystem::path temp_image_dir(const platform::EnvLookup& env);

// Non-empty, not "." or "..", and free of path separators, colons, control characters and
// < > " | ? *: only such an id may name a file, so nothing is ever written outside the folder.
bool is_plain_file_name(std::string_view name);

// Writes the bytes to <dir>/<image id>.<png|jpg>; nullopt when the id is not a plain name or the
// write fails.
std::optional<std::filesystem::path> save_temp_image(const std::filesystem::path& dir, std::string_view image_id,
                                                     std::string_view mime, std::span<const std::uint8_t> bytes);

// DROPFILES header (20 bytes, wide) and the path as UTF-16 with two NUL units.
std::vector<std::uint8_t> drop_block(const std::filesystem::path& file);

// Puts the file drop on the clipboard and presses Ctrl+V. Errors: "open clipboard failed",
// "global alloc failed", "global lock failed", "SetClipboardData CF_HDROP failed", or
// InjectionBlocked for a refused paste.
Result<void> paste_file_drop(image_clipboard::Clipboard& clipboard, injector::KeyboardSink& keyboard,
                             const std::filesystem::path& file);

// Deletes files (not folders) of `dir` whose last write is at least `max_age` ago. A missing folder
// is not an error.
Result<void> cleanup_temp_images(const std::filesystem::path& dir, std::chrono::seconds max_age);

// Every 600 s, a pass with a maximum age of an hour; failures are logged. Never returns.
boost::asio::awaitable<void> run_temp_cleanup(std::filesystem::path dir);

}  // namespace kestrin::file_fallback
