#include <windows.h>

#include <system_error>

#include "base/log.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace kestrin::platform {
namespace {

Error win_error(const std::string& what, DWORD code) {
  return Error(os_error_text(std::error_code(static_cast<int>(code), std::system_category()))).context(what);
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& link, std::string_view bytes, FileAccess /*access*/) {
  const std::string shown = log::path_text(link);
  // Through a symbolic link to its target, so the link stays and points at the new content.
  const auto path = write_target(link);
  const DWORD attrs = ::GetFileAttributesW(path.wstring().c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Error("is a directory").context("failed to write " + shown);
    // What could not be written in place is not replaced behind the owner's back either.
    if (attrs & FILE_ATTRIBUTE_READONLY) return Error("the file is read-only").context("failed to write " + shown);
  }
  std::error_code ec;
  auto parent = path.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error(os_error_text(ec)).context("failed to create directory " + log::path_text(parent));
  }

  std::array<std::uint8_t, 6> salt{};
  random_bytes(salt);
  std::wstring suffix = L".tmp-";
  for (auto b : salt) suffix += L"0123456789abcdef"[b & 0x0F];
  std::wstring tmp = path.wstring() + suffix;

  // The new file inherits the folder's rights, as files created in place would.
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win_error("failed to write " + shown, ::GetLastError());

  auto fail = [&](DWORD code) {
    ::CloseHandle(h);
    ::DeleteFileW(tmp.c_str());
    return win_error("failed to write " + shown, code);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) return fail(::GetLastError());
    done += written;
  }
  if (!::FlushFileBuffers(h)) return fail(::GetLastError());
  ::CloseHandle(h);
  if (!::MoveFileExW(tmp.c_str(), path.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return win_error("failed to replace " + shown, code);
  }
  return Ok{};
}

}  // namespace kestrin::platform
