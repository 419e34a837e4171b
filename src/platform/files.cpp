#include "platform/files.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/log.hpp"

namespace kestrin::platform {

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno ? errno : EIO, std::generic_category());
    return Error(os_error_text(ec)).context("failed to open " + log::path_text(path));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error("read error").context("failed to read " + log::path_text(path));
  return std::move(ss).str();
}

}  // namespace kestrin::platform
