/*
 * Implements write_file_atomic and make_private_dir for POSIX systems. The write resolves links
 * and refuses folders and read-only targets. It then creates missing parents, writes into a
 * randomly named sibling opened exclusively, syncs it and renames it over the target, and finally
 * syncs the folder. Once the temporary file exists, every failure unlinks it. make_private_dir
 * creates the folder or checks an existing one, then removes group and other access by setting
 * mode 0700.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/log.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace kestrin::platform {
namespace {

Error errno_error(const std::string& what, int err) {
  return Error(os_error_text(std::error_code(err, std::generic_category()))).context(what);
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& link, std::string_view bytes, FileAccess access) {
  const std::string shown = log::path_text(link);
  // Through a symbolic link to its target, so the link stays and points at the new content.
  const auto path = write_target(link);
  struct stat existing {};
  // A missing target is fine; only an existing folder or an unwritable file stops the write.
  if (::stat(path.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return Error("is a directory").context("failed to write " + shown);
    // What could not be written in place is not replaced behind the owner's back either.
    if ((existing.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0)
      return Error("the file is read-only").context("failed to write " + shown);
  }
  std::error_code ec;
  auto parent = path.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error(os_error_text(ec)).context("failed to create directory " + log::path_text(parent));
  }

  std::array<std::uint8_t, 6> salt{};
  random_bytes(salt);
  std::string suffix = ".tmp-";
  // Only the low four bits of each random byte are used, giving six hex digits; byte 0x3a, for
  // example, gives 'a'.
  for (auto b : salt) suffix += "0123456789abcdef"[b & 0x0F];
  auto tmp = path;
  tmp += suffix;

  // The process umask filters this mode when the file is created.
  mode_t mode = access == FileAccess::owner_only ? 0600 : 0644;
  // O_EXCL makes the open fail rather than reuse a file that already has this name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno_error("failed to write " + shown, errno);

  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return errno_error("failed to write " + shown, err);
  };
  std::size_t done = 0;
  // Partial writes are resumed and EINTR is retried until every byte has been written.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The mode is set again explicitly, so the result is exactly 0600 whatever the umask removed.
  if (access == FileAccess::owner_only && ::fchmod(fd, 0600) != 0) return fail(errno);
  // The data reaches the disk before the rename, so the rename never exposes a partly written
  // file.
  if (::fsync(fd) != 0) return fail(errno);
  // close can report a deferred write error. fail is not used here because the descriptor is
  // already closed.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errno_error("failed to write " + shown, err);
  }
  // The temporary file sits beside the target so that rename replaces it in a single step on the
  // same filesystem.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errno_error("failed to replace " + shown, err);
  }
  // Make the rename itself durable.
  int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Ok{};
}

Result<PrivateDir> make_private_dir(const std::filesystem::path& dir) {
  const std::string shown = log::path_text(dir);
  std::error_code ec;
  const bool existed = std::filesystem::is_directory(dir, ec);
  if (!existed) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error(os_error_text(ec)).context("failed to create directory " + shown);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno_error("failed to read " + shown, errno);
  // Neither group nor other has any access, so nothing needs to change.
  if ((st.st_mode & 077) == 0) return existed ? PrivateDir::unchanged : PrivateDir::created;
  // A folder created just now also ends up here when the umask left it open to others, and it is
  // reported as created.
  if (::chmod(dir.c_str(), 0700) != 0) return errno_error("failed to protect " + shown, errno);
  return existed ? PrivateDir::tightened : PrivateDir::created;
}

}  // namespace kestrin::platform
