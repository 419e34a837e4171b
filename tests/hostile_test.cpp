// A stranger on the network who never pairs: what it can make the agent hold, log and refuse.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/agent_fixture.hpp"

namespace kestrin::server {
namespace {

using namespace std::chrono_literals;
using test::AgentFixture;
using test::field;
using test::pair_payload;
using test::WsClient;
namespace asio = boost::asio;

// A raw TCP connection to the agent, for clients that never finish (or start) the TLS handshake.
class RawConnection {
 public:
  RawConnection(unsigned short port, std::string_view first_bytes = {}) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    if (!first_bytes.empty()) asio::write(socket_, asio::buffer(first_bytes));
  }
  // True once the agent has closed the connection (waits up to `timeout`).
  bool closed_within(std::chrono::milliseconds timeout) {
    bool closed = false;
    char buf[256];
    socket_.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t) { closed = bool(ec); });
    io_.restart();
    io_.run_for(timeout);
    if (!io_.stopped()) {
      socket_.cancel();
      io_.restart();
      io_.run();
    }
    return closed;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

bool still_served(WsClient& c, std::uint64_t seq) {
  c.send("heartbeat", "{}", seq);
  auto ack = c.recv_type("ack", 3s);
  return ack && field(*ack, "ackSeq") == std::to_string(seq);
}

std::size_t count_lines(const test::LogCapture& logs, std::string_view piece) {
  auto lines = logs.lines();
  return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(piece) != l.npos; });
}

TEST(Hostile, UnpairedMessagesAreSmallPairedOnesMayBeLarge) {
  AgentFixture agent;
  WsClient stranger(agent.port());
  stranger.send("heartbeat", R"({"pad":")" + std::string(ServerLimits::kMaxUnpairedMessageBytes, 'x') + R"("})", 1);
  EXPECT_TRUE(stranger.wait_closed());
  EXPECT_EQ(stranger.close_code(), 1009) << "the WebSocket \"message too big\" close";

  agent.trust("A");
  auto device = agent.paired_client("A");
  const std::string big(3u << 20, 'y');
  device->send("heartbeat", R"({"pad":")" + big + R"("})", 2);
  auto ack = device->recv_type("ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ(field(*ack, "ackSeq"), "2");
  // The 3 MiB buffer was let go once the message was handled.
  EXPECT_LE(agent.read_buffer_kept.load(), ServerLimits::kReadBufferKeepBytes);
  EXPECT_TRUE(still_served(*device, 3));
}

TEST(Hostile, RepliesEchoAtMostTheStartOfAnUnacceptedId) {
  AgentFixture agent;
  WsClient stranger(agent.port());
  const std::string id(60'000, 'i');
  stranger.send("image_send_cancel", R"({"imageId":")" + id + R"("})");
  auto reply = stranger.recv_type("image_send_result");
  ASSERT_TRUE(reply);
  EXPECT_EQ(field(*reply, "imageId"), std::string(256, 'i'));
  EXPECT_EQ(field(*reply, "reason"), "TRANSFER_CANCELLED");
}

TEST(Hostile, APairedDeviceThatDoesNotReadIsHeldBackByBytesAndLosesNothing) {
  AgentFixture agent;
  agent.trust("A");
  agent.trust("B");
  // The active device; its replies will be of 1 MiB each, 40 MiB in all: far past the bound on
  // queued bytes.
  WsClient device(agent.port(), /*reading=*/false);
  device.send("pair_request", pair_payload("A", agent.state->pair_code()));
  for (int i = 0; i < 100 && agent.state->sessions_snapshot().empty(); ++i) std::this_thread::sleep_for(20ms);
  auto bystander = agent.paired_client("B");
  constexpr int kCount = 40;
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) {
      device.send("image_send_start", R"({"imageId":")" + std::to_string(i) + std::string(1 << 20, 'i') +
                                          R"(","mime":"image/png","width":1,"height":1,"originalBytes":1,)"
                                          R"("compressedBytes":1,"sha256":"x"})");
    }
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(still_served(*bystander, 1)) << "others are served while the device is held back";
  device.start_reading();
  sender.join();
  ASSERT_TRUE(device.recv_type("pair_confirm"));
  for (int i = 0; i < kCount; ++i) {
    auto progress = device.recv_type("image_send_progress", 10s);
    ASSERT_TRUE(progress) << i;
    EXPECT_TRUE(field(*progress, "imageId").starts_with(std::to_string(i) + "iii")) << i;
    EXPECT_EQ(field(*progress, "imageId").size(), std::to_string(i).size() + (1u << 20)) << "an accepted id in full";
  }
}

