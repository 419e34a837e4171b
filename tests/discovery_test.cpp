/*
 * Tests the LAN discovery responder over real UDP on 127.0.0.1. The Responder helper runs
 * run_discovery_responder on its own io_context thread against a temp-dir AgentState. Its
 * constructor blocks until the responder reports the UDP port it bound, and ask() then sends
 * single datagrams and waits briefly for a reply. The tests check which requests get answered and
 * which are silently dropped, what gets logged, that a changed pair code takes effect, the wsPort
 * fallback, per-address silencing after wrong guesses, desktop_name, and how bind or resolve
 * failures end the coroutine with an error.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <future>
#include <thread>

#include "discovery/responder.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::discovery {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

class Responder {
 public:
  // The WebSocket address's port is what the reply reports as wsPort, so the default gives wsPort
  // 9000.
  explicit Responder(std::string bind_addr = "127.0.0.1:9000") {
    cfg.bind_addr = std::move(bind_addr);
    // Port 0 lets the OS choose a free UDP port, which is learned through the bound callback
    // below.
    cfg.discovery_bind_addr = "127.0.0.1:0";
    state = state::AgentState::create({.pair_code = "123456",
                                       .desktop_id = "desktop-d",
                                       .trusted_devices_path = dir / "t.json",
                                       .settings_path = dir / "s.json"});
    // The promise is set from the responder's bound callback, and the get() below blocks until
    // then, so ask() never sends before the socket listens.
    std::promise<unsigned short> bound;
    asio::co_spawn(
        io,
        [&, this]() -> asio::awaitable<void> {
          // Named, not a temporary inside the co_await: GCC 12 mishandles those.
          ResponderOptions options{"DESK", [&](const udp::endpoint& ep) { bound.set_value(ep.port()); }};
          auto r = co_await run_discovery_responder(cfg, state, std::move(options));
          // Reached only if the responder returns; the tests expect this to stay empty while it
          // keeps serving.
          stopped = r.error().to_string();
        },
        asio::detached);
    // io must run on another thread, or the get() on the next line would wait forever.
    thread = std::thread([this] { io.run(); });
    port = bound.get_future().get();
  }
  ~Responder() {
    // stop() makes io.run() return, so join() cannot hang on the running responder.
    io.stop();
    thread.join();
  }

  // Sends a datagram from a fresh socket and returns the answer, if one comes within a moment.
  std::optional<std::string> ask(const std::string& datagram, std::chrono::milliseconds wait = 500ms) {
    asio::io_context client;
    udp::socket s(client, udp::endpoint(udp::v4(), 0));
    s.send_to(asio::buffer(datagram), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::array<char, 4096> buf;
    std::optional<std::string> answer;
    s.async_receive(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      if (!ec) answer = std::string(buf.data(), n);
    });
    // run_for bounds the wait; if nothing arrives, answer stays empty and the pending read is
    // dropped with the socket.
    client.run_for(wait);
    return answer;
  }

  // Declared first so that it is constructed before the constructor body builds paths inside it.
  test::TempDir dir;
  config::Config cfg;
  std::shared_ptr<state::AgentState> state;
  asio::io_context io;
  std::thread thread;
  unsigned short port = 0;
  std::string stopped;
};

// Its pair code matches the "123456" the Responder gives AgentState.
const std::string kGood = R"({"schemaVersion":1,"type":"discover_request","pairCode":"123456"})";

TEST(Discovery, AnswersTheRightCode) {
  test::LogCapture logs;
  Responder r;
  EXPECT_EQ(r.ask(kGood),
            R"({"schemaVersion":1,"type":"discover_response","desktopId":"desktop-d","desktopName":"DESK","wsPort":9000})");
  // The array form [schemaVersion, type, pairCode] must yield exactly the same reply as the object
  // form.
  EXPECT_EQ(r.ask(R"([1,"discover_request","123456"])"), r.ask(kGood)) << "the array form";
  EXPECT_TRUE(logs.has({" INFO kestrin_windows_agent::discovery: LAN discovery responder started", "ws_port=9000"}));
}

TEST(Discovery, SilentForEverythingElse) {
  test::LogCapture logs;
  Responder r;
  // 5000 unclosed brackets, as deep nesting that never ends.
  std::string bomb(5000, '[');
  const std::string silent[] = {
      R"({"schemaVersion":2,"type":"discover_request","pairCode":"123456"})",
      R"({"schemaVersion":256,"type":"discover_request","pairCode":"123456"})",
      R"({"schemaVersion":1,"type":"discover_response","pairCode":"123456"})",
      R"({"schemaVersion":1,"type":"discover_request"})",
      R"([1,"discover_request"])",
      kGood + " x",
      "\xff\xfe",
      std::string(1000, '[') + std::string(1000, ']'),
      bomb,
  };
  for (const auto& d : silent) EXPECT_FALSE(r.ask(d, 200ms)) << d.substr(0, 80);
  EXPECT_FALSE(logs.has({"pair code mismatch"})) << "nothing is logged for these";
  // The trailing space is not trimmed, so this is a real mismatch and the only one logged, with
  // the peer address.
  EXPECT_FALSE(r.ask(R"({"schemaVersion":1,"type":"discover_request","pairCode":"123456 "})", 200ms));
  EXPECT_TRUE(logs.has({"discovery request ignored due to pair code mismatch", "peer=127.0.0.1:"}));
  EXPECT_TRUE(r.ask(kGood)) << "still serving";
  EXPECT_TRUE(r.stopped.empty());
}

TEST(Discovery, FollowsARegeneratedCode) {
  Responder r;
  // The next request is checked against the new code, so the responder does not keep the code it
  // started with.
  ASSERT_TRUE(r.state->set_pair_code("654321"));
  EXPECT_FALSE(r.ask(kGood, 200ms));
  EXPECT_TRUE(r.ask(R"({"schemaVersion":1,"type":"discover_request","pairCode":"654321"})"));
}

TEST(Discovery, WsPortRule) {
  // The port part cannot be parsed, and the reply falls back to wsPort 28443.
  Responder r("0.0.0.0:bad");
  EXPECT_NE(r.ask(kGood)->find(R"("wsPort":28443})"), std::string::npos);
}

TEST(Discovery, GuessingSilencesTheAddress) {
  Responder r;
  // Codes 000000 to 000004, none equal to 123456; any replies are ignored.
  for (int i = 0; i < 5; ++i) r.ask(R"({"schemaVersion":1,"type":"discover_request","pairCode":"00000)" + std::to_string(i) + "\"}", 100ms);
  EXPECT_FALSE(r.ask(kGood, 200ms));
}

TEST(Discovery, DesktopName) {
  // An empty COMPUTERNAME is returned as is; only a missing one gets a non-empty fallback.
  EXPECT_EQ(desktop_name(test::env_of({{"COMPUTERNAME", ""}})), "");
  EXPECT_EQ(desktop_name(test::env_of({{"COMPUTERNAME", "PC1"}})), "PC1");
  EXPECT_FALSE(desktop_name(test::env_of({})).empty());
}

TEST(Discovery, BindFailureEndsTheResponder) {
  Responder first;
  config::Config cfg = first.cfg;
  // Points at the UDP port the first responder holds, so the bind fails.
  cfg.discovery_bind_addr = "127.0.0.1:" + std::to_string(first.port);
  asio::io_context io;
  std::optional<Result<void>> result;
  asio::co_spawn(io, run_discovery_responder(cfg, first.state, ResponderOptions{}), [&](std::exception_ptr, Result<void> r) { result = r; });
  io.run();
  ASSERT_TRUE(result && !result->ok());
  // The .invalid top-level domain is reserved and never resolves.
  cfg.discovery_bind_addr = "no-such-host.invalid:1";
  result.reset();
  // run() left io stopped once its work ran out, so it must be restarted before it can run again.
  io.restart();
  asio::co_spawn(io, run_discovery_responder(cfg, first.state, ResponderOptions{}), [&](std::exception_ptr, Result<void> r) { result = r; });
  io.run();
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().to_string(), "could not resolve to any address");
}

}  // namespace
}  // namespace kestrin::discovery
