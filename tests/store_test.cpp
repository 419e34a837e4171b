/*
 * Tests how trusted devices and settings are read from and written to their JSON state files, and
 * the small helpers that go with them. Trusted devices are loaded from schema 1 or 2 and always
 * saved as schema 2. Settings are read by strict rules and updated one field at a time. Both files
 * are replaced whole: temporary files are made beside them and cleared when AgentState starts,
 * folders are made private to the owner, and the tests also cover concurrent updates, unwritable
 * folders and UI language tags.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "platform/files.hpp"
#include "state/agent_state.hpp"
#include "state/store.hpp"
#include "state/ui_language.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::state {
namespace {

namespace fs = std::filesystem;

// An absent file is not an error. The load succeeds with an empty map, so a first start needs no
// file on disk.
TEST(TrustedStore, MissingFileIsEmpty) {
  test::TempDir dir;
  auto m = load_trusted_devices(dir / "nope.json");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
}

// Schema 1 only lists ids, so each id becomes a record with the name "Legacy Device", an empty
// fingerprint and time 0.
TEST(TrustedStore, SchemaOneMigratesToLegacyRecords) {
  test::TempDir dir;
  auto path = dir / "trusted.json";
  test::write_text(path, R"({"schemaVersion":1,"trustedDeviceIds":["A","B"]})");
  auto m = load_trusted_devices(path);
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("A"), (TrustedDevice{"A", "Legacy Device", "", 0}));
  EXPECT_EQ(m->at("B"), (TrustedDevice{"B", "Legacy Device", "", 0}));

  m->insert_or_assign("C", TrustedDevice{"C", "Phone", "fp", 1700000000000});
  // Saving always writes schema 2 with two-space indentation and no trailing newline. Reloading
  // gives back the same map, so nothing from the migrated records is lost on the round trip.
  ASSERT_TRUE(save_trusted_devices(path, *m));
  EXPECT_EQ(test::read_text(path),
            "{\n"
            "  \"schemaVersion\": 2,\n"
            "  \"trustedDevices\": [\n"
            "    {\n"
            "      \"deviceId\": \"A\",\n"
            "      \"deviceName\": \"Legacy Device\",\n"
            "      \"pubKeyFingerprint\": \"\",\n"
            "      \"approvedAtMs\": 0\n"
            "    },\n"
            "    {\n"
            "      \"deviceId\": \"B\",\n"
            "      \"deviceName\": \"Legacy Device\",\n"
            "      \"pubKeyFingerprint\": \"\",\n"
            "      \"approvedAtMs\": 0\n"
            "    },\n"
            "    {\n"
            "      \"deviceId\": \"C\",\n"
            "      \"deviceName\": \"Phone\",\n"
            "      \"pubKeyFingerprint\": \"fp\",\n"
            "      \"approvedAtMs\": 1700000000000\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(*load_trusted_devices(path), *m);
}

TEST(TrustedStore, EmptyStoreWritesEmptyArrayOwnerOnly) {
  test::TempDir dir;
  auto path = dir / "sub" / "dir" / "trusted.json";
  // The parent folders "sub/dir" do not exist yet; saving creates them.
  ASSERT_TRUE(save_trusted_devices(path, {}));
  EXPECT_EQ(test::read_text(path), "{\n  \"schemaVersion\": 2,\n  \"trustedDevices\": []\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is readable and writable only by its owner, even when the store is empty.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TrustedStore, BrokenFilesFailWhole) {
  // Each case fails the whole load instead of skipping a bad entry: a record with no approvedAtMs,
  // a key repeated inside one object, an id that is not a string, text after the document, text
  // that is not JSON, and an empty file.
  const char* cases[] = {
      R"({"schemaVersion":2,"trustedDevices":[{"deviceId":"A","deviceName":"n","pubKeyFingerprint":"f"}]})",
      R"({"schemaVersion":2,"trustedDevices":[{"deviceId":"A","deviceId":"B","deviceName":"n","pubKeyFingerprint":"f","approvedAtMs":1}]})",
      R"({"schemaVersion":1,"trustedDeviceIds":["A",3]})",
      R"({"schemaVersion":1,"trustedDeviceIds":[]} trailing)",
      "not json",
      "",
  };
  for (const char* text : cases) {
    test::TempDir dir;
    test::write_text(dir / "t.json", text);
    EXPECT_FALSE(load_trusted_devices(dir / "t.json")) << text;
  }
}

// A repeated key inside one object is rejected, but a repeated deviceId across records is not: the
// later record replaces the earlier one.
TEST(TrustedStore, LaterRecordWithSameIdWins) {
  test::TempDir dir;
  // This file also shows that schemaVersion 7 is accepted, an unknown key such as "extra" is
  // ignored, and a negative approvedAtMs of -5 is kept as it is.
  test::write_text(dir / "t.json", R"({"schemaVersion":7,"trustedDevices":[
    {"deviceId":"A","deviceName":"old","pubKeyFingerprint":"f1","approvedAtMs":1,"extra":true},
    {"deviceId":"A","deviceName":"new","pubKeyFingerprint":"f2","approvedAtMs":-5}]})");
  auto m = load_trusted_devices(dir / "t.json");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("A"), (TrustedDevice{"A", "new", "f2", -5}));
}

TEST(Settings, ReadRules) {
  struct Case {
    const char* text;
    bool ok;
    SettingsFile expected;
  };
  // An empty object and explicit nulls both give unset fields. Unknown keys are ignored. The load
  // fails on a pairCode that is a number, a repeated key, a negative schemaVersion, a top-level
  // array, or a second document after the first.
  const Case cases[] = {
      {"{}", true, {}},
      {R"({"pairCode":null,"uiLanguage":null})", true, {}},
      {R"({"schemaVersion":2,"pairCode":"123456","uiLanguage":"en","x":[1]})", true, {"123456", "en"}},
      {R"({"pairCode":123456})", false, {}},
      {R"({"pairCode":"1","pairCode":"2"})", false, {}},
      {R"({"schemaVersion":-1})", false, {}},
      {"[]", false, {}},
      {"{} {}", false, {}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_text(dir / "s.json", c.text);
    auto s = load_settings(dir / "s.json");
    ASSERT_EQ(s.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*s, c.expected) << c.text;
    }
  }
}

TEST(Settings, WrittenWithNullsInOrder) {
  test::TempDir dir;
  // Both fields are always written, with an unset one as null. The leading zero of "012345"
  // survives because the code is stored as a string.
  ASSERT_TRUE(save_settings(dir / "a" / "s.json", {"012345", std::nullopt}));
  EXPECT_EQ(test::read_text(dir / "a" / "s.json"),
            "{\n  \"schemaVersion\": 2,\n  \"pairCode\": \"012345\",\n  \"uiLanguage\": null\n}");
}

TEST(Settings, OneFieldUpdateKeepsTheOtherAndReplacesABrokenFile) {
  test::TempDir dir;
  auto path = dir / "s.json";
  ASSERT_TRUE(save_settings(path, {"111111", "zh"}));
  // Changing uiLanguage from "zh" to "en" leaves pairCode "111111" as it was.
  ASSERT_TRUE(update_settings_field(path, SettingsField::ui_language, "en"));
  EXPECT_EQ(*load_settings(path), (SettingsFile{"111111", "en"}));

  // A broken file is kept beside the new one, so whatever it held can be recovered.
  test::LogCapture logs;
  test::write_text(path, "{\"pairCode\": \"111111\", broken");
  // The file cannot be parsed, so the update starts from empty settings. The result holds only the
  // new pairCode, and uiLanguage is null.
  ASSERT_TRUE(update_settings_field(path, SettingsField::pair_code, "222222"));
  EXPECT_EQ(*load_settings(path), (SettingsFile{"222222", std::nullopt}));
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("s.json.broken-")) copies.push_back(e.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(test::read_text(copies[0]), "{\"pairCode\": \"111111\", broken");
  // The log line names both the original path and the copy, so the copy can be found from the log.
  EXPECT_TRUE(logs.has({"unreadable file kept aside", "path=" + path.string(), "copy=" + copies[0].string()}));
}

TEST(StateFiles, UnreadableThingsInThePlaceOfAFileAreNeverReplaced) {
  test::TempDir dir;
  // A folder where the file should be: read errors say so, and nothing is written over it.
  fs::create_directories(dir / "s.json" / "inner");
  // The error text for a folder must say "is a directory"; a generic read failure would not pass.
  auto folder = load_settings(dir / "s.json");
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().to_string().find("is a directory"), std::string::npos) << folder.error().to_string();
  // The update fails and leaves the folder and its contents as they were. Contrast the non-UTF-8
  // file below, which a save does replace.
  EXPECT_FALSE(update_settings_field(dir / "s.json", SettingsField::pair_code, "123456"));
  EXPECT_TRUE(fs::is_directory(dir / "s.json" / "inner"));
  // Bytes that are not UTF-8 are a read error, not a JSON one.
  test::write_text(dir / "t.json", "{\"schemaVersion\": 2, \"trustedDevices\": [\xff]}");
  auto bad = load_trusted_devices(dir / "t.json");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("not valid UTF-8"), std::string::npos) << bad.error().to_string();
  // A file that cannot be decoded is a regular file, so saving over it succeeds.
  ASSERT_TRUE(save_trusted_devices(dir / "t.json", {}));
  EXPECT_EQ(load_trusted_devices(dir / "t.json")->size(), 0u);
}

TEST(StateFiles, ReadOnlyFilesFailAndLinksAreWrittenThrough) {
  test::TempDir dir;
  auto path = dir / "s.json";
  ASSERT_TRUE(save_settings(path, {"111111", "zh"}));
  // The mode becomes 0440. The folder is still writable, so renaming over the file would be
  // possible; the update must refuse anyway.
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read);
  auto r = update_settings_field(path, SettingsField::pair_code, "222222");
  ASSERT_FALSE(r) << "a read-only file is not replaced, whoever runs the agent";
  EXPECT_NE(r.error().to_string().find("read-only"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(*load_settings(path), (SettingsFile{"111111", "zh"}));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read);

  auto target = dir / "real" / "settings.json";
  ASSERT_TRUE(save_settings(target, {"333333", "en"}));
  fs::create_symlink(fs::path("real") / "settings.json", dir / "link.json");
  // The link points at a relative target. The update changes the target's content and leaves the
  // link in place.
  ASSERT_TRUE(update_settings_field(dir / "link.json", SettingsField::pair_code, "444444"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.json")) << "the link stays a link";
  EXPECT_EQ(*load_settings(target), (SettingsFile{"444444", "en"})) << "and its target has the new content";
}

TEST(StateFiles, StaleTemporaryFilesAreRemovedAtStart) {
  test::TempDir dir;
  auto trusted = dir / "data" / "trusted_devices.json";
  auto settings = dir / "data" / "agent_settings.json";
  // Names of the form "<state file>.tmp-<suffix>", for either state file, are removed by
  // AgentState::create. "other.tmp-1" is not named after a state file, so it stays.
  test::write_text(fs::path(trusted.string() + ".tmp-0a1b2c3d4e5f"), std::string(1000, 'x'));
  test::write_text(fs::path(settings.string() + ".tmp-ffffffffffff"), "{}");
  test::write_text(dir / "data" / "other.tmp-1", "kept");
  ASSERT_TRUE(save_trusted_devices(trusted, {}));
  auto st = AgentState::create({.pair_code = "123456", .trusted_devices_path = trusted, .settings_path = settings});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "data")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other.tmp-1", "trusted_devices.json"}));
}

// make_private_dir reports whether it created the folder, tightened its mode to 0700, or found it
// already right. It fails when a path component is a regular file.
TEST(StateFiles, PrivateFoldersAreMadeOrTightenedToTheOwner) {
  test::TempDir dir;
  const auto folder = dir / "Kestrin";
  auto mode = [&] {
    struct stat st {};
    ::stat(folder.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(*platform::make_private_dir(folder), platform::PrivateDir::created);
  EXPECT_EQ(mode(), 0700u);
  ::chmod(folder.c_str(), 0755);  // as a folder made by hand usually is
  EXPECT_EQ(*platform::make_private_dir(folder), platform::PrivateDir::tightened);
  EXPECT_EQ(mode(), 0700u);
  EXPECT_EQ(*platform::make_private_dir(folder), platform::PrivateDir::unchanged);
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(platform::make_private_dir(dir / "file" / "below").ok());
}

// Each round runs a pairCode update and a uiLanguage update on two threads. Both values must be
// there afterwards, so neither read-and-rewrite may overwrite the other's field.
TEST(Settings, ConcurrentUpdatesOfBothFieldsBothLand) {
  test::TempDir dir;
  auto path = dir / "s.json";
  for (int round = 0; round < 20; ++round) {
    std::thread a([&] { ASSERT_TRUE(update_settings_field(path, SettingsField::pair_code, std::to_string(100000 + round))); });
    std::thread b([&] { ASSERT_TRUE(update_settings_field(path, SettingsField::ui_language, round % 2 ? "zh" : "en")); });
    a.join();
    b.join();
    EXPECT_EQ(*load_settings(path), (SettingsFile{std::to_string(100000 + round), round % 2 ? "zh" : "en"}));
  }
}

TEST(Settings, FailedWriteLeavesTheOldFile) {
  test::TempDir dir;
  auto data = dir / "data";
  ASSERT_TRUE(save_settings(data / "s.json", {"333333", "en"}));
  // With the folder left at read and execute only, no temporary file can be created in it.
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
  // A process that can write to the folder despite this mode (for example root) cannot exercise
  // the failure, so the test is skipped.
  if (::access(data.c_str(), W_OK) == 0) GTEST_SKIP() << "running with rights that ignore folder permissions";
  EXPECT_FALSE(update_settings_field(data / "s.json", SettingsField::pair_code, "444444"));
  EXPECT_EQ(*load_settings(data / "s.json"), (SettingsFile{"333333", "en"}));
}

// Tags are trimmed and matched without regard to case. "zh", "zh-CN" and "zh-Hans" give Chinese
// and "en-*" gives English, while "zh-tw", "fr" and "" are rejected. Tags are written back as just
// "zh" or "en".
TEST(UiLanguage, TagParsing) {
  EXPECT_EQ(parse_ui_language(" ZH-CN "), UiLanguage::chinese);
  EXPECT_EQ(parse_ui_language("zh-Hans"), UiLanguage::chinese);
  EXPECT_EQ(parse_ui_language("zh"), UiLanguage::chinese);
  EXPECT_EQ(parse_ui_language("EN-gb"), UiLanguage::english);
  EXPECT_EQ(parse_ui_language("en-us"), UiLanguage::english);
  EXPECT_FALSE(parse_ui_language("fr"));
  EXPECT_FALSE(parse_ui_language("zh-tw"));
  EXPECT_FALSE(parse_ui_language(""));
  EXPECT_EQ(ui_language_tag(UiLanguage::chinese), "zh");
  EXPECT_EQ(ui_language_tag(UiLanguage::english), "en");
}

}  // namespace
}  // namespace kestrin::state
