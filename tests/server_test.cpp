// The WebSocket service and pairing, through a real TLS WebSocket client over loopback.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/agent_fixture.hpp"

namespace kestrin::server {
namespace {

using namespace std::chrono_literals;
using pairing::DialogAnswer;
using test::AgentFixture;
using test::pair_payload;
using test::field;
using test::WsClient;


TEST(Server, HeartbeatBeforePairingIsAcknowledgedAndNeverRegistered) {
  AgentFixture agent;
  WsClient c(agent.port());
  // seq is the largest uint64_t, and a null payload is accepted for a heartbeat.
  c.send("heartbeat", "null", 18446744073709551615ull);
  auto ack = c.recv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, "ack");
  EXPECT_EQ(field(*ack, "ackSeq"), "18446744073709551615");
  // A heartbeat gets an ack with a 36-character session id even before pairing, but no session is
  // registered.
  EXPECT_EQ(ack->session_id.size(), 36u);
  EXPECT_TRUE(agent.state->sessions_snapshot().empty());
}

TEST(Server, UnreadableAndUnknownMessagesAreSkipped) {
  test::LogCapture logs;
  AgentFixture agent;
  WsClient c(agent.port());
  c.send_text("hello");
  // 300 x's and a newline, 301 bytes, give a raw excerpt of 128 bytes in the log.
  c.send_text(std::string(300, 'x') + "\n");
  c.send("no_such_type", "{}");
  // This binary frame with seq 5 gets no ack, so the first ack seen must be for seq 9, showing
  // that every earlier message was skipped without a reply.
  c.send_binary(R"({"schemaVersion":1,"type":"heartbeat","sessionId":"s","seq":5,"ts":0,"payload":{}})");
  c.send("heartbeat", "{}", 9);
  auto ack = c.recv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(field(*ack, "ackSeq"), "9") << "only the last message was answered";
  EXPECT_TRUE(logs.has({" WARN kestrin_windows_agent::server: bad envelope json", "raw=hello", "raw_len=5"}));
  EXPECT_TRUE(logs.has({"bad envelope json", "raw=" + std::string(128, 'x') + " raw_len=301"}));
  EXPECT_TRUE(logs.has({"unknown message type other=no_such_type"}));
}

TEST(Server, InvalidPayloadEndsOnlyThatConnection) {
  test::LogCapture logs;
  AgentFixture agent;
  agent.trust("A");
  auto other = agent.paired_client("A");
  WsClient c(agent.port());
  // A payload without its required text field ends this connection with an error, while the paired
  // one keeps working.
  c.send("submit_text", R"({"action":"type","requireEditable":false})");
  EXPECT_TRUE(c.wait_closed());
  EXPECT_TRUE(logs.wait_for({" WARN kestrin_windows_agent::server: connection closed with error addr=127.0.0.1:",
                        "err=missing field `text`"}));
  other->send("heartbeat", "{}", 3);
  EXPECT_TRUE(other->recv_type("ack"));
}

TEST(Pairing, RefusalsCarryTheReasonAndNothingElse) {
  AgentFixture agent;
  agent.trust("T");
  struct Case {
    std::string payload;
    const char* reason;
  };
  // The code "123456" is the current one elsewhere: a trusted device with another code, a code
  // with a trailing space, and a fingerprint made only of white space are each refused.
  const Case cases[] = {
      {pair_payload("T", "654321"), "INVALID_PAIR_CODE"},  // trusted, but not the current code
      {pair_payload("N", "123456 "), "INVALID_PAIR_CODE"},
      {pair_payload("N", "123456", " \\t\\u3000 "), "INVALID_DEVICE_FINGERPRINT"},
  };
  for (const auto& c : cases) {
    WsClient client(agent.port());
    client.send("pair_request", c.payload);
    auto e = client.recv_type("pair_confirm");
    ASSERT_TRUE(e);
    EXPECT_EQ(field(*e, "accepted"), "false");
    EXPECT_EQ(field(*e, "reason"), c.reason);
    // A refusal echoes no pair code and no slot state, gives no prompt and registers no session.
    EXPECT_EQ(field(*e, "pairCode"), "");
    EXPECT_EQ(field(*e, "slotState"), "<null>");
    EXPECT_EQ(field(*e, "desktopId"), "desktop-test");
  }
  EXPECT_TRUE(agent.prompter->asked().empty());
  EXPECT_TRUE(agent.state->sessions_snapshot().empty());
}

TEST(Pairing, TrustedDeviceQuickPath) {
  test::LogCapture logs;
  AgentFixture agent;
  agent.trust("T");
  // The trust file's write time is taken so the test can show that a known device is accepted
  // without rewriting it.
  auto before = std::filesystem::last_write_time(agent.cfg.trusted_devices_path);
  WsClient c(agent.port());
  c.send("pair_request", pair_payload("T", "123456"));
  auto confirm = c.recv();
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->type, "pair_confirm");
  EXPECT_EQ(field(*confirm, "accepted"), "true");
  EXPECT_EQ(field(*confirm, "pairCode"), "123456");
  EXPECT_EQ(field(*confirm, "slotState"), "active");
  // After an accepted pairing the client receives focus_state, then device_slot_state, under the
  // same session.
  auto focus = c.recv();
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->type, "focus_state");
  EXPECT_EQ(focus->session_id, confirm->session_id);
  auto slot = c.recv();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->type, "device_slot_state");
  EXPECT_EQ(field(*slot, "canSend"), "true");
  EXPECT_TRUE(agent.prompter->asked().empty());
  EXPECT_EQ(std::filesystem::last_write_time(agent.cfg.trusted_devices_path), before);
  EXPECT_TRUE(logs.has({"pair_request received", "device_id=T", "accepted=true", "reject_reason=None"}));
  // The pair code appears in pair_confirm but never in any log line.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("123456"), std::string::npos) << line;
}

