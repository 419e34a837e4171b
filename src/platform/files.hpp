// Small whole-file reads and crash-safe replacement of a file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kestrin::platform {

enum class FileAccess { normal, owner_only };

// Writes bytes to a temporary file beside `path`, flushes it to disk and renames it over `path`,
// so a crash leaves either the old or the new content. Missing parent folders are created.
// owner_only: the file is readable and writable by its owner alone (mode 0600 on Linux; on
// Windows the folder's inherited rights are kept).
// A symbolic link is written through: its target gets the new content. A file that could not be
// written in place (read-only) is never replaced: the write fails.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               FileAccess access = FileAccess::normal);

// Reads a whole text file. A folder, a failed read or bytes that are not UTF-8 are errors that
// say so.
Result<std::string> read_file(const std::filesystem::path& path);

// Where a write to `path` lands: the final target of a symbolic link (resolved against the
// link's folder), else `path` itself.
std::filesystem::path write_target(const std::filesystem::path& path);

// The temporary files an interrupted write_file_atomic of `path` left behind ("<name>.tmp-*"
// beside it) are removed; returns those removed.
std::vector<std::filesystem::path> remove_stale_temp_files(const std::filesystem::path& path);

// Renames `path` to "<name>.broken-<UTC time>" beside it and returns the new path. Only a regular
// file is moved; an existing name is never replaced.
Result<std::filesystem::path> move_aside_as_broken(const std::filesystem::path& path);

// The system's text for an error code, e.g. "Permission denied (os error 13)".
std::string os_error_text(const std::error_code& ec);

enum class PrivateDir { unchanged, created, tightened };

// Makes `dir` (with missing parents) private to the user running the agent: on Windows a
// protected access list of its own (full control for SYSTEM, Administrators and this user,
// inherited by everything inside, nothing inherited from the parent); elsewhere mode 0700.
// `tightened`: the folder existed and others could reach it.
Result<PrivateDir> make_private_dir(const std::filesystem::path& dir);

}  // namespace kestrin::platform
