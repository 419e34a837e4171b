// The bare baselines for bench/perf.sh, on the same libraries, thread count, TLS set-up and
// socket options as the agent:
//
//   echo_server ws PORT DIR     a TLS WebSocket server that sends every message back (identity in DIR);
//                               a message over 1 KiB is answered with a short one instead
//   echo_server udp PORT        a UDP server that sends every datagram back
//
// Runs until killed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tls/identity.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using asio::use_awaitable;

namespace {

constexpr std::size_t kEchoLimit = 1024;
constexpr std::string_view kShortReply =
    R"({"schemaVersion":1,"type":"image_send_progress","sessionId":"s","seq":1,"ts":1,"payload":{}})";

asio::awaitable<void> echo_session(tcp::socket sock, std::shared_ptr<asio::ssl::context> ctx) {
  try {
    sock.set_option(tcp::no_delay(true));
    beast::websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(sock), *ctx);
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_awaitable);
    co_await ws.async_accept(use_awaitable);
    ws.read_message_max(64u << 20);
    beast::flat_buffer buf;
    for (;;) {
      co_await ws.async_read(buf, use_awaitable);
      ws.text(ws.got_text());
      if (buf.size() > kEchoLimit) {
        // Large messages (image chunks) get a short reply, as the agent's progress replies are.
        co_await ws.async_write(asio::buffer(kShortReply), use_awaitable);
      } else {
        co_await ws.async_write(buf.data(), use_awaitable);
      }
      buf.consume(buf.size());
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> ws_listener(unsigned short port, std::shared_ptr<asio::ssl::context> ctx) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), port});
  for (;;) {
    auto sock = co_await acceptor.async_accept(use_awaitable);
    asio::co_spawn(ex, echo_session(std::move(sock), ctx), asio::detached);
  }
}

asio::awaitable<void> udp_echo(unsigned short port) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex, {asio::ip::make_address("127.0.0.1"), port});
  std::vector<char> buf(64 * 1024);
  for (;;) {
    udp::endpoint from;
    auto n = co_await sock.async_receive_from(asio::buffer(buf), from, use_awaitable);
    co_await sock.async_send_to(asio::buffer(buf.data(), n), from, use_awaitable);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: echo_server ws PORT DIR | udp PORT\n");
    return 2;
  }
  const std::string mode = argv[1];
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  asio::io_context io;
  if (mode == "ws" && argc > 3) {
    std::filesystem::path dir = argv[3];
    auto ctx = kestrin::tls::load_or_create_tls_identity(dir / "cert.pem", dir / "key.pem");
    if (!ctx) {
      std::fprintf(stderr, "echo_server: %s\n", ctx.error().to_string().c_str());
      return 1;
    }
    asio::co_spawn(io, ws_listener(port, *ctx), asio::detached);
  } else if (mode == "udp") {
    asio::co_spawn(io, udp_echo(port), asio::detached);
  } else {
    return 2;
  }
  // As many threads as the agent runs for its network I/O.
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
}
