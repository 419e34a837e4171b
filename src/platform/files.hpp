// Small whole-file reads and crash-safe replacement of a file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kestrin::platform {

enum class FileAccess { normal, owner_only };

// Writes bytes to a temporary file beside `path`, flushes it to disk and renames it over `path`,
// so a crash leaves either the old or the new content. Missing parent folders are created.
// owner_only: the file is readable and writable by its owner alone (mode 0600 on Linux; on
// Windows the folder's inherited rights are kept).
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               FileAccess access = FileAccess::normal);

Result<std::string> read_file(const std::filesystem::path& path);

// The system's text for an error code, e.g. "Permission denied (os error 13)".
std::string os_error_text(const std::error_code& ec);

}  // namespace kestrin::platform
