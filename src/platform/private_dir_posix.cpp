/*
 * Makes sure a directory exists with no group or other permission bits, creating it if missing and
 * narrowing it to 0700 otherwise. The result says whether it was created, left as it was, or
 * tightened.
 */
#include <sys/stat.h>

#include "base/log.hpp"
#include "platform/files.hpp"

namespace kestrin::platform {

Result<PrivateDir> make_private_dir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const bool existed = fs::is_directory(dir, ec);
  if (!existed) {
    fs::create_directories(dir, ec);
    if (ec) return Error(os_error_text(ec)).context("failed to create directory " + log::path_text(dir));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return Error(os_error_text(std::error_code(errno, std::generic_category()))).context("failed to read " + log::path_text(dir));
  }
  // Mode 0755 gives 055 here and is narrowed to 0700, while 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) == 0) return existed ? PrivateDir::unchanged : PrivateDir::created;
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Error(os_error_text(std::error_code(errno, std::generic_category())))
        .context("failed to protect " + log::path_text(dir));
  }
  return existed ? PrivateDir::tightened : PrivateDir::created;
}

}  // namespace kestrin::platform
