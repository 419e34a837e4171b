// kestrin-device against the real agent binary, both as black boxes.
#include <gtest/gtest.h>

#include <thread>

#include "state/store.hpp"
#include "support/images.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DeviceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two free ports: one for the agent's WebSocket listener and one for its UDP discovery.
    ws_port = test::free_port();
    udp_port = test::free_port();
    // Every path the agent writes (data folder, PROGRAMDATA, HOME) lies under the temporary
    // folder; both listeners bind to loopback, and the pair code and computer name are fixed so
    // that tests can check them.
    agent_env = {"PROGRAMDATA=" + dir.path().string(),
                 "KESTRIN_DATA_DIR=" + (dir / "agent").string(),
                 "KESTRIN_PAIR_CODE=135790",
                 "KESTRIN_BIND_ADDR=127.0.0.1:" + std::to_string(ws_port),
                 "KESTRIN_DISCOVERY_BIND_ADDR=127.0.0.1:" + std::to_string(udp_port),
                 "COMPUTERNAME=TESTPC",
                 "HOME=" + dir.path().string()};
  }

  void start_agent(bool terminal = false) {
    agent = std::make_unique<test::Background>(std::vector<std::string>{KESTRIN_AGENT_BINARY}, agent_env, terminal);
    // Ready once the WebSocket port answers.
    for (int i = 0; i < 200; ++i) {
      if (device({"discover", "--code", "135790", "--host", "127.0.0.1", "--port", std::to_string(udp_port), "--wait",
                  "1"})
                  .status == 0 &&
          fs::exists(dir / "agent" / "certs" / "dev-key.pem")) {
        std::this_thread::sleep_for(200ms);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the agent did not start";
  }

  // A profile the agent already trusts.
  fs::path trusted_profile(const std::string& id) {
    // Writes a device profile with an empty pinned certificate hash and the fixed pair code, and
    // records the same device in the trusted devices file under the agent's data folder.
    auto path = dir / (id + ".json");
    test::write_text(path, R"({"schemaVersion":1,"deviceId":")" + id + R"(","deviceName":")" + id +
                               R"(","pubKeyFingerprint":"fp-)" + id + R"(","agentUrl":"wss://127.0.0.1:)" +
                               std::to_string(ws_port) + R"(","agentCertSha256":"","pairCode":"135790"})");
    // The map keeps earlier entries, so a second profile adds to the file instead of replacing the
    // first device.
    trusted.insert_or_assign(id, state::TrustedDevice{id, id, "fp-" + id, 1});
    EXPECT_TRUE(state::save_trusted_devices(dir / "agent" / "data" / "trusted_devices.json", trusted));
    return path;
  }

  test::RunResult device(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), KESTRIN_DEVICE_BINARY);
    // The device binary gets only HOME, the given standard input, and a 60 s limit.
    return test::run(args, {"HOME=" + dir.path().string()}, input, 60s);
  }

  test::TempDir dir;
  unsigned short ws_port = 0, udp_port = 0;
  std::vector<std::string> agent_env;
  std::unique_ptr<test::Background> agent;
  state::TrustedDeviceMap trusted;
};

TEST_F(DeviceEndToEnd, TrustedDeviceTypesPressesEnterPushesAndSendsImages) {
  // Every test that uses a trusted profile writes it before starting the agent.
  auto profile = trusted_profile("phone-a");
  start_agent();
  auto p = profile.string();
  auto typed = device({"type", "hello", "--profile", p});
  EXPECT_EQ(typed.status, 0) << typed.out;
  EXPECT_EQ(typed.out, "typed\n");
  EXPECT_EQ(device({"type", "-", "--profile", p}, "from standard input").status, 0);
  EXPECT_EQ(device({"enter", "--profile", p, "--json"}).out, "{\"ok\":true}\n");
  EXPECT_EQ(device({"clip", "clipboard text", "--profile", p}).status, 0);

  auto png = test::png(2, 1, {255, 0, 0, 255, 0, 255, 0, 255});
  test::write_text(dir / "pic.png", std::string(png.begin(), png.end()));
  auto image = device({"image", (dir / "pic.png").string(), "--profile", p});
  EXPECT_EQ(image.status, 0) << image.out;
  EXPECT_EQ(image.out, "image delivered (clipboard_image)\n");

  test::write_text(dir / "notes.txt", "not an image");
  // A text file sent with a non-image MIME type is delivered through the file fallback rather than
  // as a clipboard image.
  auto file = device({"image", (dir / "notes.txt").string(), "--mime", "text/plain", "--profile", p, "--json"});
  EXPECT_EQ(file.status, 0) << file.out;
  EXPECT_NE(file.out.find("file_attachment_fallback"), std::string::npos);
  // The file fallback wrote the bytes under PROGRAMDATA's temporary image folder.
  bool found = false;
  // PROGRAMDATA points at the temporary folder, so the fallback writes to Kestrin/temp/images
  // inside it.
  for (const auto& e : fs::directory_iterator(dir / "Kestrin" / "temp" / "images")) {
    found |= test::read_text(e.path()) == "not an image";
  }
  EXPECT_TRUE(found);
}

