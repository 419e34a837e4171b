/*
 * Tests how the configuration is resolved from an environment map passed in rather than read from
 * the process: default addresses and paths, the order in which a data folder is chosen, variables
 * taken as given, a fresh desktop id per start, where the start-up pair code comes from
 * (environment, stored settings or a new stored one), the masked diagnostic text, and the
 * connection URLs built from a bind address with a local IPv4 probe passed in.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "state/store.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::config {
namespace {

using test::env_of;
namespace fs = std::filesystem;

TEST(Config, DefaultsUnderProgramData) {
  test::TempDir dir;
  auto pd = dir.path().string();
  // With only PROGRAMDATA set, everything lives under its Kestrin folder, split into data and
  // certs, with ports 28443 and 28444.
  auto cfg = resolve_config(env_of({{"PROGRAMDATA", pd}}));
  EXPECT_EQ(cfg.bind_addr, "0.0.0.0:28443");
  EXPECT_EQ(cfg.discovery_bind_addr, "0.0.0.0:28444");
  EXPECT_EQ(cfg.trusted_devices_path, dir.path() / "Kestrin" / "data" / "trusted_devices.json");
  EXPECT_EQ(cfg.settings_path, dir.path() / "Kestrin" / "data" / "agent_settings.json");
  EXPECT_EQ(cfg.tls_cert_path, dir.path() / "Kestrin" / "certs" / "dev-cert.pem");
  EXPECT_EQ(cfg.tls_key_path, dir.path() / "Kestrin" / "certs" / "dev-key.pem");
  EXPECT_FALSE(cfg.pair_code_from_env);
  EXPECT_FALSE(cfg.image_auto_send);
}

TEST(Config, DataDirectoryChoice) {
  struct Case {
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  // KESTRIN_DATA_DIR is used untrimmed unless blank; next PROGRAMDATA plus Kestrin; next
  // LOCALAPPDATA plus Kestrin; else the relative ./Kestrin. Whitespace-only or empty values count
  // as unset.
  const Case cases[] = {
      {{{"KESTRIN_DATA_DIR", "/d"}, {"PROGRAMDATA", "/p"}}, "/d"},
      {{{"KESTRIN_DATA_DIR", "   "}, {"PROGRAMDATA", "/p"}}, "/p/Kestrin"},
      {{{"KESTRIN_DATA_DIR", " x"}}, " x"},
      {{{"PROGRAMDATA", " \t"}, {"LOCALAPPDATA", "/l"}}, "/l/Kestrin"},
      {{{"LOCALAPPDATA", ""}}, "./Kestrin"},
      {{}, "./Kestrin"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_dir(env_of(c.env)), c.expected) << c.expected;
}

TEST(Config, VariablesTakenUnchanged) {
  test::TempDir dir;
  // Values are used as given: the leading space of the bind address and empty strings are kept,
  // and "TRUE" turns on image auto-send.
  auto cfg = resolve_config(env_of({{"KESTRIN_BIND_ADDR", " 127.0.0.1:9000"},
                                    {"KESTRIN_DISCOVERY_BIND_ADDR", ""},
                                    {"KESTRIN_DATA_DIR", dir.path().string()},
                                    {"KESTRIN_TRUSTED_DEVICES_PATH", (dir / "t.json").string()},
                                    {"KESTRIN_SETTINGS_PATH", (dir / "s.json").string()},
                                    {"KESTRIN_TLS_CERT", "c.pem"},
                                    {"KESTRIN_TLS_KEY", "k.pem"},
                                    {"KESTRIN_DESKTOP_ID", ""},
                                    {"KESTRIN_IMAGE_AUTO_SEND", "TRUE"}}));
  EXPECT_EQ(cfg.bind_addr, " 127.0.0.1:9000");
  EXPECT_EQ(cfg.discovery_bind_addr, "");
  EXPECT_EQ(cfg.trusted_devices_path, dir / "t.json");
  EXPECT_EQ(cfg.settings_path, dir / "s.json");
  EXPECT_EQ(cfg.tls_cert_path, "c.pem");
  EXPECT_EQ(cfg.tls_key_path, "k.pem");
  EXPECT_EQ(cfg.desktop_id, "");
  EXPECT_TRUE(cfg.image_auto_send);
}

TEST(Config, DesktopIdIsFreshEachStart) {
  test::TempDir dir;
  auto env = env_of({{"KESTRIN_DATA_DIR", dir.path().string()}});
  auto a = resolve_config(env).desktop_id;
  auto b = resolve_config(env).desktop_id;
  EXPECT_EQ(a.rfind("desktop-", 0), 0u);
  // "desktop-" followed by 36 more characters, different on each resolve.
  EXPECT_EQ(a.size(), 8u + 36u);
  EXPECT_NE(a, b);
}

TEST(PairCodeAtStart, FromEnvironment) {
  struct Case {
    std::string value;
    std::optional<std::string> expected;  // nullopt: a random code, still fixed
  };
  // Any non-blank value marks the code as coming from the environment: trimmed six ASCII digits
  // are used, anything else gives a random code; either way nothing is stored.
  const Case cases[] = {
      {" 012345 ", "012345"},
      {"12345", std::nullopt},
      {"12345a", std::nullopt},
      {"\xef\xbc\x91\xef\xbc\x92", std::nullopt},  // full-width digits
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto cfg = resolve_config(env_of({{"KESTRIN_DATA_DIR", dir.path().string()}, {"KESTRIN_PAIR_CODE", c.value}}));
    EXPECT_TRUE(cfg.pair_code_from_env) << c.value;
    if (c.expected) {
      EXPECT_EQ(cfg.pair_code, *c.expected);
    }
    EXPECT_EQ(cfg.pair_code.size(), 6u);
    EXPECT_FALSE(fs::exists(cfg.settings_path)) << "a fixed code is never stored";
  }
}

TEST(PairCodeAtStart, BlankEnvironmentFallsBackToStoredCode) {
  test::TempDir dir;
  auto settings = dir / "data" / "agent_settings.json";
  ASSERT_TRUE(state::save_settings(settings, {" 000123 ", "en"}));
  // A whitespace-only KESTRIN_PAIR_CODE counts as unset, and the stored code is trimmed on
  // reading.
  auto cfg = resolve_config(env_of({{"KESTRIN_DATA_DIR", dir.path().string()}, {"KESTRIN_PAIR_CODE", "  "}}));
  EXPECT_FALSE(cfg.pair_code_from_env);
  EXPECT_EQ(cfg.pair_code, "000123");
}

TEST(PairCodeAtStart, FreshCodeIsStoredAndReused) {
  test::TempDir dir;
  auto env = env_of({{"KESTRIN_DATA_DIR", dir.path().string()}});
  auto settings = dir / "data" / "agent_settings.json";
  // Settings with a language but no code: a fresh code is written beside the kept language, and
  // the next resolve reads it back.
  ASSERT_TRUE(state::save_settings(settings, {std::nullopt, "zh"}));
  auto first = resolve_config(env);
  auto stored = state::load_settings(settings);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->pair_code, first.pair_code);
  EXPECT_EQ(stored->ui_language, "zh") << "the stored language is kept";
  EXPECT_EQ(resolve_config(env).pair_code, first.pair_code);
}

TEST(PairCodeAtStart, InvalidStoredCodesAreReplaced) {
  for (std::string bad : {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96", "12345", ""}) {
    test::TempDir dir;
    auto settings = dir / "data" / "agent_settings.json";
    // Stored codes that are not six ASCII digits, empty included, are replaced, and the
    // replacement is saved.
    ASSERT_TRUE(state::save_settings(settings, {bad, std::nullopt}));
    auto cfg = resolve_config(env_of({{"KESTRIN_DATA_DIR", dir.path().string()}}));
    EXPECT_NE(cfg.pair_code, bad);
    EXPECT_EQ(state::load_settings(settings)->pair_code, cfg.pair_code);
  }
}

TEST(PairCodeAtStart, UnwritableSettingsStillGiveACode) {
  test::TempDir dir;
  // The settings path is a folder: nothing can be stored, and nothing there is damaged.
  auto settings = dir / "settings-dir";
  fs::create_directories(settings / "inner");
  // A settings path that is a folder still yields a six-digit code in memory and leaves the
  // folder's contents alone.
  auto cfg = resolve_config(
      env_of({{"KESTRIN_DATA_DIR", dir.path().string()}, {"KESTRIN_SETTINGS_PATH", settings.string()}}));
  EXPECT_EQ(cfg.pair_code.size(), 6u);
  EXPECT_TRUE(fs::is_directory(settings / "inner"));
}

TEST(Config, DiagnosticFormMasksThePairCode) {
  test::TempDir dir;
  auto cfg = resolve_config(env_of({{"KESTRIN_DATA_DIR", dir.path().string()}, {"KESTRIN_PAIR_CODE", "987654"}}));
  // Fields appear in a fixed order, with the code shown only as asterisks and `pair_code_from_env`
  // true.
  auto text = describe(cfg);
  EXPECT_EQ(text.find("987654"), std::string::npos);
  EXPECT_EQ(text.rfind("Config { bind_addr: \"0.0.0.0:28443\", discovery_bind_addr: \"0.0.0.0:28444\", ", 0), 0u);
  EXPECT_NE(text.find("pair_code: \"******\", pair_code_from_env: true, desktop_id: \"desktop-"), std::string::npos);
  EXPECT_NE(text.find(", image_auto_send: false }"), std::string::npos);
}

TEST(ConnectionUrls, Table) {
  auto lan = [] { return std::optional<std::string>("192.168.1.20"); };
  auto offline = [] { return std::optional<std::string>(); };
  auto loopback = [] { return std::optional<std::string>("127.0.1.1"); };
  auto no_source = [] { return std::optional<std::string>("0.0.0.0"); };
  struct Case {
    std::string bind;
    std::map<std::string, std::string> env;
    LocalIpv4Probe probe;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"127.0.0.1:9000", {}, lan, {"wss://127.0.0.1:9000"}},
      {"[::1]:9000", {}, lan, {"wss://[::1]:9000"}},
      {"[0:0::1]:9000", {}, lan, {"wss://[::1]:9000"}},
      {"0.0.0.0", {{"COMPUTERNAME", " DESK "}}, lan,
       {"wss://192.168.1.20:28443", "wss://DESK:28443", "wss://127.0.0.1:28443"}},
      {"0.0.0.0:28443", {{"COMPUTERNAME", "DESK"}}, offline, {"wss://DESK:28443", "wss://127.0.0.1:28443"}},
      {"[::]:7000", {}, loopback, {"wss://127.0.0.1:7000"}},
      {"*:+8000", {{"COMPUTERNAME", "  "}}, offline, {"wss://127.0.0.1:8000"}},
      {":8001", {}, offline, {"wss://127.0.0.1:8001"}},
      {"localhost:99999", {}, lan, {"wss://localhost:28443"}},
      {" myhost :8443", {}, lan, {"wss://myhost:8443"}},
      {"fe80::1:8443", {}, lan, {"wss://[fe80::1]:8443"}},
      {"0.0.0.0:1", {{"COMPUTERNAME", "127.0.0.1"}}, offline, {"wss://127.0.0.1:1"}},
      {"0.0.0.0:28443", {}, no_source, {"wss://127.0.0.1:28443"}},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_urls(c.bind, env_of(c.env), c.probe), c.expected) << c.bind;
}

TEST(ConnectionUrls, RealLocalAddressProbeNeverGivesLoopback) {
  auto urls = connection_urls("0.0.0.0:28443", env_of({}));
  ASSERT_FALSE(urls.empty());
  EXPECT_EQ(urls.back(), "wss://127.0.0.1:28443");
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "wss://127.0.0.1:28443"), 1);
}

}  // namespace
}  // namespace kestrin::config
