#include "main/logging.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.hpp"

namespace kestrin::app {
namespace {

std::string utc_date(std::chrono::system_clock::time_point when) {
  const auto t = log::civil_time_utc(when);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

// Writes queued lines to the file of their UTC day on one thread of its own. The queue holds only
// the lines actually waiting (at most kLogQueueLines; past it new lines are dropped rather than
// block the caller), so an idle agent keeps no large block for it.
class AsyncFileSink final : public log::Sink {
 public:
  explicit AsyncFileSink(std::filesystem::path dir) : dir_(std::move(dir)), thread_([this] { run(); }) {}

  ~AsyncFileSink() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void write_line(std::chrono::system_clock::time_point when, std::string line) override {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kLogQueueLines) return;
      queue_.push_back({when, std::move(line)});
    }
    wake_.notify_one();
  }

  void flush() override {
    std::unique_lock lock(mutex_);
    drained_.wait_for(lock, std::chrono::seconds(2), [&] { return queue_.empty() && !writing_; });
  }

 private:
  struct Line {
    std::chrono::system_clock::time_point when;
    std::string text;
  };

  void run() {
    std::deque<Line> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and everything is written
        batch.swap(queue_);
        writing_ = true;
      }
      for (const auto& line : batch) write_one(line);
      if (out_.is_open()) out_.flush();
      batch.clear();
      {
        std::lock_guard lock(mutex_);
        writing_ = false;
      }
      drained_.notify_all();
    }
  }

  void write_one(const Line& line) {
    auto name = log_file_name(line.when);
    if (name != open_name_ || !out_.is_open() || !out_) {
      out_.close();
      out_.clear();
      std::error_code ec;
      std::filesystem::create_directories(dir_, ec);  // retried at every line until it works
      out_.open(dir_ / name, std::ios::app | std::ios::binary);
      open_name_ = name;
    }
    if (out_.is_open()) {
      out_.write(line.text.data(), static_cast<std::streamsize>(line.text.size()));
      out_.put('\n');
    }
  }

  const std::filesystem::path dir_;
  std::mutex mutex_;
  std::condition_variable wake_, drained_;
  std::deque<Line> queue_;
  bool writing_ = false;
  bool stopping_ = false;
  // Used by the writer thread only.
  std::ofstream out_;
  std::string open_name_;
  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace

std::string log_file_name(std::chrono::system_clock::time_point when) { return "agent.log." + utc_date(when); }

std::filesystem::path log_directory(const platform::EnvLookup& env) {
  std::filesystem::path base = ".";
  if (auto v = env("PROGRAMDATA")) base = std::filesystem::path(std::u8string(v->begin(), v->end()));
  return base / "Kestrin" / "logs";
}

void setup_logging(const std::filesystem::path& dir, const platform::EnvLookup& env) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure is retried by the writer
  auto filter = log::Filter::default_filter();
  if (auto spec = env("KESTRIN_LOG")) {
    if (auto parsed = log::Filter::parse(*spec)) filter = std::move(*parsed);
  }
  log::install(std::make_shared<AsyncFileSink>(dir), std::move(filter));
}

}  // namespace kestrin::app
