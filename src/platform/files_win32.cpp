/*
 * Implements write_file_atomic and make_private_dir for Windows, along with the helpers that read
 * and judge a folder's access list. The write follows the same order as on POSIX: resolve links,
 * refuse folders and read-only files, create parents, write a random sibling that must be new,
 * flush it, then move it over the target with write-through. The access argument is not used, so
 * the new file gets the folder's inherited rights. make_private_dir gets the user's SID string and
 * keeps the folder's current list if is_private_descriptor accepts it. Otherwise it applies the
 * protected list built from private_dir_sddl.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "platform/files.hpp"
#include "platform/private_dir_win32.hpp"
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
  // INVALID_FILE_ATTRIBUTES, which a missing file gives, lets the write go on.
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
  // Only the low four bits of each random byte are used, giving six hex digits.
  for (auto b : salt) suffix += L"0123456789abcdef"[b & 0x0F];
  std::wstring tmp = path.wstring() + suffix;

  // The new file inherits the folder's rights, as files created in place would.
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CREATE_NEW fails if the name already exists, so an existing file is never reused. Share mode 0
  // keeps other openers out while the file is written.
  if (h == INVALID_HANDLE_VALUE) return win_error("failed to write " + shown, ::GetLastError());

  auto fail = [&](DWORD code) {
    ::CloseHandle(h);
    ::DeleteFileW(tmp.c_str());
    return win_error("failed to write " + shown, code);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a DWORD length, so large buffers go out in pieces of at most 1 << 30 bytes.
    // For example, 3 GiB needs three calls, or more if any call writes less.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) return fail(::GetLastError());
    done += written;
  }
  // The data is flushed before the move, so the renamed file already has all its bytes on disk.
  if (!::FlushFileBuffers(h)) return fail(::GetLastError());
  ::CloseHandle(h);
  // MOVEFILE_REPLACE_EXISTING lets the move overwrite the target. MOVEFILE_WRITE_THROUGH makes the
  // call return only after the move has been flushed, much as the folder sync does on POSIX.
  if (!::MoveFileExW(tmp.c_str(), path.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return win_error("failed to replace " + shown, code);
  }
  return Ok{};
}

namespace {

// Frees, with LocalFree, the buffers that the SID and descriptor conversion calls allocate, on
// every return path.
struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreer>;

// Whether `sid` is SYSTEM, Administrators or the user.
bool is_ours(PSID sid, const std::wstring& user_sid) {
  // The well-known SIDs are compared directly; only other SIDs are converted to text for
  // comparison with the user's.
  if (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return true;
  LPWSTR text = nullptr;
  // A SID that cannot be converted counts as not ours, so the list fails the privacy check.
  if (!::ConvertSidToStringSidW(sid, &text)) return false;
  LocalPtr owned(text);
  return user_sid == text;
}

}  // namespace

// Returns the process user's SID as text. The first GetTokenInformation call only reports the
// needed size, and a size of 0 means even that failed.
Result<std::wstring> current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return win_error("failed to read the process token", ::GetLastError());
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  const bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, info.data(), size, &size);
  // The last error is read before CloseHandle, which could change it.
  const DWORD code = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return win_error("failed to read the process token", code);
  LPWSTR text = nullptr;
  // info holds the TOKEN_USER and the SID it points to, so info must outlive this conversion.
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text)) {
    return win_error("failed to read the process token", ::GetLastError());
  }
  LocalPtr owned(text);
  return std::wstring(text);
}

// Builds the protected list as SDDL text with the user's SID in the last entry, so user_sid must
// already be a SID string.
std::wstring private_dir_sddl(const std::wstring& user_sid) {
  return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user_sid + L")";
}

// Accepts a descriptor only if its list is protected from inheritance and every allow entry names
// SYSTEM, Administrators or the user. Only who is granted access is checked, not which rights; an
// empty list passes because it grants nothing.
bool is_private_descriptor(PSECURITY_DESCRIPTOR sd, const std::wstring& user_sid) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorControl(sd, &control, &revision) || !(control & SE_DACL_PROTECTED)) return false;
  // No list at all would let everyone in.
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return false;
    const BYTE type = static_cast<ACE_HEADER*>(ace)->AceType;
    if (type == ACCESS_DENIED_ACE_TYPE) continue;  // takes nothing away from privacy
    // Any other entry type, such as an object or callback entry, is rejected.
    if (type != ACCESS_ALLOWED_ACE_TYPE) return false;
    // SidStart is where the SID stored inside the entry begins, so its address is the SID.
    if (!is_ours(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, user_sid)) return false;
  }
  return true;
}

Result<PrivateDir> make_private_dir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const std::string shown = log::path_text(dir);
  std::error_code ec;
  const bool existed = fs::is_directory(dir, ec);
  if (!existed) {
    fs::create_directories(dir, ec);
    if (ec) return Error(os_error_text(ec)).context("failed to create directory " + shown);
  }
  // The SID is needed both to check the current list and to build a new one.
  auto user = current_user_sid();
  if (!user) return std::move(user).error().context("failed to protect " + shown);
  const std::wstring wdir = dir.wstring();

  PSECURITY_DESCRIPTOR current = nullptr;
  // If the current list cannot be read, the folder is given the new list.
  if (::GetNamedSecurityInfoW(wdir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &current) == ERROR_SUCCESS) {
    LocalPtr owned(current);
    if (is_private_descriptor(current, *user)) return existed ? PrivateDir::unchanged : PrivateDir::created;
  }

  PSECURITY_DESCRIPTOR wanted = nullptr;
  // Windows allocates the parsed descriptor, and owned frees it on every path below.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(private_dir_sddl(*user).c_str(), SDDL_REVISION_1,
                                                              &wanted, nullptr)) {
    return win_error("failed to protect " + shown, ::GetLastError());
  }
  LocalPtr owned(wanted);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted);
  // Protected: nothing comes from the parent. Existing files inside that inherit are updated.
  const DWORD rc = ::SetNamedSecurityInfoW(const_cast<LPWSTR>(wdir.c_str()), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, dacl, nullptr);
  // SetNamedSecurityInfoW returns its error code directly instead of setting the last error.
  if (rc != ERROR_SUCCESS) return win_error("failed to protect " + shown, rc);
  // tightened also covers a folder whose list was not in the accepted form, even if nobody else
  // had access.
  return existed ? PrivateDir::tightened : PrivateDir::created;
}

}  // namespace kestrin::platform
