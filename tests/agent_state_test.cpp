/*
 * Tests the agent state: loading and saving the trusted store, the byte count of an outbound
 * queue, sequence numbers, the one active slot with its standby queue, session liveness, trust
 * revocation, and pair code and language settings. The fixture builds each state over a fresh
 * temporary directory and captures the log. Sessions are registered with their own outbound queue,
 * which the test drains directly to see what each one was sent.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "state/agent_state.hpp"
#include "state/pair_code.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::state {
namespace {

using protocol::Envelope;
namespace fs = std::filesystem;

class AgentStateTest : public ::testing::Test {
 protected:
  // Only blank fields are filled, so a test that sets one field, as in
  // `make({.pair_code_regenerable = false})`, keeps the defaults for the rest; both files default
  // to the temporary `data` folder.
  std::shared_ptr<AgentState> make(AgentStateInit init = {}) {
    if (init.pair_code.empty()) init.pair_code = "123456";
    if (init.desktop_id.empty()) init.desktop_id = "desktop-test";
    if (init.trusted_devices_path.empty()) init.trusted_devices_path = dir / "data" / "trusted_devices.json";
    if (init.settings_path.empty()) init.settings_path = dir / "data" / "agent_settings.json";
    return AgentState::create(std::move(init));
  }

  struct Device {
    std::string session;
    // The queue handed to `register_session`; everything the state sends to this session lands
    // here.
    std::shared_ptr<OutboundQueue> queue = std::make_shared<OutboundQueue>();
  };

  Device pair(AgentState& st, const std::string& session, const std::string& device_id, SlotState expected) {
    Device d{session};
    // The registered device name is the device id plus "-name"; the result is the slot the state
    // gave the session, checked against `expected`.
    EXPECT_EQ(st.register_session(session, SessionHandle{device_id, device_id + "-name", d.queue, 1}), expected)
        << session;
    return d;
  }

  // Pops until the queue is empty, so a later drain sees only envelopes sent after this call.
  static std::vector<Envelope> drain(Device& d) {
    std::vector<Envelope> out;
    while (auto e = d.queue->try_pop()) out.push_back(std::move(*e));
    return out;
  }

  // The last device_slot_state the device received, as (slotState, activeDeviceId, standbyCount, canSend).
  static std::tuple<std::string, std::string, std::uint64_t, bool> last_slot(Device& d) {
    std::optional<Envelope> last;
    // Every queued envelope is consumed, and all but the last slot message are dropped.
    for (auto& e : drain(d)) {
      if (e.type == protocol::msg::device_slot_state) last = std::move(e);
    }
    EXPECT_TRUE(last.has_value()) << d.session;
    // Returns an empty tuple when no slot message came, after the expectation above has already
    // failed.
    if (!last) return {};
    EXPECT_EQ(last->session_id, d.session);
    const auto& p = last->payload;
    return {p.find("slotState")->as_string(), p.find("activeDeviceId")->as_string(),
            p.find("standbyCount")->as_unsigned_int(), p.find("canSend")->as_bool()};
  }

  test::TempDir dir;
  test::LogCapture logs;
};

TEST_F(AgentStateTest, CreationLogsTheTrustedCount) {
  // The map is keyed by device id; the store is written before the state is created so creation
  // has two records to load.
  ASSERT_TRUE(save_trusted_devices(dir / "data" / "trusted_devices.json",
                                   {{"A", {"A", "a", "f", 1}}, {"B", {"B", "b", "f", 2}}}));
  auto st = make();
  EXPECT_EQ(st->trusted_devices().size(), 2u);
  EXPECT_TRUE(logs.has({" INFO kestrin_windows_agent::state: trusted devices loaded", "trusted_count=2"}));
}

TEST_F(AgentStateTest, BrokenTrustedFileStartsEmptyAndIsKeptAsideAtNextChange) {
  auto path = dir / "data" / "trusted_devices.json";
  // A version-2 record lacking a field the loader needs, which the warning reports as "missing
  // field".
  test::write_text(path, R"({"schemaVersion":2,"trustedDevices":[{"deviceId":"A","deviceName":"n","pubKeyFingerprint":"f"}]})");
  auto st = make();
  EXPECT_TRUE(st->trusted_devices().empty());
  EXPECT_TRUE(logs.has({" WARN kestrin_windows_agent::state: failed to load trusted devices; starting empty",
                        "err=missing field", "path="}));
  EXPECT_TRUE(logs.has({"trusted devices loaded", "trusted_count=0"}));
  // The first change after a failed load writes a fresh store holding only B, and the unreadable
  // file is kept aside under a name beginning "trusted_devices.json.broken-".
  ASSERT_TRUE(st->trust_device("B", "Phone", "fp"));
  auto on_disk = load_trusted_devices(path);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->size(), 1u);
  EXPECT_TRUE(on_disk->contains("B"));
  std::vector<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(dir / "data")) {
    auto name = e.path().filename().string();
    if (name.starts_with("trusted_devices.json.broken-")) copies.push_back(test::read_text(e.path()));
  }
  ASSERT_EQ(copies.size(), 1u) << "the unreadable store is kept, not lost";
  EXPECT_NE(copies[0].find(R"("deviceId":"A")"), std::string::npos);
}

TEST(OutboundQueueBytes, CountsWhatWaitsAndForgetsWhatWasTaken) {
  OutboundQueue q;
  EXPECT_EQ(q.bytes(), 0u);
  // A 100,000-byte field makes the envelope size dominate; the bounds allow under 400 bytes for
  // the rest of the envelope.
  const std::string big(100'000, 'i');
  ASSERT_TRUE(q.push(protocol::build_envelope("image_send_progress", "s", 1,
                                              json::Value::object({{"imageId", big}, {"percent", 5}}))));
  const auto one = q.bytes();
  EXPECT_GE(one, big.size());
  EXPECT_LT(one, big.size() + 400);
  ASSERT_TRUE(q.push(protocol::build_envelope("ack", "s", 2, json::Value::object({{"ackSeq", 1}}))));
  EXPECT_GT(q.bytes(), one);
  // Popping the large envelope removes its bytes, leaving only the small ack counted.
  ASSERT_TRUE(q.try_pop());
  EXPECT_LT(q.bytes(), 400u) << "what the writer took no longer counts";
  EXPECT_FALSE(q.take_all_or_wait([] {}).empty());
  EXPECT_EQ(q.bytes(), 0u);
}

TEST_F(AgentStateTest, SequenceNumbersStartAtOneAndAreUnique) {
  auto st = make();
  // The first call gives 1; the 4000 calls from four threads then give 2 to 4001, all distinct,
  // which the set's size and smallest value check.
  EXPECT_EQ(st->next_seq(), 1u);
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint64_t>> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) got[t].push_back(st->next_seq());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 2u);
}

TEST_F(AgentStateTest, FirstIsActiveSecondStandbyThenPromoted) {
  auto st = make();
  auto a = pair(*st, "sa", "A", SlotState::active);
  auto b = pair(*st, "sb", "B", SlotState::standby);
  // Each session gets its own view: both see A as active and one standby, but only the active one
  // may send.
  st->broadcast_device_slot_state();
  EXPECT_EQ(last_slot(a), std::make_tuple(std::string("active"), std::string("A"), 1ull, true));
  EXPECT_EQ(last_slot(b), std::make_tuple(std::string("standby"), std::string("A"), 1ull, false));

  // Unregistering the active session returns the promoted standby session, which then sees zero
  // standbys.
  EXPECT_EQ(st->unregister_session("sa"), "sb");
  st->broadcast_device_slot_state();
  EXPECT_EQ(last_slot(b), std::make_tuple(std::string("active"), std::string("B"), 0ull, true));
  EXPECT_TRUE(st->is_active_session("sb"));
  // The earlier `last_slot` emptied a's queue, and after unregistering it receives no broadcast.
  EXPECT_TRUE(drain(a).empty()) << "an unregistered session gets nothing";
}

TEST_F(AgentStateTest, StandbyThatLeftIsNotPromoted) {
  auto st = make();
  pair(*st, "sa", "A", SlotState::active);
  pair(*st, "sb", "B", SlotState::standby);
  pair(*st, "sc", "C", SlotState::standby);
  // A standby leaving returns nullopt and drops out of the queue, so the later promotion skips it
  // and picks C.
  EXPECT_EQ(st->unregister_session("sb"), std::nullopt);
  EXPECT_EQ(st->standby_queue(), std::vector<std::string>{"sc"});
  EXPECT_EQ(st->unregister_session("sa"), "sc");
  EXPECT_TRUE(st->standby_queue().empty());
}

TEST_F(AgentStateTest, EvictedActiveLeavesTheSlotEmptyForTheNextRegistration) {
  auto st = make();
  pair(*st, "old", "A", SlotState::active);
  pair(*st, "sb", "B", SlotState::standby);
  // The same device reconnects: the old session is evicted without promoting B.
  EXPECT_EQ(st->sessions_of_device("A"), std::vector<std::string>{"old"});
  // Eviction, unlike unregistering, empties the slot without promoting B, so the reconnecting A
  // takes the active slot again and B stays first in the queue.
  st->evict_session("old");
  EXPECT_EQ(st->active_session(), std::nullopt);
  pair(*st, "new", "A", SlotState::active);
  EXPECT_EQ(st->standby_queue(), std::vector<std::string>{"sb"});
}

TEST_F(AgentStateTest, UnregisteringAnUnknownOrStandbySessionPromotesNobody) {
  auto st = make();
  pair(*st, "sa", "A", SlotState::active);
  pair(*st, "sb", "B", SlotState::standby);
  // An unknown id and a standby session both return nullopt, and the active session is untouched.
  EXPECT_EQ(st->unregister_session("nobody"), std::nullopt);
  EXPECT_EQ(st->unregister_session("sb"), std::nullopt);
  EXPECT_EQ(st->active_session(), "sa");
}

TEST_F(AgentStateTest, ReRegisteringKeepsOneQueueEntry) {
  auto st = make();
  pair(*st, "sa", "A", SlotState::active);
  pair(*st, "sb", "B", SlotState::standby);
  // Registering the same session id again keeps a single place in the standby queue.
  pair(*st, "sb", "B", SlotState::standby);
  EXPECT_EQ(st->standby_queue(), std::vector<std::string>{"sb"});
}

TEST_F(AgentStateTest, SendBroadcastAndClosedQueues) {
  auto st = make();
  auto a = pair(*st, "sa", "A", SlotState::active);
  auto b = pair(*st, "sb", "B", SlotState::standby);
  EXPECT_TRUE(st->send_to_session("sa", protocol::build_envelope("ack", "sa", st->next_seq(), protocol::ack_payload(1))));
  // Sending fails for an unknown session and, below, for a session whose queue is closed.
  EXPECT_FALSE(st->send_to_session("nobody", protocol::build_envelope("ack", "x", st->next_seq(), {})));

  b.queue->close();
  EXPECT_FALSE(st->send_to_session("sb", protocol::build_envelope("ack", "sb", st->next_seq(), {})));
  auto focus = protocol::build_envelope(protocol::msg::focus_state, protocol::kBroadcastSessionId, st->next_seq(),
                                        protocol::focus_state_payload({}));
  // Broadcast goes on past the closed queue, logs a warning naming that session, and still reaches
  // a, which now holds the ack and then the broadcast.
  st->broadcast(focus);
  EXPECT_TRUE(logs.has({" WARN kestrin_windows_agent::state: failed to send envelope to session", "session_id=sb",
                        "err=sending on a closed channel"}));
  auto got = drain(a);
  ASSERT_EQ(got.size(), 2u);
  // A broadcast keeps the "broadcast" session id and the single seq it was built with for every
  // receiver.
  EXPECT_EQ(got[1].session_id, "broadcast");
  EXPECT_EQ(got[1].seq, focus.seq);
  // The next envelope built takes the next number, whoever it goes to.
  EXPECT_EQ(st->next_seq(), focus.seq + 1);
  // Unlike `broadcast`, the slot broadcast builds one envelope per session, and the closed queue
  // is skipped without a failure.
  st->broadcast_device_slot_state();  // skips the closed queue silently
}

TEST_F(AgentStateTest, SlotBroadcastTakesOneSeqPerSession) {
  auto st = make();
  auto a = pair(*st, "sa", "A", SlotState::active);
  auto b = pair(*st, "sb", "B", SlotState::standby);
  st->broadcast_device_slot_state();
  auto ea = drain(a), eb = drain(b);
  ASSERT_EQ(ea.size(), 1u);
  ASSERT_EQ(eb.size(), 1u);
  // Each session's slot envelope takes its own number from `next_seq`.
  EXPECT_NE(ea[0].seq, eb[0].seq);
}

TEST_F(AgentStateTest, DisconnectActive) {
  auto st = make();
  st->disconnect_active(protocol::reason::manager_disconnect);  // empty slot: nothing happens
  auto a = pair(*st, "sa", "A", SlotState::active);
  auto b = pair(*st, "sb", "B", SlotState::standby);
  // Only the active session gets force_disconnect with reason MANAGER_DISCONNECT; the slot stays
  // taken until the session unregisters.
  st->disconnect_active(protocol::reason::manager_disconnect);
  auto got = drain(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "force_disconnect");
  EXPECT_EQ(got[0].session_id, "sa");
  EXPECT_EQ(got[0].payload.find("reason")->as_string(), "MANAGER_DISCONNECT");
  EXPECT_TRUE(drain(b).empty());
  EXPECT_EQ(st->active_session(), "sa") << "the session leaves when its connection ends";
}

TEST_F(AgentStateTest, TouchAndStaleSessions) {
  auto st = make();
  pair(*st, "sa", "A", SlotState::active);
  pair(*st, "sb", "B", SlotState::standby);
  // Touching an unknown session is ignored.
  st->touch_session("sa", 100'000);
  st->touch_session("sb", 54'000);
  st->touch_session("unknown", 1);
  // A session is stale when more than 45,000 ms passed since its last touch: at 100,000, sb is
  // 46,000 ms old and listed; at 99,000 it is exactly 45,000 ms old and kept. sa, touched at
  // 100,000, is never stale.
  EXPECT_EQ(st->stale_sessions(100'000, 45'000), std::vector<std::string>{"sb"});
  EXPECT_TRUE(st->stale_sessions(99'000, 45'000).empty()) << "exactly 45 s is not stale";
}

TEST_F(AgentStateTest, RevokeTrustSavesThenDisconnectsEverySessionOfTheDevice) {
  auto st = make();
  ASSERT_TRUE(st->trust_device("A", "Phone", "fp"));
  auto a1 = pair(*st, "s1", "A", SlotState::active);
  auto a2 = pair(*st, "s2", "A", SlotState::standby);
  auto b = pair(*st, "s3", "B", SlotState::standby);
  // The revocation is saved first; then every session of A, active or standby, gets
  // force_disconnect with TRUST_REVOKED, while B gets nothing.
  ASSERT_TRUE(st->revoke_trust("A"));
  EXPECT_FALSE(st->trusted_device("A"));
  EXPECT_TRUE(load_trusted_devices(st->trusted_devices_path())->empty());
  for (auto* d : {&a1, &a2}) {
    auto got = drain(*d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].session_id, d->session);
    EXPECT_EQ(got[0].payload.find("reason")->as_string(), "TRUST_REVOKED");
  }
  EXPECT_TRUE(drain(b).empty());

  // Revoking a device that is not trusted still saves and still disconnects its sessions.
  auto c = pair(*st, "s4", "C", SlotState::standby);
  // With the store file gone, revoking the never-trusted C writes the file again and still
  // disconnects C's session.
  fs::remove(st->trusted_devices_path());
  ASSERT_TRUE(st->revoke_trust("C"));
  EXPECT_TRUE(fs::exists(st->trusted_devices_path()));
  EXPECT_EQ(drain(c).size(), 1u);
}

TEST_F(AgentStateTest, FailedSavesKeepTheSpecifiedMemoryState) {
  // The store's path is a folder: every save fails.
  auto st = make({.trusted_devices_path = dir / "as-folder"});
  fs::create_directories(dir / "as-folder" / "x");
  EXPECT_FALSE(st->trust_device("A", "Phone", "fp"));
  EXPECT_TRUE(st->trusted_device("A")) << "trust stays in memory";
  auto a = pair(*st, "s1", "A", SlotState::active);
  // A failed save returns false but keeps the in-memory change; only the disconnects are skipped.
  EXPECT_FALSE(st->revoke_trust("A"));
  EXPECT_FALSE(st->trusted_device("A")) << "the revocation stays in memory";
  EXPECT_TRUE(drain(a).empty()) << "nobody is disconnected after a failed save";
}

TEST_F(AgentStateTest, ConcurrentTrustChangesLeaveTheNewestOnDisk) {
  auto st = make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Forty distinct ids, ten from each of four threads.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(st->trust_device("D" + std::to_string(t * 10 + i), "n", "f"));
    });
  }
  for (auto& t : threads) t.join();
  // The file equals memory only if no save of an older set lands after a save of a newer one.
  EXPECT_EQ(*load_trusted_devices(st->trusted_devices_path()), st->trusted_devices());
  EXPECT_EQ(st->trusted_devices().size(), 40u);
}

TEST_F(AgentStateTest, RegeneratePairCode) {
  auto st = make();
  auto code = st->regenerate_pair_code();
  ASSERT_TRUE(code);
  EXPECT_TRUE(is_valid_pair_code(*code));
  // The regenerated code must differ from the starting "123456", and it is both held in memory and
  // saved.
  EXPECT_NE(*code, "123456");
  EXPECT_EQ(st->pair_code(), *code);
  EXPECT_EQ(load_settings(st->settings_path())->pair_code, *code);
}

TEST_F(AgentStateTest, PairCodeLockedByEnvironment) {
  auto st = make({.pair_code = "654321", .pair_code_regenerable = false});
  auto r = st->regenerate_pair_code();
  ASSERT_FALSE(r);
  // With regeneration locked the call fails with this message, the code stays, and no settings
  // file is created.
  EXPECT_EQ(r.error().to_string(), "pair code is locked by KESTRIN_PAIR_CODE");
  EXPECT_EQ(st->pair_code(), "654321");
  EXPECT_FALSE(fs::exists(st->settings_path()));
}

TEST_F(AgentStateTest, SetPairCodeValidatesAndKeepsTheLanguage) {
  auto st = make();
  // The stored language "zh" must survive every pair-code change below.
  ASSERT_TRUE(save_settings(st->settings_path(), {"123456", "zh"}));
  // Five digits, seven digits, a letter and non-ASCII bytes are all rejected with the same
  // message.
  for (const char* bad : {"12345", "1234567", "12a456", "\xef\xbc\x91\xef\xbc\x92"}) {
    auto r = st->set_pair_code(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "pair code must be 6 digits");
  }
  // Surrounding spaces are trimmed before the six-digit check.
  ASSERT_TRUE(st->set_pair_code(" 000042 "));
  EXPECT_EQ(st->pair_code(), "000042");
  EXPECT_EQ(*load_settings(st->settings_path()), (SettingsFile{"000042", "zh"}));
}

TEST_F(AgentStateTest, UnwritableSettingsKeepTheOldCodeAndLanguage) {
  fs::create_directories(dir / "settings-folder" / "x");
  auto st = make({.settings_path = dir / "settings-folder", .ui_language = UiLanguage::chinese});
  // Unlike the trust store, a failed settings save leaves both the pair code and the language as
  // they were in memory.
  EXPECT_FALSE(st->regenerate_pair_code());
  EXPECT_EQ(st->pair_code(), "123456");
  EXPECT_FALSE(st->set_ui_language(UiLanguage::english));
  EXPECT_EQ(st->ui_language(), UiLanguage::chinese);
}

TEST_F(AgentStateTest, SetUiLanguageStoresTheTagAndKeepsTheCode) {
  auto st = make();
  ASSERT_TRUE(save_settings(st->settings_path(), {"123456", std::nullopt}));
  // Setting the language writes the tag "zh" and keeps the stored pair code.
  ASSERT_TRUE(st->set_ui_language(UiLanguage::chinese));
  EXPECT_EQ(st->ui_language(), UiLanguage::chinese);
  EXPECT_EQ(*load_settings(st->settings_path()), (SettingsFile{"123456", "zh"}));
}

TEST(PairCode, GeneratorReadsTheUuidAsABigEndianNumber) {
  unsigned char zero[16] = {};
  // The 16 bytes are read as one big-endian number and its value mod 1,000,000 is zero-padded to
  // six digits, as 42 gives "000042".
  EXPECT_EQ(pair_code_from_uuid(zero), "000000");
  unsigned char small[16] = {};
  small[15] = 42;
  EXPECT_EQ(pair_code_from_uuid(small), "000042");
  unsigned char two_bytes[16] = {};
  two_bytes[14] = 0x01;  // 256 + 0x02
  two_bytes[15] = 0x02;
  EXPECT_EQ(pair_code_from_uuid(two_bytes), "000258");
  unsigned char all[16];
  for (auto& b : all) b = 0xFF;
  // (2^128 - 1) mod 10^6
  EXPECT_EQ(pair_code_from_uuid(all), "211455");
  // A hundred random codes all pass the same validity check that `set_pair_code` uses.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(is_valid_pair_code(generate_pair_code()));
}

}  // namespace
}  // namespace kestrin::state