TEST(Hostile, OversizedFieldsAndSecretsInMalformedMessagesStayOutOfTheLog) {
  test::LogCapture logs;
  AgentFixture agent;
  WsClient stranger(agent.port());
  const std::string type(60'000, 't');
  stranger.send(type, "{}");
  // Without `ts`: unreadable envelopes whose text holds what was typed and the pair code.
  stranger.send_text(R"({"schemaVersion":1,"type":"submit_text","sessionId":"s","seq":1,"payload":{"text":"typed-secret-42","action":"type","requireEditable":false}})");
  stranger.send_text(R"({"schemaVersion":1,"type":"pair_request","sessionId":"s","seq":2,"payload":{"pairCode":"123456","deviceId":"d"}})");
  EXPECT_TRUE(still_served(stranger, 3));
  ASSERT_TRUE(logs.wait_for({"unknown message type", "...(60000 bytes)"}));
  for (const auto& line : logs.lines()) {
    EXPECT_LE(line.size(), log::kMaxLineBytes);
    EXPECT_EQ(line.find("typed-secret-42"), std::string::npos) << line;
    EXPECT_EQ(line.find("123456"), std::string::npos) << line;
  }
  EXPECT_TRUE(logs.has({"bad envelope json", "missing field `ts`", "\"text\":***"}));
  EXPECT_TRUE(logs.has({"bad envelope json", "raw_len="}));
}

TEST(Hostile, RepeatedWarningsFromOneAddressAreRateLimited) {
  test::LogCapture logs;
  AgentFixture agent;
  WsClient stranger(agent.port());
  for (int i = 0; i < 40; ++i) stranger.send_text("hello");
  for (int i = 0; i < 40; ++i) stranger.send("pair_request", pair_payload("X", "000000"));
  EXPECT_TRUE(still_served(stranger, 1));
  EXPECT_LE(count_lines(logs, "bad envelope json"), 5u);
  EXPECT_GE(count_lines(logs, "bad envelope json"), 1u);
  EXPECT_LE(count_lines(logs, "pair_request received"), 5u);
}

TEST(Hostile, ReplacedSessionsNoLongerHoldTheirPlace) {
  ServerLimits limits;
  limits.max_connections = 3;
  AgentFixture agent(limits);
  agent.trust("A");
  agent.trust("B");
  // A phone that reconnects again and again leaves replaced connections behind.
  auto a1 = agent.paired_client("A");
  auto a2 = agent.paired_client("A");
  auto a3 = agent.paired_client("A");
  EXPECT_TRUE(a1->recv_type("force_disconnect"));
  auto b = agent.paired_client("B");
  EXPECT_TRUE(a1->wait_closed()) << "the oldest replaced connection made room";
  EXPECT_TRUE(still_served(*b, 1));
  EXPECT_TRUE(still_served(*a3, 2));
}

TEST(Hostile, EvictionTakesSilentThenHandshakingThenIdleNeverPairedOrDeciding) {
  ServerLimits limits;
  limits.max_connections = 5;
  AgentFixture agent(limits);
  agent.trust("P");
  auto paired = agent.paired_client("P");
  // A new device whose pairing waits for the user.
  agent.prompter->hold(true);
  agent.prompter->script({pairing::DialogAnswer::yes});
  WsClient deciding(agent.port());
  deciding.send("pair_request", pair_payload("D", agent.state->pair_code()));
  // An answered heartbeat shows that the agent, too, has seen a client's handshake end: the client
  // may return from it first.
  WsClient idle(agent.port());
  ASSERT_TRUE(still_served(idle, 1));
  RawConnection handshaking(agent.port(), std::string_view("\x16\x03\x01\x00", 4));
  RawConnection silent(agent.port());
  std::this_thread::sleep_for(200ms);  // the agent sees the handshake's first bytes

  WsClient n1(agent.port());
  EXPECT_TRUE(silent.closed_within(3s)) << "silent sockets go first";
  ASSERT_TRUE(still_served(n1, 1));
  WsClient n2(agent.port());
  EXPECT_TRUE(handshaking.closed_within(3s)) << "then connections still in their handshake";
  ASSERT_TRUE(still_served(n2, 1));
  WsClient n3(agent.port());
  EXPECT_TRUE(idle.wait_closed()) << "then the oldest idle unpaired connection";
  EXPECT_TRUE(still_served(*paired, 1));
  agent.prompter->hold(false);
  auto confirm = deciding.recv_type("pair_confirm");
  ASSERT_TRUE(confirm) << "the connection being decided was kept";
  EXPECT_EQ(field(*confirm, "accepted"), "true");
}

TEST(Hostile, UnpairedConnectionsPerAddressAreCapped) {
  ServerLimits limits;
  limits.max_unpaired_per_address = 2;
  AgentFixture agent(limits);
  agent.trust("A");
  auto device = agent.paired_client("A");  // paired connections do not count
  WsClient first(agent.port());
  WsClient second(agent.port());
  // A round trip each, so that the agent has finished both upgrades (a connection whose upgrade it
  // has not finished yet still counts as handshaking, and would go first).
  ASSERT_TRUE(still_served(first, 10));
  ASSERT_TRUE(still_served(second, 11));
  WsClient third(agent.port());
  EXPECT_TRUE(first.wait_closed());
  EXPECT_TRUE(still_served(second, 1));
  EXPECT_TRUE(still_served(third, 2));
  EXPECT_TRUE(still_served(*device, 3));
}

TEST(Hostile, ConnectionsWithoutARegisteredSessionAreClosedInTime) {
  ServerLimits limits;
  limits.watchdog_period = 50ms;
  limits.unregistered_timeout = 400ms;
  AgentFixture agent(limits);
  agent.trust("A");
  WsClient stranger(agent.port());
  auto a1 = agent.paired_client("A");
  auto a2 = agent.paired_client("A");  // a1 is replaced: no longer registered
  EXPECT_TRUE(stranger.wait_closed(3s));
  EXPECT_TRUE(a1->wait_closed(3s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(still_served(*a2, 1)) << "a registered session stays";
}

}  // namespace
}  // namespace kestrin::server
