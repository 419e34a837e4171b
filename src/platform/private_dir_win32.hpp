// The access list of the agent's private folders, apart from the folders, for the Win32 tests.
#pragma once

#include <windows.h>

#include <string>

#include "base/result.hpp"

namespace kestrin::platform {

// The string SID of the user this process runs as.
Result<std::wstring> current_user_sid();

// In SDDL: protected, full control for SYSTEM, Administrators and `user_sid`, inherited by
// files and folders inside.
std::wstring private_dir_sddl(const std::wstring& user_sid);

// Whether a folder with this descriptor is private already: its access list is protected and
// allows nobody but SYSTEM, Administrators and `user_sid`.
bool is_private_descriptor(PSECURITY_DESCRIPTOR sd, const std::wstring& user_sid);

}  // namespace kestrin::platform