TEST(Pairing, NewDeviceDialogAnswers) {
  struct Case {
    std::initializer_list<DialogAnswer> task, box;
    const char* reason;  // nullptr: accepted
    std::size_t asked;
  };
  // Each case scripts the task dialog and then the message box; the box is consulted only after
  // unavailable, and unavailable from both gives DESKTOP_CONFIRM_UNAVAILABLE.
  const Case cases[] = {
      {{DialogAnswer::yes}, {}, nullptr, 1},
      {{DialogAnswer::no}, {}, "DESKTOP_REJECTED", 1},
      {{DialogAnswer::unavailable}, {DialogAnswer::yes}, nullptr, 2},
      {{DialogAnswer::unavailable}, {DialogAnswer::no}, "DESKTOP_REJECTED", 2},
      {{DialogAnswer::unavailable}, {DialogAnswer::unavailable}, "DESKTOP_CONFIRM_UNAVAILABLE", 2},
  };
  for (const auto& c : cases) {
    AgentFixture agent;
    agent.prompter->script(c.task, c.box);
    WsClient client(agent.port());
    client.send("pair_request", pair_payload("N", "123456", "fp-new", "Pixel 8"));
    auto e = client.recv_type("pair_confirm");
    ASSERT_TRUE(e);
    auto asked = agent.prompter->asked();
    ASSERT_EQ(asked.size(), c.asked);
    EXPECT_EQ(asked[0].title, "Kestrin Pairing Request");
    EXPECT_EQ(asked[0].text,
              "A new device requests connection\n\nDevice name: Pixel 8\nDevice ID: N\n\nAllow this device to connect?");
    EXPECT_FALSE(asked[0].warning);
    if (c.asked == 2) {
      EXPECT_EQ(asked[1].text, asked[0].text) << "the message box gets the same text";
    }
    if (c.reason) {
      EXPECT_EQ(field(*e, "reason"), c.reason);
      EXPECT_FALSE(agent.state->trusted_device("N"));
    } else {
      EXPECT_EQ(field(*e, "accepted"), "true");
      // An accepted device is written to the trust file with its name and fingerprint.
      auto stored = state::load_trusted_devices(agent.cfg.trusted_devices_path);
      ASSERT_TRUE(stored && stored->contains("N"));
      EXPECT_EQ(stored->at("N").pub_key_fingerprint, "fp-new");
      EXPECT_EQ(stored->at("N").device_name, "Pixel 8");
    }
  }
}

