#pragma once

#include <filesystem>

#include "platform/env.hpp"

namespace kestrin::app {

inline constexpr std::size_t kLogQueueLines = 128000;

// PROGRAMDATA (unchanged, even when empty) or ".", then Kestrin/logs. Independent of
// KESTRIN_DATA_DIR.
std::filesystem::path log_directory(const platform::EnvLookup& env);

// The daily file "agent.log.YYYY-MM-DD" (UTC date) in `dir`, appended, fed by one background
// thread through a bounded queue that drops new lines when full. The filter comes from
// KESTRIN_LOG when it parses. Installed as the process-wide log sink.
void setup_logging(const std::filesystem::path& dir, const platform::EnvLookup& env);

// The file name for the UTC date of `when`.
std::string log_file_name(std::chrono::system_clock::time_point when);

}  // namespace kestrin::app
