/*
 * Tests for logging: the level filter with its default and parsed directives, one-line formatting
 * with field cutting, a per-key rate limiter, and the daily file written through
 * app::setup_logging. The file test installs a global logger and must reinstall a plain one before
 * it ends so that later tests do not keep writing into the temporary directory.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "main/logging.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::log {
namespace {

TEST(LogFilter, DefaultPassesAgentAtInfoAndWebSocketAtWarn) {
  auto f = Filter::default_filter();
  // A target passes at the level set for its own name or the nearest enclosing name joined by
  // "::"; the default sets the agent to info.
  EXPECT_TRUE(f.enabled(Level::info, "kestrin_windows_agent"));
  EXPECT_TRUE(f.enabled(Level::warn, "kestrin_windows_agent::server"));
  EXPECT_FALSE(f.enabled(Level::debug, "kestrin_windows_agent::focus_watcher"));
  EXPECT_TRUE(f.enabled(Level::warn, kWebSocketLib));
  EXPECT_FALSE(f.enabled(Level::info, kWebSocketLib));
  // Targets with no directive of their own are dropped at every level, even error.
  EXPECT_FALSE(f.enabled(Level::error, "some_other_library"));
}

TEST(LogFilter, ParsedDirectives) {
  // A more specific directive overrides the broader one only for its own target path.
  auto f = Filter::parse("kestrin_windows_agent=info, kestrin_windows_agent::focus_watcher=debug");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(Level::debug, "kestrin_windows_agent::focus_watcher"));
  EXPECT_FALSE(f->enabled(Level::debug, "kestrin_windows_agent::server"));

  // A bare level with no target applies to every target.
  auto all = Filter::parse("warn");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->enabled(Level::error, "anything"));
  EXPECT_FALSE(all->enabled(Level::info, "kestrin_windows_agent"));

  // "off" silences one target even at error while the bare debug still covers the rest.
  auto off = Filter::parse("debug,kestrin_windows_agent::state=off");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled(Level::error, "kestrin_windows_agent::state"));
  EXPECT_TRUE(off->enabled(Level::debug, "kestrin_windows_agent"));

  // Empty input, empty entries, unknown levels, a missing target and a target with a space all
  // fail parsing.
  for (const char* bad : {"", " , ", "kestrin=loud", "=info", "a b=info"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

TEST(LogLine, LevelRightAlignedTargetColonAndFields) {
  auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(1765787429123456LL));
  auto line = format_line(when, Level::info, "kestrin_windows_agent::state", "trusted devices loaded",
                          {{"path", "/x/trusted.json"}, {"trusted_count", 3}});
  // Fields follow the message as key=value pairs, separated by spaces.
  EXPECT_EQ(line,
            "2025-12-15T08:30:29.123456Z  INFO kestrin_windows_agent::state: trusted devices loaded "
            "path=/x/trusted.json trusted_count=3");
  // The level is padded to five characters, so INFO and WARN get a leading space and ERROR none.
  EXPECT_NE(format_line(when, Level::warn, "t", "m", {}).find(" WARN t: m"), std::string::npos);
  EXPECT_NE(format_line(when, Level::error, "t", "m", {}).find(" ERROR t: m"), std::string::npos);
  // A clock set before 1970 still gives a real date.
  auto early = std::chrono::system_clock::time_point(std::chrono::microseconds(-500000));
  // A negative time point must give the date before the epoch, with the fraction counted forward
  // from that second, not a negative fraction.
  EXPECT_EQ(format_line(early, Level::info, "t", "m", {}).substr(0, 28), "1969-12-31T23:59:59.500000Z ");
}

TEST(LogLine, LongValuesAreCutAndLinesBounded) {
  auto when = std::chrono::system_clock::time_point{};
  const std::string huge(50u << 20, 'x');
  auto line = format_line(when, Level::warn, "t", "unknown message type", {{"other", huge}});
  // A 52,428,800-byte value keeps 256 bytes, then "..." and its full size.
  EXPECT_NE(line.find("other=" + std::string(256, 'x') + "...(52428800 bytes)"), std::string::npos);
  EXPECT_LT(line.size(), 400u);
  // A cut never splits a character: 255 ASCII bytes then a two-byte character.
  auto split = format_line(when, Level::info, "t", "m", {{"v", std::string(255, 'a') + "\xc3\xa9" + "z"}});
  // Cutting at 256 bytes would split the two-byte character, so the cut falls back to 255; the
  // reported size is 255 + 2 + 1 = 258.
  EXPECT_NE(split.find("v=" + std::string(255, 'a') + "...(258 bytes)"), std::string::npos) << split;
  // Many cut fields still make one line of at most 4 KiB.
  auto many = format_line(when, Level::info, "t", "m",
                          {{"a", huge}, {"b", huge}, {"c", huge}, {"d", huge}, {"e", huge}, {"f", huge},
                           {"g", huge}, {"h", huge}, {"i", huge}, {"j", huge}, {"k", huge}, {"l", huge},
                           {"m", huge}, {"n", huge}, {"o", huge}, {"p", huge}, {"q", huge}, {"r", huge}});
  // Eighteen cut fields exceed kMaxLineBytes, so the whole line is cut too and marked at its end.
  EXPECT_LE(many.size(), kMaxLineBytes);
  EXPECT_TRUE(many.ends_with("...(line cut)"));
}

TEST(LogRateLimiter, FewLinesPerKeyAndWindowWithSuppressedCount) {
  // Three lines per key per 60-second window.
  RateLimiter limiter(3, std::chrono::seconds(60), 4);
  auto t0 = RateLimiter::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.check("10.0.0.9/bad", t0).log);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.check("10.0.0.9/bad", t0).log);
  EXPECT_TRUE(limiter.check("10.0.0.8/bad", t0).log) << "another address has its own budget";
  auto next = limiter.check("10.0.0.9/bad", t0 + std::chrono::seconds(60));
  EXPECT_TRUE(next.log);
  // The next allowed line in a new window reports the five dropped checks, and the count then
  // resets to zero.
  EXPECT_EQ(next.suppressed, 5u) << "the next line says how many were dropped";
  EXPECT_EQ(limiter.check("10.0.0.9/bad", t0 + std::chrono::seconds(61)).suppressed, 0u);
  // Past the key limit, new keys share one budget instead of growing the table.
  int written = 0;
  for (int i = 0; i < 100; ++i) written += limiter.check("k" + std::to_string(i), t0).log;
  // Two keys are already held, so two new keys log once each and the rest share one budget of
  // three, at most five lines.
  EXPECT_LE(written, 2 + 3);
}

TEST(LogFile, DailyNameByUtcDate) {
  using namespace std::chrono;
  // 2026-12-31T23:59:59Z and one second later.
  auto t = system_clock::time_point(seconds(1798761599));
  // The file name carries the UTC date, so one second across midnight changes the file.
  EXPECT_EQ(app::log_file_name(t), "agent.log.2026-12-31");
  EXPECT_EQ(app::log_file_name(t + seconds(1)), "agent.log.2027-01-01");
}

TEST(LogFile, DirectoryFollowsProgramDataOnly) {
  // KESTRIN_DATA_DIR has no effect here; without PROGRAMDATA the directory falls back to the
  // current one.
  EXPECT_EQ(app::log_directory(test::env_of({{"PROGRAMDATA", "/pd"}, {"KESTRIN_DATA_DIR", "/data"}})),
            std::filesystem::path("/pd/Kestrin/logs"));
  EXPECT_EQ(app::log_directory(test::env_of({})), std::filesystem::path("./Kestrin/logs"));
}

TEST(LogFile, AsyncWriterAppendsToTheDaysFile) {
  test::TempDir dir;
  auto logs = dir / "logs";
  auto name = app::log_file_name(std::chrono::system_clock::now());
  test::write_text(logs / name, "earlier line\n");
  // The debug directive lets the agent's debug line through, while the "elsewhere" target has no
  // directive and is dropped.
  app::setup_logging(logs, test::env_of({{"KESTRIN_LOG", "kestrin_windows_agent=debug"}}));
  debug(kAgent, "written by the test", {{"n", 1}});
  info("elsewhere", "filtered out");

  std::string text;
  // The writer runs on its own thread, so the file is polled for up to about two seconds.
  for (int i = 0; i < 200 && text.find("written by the test") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = test::read_text(logs / name);
  }
  // The test logger is replaced before asserting, so a failure below cannot leave it writing into
  // the removed directory.
  install(nullptr, Filter::default_filter());
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << "the day's file is appended to";
  EXPECT_NE(text.find("DEBUG kestrin_windows_agent: written by the test n=1\n"), std::string::npos);
  EXPECT_EQ(text.find("filtered out"), std::string::npos);
}

}  // namespace
}  // namespace kestrin::log