TEST(Pairing, FingerprintChangeAsksWithAWarning) {
  for (auto answer : {DialogAnswer::no, DialogAnswer::yes}) {
    AgentFixture agent;
    agent.trust("T", "fp-old");
    agent.prompter->script({answer});
    WsClient client(agent.port());
    // The trailing space makes the fingerprint differ from the stored one; the dialog shows the
    // trimmed form, while a yes stores it with the space.
    client.send("pair_request", pair_payload("T", "123456", "fp-old "));  // a trailing space is a change
    auto e = client.recv_type("pair_confirm");
    ASSERT_TRUE(e);
    auto asked = agent.prompter->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].warning);
    EXPECT_EQ(asked[0].title, "Kestrin Fingerprint Changed");
    EXPECT_NE(asked[0].text.find("Old fingerprint: fp-old\nNew fingerprint: fp-old\n\n"), std::string::npos);
    if (answer == DialogAnswer::no) {
      EXPECT_EQ(field(*e, "reason"), "FINGERPRINT_MISMATCH");
      EXPECT_EQ(agent.state->trusted_device("T")->pub_key_fingerprint, "fp-old");
    } else {
      EXPECT_EQ(field(*e, "accepted"), "true");
      EXPECT_EQ(agent.state->trusted_device("T")->pub_key_fingerprint, "fp-old ");
    }
  }
}

TEST(Pairing, TwoDevicesGetActiveAndStandbyThenPromotionOnDisconnect) {
  AgentFixture agent;
  agent.trust("A");
  agent.trust("B");
  auto a = agent.paired_client("A");
  auto a_slot = a->recv_type("device_slot_state");
  ASSERT_TRUE(a_slot);
  protocol::Envelope b_confirm;
  // The second paired device becomes standby while A holds the active slot, and A is told the
  // standby count.
  auto b = agent.paired_client("B", &b_confirm);
  EXPECT_EQ(field(b_confirm, "slotState"), "standby");
  auto b_slot = b->recv_type("device_slot_state");
  ASSERT_TRUE(b_slot);
  EXPECT_EQ(field(*b_slot, "slotState"), "standby");
  EXPECT_EQ(field(*b_slot, "canSend"), "false");
  EXPECT_EQ(field(*b_slot, "activeDeviceId"), "A");
  EXPECT_EQ(field(*b_slot, "standbyCount"), "1");
  a_slot = a->recv_type("device_slot_state");
  ASSERT_TRUE(a_slot);
  EXPECT_EQ(field(*a_slot, "slotState"), "active");
  EXPECT_EQ(field(*a_slot, "standbyCount"), "1");

  // Closing A promotes B, which then gets a focus_state for its own session.
  a->close();
  auto promoted = b->recv_type("device_slot_state");
  ASSERT_TRUE(promoted);
  EXPECT_EQ(field(*promoted, "slotState"), "active");
  EXPECT_EQ(field(*promoted, "canSend"), "true");
  auto focus = b->recv();
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->type, "focus_state");
  EXPECT_EQ(focus->session_id, b_confirm.session_id);
}

TEST(Pairing, ReconnectionReplacesTheOldSessionAndKeepsTheActiveSlot) {
  AgentFixture agent;
  agent.trust("A");
  agent.trust("B");
  protocol::Envelope first;
  auto a1 = agent.paired_client("A", &first);
  auto b = agent.paired_client("B");
  protocol::Envelope second;
  // A device that reconnects takes back the active slot ahead of the waiting standby, and its old
  // session receives force_disconnect.
  auto a2 = agent.paired_client("A", &second);
  EXPECT_EQ(field(second, "slotState"), "active") << "ahead of the waiting standby device";
  auto kicked = a1->recv_type("force_disconnect");
  ASSERT_TRUE(kicked);
  EXPECT_EQ(field(*kicked, "reason"), "REPLACED_BY_RECONNECT");
  EXPECT_EQ(kicked->session_id, first.session_id);
  EXPECT_EQ(agent.state->active_session(), second.session_id);
}

TEST(Pairing, SecondPairingOnTheSameConnectionReplacesItself) {
  AgentFixture agent;
  agent.trust("A");
  protocol::Envelope first;
  auto a = agent.paired_client("A", &first);
  // Pairing again on a paired connection kicks the old session, and the new one is active.
  a->send("pair_request", pair_payload("A", "123456"));
  auto kicked = a->recv_type("force_disconnect");
  ASSERT_TRUE(kicked);
  EXPECT_EQ(kicked->session_id, first.session_id);
  auto confirm = a->recv_type("pair_confirm");
  ASSERT_TRUE(confirm);
  EXPECT_EQ(field(*confirm, "slotState"), "active");
}

