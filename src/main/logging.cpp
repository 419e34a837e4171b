#include "main/logging.hpp"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "base/log.hpp"

namespace kestrin::app {
namespace {

std::string utc_date(std::chrono::system_clock::time_point when) {
  const auto t = log::civil_time_utc(when);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

// Writes each line to the file of its UTC day; runs on spdlog's single writer thread only.
class DailyUtcFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  DailyUtcFileSink(std::filesystem::path dir, std::shared_ptr<std::atomic<std::size_t>> pending)
      : dir_(std::move(dir)), pending_(std::move(pending)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto name = log_file_name(msg.time);
    if (name != open_name_ || !out_.is_open() || !out_) {
      out_.close();
      out_.clear();
      std::error_code ec;
      std::filesystem::create_directories(dir_, ec);  // retried at every line until it works
      out_.open(dir_ / name, std::ios::app | std::ios::binary);
      open_name_ = name;
    }
    if (out_.is_open()) {
      out_.write(msg.payload.data(), static_cast<std::streamsize>(msg.payload.size()));
      out_.put('\n');
      out_.flush();
    }
    pending_->fetch_sub(1, std::memory_order_relaxed);
  }
  void flush_() override {
    if (out_.is_open()) out_.flush();
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<std::atomic<std::size_t>> pending_;
  std::ofstream out_;
  std::string open_name_;
};

// Hands lines to the async logger, dropping them instead of blocking when the queue is full.
class AsyncFileSink final : public log::Sink {
 public:
  explicit AsyncFileSink(const std::filesystem::path& dir)
      : pending_(std::make_shared<std::atomic<std::size_t>>(0)),
        pool_(std::make_shared<spdlog::details::thread_pool>(kLogQueueLines, 1)),
        logger_(std::make_shared<spdlog::async_logger>("kestrin", std::make_shared<DailyUtcFileSink>(dir, pending_),
                                                       pool_, spdlog::async_overflow_policy::block)) {
    // Filtering is ours; the line is already formatted.
    logger_->set_level(spdlog::level::trace);
    logger_->set_pattern("%v");
  }

  void write_line(std::chrono::system_clock::time_point when, std::string line) override {
    // The queue holds at most kLogQueueLines, so spdlog's blocking policy never actually waits.
    if (pending_->fetch_add(1, std::memory_order_relaxed) >= kLogQueueLines) {
      pending_->fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    logger_->log(when, spdlog::source_loc{}, spdlog::level::info, spdlog::string_view_t(line));
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> pending_;
  std::shared_ptr<spdlog::details::thread_pool> pool_;
  std::shared_ptr<spdlog::async_logger> logger_;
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
