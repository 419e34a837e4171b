#include "support/temp_dir.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/random.hpp"

namespace kestrin::test {

TempDir::TempDir() {
  path_ = std::filesystem::temp_directory_path() / ("kestrin-test-" + platform::new_uuid_v4());
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so they can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    if (auto it = vars.find(std::string(name)); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

struct LogCapture::Sink : log::Sink {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  void write_line(std::chrono::system_clock::time_point, std::string line) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  log::install(sink_, *log::Filter::parse("trace"));
}

LogCapture::~LogCapture() { log::install(nullptr, log::Filter::default_filter()); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->lines;
}

bool LogCapture::has(std::initializer_list<std::string_view> pieces) const {
  for (const auto& line : lines()) {
    bool all = true;
    for (auto p : pieces) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

bool LogCapture::wait_for(std::initializer_list<std::string_view> pieces, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!has(pieces)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kestrin::test