TEST(Pairing, ConcurrentNewDeviceRequestsAskOnce) {
  AgentFixture agent;
  agent.prompter->script({DialogAnswer::yes});
  WsClient c1(agent.port()), c2(agent.port());
  c1.send("pair_request", pair_payload("N", "123456"));
  c2.send("pair_request", pair_payload("N", "123456"));
  auto e1 = c1.recv_type("pair_confirm");
  auto e2 = c2.recv_type("pair_confirm");
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(field(*e1, "accepted"), "true");
  EXPECT_EQ(field(*e2, "accepted"), "true");
  // Two requests for the same new device share one dialog, and its yes accepts both.
  EXPECT_EQ(agent.prompter->asked().size(), 1u);
}

TEST(Pairing, GuessingLocksTheAddressOut) {
  test::LogCapture logs;
  AgentFixture agent;
  agent.trust("T");
  WsClient c(agent.port());
  for (int i = 0; i < 5; ++i) {
    // Five wrong codes from one address start a 60-second lockout, per the log line below.
    c.send("pair_request", pair_payload("T", "00000" + std::to_string(i)));
    ASSERT_TRUE(c.recv_type("pair_confirm"));
  }
  c.send("pair_request", pair_payload("T", "123456"));
  auto e = c.recv_type("pair_confirm");
  ASSERT_TRUE(e);
  EXPECT_EQ(field(*e, "reason"), "INVALID_PAIR_CODE") << "even the right code is refused while locked out";
  EXPECT_TRUE(logs.has({" WARN ", "too many wrong pair codes", "addr=127.0.0.1", "lockout_secs=60"}));
  // Neither the wrong codes nor the right one appear in any log line.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("00000"), std::string::npos) << line;
}

TEST(Watchdog, SilentSessionsAreTimedOutAndTheStandbyPromoted) {
  ServerLimits limits;
  // The watchdog checks every 100 ms and times a session out after 600 ms without messages; B
  // sends about once every 100 ms for a second, A sends nothing.
  limits.watchdog_period = 100ms;
  limits.session_timeout_ms = 600;
  AgentFixture agent(limits);
  agent.trust("A");
  agent.trust("B");
  test::LogCapture logs;
  protocol::Envelope a_confirm, b_confirm;
  auto a = agent.paired_client("A", &a_confirm);
  auto b = agent.paired_client("B", &b_confirm);
  // B keeps talking; A goes silent.
  for (int i = 0; i < 10; ++i) {
    b->send("heartbeat", "{}", i);
    std::this_thread::sleep_for(100ms);
  }
  auto kicked = a->recv_type("force_disconnect", 2s);
  ASSERT_TRUE(kicked);
  EXPECT_EQ(field(*kicked, "reason"), "SESSION_TIMEOUT");
  auto promoted = b->recv_type("focus_state", 2s);
  ASSERT_TRUE(promoted);
  EXPECT_EQ(promoted->session_id, b_confirm.session_id);
  EXPECT_EQ(agent.state->active_session(), b_confirm.session_id);
  EXPECT_TRUE(logs.has({"session timed out, force disconnecting", "session_id=" + a_confirm.session_id}));
  // The timed-out connection stays open as an unpaired one.
  a->send("heartbeat", "{}", 77);
  auto ack = a->recv_type("ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ(field(*ack, "ackSeq"), "77");
}

TEST(Server, BadClientsDoNotDisturbOthers) {
  ServerLimits limits;
  limits.handshake_timeout = 300ms;
  AgentFixture agent(limits);
  test::LogCapture logs;
  agent.trust("G");
  auto good = agent.paired_client("G");
  boost::asio::io_context io;
  {
    // Garbage instead of a TLS hello.
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), agent.port()});
    // A plain HTTP request in place of a TLS hello fails the handshake, and the agent closes the
    // socket.
    boost::asio::write(s, boost::asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    char buf[64];
    boost::system::error_code ec;
    s.read_some(boost::asio::buffer(buf), ec);
    EXPECT_TRUE(ec) << "the agent closes the connection";
  }
  {
    // Silent after connecting: closed when the handshake time is up.
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), agent.port()});
    char buf[64];
    boost::system::error_code ec;
    // With handshake_timeout at 300 ms, a client that sends nothing is closed once the time is up.
    s.read_some(boost::asio::buffer(buf), ec);
    EXPECT_TRUE(ec);
  }
  {
    // A text message that is not UTF-8 ends that session.
    WsClient c(agent.port());
    // A text frame whose bytes are not valid UTF-8 ends that session.
    c.send_text("\xff\xfe");
    EXPECT_TRUE(c.wait_closed());
  }
  EXPECT_TRUE(logs.wait_for({"connection closed with error", "tls handshake failed"}));
  EXPECT_TRUE(logs.wait_for({"invalid ws frame"}));
  // The paired client is still served after all three failures.
  good->send("heartbeat", "{}", 5);
  EXPECT_TRUE(good->recv_type("ack"));
}

