// The one logging facility: level, target, message and key=value fields, filtered by target and
// written by a background thread to a daily file (see main/logging.hpp for the set-up).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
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

// One log line: "<timestamp> <LEVEL> <target>: <message> k=v k=v" (level right-aligned in five).
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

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

// Where formatted lines go once they pass the filter. Installed once by the start-up code;
// tests install their own to read what was logged.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write_line(std::chrono::system_clock::time_point when, std::string line) = 0;
};

void install(std::shared_ptr<Sink> sink, Filter filter);

}  // namespace kestrin::log
