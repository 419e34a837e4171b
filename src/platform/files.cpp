/*
 * Provides the platform-independent file helpers: reading a whole file, resolving links for
 * writes, clearing leftover temporary files and moving a damaged file aside. Failures come back as
 * an Error whose context names the path as log::path_text shows it, with os_error_text supplying
 * the system's wording. remove_stale_temp_files reports no errors and skips whatever it cannot
 * list or remove.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "base/log.hpp"
#include "platform/text.hpp"

namespace kestrin::platform {

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const std::string shown = log::path_text(path);
  std::error_code sec;
  // Any error from the folder check itself is ignored, and the open below reports it instead.
  if (std::filesystem::is_directory(path, sec)) return Error("is a directory").context("failed to read " + shown);
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The stream does not say why it failed. errno was cleared before the open, so it is used when
    // the open set it; otherwise EIO is used.
    std::error_code ec(errno ? errno : EIO, std::generic_category());
    return Error(os_error_text(ec)).context("failed to open " + shown);
  }
  std::string text;
  char buf[16384];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<std::size_t>(in.gcount()));
  // The loop must end at end of file; anything else counts as a read error.
  if (in.bad() || !in.eof()) return Error("read error").context("failed to read " + shown);
  if (!is_valid_utf8(text)) return Error("not valid UTF-8 text").context("failed to read " + shown);
  return text;
}

std::filesystem::path write_target(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  fs::path p = path;
  // A bounded walk: a loop of links ends at the last one.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(p, ec)) return p;
    auto next = fs::read_symlink(p, ec);
    if (ec) return p;
    // A relative target is resolved against the link's folder, so /a/link pointing to ../b gives
    // /a/../b.
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  // After 40 hops the walk gives up and returns the path it has reached.
  return p;
}

std::vector<std::filesystem::path> remove_stale_temp_files(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::vector<fs::path> removed;
  // For "state.json" the prefix is "state.json.tmp-".
  const auto prefix = path.filename().u8string() + u8".tmp-";
  std::error_code ec;
  auto dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // A listing error ends the walk quietly, and the paths removed so far are still returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().u8string();
    std::error_code fec;
    // Only regular files are removed; a folder or link with a matching name is left alone.
    if (!name.starts_with(prefix) || !it->is_regular_file(fec)) continue;
    if (fs::remove(it->path(), fec)) removed.push_back(it->path());
  }
  return removed;
}

Result<std::filesystem::path> move_aside_as_broken(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string shown = log::path_text(path);
  std::error_code ec;
  // symlink_status does not follow links, so a link or a missing path is refused here.
  if (!fs::is_regular_file(fs::symlink_status(path, ec)))
    return Error("not a regular file").context("cannot move aside " + shown);
  const auto t = log::civil_time_utc(std::chrono::system_clock::now());
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02dZ", t.year, t.month, t.day, t.hour, t.minute, t.second);
  // Two moves within the same second would clash, so the second and later tries append -2 and
  // upward, up to -99.
  for (int n = 1; n < 100; ++n) {
    char suffix[64];
    if (n == 1) {
      std::snprintf(suffix, sizeof suffix, ".broken-%s", stamp);
    } else {
      std::snprintf(suffix, sizeof suffix, ".broken-%s-%d", stamp, n);
    }
    auto copy = path;
    copy += suffix;
    // A name that already exists is skipped rather than overwritten.
    if (fs::exists(fs::symlink_status(copy, ec))) continue;
    fs::rename(path, copy, ec);
    if (ec) return Error(os_error_text(ec)).context("cannot move aside " + shown);
    return copy;
  }
  return Error("too many copies already").context("cannot move aside " + shown);
}

}  // namespace kestrin::platform
