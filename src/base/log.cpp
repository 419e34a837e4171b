/*
 * Formats and routes log events. write() takes the installed sink and filter, drops events the
 * filter rejects, renders the rest with format_line and hands the line to the sink. format_line
 * writes a UTC timestamp, a padded level, the target, the message, and fields that are escaped and
 * bounded in length. install() swaps sink and filter as one immutable pair under a mutex, and each
 * reader works from its own shared copy. Until install() runs, enabled() is false and nothing is
 * written. RateLimiter keeps per-key counts behind its own mutex, and write_limited applies the
 * filter before it spends a key's budget.
 */
#include "base/log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/utf8_cut.hpp"

namespace kestrin::log {
namespace {

// The sink and the filter are installed together, so a reader sees both from the same install()
// call and never one old and one new.
struct Installed {
  std::shared_ptr<Sink> sink;
  Filter filter = Filter::default_filter();
};

// Replaced only by install(); readers take a shared copy so a line in flight keeps its sink alive.
std::mutex g_mutex;
std::shared_ptr<const Installed> g_installed;

// Only the pointer copy happens under the lock. The sink is then used without g_mutex, so a slow
// write_line never holds up other threads reading the installed pair.
std::shared_ptr<const Installed> current() {
  std::lock_guard lock(g_mutex);
  return g_installed;
}

// Case-insensitive for ASCII letters only: "WARN" and "Warning" both give warn. Anything else,
// including surrounding spaces, gives nullopt, which is why callers trim first.
std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Targets may hold only ASCII letters, digits and _ : - . characters. A mistyped level containing
// other characters, such as "inf o", therefore fails the whole spec instead of becoming a target.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Field values may carry text from devices: control characters are escaped so that every event
// stays one line and nobody can forge a line of their own.
void append_escaped(std::string& out, std::string_view v) {
  // Bytes 0x80 and above pass through unchanged, so UTF-8 text stays readable; only C0 controls
  // and DEL are rewritten.
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u{";
        if (u >= 0x10) out += kHex[u >> 4];
        out += kHex[u & 0x0F];
        out += '}';
      }
    }
  }
}

}  // namespace

// A conversion that throws yields a fixed placeholder, so the caller's line is still written.
std::string path_text(const std::filesystem::path& p) {
  try {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
  } catch (...) {
    return "<unprintable path>";
  }
}

Filter Filter::default_filter() {
  Filter f;
  f.directives_.push_back({std::string(kAgent), Level::info});
  f.directives_.push_back({std::string(kWebSocketLib), Level::warn});
  return f;
}

// Each comma-separated part becomes one directive, in order, and blank parts are skipped. For
// example "warn,,boost_beast=debug" gives every target at warn and boost_beast at debug. A spec of
// only blanks yields no directives and so nullopt, as does any malformed part.
std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    auto part = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Either a bare level for every target, or a bare target enabling all of its levels.
      if (auto level = parse_level(part)) {
        f.directives_.push_back({"", *level});
      } else if (valid_target(part)) {
        f.directives_.push_back({std::string(part), Level::trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto target = trim(part.substr(0, eq));
    auto level = parse_level(trim(part.substr(eq + 1)));
    if (!level || !valid_target(target)) return std::nullopt;
    f.directives_.push_back({std::string(target), *level});
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

// Picks the longest directive target that is a plain string prefix of `target`, so "kestrin" would
// also match "kestrin_windows_agent"; the empty target matches everything. With the default
// filter, debug (1) for "kestrin_windows_agent::net" meets info (2) and is off, while warn for
// boost_beast passes.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // Later directives of the same length override earlier ones.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  // Asking about Level::off itself is always false, so no event is ever written at that level.
  if (!best || best->level == Level::off || level == Level::off) return false;
  return static_cast<int>(level) >= static_cast<int>(best->level);
}

// floor, not a truncating cast, rounds times before 1970 down to the previous day, so the time of
// day stays non-negative.
CivilTime civil_time_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto day = floor<days>(when);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<microseconds>(when - day)};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count()),
          static_cast<int>(hms.subseconds().count())};
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields) {
  const CivilTime t = civil_time_utc(when);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.micros);
  // Indexed by the level's enum value; each name is five characters wide so the targets line up.
  static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "  OFF"};

  std::string line;
  line.reserve(64 + target.size() + message.size());
  line += stamp;
  line += ' ';
  line += kNames[static_cast<int>(level)];
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    // Values may come from devices: a long one is cut, and its full length said.
    const std::size_t keep = f.whole ? f.value.size() : utf8_prefix_length(f.value, kMaxFieldBytes);
    append_escaped(line, std::string_view(f.value).substr(0, keep));
    if (keep < f.value.size()) {
      line += "...(";
      line += std::to_string(f.value.size());
      line += " bytes)";
    }
  }
  // The cut leaves room for the 13-byte marker. A 5000-byte line keeps at most 4083 bytes of text
  // plus "...(line cut)", 4096 bytes in all.
  if (line.size() > kMaxLineBytes) {
    static constexpr std::string_view kCut = "...(line cut)";
    line.resize(utf8_prefix_length(line, kMaxLineBytes - kCut.size()));
    line += kCut;
  }
  return line;
}