TEST_F(DeviceEndToEnd, NewDeviceIsConfirmedAtTheAgentsTerminal) {
  start_agent(/*terminal=*/true);
  auto profile = (dir / "new.json").string();
  // Pairing blocks until the agent's prompt is answered, so the "y" is typed at its terminal from
  // a second thread.
  std::thread answer([&] {
    if (agent->wait_for_output("Allow this device to connect? [y/n]", 30s)) agent->write("y\n");
  });
  auto paired = device({"pair", "--code", "135790", "--url", "wss://127.0.0.1:" + std::to_string(ws_port), "--name",
                        "New phone", "--profile", profile});
  answer.join();
  EXPECT_EQ(paired.status, 0) << paired.out << agent->output();
  EXPECT_NE(paired.out.find("paired with desktop-"), std::string::npos);
  // The pair code given on the command line must not appear anywhere in the output.
  EXPECT_EQ(paired.out.find("135790"), std::string::npos) << "the pair code is never printed";
  auto stored = state::load_trusted_devices(dir / "agent" / "data" / "trusted_devices.json");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->begin()->second.device_name, "New phone");
  // The profile now pins the agent's certificate, and later commands pair quietly.
  EXPECT_EQ(device({"type", "after pairing", "--profile", profile}).status, 0);
}

TEST_F(DeviceEndToEnd, ClearErrors) {
  auto profile = trusted_profile("phone-b").string();
  // No agent yet.
  auto absent = device({"type", "x", "--profile", profile});
  // Exit codes: 3 when nothing answers, 1 for a wrong pair code, 5 for a missing profile, 4 for a
  // pinned certificate that does not match, 2 for usage errors.
  EXPECT_EQ(absent.status, 3);
  start_agent();
  auto wrong = device({"pair", "--code", "000000", "--url", "wss://127.0.0.1:" + std::to_string(ws_port), "--profile",
                       (dir / "other.json").string()});
  EXPECT_EQ(wrong.status, 1);
  auto no_profile = device({"type", "x", "--profile", (dir / "missing.json").string()});
  EXPECT_EQ(no_profile.status, 5);
  // A pinned certificate that is not the agent's.
  auto text = test::read_text(profile);
  // 20 is the length of the empty-hash field "agentCertSha256":"" that is being replaced.
  text.replace(text.find("\"agentCertSha256\":\"\""), 20, "\"agentCertSha256\":\"00\"");
  test::write_text(profile, text);
  EXPECT_EQ(device({"type", "x", "--profile", profile}).status, 4);
  EXPECT_EQ(device({"--help"}).status, 0);
  EXPECT_EQ(device({"bogus"}).status, 2);
  // Number options out of range or not numbers at all are usage errors, never wrapped or aborted.
  for (std::vector<std::string> bad : {std::vector<std::string>{"discover", "--code", "1", "--port", "99999"},
                                       {"discover", "--code", "1", "--port", "0"},
                                       {"discover", "--code", "1", "--port", "abc"},
                                       {"discover", "--code", "1", "--wait", "-1"},
                                       {"type", "x", "--timeout", "9x", "--profile", profile}}) {
    auto r = device(bad);
    EXPECT_EQ(r.status, 2) << bad[3] << " " << bad[4] << ": " << r.out;
  }
}

TEST_F(DeviceEndToEnd, WatchShowsTheSlotsOfTwoDevices) {
  auto a = trusted_profile("phone-a").string();
  auto b = trusted_profile("phone-b").string();
  start_agent();
  test::Background watcher({KESTRIN_DEVICE_BINARY, "watch", "--profile", a}, {"HOME=" + dir.path().string()},
                           /*terminal=*/true);
  // The first device to watch holds the active slot and sees no standby devices.
  ASSERT_TRUE(watcher.wait_for_output("slot: active (active: phone-a, standby: 0)", 20s)) << watcher.output();
  // Device B pairs while A watches: A stays active and sees one standby device.
  test::Background second({KESTRIN_DEVICE_BINARY, "watch", "--profile", b}, {"HOME=" + dir.path().string()}, true);
  // The second device is put on standby behind phone-a, and the first watcher's view updates to
  // show one standby device.
  EXPECT_TRUE(second.wait_for_output("slot: standby (active: phone-a, standby: 1)", 20s)) << second.output();
  EXPECT_TRUE(watcher.wait_for_output("slot: active (active: phone-a, standby: 1)", 20s)) << watcher.output();
}

TEST_F(DeviceEndToEnd, DiscoverOverUdp) {
  start_agent();
  auto r = device({"discover", "--code", "135790", "--host", "127.0.0.1", "--port", std::to_string(udp_port), "--json"});
  EXPECT_EQ(r.status, 0);
  // The reply carries the computer name set in the environment and the WebSocket port.
  EXPECT_NE(r.out.find("\"desktopName\":\"TESTPC\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"wsPort\":" + std::to_string(ws_port)), std::string::npos) << r.out;
  auto wrong = device({"discover", "--code", "999999", "--host", "127.0.0.1", "--port", std::to_string(udp_port)});
  // A wrong code gets no reply, which is reported as exit code 3, the same as when no agent is
  // present.
  EXPECT_EQ(wrong.status, 3);
}

}  // namespace
}  // namespace kestrin
