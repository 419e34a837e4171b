// The one logging facility: level, target, message and key=value fields, filtered by target and
// written by a background thread to a daily file (see main/logging.hpp for the set-up).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

inline constexpr std::string_view kAgent = "kestrin_windows_agent";
// The WebSocket library's own diagnostics are logged under this target.
inline constexpr std::string_view kWebSocketLib = "boost_beast";

std::string path_text(const std::filesystem::path& p);

// A named field, rendered to text where the event is logged.
struct Field {
  std::string_view key;
  std::string value;
  // Written whole (only the line limit applies): for text the agent made itself from its own
  // settings, never for anything a device or a file could have chosen.
  bool whole = false;

  static Field agent_text(std::string_view k, std::string v) {
    Field f(k, std::move(v));
    f.whole = true;
    return f;
  }

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, std::string&& v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Field(std::string_view k, I v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, const std::filesystem::path& p) : key(k), value(path_text(p)) {}
};

// A target filter: "target=level" directives separated by commas; a bare level sets the level of
// every target; the longest matching target prefix wins; targets that match nothing are off.
class Filter {
 public:
  static Filter default_filter();
  // nullopt when any directive is malformed (the caller then keeps the default).
  static std::optional<Filter> parse(std::string_view spec);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;
};

// The UTC calendar date and time of `when` (the proleptic Gregorian calendar, also before 1970).
struct CivilTime {
  int year, month, day, hour, minute, second, micros;
};
CivilTime civil_time_utc(std::chrono::system_clock::time_point when);

// Bounds of one line: a field value is cut at kMaxFieldBytes (on a character boundary, with its
// full length noted), a whole line at kMaxLineBytes.
inline constexpr std::size_t kMaxFieldBytes = 256;
inline constexpr std::size_t kMaxLineBytes = 4096;

// One log line: "<timestamp> <LEVEL> <target>: <message> k=v k=v" (level right-aligned in five).
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields);
inline std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                               std::string_view message, std::initializer_list<Field> fields) {
  return format_line(when, level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
inline void write(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::debug, target, message, fields);
}

// Rate limit for warnings a remote peer can cause at will (bad envelopes, wrong codes): at most
// `lines` per key (an address and a kind of line) in each `window`. Thread-safe; holds a bounded
// number of keys (past it, all new keys share one budget).
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Verdict {
    bool log = false;
    // Lines of this key dropped since the last one written; say so on the line when non-zero.
    std::uint64_t suppressed = 0;
  };

  explicit RateLimiter(std::size_t lines = 5, std::chrono::seconds window = std::chrono::seconds(60),
                       std::size_t max_keys = 4096);
  ~RateLimiter();
  Verdict check(std::string_view key, Clock::time_point now = Clock::now());

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes the line when `limiter` lets `key` through, with a field `suppressed` counting the lines
// of that key left out since the last one written.
void write_limited(RateLimiter& limiter, std::string_view key, Level level, std::string_view target,
                   std::string_view message, std::initializer_list<Field> fields);

// Where formatted lines go once they pass the filter. Installed once by the start-up code;
// tests install their own to read what was logged.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write_line(std::chrono::system_clock::time_point when, std::string line) = 0;
  // Waits (a bounded time) until the lines written so far have reached their destination.
  virtual void flush() {}
};

void install(std::shared_ptr<Sink> sink, Filter filter);
// Flushes the installed sink: called before the process ends without running destructors.
void flush();

}  // namespace kestrin::log
