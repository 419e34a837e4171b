// A client that never pairs (and one trusted device beside it), replaying what a stranger on the
// LAN might throw at the agent. Driven by bench/hostile.sh, which watches the agent's memory and
// log while it runs. Each command prints one line "key=value ...".
//
//   hostile_client PORT big-messages CONNS BYTES       large heartbeats, then the connections idle
//   hostile_client PORT cancel-flood COUNT BYTES       image_send_cancel with huge ids, never reading
//   hostile_client PORT parse-attack CONNS BYTES       envelopes whose payload is an array of zeros
//   hostile_client PORT log-flood COUNT BYTES          huge unknown types and wrong-code device names
//   hostile_client PORT secrets CODE                   malformed envelopes holding typed text and the code
//   hostile_client PORT typing CODE DEVICE SECONDS     worst typing round trip of a trusted device
//   hostile_client PORT replace CODE DEVICE COUNT      pairs COUNT times, leaving each connection open
//   hostile_client PORT churn SECONDS CODE DEVICE N    silent TCP churn while DEVICE pairs N times
//   hostile_client PORT pair CODE DEVICE               pairs once (exit 0 when accepted)
// Connections that should stay open are held until stdin closes.
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tls_client.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<asio::ssl::stream<tcp::socket>>;

namespace {

unsigned short g_port = 0;

asio::ssl::context& tls() { return kestrin::bench::tls_client(); }

// Strangers connect from 127.0.0.1, the trusted devices from 127.0.0.2: another machine on the
// LAN, which the strangers' wrong codes must not lock out.
std::unique_ptr<Ws> open(asio::io_context& io, bool device = false) {
  auto ws = std::make_unique<Ws>(io, tls());
  auto& sock = beast::get_lowest_layer(*ws);
  if (device) {
    sock.open(tcp::v4());
    sock.bind({asio::ip::make_address("127.0.0.2"), 0});
  }
  sock.connect({asio::ip::make_address("127.0.0.1"), g_port});
  beast::get_lowest_layer(*ws).set_option(tcp::no_delay(true));
  ws->next_layer().handshake(asio::ssl::stream_base::client);
  ws->handshake("127.0.0.1", "/");
  ws->read_message_max(0);
  ws->text(true);
  return ws;
}

std::string envelope(const std::string& type, const std::string& payload, std::uint64_t seq = 1) {
  return R"({"schemaVersion":1,"type":")" + type + R"(","sessionId":"s","seq":)" + std::to_string(seq) +
         R"(,"ts":1,"payload":)" + payload + "}";
}

std::string pair_payload(const std::string& device, const std::string& code, const std::string& name = "Bench") {
  return R"({"deviceId":")" + device + R"(","deviceName":")" + name + R"(","pubKeyFingerprint":"fp-)" + device +
         R"(","pairCode":")" + code + R"("})";
}

// Sends without failing the client when the agent has closed the connection.
bool send(Ws& ws, const std::string& text) {
  beast::error_code ec;
  ws.write(asio::buffer(text), ec);
  return !ec;
}

// The next message whose text contains `piece` (empty: none within the time).
std::string read_until(Ws& ws, std::string_view piece) {
  beast::flat_buffer buf;
  for (;;) {
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) return {};
    std::string text = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    if (text.find(piece) != std::string::npos) return text;
  }
}

bool pair(Ws& ws, const std::string& code, const std::string& device) {
  if (!send(ws, envelope("pair_request", pair_payload(device, code)))) return false;
  auto confirm = read_until(ws, "\"pair_confirm\"");
  return confirm.find("\"accepted\":true") != std::string::npos;
}

void hold_until_stdin_closes() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int big_messages(int conns, std::size_t bytes) {
  asio::io_context io;
  std::vector<std::unique_ptr<Ws>> held;
  const std::string msg = R"({"schemaVersion":1,"type":"heartbeat","sessionId":")" + std::string(bytes, 'x') +
                          R"(","seq":1,"ts":1,"payload":{}})";
  int sent = 0;
  for (int i = 0; i < conns; ++i) {
    auto ws = open(io);
    sent += send(*ws, msg);
    held.push_back(std::move(ws));
  }
  std::printf("connections=%d sent=%d\n", conns, sent);
  std::fflush(stdout);
  hold_until_stdin_closes();
  return 0;
}

int cancel_flood(int count, std::size_t bytes) {
  asio::io_context io;
  auto ws = open(io);
  const std::string msg = envelope("image_send_cancel", R"({"imageId":")" + std::string(bytes, 'i') + R"("})");
  int sent = 0;
  for (int i = 0; i < count && send(*ws, msg); ++i) ++sent;
  std::printf("sent=%d\n", sent);
  std::fflush(stdout);
  hold_until_stdin_closes();
  return 0;
}

