#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "platform/env.hpp"

namespace kestrin::test {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_text(const std::filesystem::path& p, const std::string& text);
std::string read_text(const std::filesystem::path& p);

// An environment given as a table.
platform::EnvLookup env_of(std::map<std::string, std::string> vars);

// Collects log lines while alive (every level and target passes).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // True when some line contains every one of the pieces.
  bool has(std::initializer_list<std::string_view> pieces) const;
  // The same, waiting up to `timeout` for another thread to log it.
  bool wait_for(std::initializer_list<std::string_view> pieces,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace kestrin::test