// Kept behind a pointer so the header needs neither the mutex nor the map. `written` counts lines
// let through in the current window, and `suppressed` counts those refused since the last line let
// through.
struct RateLimiter::State {
  struct Entry {
    Clock::time_point window_start;
    std::size_t written = 0;
    std::uint64_t suppressed = 0;
  };
  std::mutex mutex;
  std::size_t lines;
  Clock::duration window;
  std::size_t max_keys;
  std::unordered_map<std::string, Entry> entries;
};

RateLimiter::RateLimiter(std::size_t lines, std::chrono::seconds window, std::size_t max_keys)
    : state_(std::make_unique<State>()) {
  state_->lines = lines;
  state_->window = window;
  state_->max_keys = max_keys;
}
RateLimiter::~RateLimiter() = default;

// Example with 5 lines per 60 s: calls 1 to 5 in a window log with suppressed 0, and calls 6 and 7
// are refused. The first call after the window ends logs with suppressed 2. A new window starts at
// that call, not on a fixed grid.
RateLimiter::Verdict RateLimiter::check(std::string_view key, Clock::time_point now) {
  auto& st = *state_;
  std::lock_guard lock(st.mutex);
  auto it = st.entries.find(std::string(key));
  if (it == st.entries.end()) {
    // Only idle entries are removed: their window has ended and they owe no suppressed count, so
    // pruning never loses a number a later line must report.
    if (st.entries.size() >= st.max_keys) {
      std::erase_if(st.entries, [&](const auto& kv) {
        return now - kv.second.window_start >= st.window && kv.second.suppressed == 0;
      });
    }
    // Still full: many addresses at once share one budget rather than growing the table.
    std::string k = st.entries.size() >= st.max_keys ? std::string("<many>") : std::string(key);
    it = st.entries.try_emplace(std::move(k), State::Entry{now, 0, 0}).first;
  }
  auto& e = it->second;
  if (now - e.window_start >= st.window) {
    e.window_start = now;
    e.written = 0;
  }
  if (e.written >= st.lines) {
    ++e.suppressed;
    return {};
  }
  ++e.written;
  return {true, std::exchange(e.suppressed, 0)};
}

void write_limited(RateLimiter& limiter, std::string_view key, Level level, std::string_view target,
                   std::string_view message, std::initializer_list<Field> fields) {
  // The filter comes first, so an event that would be dropped anyway neither spends the key's
  // budget nor clears its suppressed count.
  if (!enabled(level, target)) return;
  auto verdict = limiter.check(key);
  if (!verdict.log) return;
  if (verdict.suppressed == 0) {
    write(level, target, message, fields);
    return;
  }
  std::vector<Field> all(fields);
  all.emplace_back("suppressed", verdict.suppressed);
  write(level, target, message, all);
}

// The new pair is built before the lock is taken. The previous pair is released when the last
// reader holding a copy lets go of it.
void install(std::shared_ptr<Sink> sink, Filter filter) {
  auto next = std::make_shared<Installed>();
  next->sink = std::move(sink);
  next->filter = std::move(filter);
  std::lock_guard lock(g_mutex);
  g_installed = std::move(next);
}

void flush() {
  if (auto cur = current(); cur && cur->sink) cur->sink->flush();
}

bool enabled(Level level, std::string_view target) {
  auto cur = current();
  return cur && cur->sink && cur->filter.enabled(level, target);
}

// One timestamp serves both the rendered text and the sink's `when`, so the two always agree.
void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  auto cur = current();
  if (!cur || !cur->sink || !cur->filter.enabled(level, target)) return;
  auto now = std::chrono::system_clock::now();
  cur->sink->write_line(now, format_line(now, level, target, message, fields));
}

}  // namespace kestrin::log