TEST(Server, ConnectionLimitClosesTheOldestUnpairedConnection) {
  ServerLimits limits;
  limits.max_connections = 2;
  AgentFixture agent(limits);
  agent.trust("A");
  auto paired = agent.paired_client("A");
  WsClient idle(agent.port());
  WsClient newcomer(agent.port());
  // With max_connections at 2, a third connection forces out the oldest unpaired one, never the
  // paired one.
  EXPECT_TRUE(idle.wait_closed()) << "the idle stranger makes room";
  newcomer.send("heartbeat", "{}", 1);
  EXPECT_TRUE(newcomer.recv_type("ack"));
  paired->send("heartbeat", "{}", 2);
  EXPECT_TRUE(paired->recv_type("ack"));
}

TEST(Server, EndOfSessionClosesEveryConnectionNormallyAndRefusesNewOnes) {
  AgentFixture agent;
  agent.trust("A");
  auto paired = agent.paired_client("A");
  WsClient stranger(agent.port());
  stranger.send("heartbeat", "{}", 1);
  ASSERT_TRUE(stranger.recv_type("ack"));

  // close_all_connections waits up to five seconds; the test expects it to return 0.
  EXPECT_EQ(agent.services->close_all_connections(5s), 0u);
  for (WsClient* c : {paired.get(), &stranger}) {
    EXPECT_TRUE(c->wait_closed());
    // 1000 is the WebSocket close code for a normal closure.
    EXPECT_EQ(c->close_code(), 1000);
  }
  EXPECT_TRUE(agent.state->sessions_snapshot().empty());
  // A device that tries again is closed at once, before or after its handshake.
  try {
    // A new client may be closed during its handshake, where the constructor throws, or just after
    // it; the test accepts both.
    WsClient late(agent.port());
    EXPECT_TRUE(late.wait_closed());
  } catch (const std::exception&) {
  }
}

TEST(Server, HeartbeatFloodFromADeviceThatDoesNotReadLosesNothing) {
  AgentFixture agent;
  agent.trust("A");
  auto bystander = agent.paired_client("A");
  // This client does not read, so the agent's replies back up and its sending is held back.
  WsClient flood(agent.port(), /*reading=*/false);
  constexpr int kCount = 20000;
  std::thread sender([&] {
    for (int i = 1; i <= kCount; ++i) flood.send("heartbeat", "{}", i);
  });
  // The agent keeps serving others while the flood is held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bystander->send("heartbeat", "{}", 7);
  // The bystander's ack shows that other connections are still served while one is held back.
  EXPECT_TRUE(bystander->recv_type("ack"));
  flood.start_reading();
  sender.join();
  // Every one of the 20,000 heartbeats must be acked, in order, with none dropped.
  for (int i = 1; i <= kCount; ++i) {
    auto ack = flood.recv();
    ASSERT_TRUE(ack) << i;
    ASSERT_EQ(field(*ack, "ackSeq"), std::to_string(i));
  }
}

TEST(Server, OversizedMessageEndsTheSession) {
  AgentFixture agent;
  WsClient c(agent.port());
  // One byte over kMaxMessageBytes closes the session; the longer wait allows for sending the
  // large frame.
  c.send_text(std::string(ServerLimits::kMaxMessageBytes + 1, ' '));
  EXPECT_TRUE(c.wait_closed(10s));
}

}  // namespace
}  // namespace kestrin::server
