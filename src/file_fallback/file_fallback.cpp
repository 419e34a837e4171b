#include "file_fallback/file_fallback.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "base/log.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace kestrin::file_fallback {
namespace fs = std::filesystem;

fs::path temp_image_dir(const platform::EnvLookup& env) {
  fs::path base = fs::path(".") / "data";
  if (auto v = env("PROGRAMDATA")) base = fs::path(std::u8string(v->begin(), v->end()));
  return base / "Kestrin" / "temp" / "images";
}

namespace {

// Names Windows maps to devices in every folder, whatever the case and the extension ("CON.png"
// opens the console, not a file).
bool is_reserved_device_name(std::string_view name) {
  auto stem = platform::ascii_lower(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();  // "CON .png" is CON as well
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Windows drops a trailing dot or space, so the file would land under another name.
  if (name.back() == '.' || name.back() == ' ') return false;
  if (is_reserved_device_name(name)) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    switch (c) {
      case '/': case '\\': case ':': case '<': case '>': case '"': case '|': case '?': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::optional<fs::path> save_temp_image(const fs::path& dir, std::string_view image_id, std::string_view mime,
                                        std::span<const std::uint8_t> bytes) {
  if (!is_plain_file_name(image_id) || !platform::is_valid_utf8(image_id)) return std::nullopt;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  std::string name(image_id);
  name += platform::ascii_lower(mime) == "image/png" ? ".png" : ".jpg";
  fs::path file = dir / fs::path(std::u8string(name.begin(), name.end()));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return std::nullopt;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::nullopt;
  return file;
}

std::vector<std::uint8_t> drop_block(const fs::path& file) {
  auto u8 = file.u8string();
  auto units = platform::utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
  std::vector<std::uint8_t> block(24 + 2 * units.size(), 0);
  block[0] = 20;   // pFiles
  block[16] = 1;   // fWide
  for (std::size_t i = 0; i < units.size(); ++i) {
    block[20 + 2 * i] = static_cast<std::uint8_t>(units[i]);
    block[21 + 2 * i] = static_cast<std::uint8_t>(units[i] >> 8);
  }
  return block;
}

Result<void> paste_file_drop(image_clipboard::Clipboard& clipboard, injector::KeyboardSink& keyboard,
                             const fs::path& file) {
  using image_clipboard::PutResult;
  switch (clipboard.put(image_clipboard::kCfHdrop, drop_block(file))) {
    case PutResult::ok: break;
    case PutResult::open_failed: return Error("open clipboard failed");
    case PutResult::alloc_failed: return Error("global alloc failed");
    case PutResult::lock_failed: return Error("global lock failed");
    case PutResult::set_data_failed: return Error("SetClipboardData CF_HDROP failed");
  }
  return injector::send_paste_shortcut(keyboard);
}

Result<void> cleanup_temp_images(const fs::path& dir, std::chrono::seconds max_age) {
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) return Ok{};
  const auto now = fs::file_time_type::clock::now();
  fs::directory_iterator it(dir, ec);
  if (ec) return Error(platform::os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error(platform::os_error_text(ec));
    if (!it->is_regular_file(ec)) continue;
    auto written = it->last_write_time(ec);
    if (ec) return Error(platform::os_error_text(ec));
    auto age = now > written ? now - written : fs::file_time_type::duration::zero();
    if (age >= max_age) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  if (ec) return Error(platform::os_error_text(ec));
  return Ok{};
}

boost::asio::awaitable<void> run_temp_cleanup(fs::path dir) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kCleanupPause);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (auto r = cleanup_temp_images(dir, kMaxFileAge); !r) {
      log::warn("kestrin_windows_agent::file_fallback", "failed to cleanup temp image files",
                {{"err", r.error().to_string()}});
    }
  }
}

}  // namespace kestrin::file_fallback