int parse_attack(int conns, std::size_t bytes) {
  std::string zeros = "[0";
  zeros.reserve(bytes + 2);
  while (zeros.size() + 2 < bytes) zeros += ",0";
  zeros += "]";
  const std::string msg = envelope("heartbeat", zeros);
  std::vector<std::thread> threads;
  std::atomic<int> sent{0};
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      asio::io_context io;
      auto ws = open(io);
      sent += send(*ws, msg);
      // Keep the connection until the agent is done with it.
      read_until(*ws, "\"never\"");
    });
  }
  for (auto& t : threads) t.join();
  std::printf("connections=%d sent=%d message_bytes=%zu\n", conns, sent.load(), msg.size());
  return 0;
}

int log_flood(int count, std::size_t bytes) {
  asio::io_context io;
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    auto ws = open(io);
    sent += send(*ws, envelope(std::string(bytes, 't'), "{}"));
    sent += send(*ws, envelope("pair_request", pair_payload("x", "000000", std::string(bytes, 'n'))));
    send(*ws, envelope("heartbeat", "{}", 2));
    read_until(*ws, "\"ack\"");
  }
  std::printf("sent=%d\n", sent);
  return 0;
}

int secrets(const std::string& code) {
  asio::io_context io;
  auto ws = open(io);
  // Without `ts`: unreadable envelopes.
  send(*ws, R"({"schemaVersion":1,"type":"submit_text","sessionId":"s","seq":1,"payload":{"text":"TYPED-SECRET-7351","action":"type","requireEditable":false}})");
  send(*ws, R"({"schemaVersion":1,"type":"pair_request","sessionId":"s","seq":2,"payload":{"deviceId":"d","deviceName":"n","pubKeyFingerprint":"f","pairCode":")" +
                code + R"("}})");
  send(*ws, envelope("heartbeat", "{}", 3));
  std::printf("answered=%d\n", !read_until(*ws, "\"ack\"").empty());
  return 0;
}

int typing(const std::string& code, const std::string& device, int seconds) {
  asio::io_context io;
  auto ws = open(io, true);
  if (!pair(*ws, code, device)) {
    std::printf("paired=0\n");
    return 1;
  }
  double worst = 0, total = 0;
  int n = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    send(*ws, envelope("submit_text", R"({"text":"x","action":"type","requireEditable":false})", 100 + n));
    if (read_until(*ws, "\"submit_result\"").empty()) break;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    worst = std::max(worst, ms);
    total += ms;
    ++n;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("paired=1 round_trips=%d worst_ms=%.1f mean_ms=%.2f\n", n, worst, n ? total / n : 0.0);
  return 0;
}

int replace(const std::string& code, const std::string& device, int count) {
  asio::io_context io;
  std::vector<std::unique_ptr<Ws>> held;
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    auto ws = open(io, true);
    ok += pair(*ws, code, device);
    held.push_back(std::move(ws));
  }
  std::printf("pairings=%d accepted=%d\n", count, ok);
  std::fflush(stdout);
  hold_until_stdin_closes();
  return 0;
}

int churn(int seconds, const std::string& code, const std::string& device, int pairings) {
  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};
  std::thread attacker([&] {
    asio::io_context io;
    std::deque<tcp::socket> open_now;
    while (!stop) {
      tcp::socket s(io);
      beast::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), g_port}, ec);
      if (!ec) {
        ++opened;
        open_now.push_back(std::move(s));
      }
      if (open_now.size() > 400) open_now.pop_front();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int ok = 0;
  for (int i = 0; i < pairings; ++i) {
    try {
      asio::io_context io;
      auto ws = open(io, true);
      ok += pair(*ws, code, device);
    } catch (const std::exception&) {
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(std::max(0, seconds - 1)));
  stop = true;
  attacker.join();
  std::printf("pairings=%d accepted=%d churn_connections=%ld\n", pairings, ok, opened.load());
  return ok == pairings ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hostile_client PORT COMMAND ARGS...\n");
    return 2;
  }
  g_port = static_cast<unsigned short>(std::stoi(argv[1]));
  const std::string cmd = argv[2];
  auto arg = [&](int i) { return std::string(i < argc ? argv[i] : ""); };
  try {
    if (cmd == "big-messages") return big_messages(std::stoi(arg(3)), std::stoull(arg(4)));
    if (cmd == "cancel-flood") return cancel_flood(std::stoi(arg(3)), std::stoull(arg(4)));
    if (cmd == "parse-attack") return parse_attack(std::stoi(arg(3)), std::stoull(arg(4)));
    if (cmd == "log-flood") return log_flood(std::stoi(arg(3)), std::stoull(arg(4)));
    if (cmd == "secrets") return secrets(arg(3));
    if (cmd == "typing") return typing(arg(3), arg(4), std::stoi(arg(5)));
    if (cmd == "replace") return replace(arg(3), arg(4), std::stoi(arg(5)));
    if (cmd == "churn") return churn(std::stoi(arg(3)), arg(4), arg(5), std::stoi(arg(6)));
    if (cmd == "pair") {
      asio::io_context io;
      auto ws = open(io, true);
      bool ok = pair(*ws, arg(3), arg(4));
      std::printf("accepted=%d\n", ok);
      return ok ? 0 : 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hostile_client: %s\n", e.what());
    return 3;
  }
  std::fprintf(stderr, "hostile_client: unknown command %s\n", cmd.c_str());
  return 2;
}
