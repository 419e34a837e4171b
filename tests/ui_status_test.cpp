/*
 * Checks the pure formatting behind the Control Center: durations and times ago, shortened
 * fingerprints, the rendering of a snapshot into rows and labels, taking a snapshot from
 * AgentState, and the static text catalogue. render_status takes an optional snapshot, the
 * language cell, the id of the selected device and the current time. With no snapshot it renders
 * the loading state in the cell's language; otherwise the snapshot's language wins and is handed
 * back.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "ui/status.hpp"

namespace kestrin::ui {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;
const auto en = UiLanguage::english;
const auto zh = UiLanguage::chinese;

TEST(UiFormat, DurationsAndTimesAgoAtTheirBoundaries) {
  // Below a minute only seconds; from one minute, minutes and seconds; from one hour, hours and
  // minutes without seconds: 3600000 ms gives "1h 0m".
  EXPECT_EQ(format_online_duration(kNow - 59'000, kNow, en), "59 s");
  EXPECT_EQ(format_online_duration(kNow - 59'000, kNow, zh), "59 秒");
  EXPECT_EQ(format_online_duration(kNow - 60'000, kNow, en), "1m 0s");
  EXPECT_EQ(format_online_duration(kNow - 3'600'000, kNow, en), "1h 0m");
  EXPECT_EQ(format_online_duration(kNow - 3'600'000, kNow, zh), "1 小时 0 分");
  // now minus start is negative here and is clamped to zero.
  EXPECT_EQ(format_online_duration(kNow + 5'000, kNow, en), "0 s") << "a start in the future";

  // A last-seen time of 0 counts as unknown.
  EXPECT_EQ(format_time_ago(0, kNow, en), "Unknown");
  EXPECT_EQ(format_time_ago(kNow - 30'000, kNow, en), "Just now");
  // A time in the future also reads as just now.
  EXPECT_EQ(format_time_ago(kNow + 30'000, kNow, zh), "刚刚");
  EXPECT_EQ(format_time_ago(kNow - 5 * 60'000, kNow, en), "5 min ago");
  // 90 minutes rounds down to whole hours, giving "1 h ago".
  EXPECT_EQ(format_time_ago(kNow - 90 * 60'000, kNow, en), "1 h ago");
  EXPECT_EQ(format_time_ago(kNow - 2 * 86'400'000LL, kNow, en), "2 d ago");
  EXPECT_EQ(format_time_ago(kNow - 2 * 86'400'000LL, kNow, zh), "2 天前");
}

TEST(UiFormat, RowFingerprints) {
  // Up to 16 bytes a fingerprint is shown whole; longer ones keep the first and last 8 bytes
  // around "...": 17 bytes give "01234567", "..." and "9abcdefg".
  EXPECT_EQ(row_fingerprint("0123456789abcdef"), "0123456789abcdef");
  EXPECT_EQ(row_fingerprint("0123456789abcdefg"), "01234567...9abcdefg");
  // Blank and empty input give the same placeholder bytes.
  EXPECT_EQ(row_fingerprint("   "), "\xe2\x80\x94");
  EXPECT_EQ(row_fingerprint(""), "\xe2\x80\x94");
  // Six three-byte characters (18 bytes): the cuts move to character boundaries.
  EXPECT_EQ(row_fingerprint("中中中中中中"), "中中...中中");
}

// A snapshot with a pair code, two URLs and no devices; the label shows the first URL.
UiSnapshot snapshot() {
  UiSnapshot s;
  s.pair_code = "012345";
  s.connection_urls = {"wss://192.168.1.2:28443", "wss://127.0.0.1:28443"};
  return s;
}

TEST(UiRender, LoadingStateInTheCellLanguage) {
  // No snapshot and no selection: the loading row carries no device id, and regeneration stays
  // disabled until data arrives.
  auto v = render_status(std::nullopt, zh, std::nullopt, kNow);
  EXPECT_TRUE(v.loading);
  EXPECT_EQ(v.rows, std::vector<std::string>{"设备信息加载中..."});
  EXPECT_EQ(v.pair_code_label, "配对码：加载中...");
  EXPECT_EQ(v.url_label, "连接 URL：加载中...");
  EXPECT_EQ(v.note_label, "");
  EXPECT_FALSE(v.regenerate_enabled);
  EXPECT_TRUE(v.row_device_ids.empty());
}

TEST(UiRender, RowsInBothLanguages) {
  auto s = snapshot();
  s.trusted_devices = {{"A", "  Pixel 8 ", "0123456789abcdefXYZ", kNow - 86'400'000}};
  s.active_device = OnlineDevice{"A", "Pixel 8", kNow - 61'000};
  s.language = zh;
  // The cell says English but the snapshot says Chinese, so the row is Chinese; "  Pixel 8 " comes
  // out trimmed, and 61 s online gives "1 分 1 秒".
  auto v = render_status(s, en, std::nullopt, kNow);
  ASSERT_EQ(v.rows.size(), 1u);
  EXPECT_EQ(v.rows[0], "Pixel 8 | A | 在线主控 | 在线 1 分 1 秒 / 指纹 01234567...bcdefXYZ");
  s.language = en;
  v = render_status(s, zh, std::nullopt, kNow);
  EXPECT_EQ(v.rows[0], "Pixel 8 | A | Active online | Online 1m 1s / Fingerprint 01234567...bcdefXYZ");
  // The returned language is the one the core keeps in its language cell.
  EXPECT_EQ(v.language, en) << "the cell follows the snapshot";
  EXPECT_EQ(v.pair_code_label, "Pair code: 012345");
  EXPECT_EQ(v.url_label, "Connection URL: wss://192.168.1.2:28443");
  EXPECT_EQ(v.note_label, "Pair code can be regenerated (new devices must use the new code)");
  EXPECT_TRUE(v.regenerate_enabled);
}

TEST(UiRender, GroupsOrderAndFallbacks) {
  auto s = snapshot();
  s.connection_urls.clear();
  s.pair_code_regenerable = false;
  // The trusted devices that are online are listed in their online group, not again among the
  // offline ones.
  s.trusted_devices = {{"off-old", "Old", "f", 100},
                       {"off-new", "   ", "", 300},
                       {"act", "Active", "f", 50},
                       {"off-mid", "Mid", "f", 200},
                       {"stb", "Standby", "f", 400}};
  s.active_device = OnlineDevice{"act", "Active", kNow};
  s.standby_devices = {OnlineDevice{"stb", "Standby", kNow}, OnlineDevice{"new-stb", "", kNow},
                       OnlineDevice{"new-act", "x", kNow}};
  auto v = render_status(s, en, std::nullopt, kNow);
  // Order: the active device, the standby ones in snapshot order, then offline trusted devices by
  // last seen, newest first: 300, 200, 100.
  EXPECT_EQ(v.row_device_ids, (std::vector<std::string>{"act", "stb", "new-stb", "new-act", "off-new", "off-mid", "off-old"}));
  // An online device with no trust record shows its empty name and no stored fingerprint.
  EXPECT_EQ(v.rows[2], " | new-stb | Standby online | Online 0 s / Fingerprint not saved");
  // An offline trusted device with a blank name is shown as "Unnamed device", and its empty
  // fingerprint gives the placeholder.
  EXPECT_EQ(v.rows[4].rfind("Unnamed device | off-new | Offline authorized | Authorized ", 0), 0u);
  EXPECT_NE(v.rows[4].find("/ Fingerprint \xe2\x80\x94"), std::string::npos);
  // With no URLs the label falls back to the loopback URL.
  EXPECT_EQ(v.url_label, "Connection URL: wss://127.0.0.1:28443");
  EXPECT_EQ(v.note_label, "Pair code is locked by KESTRIN_PAIR_CODE and cannot be regenerated in UI");
  EXPECT_FALSE(v.regenerate_enabled);
}

TEST(UiRender, NoDevicesAndSelection) {
  auto s = snapshot();
  // A selected id that matches no row gives no selection.
  auto v = render_status(s, en, std::string("gone"), kNow);
  EXPECT_EQ(v.rows, std::vector<std::string>{"No devices"});
  EXPECT_TRUE(v.row_device_ids.empty());
  EXPECT_FALSE(v.selection);

  s.trusted_devices = {{"B", "b", "f", 10}};
  v = render_status(s, en, std::string("B"), kNow);
  EXPECT_EQ(v.selection, 0u);
  // C's last seen 20 is newer than B's 10, so C takes row 0.
  s.trusted_devices.push_back({"C", "c", "f", 20});  // listed before B now
  v = render_status(s, en, std::string("B"), kNow);
  EXPECT_EQ(v.selection, 1u) << "the selected device keeps its selection";
  v = render_status(s, en, std::string("gone"), kNow);
  EXPECT_FALSE(v.selection);
}

TEST(UiRender, AFailedListenerReplacesThePairCodeNote) {
  auto s = snapshot();
  // A listener error takes the note's place; regeneration stays enabled.
  s.listener_error = "Address already in use";
  EXPECT_EQ(render_status(s, en, std::nullopt, kNow).note_label,
            "Devices cannot connect: the listening port could not be opened (Address already in use)");
  s.language = UiLanguage::chinese;
  auto v = render_status(s, en, std::nullopt, kNow);
  EXPECT_EQ(v.note_label, "设备无法连接：监听端口无法打开（Address already in use）");
  EXPECT_TRUE(v.regenerate_enabled) << "the pair code itself is still there";
}

TEST(UiSnapshotTaking, CopiesTheState) {
  test::TempDir dir;
  auto st = state::AgentState::create({.pair_code = "222222",
                                       .pair_code_regenerable = false,
                                       .trusted_devices_path = dir / "t.json",
                                       .settings_path = dir / "s.json",
                                       .connection_urls = {"wss://h:1"},
                                       .ui_language = zh});
  // The first registered session becomes active and the next one standby, each with its own start
  // time.
  st->register_session("s1", {"A", "a", std::make_shared<state::OutboundQueue>(), 5});
  st->register_session("s2", {"B", "b", std::make_shared<state::OutboundQueue>(), 6});
  auto s = take_snapshot(*st);
  EXPECT_EQ(s.active_device, (OnlineDevice{"A", "a", 5}));
  EXPECT_EQ(s.standby_devices, (std::vector<OnlineDevice>{{"B", "b", 6}}));
  EXPECT_EQ(s.pair_code, "222222");
  EXPECT_FALSE(s.pair_code_regenerable);
  EXPECT_EQ(s.language, zh);
  EXPECT_EQ(s.connection_urls, std::vector<std::string>{"wss://h:1"});
  EXPECT_FALSE(s.listener_error);
  // The error is read afresh by each snapshot.
  st->set_listener_error("Address already in use");
  EXPECT_EQ(take_snapshot(*st).listener_error, "Address already in use");
}

}  // namespace
}  // namespace kestrin::ui

#include "ui/texts.hpp"

namespace kestrin::ui {
namespace {

TEST(UiTexts, CatalogueAndCheckMarks) {
  // Settings menu items mark the current language with "✓" and set the matching checked flag; tray
  // items keep plain names.
  auto zh_texts = static_texts(UiLanguage::chinese);
  EXPECT_EQ(zh_texts.window_title, "Kestrin 控制中心");
  EXPECT_EQ(zh_texts.disconnect_button, "断开当前设备");
  EXPECT_EQ(zh_texts.tray_open_item, "控制中心");
  EXPECT_EQ(zh_texts.tray_chinese_item, "中文") << "the tray items never carry the ✓";
  EXPECT_EQ(zh_texts.settings_chinese_item, "中文 ✓");
  EXPECT_EQ(zh_texts.settings_english_item, "English");
  EXPECT_TRUE(zh_texts.chinese_checked);
  EXPECT_FALSE(zh_texts.english_checked);

  auto en_texts = static_texts(UiLanguage::english);
  EXPECT_EQ(en_texts.window_title, "Kestrin Control Center");
  EXPECT_EQ(en_texts.remove_trust_item, "Remove selected trust");
  EXPECT_EQ(en_texts.regenerate_pair_code_item, "Regenerate pair code");
  EXPECT_EQ(en_texts.settings_chinese_item, "中文");
  EXPECT_EQ(en_texts.settings_english_item, "English ✓");
  EXPECT_EQ(en_texts.tray_english_item, "English");
  EXPECT_TRUE(en_texts.english_checked);
}

}  // namespace
}  // namespace kestrin::ui
