// The load client of bench/perf.sh. It talks to the agent as trusted devices do (pairing first,
// with pair code CODE and devices "bench-<n>"), or sends the same envelopes to the bare echo
// servers, so that both are measured by one client. Prints one line "key=value ...".
//
//   load_client TARGET PORT CODE rtt TYPE N         round trips of submit_text or heartbeat: p50/p99 us
//   load_client TARGET PORT CODE flood N DEPTH      N submit_text with DEPTH outstanding: messages/s
//   load_client TARGET PORT CODE connects N         connect, TLS, upgrade, pair (echo: one message): per s
//   load_client TARGET PORT CODE hold N             N paired connections, held until stdin closes
//   load_client TARGET PORT CODE image PNG CHUNKS R first chunk -> result (echo: -> last echo): ms, median of R
//   load_client TARGET PORT CODE image-load PNG CHUNKS SECONDS
//                                                   images sent back to back by one device while
//                                                   another sends heartbeats: their p99 us
//   load_client udp PORT CODE discovery N           discovery requests answered: per s
//   load_client decode PNG R                        the bare decode: ms, median of R
// TARGET is "agent" or "echo".
#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tls_client.hpp"

#include "image_clipboard/decode.hpp"
#include "protocol/base64.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<asio::ssl::stream<tcp::socket>>;

namespace {

bool g_agent = true;
unsigned short g_port = 0;
std::string g_code;

asio::ssl::context& tls() { return kestrin::bench::tls_client(); }

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string envelope(const std::string& type, const std::string& payload, std::uint64_t seq = 1) {
  return R"({"schemaVersion":1,"type":")" + type + R"(","sessionId":"s","seq":)" + std::to_string(seq) +
         R"(,"ts":1,"payload":)" + payload + "}";
}

void send(Ws& ws, const std::string& text) { ws.write(asio::buffer(text)); }

std::string read_one(Ws& ws) {
  beast::flat_buffer buf;
  ws.read(buf);
  return beast::buffers_to_string(buf.data());
}

// The next message containing `piece`; against the echo server, simply the next message.
std::string read_until(Ws& ws, std::string_view piece) {
  for (;;) {
    auto text = read_one(ws);
    if (!g_agent || text.find(piece) != std::string::npos) return text;
  }
}

std::unique_ptr<Ws> open(asio::io_context& io) {
  auto ws = std::make_unique<Ws>(io, tls());
  auto& sock = beast::get_lowest_layer(*ws);
  sock.connect({asio::ip::make_address("127.0.0.1"), g_port});
  sock.set_option(tcp::no_delay(true));
  ws->next_layer().handshake(asio::ssl::stream_base::client);
  ws->handshake("127.0.0.1", "/");
  ws->read_message_max(0);
  ws->text(true);
  return ws;
}

// Pairs as bench-<n> (the agent sends its slot state after the confirmation); against the echo
// server the same request makes one round trip.
void pair(Ws& ws, int n) {
  const std::string device = "bench-" + std::to_string(n);
  send(ws, envelope("pair_request", R"({"deviceId":")" + device + R"(","deviceName":"Bench","pubKeyFingerprint":"fp-)" +
                                         device + R"(","pairCode":")" + g_code + R"("})"));
  auto confirm = read_until(ws, "\"pair_confirm\"");
  if (g_agent && confirm.find("\"accepted\":true") == std::string::npos) {
    std::fprintf(stderr, "load_client: pairing refused: %s\n", confirm.c_str());
    std::exit(1);
  }
  if (g_agent) read_until(ws, "\"device_slot_state\"");
}

const std::string kSubmit = R"({"text":"x","action":"type","requireEditable":false})";

int rtt(const std::string& type, int n) {
  asio::io_context io;
  auto ws = open(io);
  pair(*ws, 0);
  const bool submit = type == "submit_text";
  const std::string reply = submit ? "\"submit_result\"" : "\"ack\"";
  std::vector<double> times;
  for (int i = 0; i < n + n / 10; ++i) {
    auto t0 = Clock::now();
    send(*ws, envelope(type, submit ? kSubmit : "{}", 10 + i));
    read_until(*ws, reply);
    if (i >= n / 10) times.push_back(us_since(t0));  // the first tenth warms up
  }
  std::printf("p50_us=%.1f p99_us=%.1f\n", percentile(times, 0.5), percentile(times, 0.99));
  return 0;
}

int flood(int n, int depth) {
  asio::io_context io;
  auto ws = open(io);
  pair(*ws, 0);
  int sent = 0, received = 0;
  auto t0 = Clock::now();
  for (; sent < std::min(depth, n); ++sent) send(*ws, envelope("submit_text", kSubmit, 10 + sent));
  while (received < n) {
    read_until(*ws, "\"submit_result\"");
    ++received;
    if (sent < n) send(*ws, envelope("submit_text", kSubmit, 10 + sent++));
  }
  std::printf("per_s=%.0f\n", n / (us_since(t0) / 1e6));
  return 0;
}

int connects(int n) {
  asio::io_context io;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto ws = open(io);
    pair(*ws, 1 + i % 8);
    beast::get_lowest_layer(*ws).close();
  }
  std::printf("per_s=%.1f\n", n / (us_since(t0) / 1e6));
  return 0;
}

// Idle devices still read what the agent tells them (slot states as others pair): each held
// connection keeps reading in the background, as a real device does.
std::atomic<long> g_drained{0};

void drain(Ws& ws, std::shared_ptr<beast::flat_buffer> buf) {
  ws.async_read(*buf, [&ws, buf](beast::error_code ec, std::size_t) {
    if (ec) return;
    ++g_drained;
    buf->consume(buf->size());
    drain(ws, buf);
  });
}

int hold(int n) {
  asio::io_context io;
  std::vector<std::unique_ptr<Ws>> conns;
  for (int i = 0; i < n; ++i) {
    conns.push_back(open(io));
    pair(*conns.back(), 1 + i);
    drain(*conns.back(), std::make_shared<beast::flat_buffer>());
  }
  std::thread reader([&] { io.run(); });
  // Let the slot states sent while the others paired arrive and be read.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("held=%d\n", n);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  io.stop();
  reader.join();
  std::fprintf(stderr, "drained=%ld\n", g_drained.load());
  return 0;
}

std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> chunk_envelopes(const std::vector<std::uint8_t>& png, int chunks, const std::string& id) {
  std::vector<std::string> out;
  const std::size_t per = (png.size() + chunks - 1) / chunks;
  for (int i = 0; i < chunks; ++i) {
    const std::size_t off = std::min(png.size(), per * i);
    const std::size_t len = std::min(per, png.size() - off);
    out.push_back(envelope("image_send_chunk", R"({"imageId":")" + id + R"(","index":)" + std::to_string(i) +
                                                   R"(,"total":)" + std::to_string(chunks) + R"(,"dataBase64":")" +
                                                   kestrin::protocol::base64_encode(png.data() + off, len) + R"("})"));
  }
  return out;
}

// Sends one image; returns the time from its first chunk to the result (echo: the last echo).
double send_image(Ws& ws, const std::vector<std::uint8_t>& png, const std::vector<std::string>& chunks,
                  const std::string& id) {
  send(ws, envelope("image_send_start", R"({"imageId":")" + id + R"(","mime":"image/png","width":1,"height":1,)" +
                                            R"("originalBytes":1,"compressedBytes":)" + std::to_string(png.size()) +
                                            R"(,"sha256":"x"})"));
  if (g_agent) read_until(ws, "\"image_send_progress\"");
  else read_one(ws);
  auto t0 = Clock::now();
  for (const auto& c : chunks) send(ws, c);
  send(ws, envelope("image_send_commit", R"({"imageId":")" + id + R"(","mode":"paste","fallback":"file"})"));
  if (g_agent) {
    auto result = read_until(ws, "\"image_send_result\"");
    if (result.find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "load_client: image refused: %s\n", result.c_str());
      std::exit(1);
    }
  } else {
    for (std::size_t i = 0; i <= chunks.size(); ++i) read_one(ws);
  }
  return us_since(t0) / 1000;
}

int image(const char* path, int chunks, int rounds) {
  auto png = read_file(path);
  asio::io_context io;
  auto ws = open(io);
  pair(*ws, 0);
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    const std::string id = "img-" + std::to_string(r);
    ms.push_back(send_image(*ws, png, chunk_envelopes(png, chunks, id), id));
  }
  std::printf("ms=%.1f\n", percentile(ms, 0.5));
  return 0;
}

int image_load(const char* path, int chunks, int seconds) {
  auto png = read_file(path);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    asio::io_context io;
    auto ws = open(io);
    pair(*ws, 0);
    for (int r = 0; !done; ++r) {
      const std::string id = "load-" + std::to_string(r);
      send_image(*ws, png, chunk_envelopes(png, chunks, id), id);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  asio::io_context io;
  auto ws = open(io);
  pair(*ws, 1);
  std::vector<double> times;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; Clock::now() < end; ++i) {
    auto t0 = Clock::now();
    send(*ws, envelope("heartbeat", "{}", 10 + i));
    read_until(*ws, "\"ack\"");
    times.push_back(us_since(t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done = true;
  sender.join();
  // The tail's shape too: whether a p99 comes from a few stalls or from many slow replies.
  std::printf("p99_us=%.1f p50_us=%.1f n=%zu p90=%.0f p95=%.0f p98=%.0f max=%.0f\n", percentile(times, 0.99),
              percentile(times, 0.5), times.size(), percentile(times, 0.9), percentile(times, 0.95),
              percentile(times, 0.98), percentile(times, 1.0));
  return 0;
}

int discovery(int n) {
  asio::io_context io;
  udp::socket sock(io, udp::endpoint(udp::v4(), 0));
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), g_port);
  const std::string request = R"({"schemaVersion":1,"type":"discover_request","pairCode":")" + g_code + R"("})";
  char buf[2048];
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    sock.send_to(asio::buffer(request), to);
    udp::endpoint from;
    sock.receive_from(asio::buffer(buf), from);
  }
  std::printf("per_s=%.0f\n", n / (us_since(t0) / 1e6));
  return 0;
}

int decode(const char* path, int rounds) {
  auto png = read_file(path);
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto dib = kestrin::image_clipboard::decode_to_dib(png);
    if (!dib) return 1;
    ms.push_back(us_since(t0) / 1000);
  }
  std::printf("ms=%.1f\n", percentile(ms, 0.5));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() >= 3 && a[0] == "decode") return decode(argv[2], std::stoi(a[2]));
    if (a.size() < 5) {
      std::fprintf(stderr, "usage: see the comment at the top of bench/load_client.cpp\n");
      return 2;
    }
    g_agent = a[0] != "echo";
    g_port = static_cast<unsigned short>(std::stoi(a[1]));
    g_code = a[2];
    const std::string& cmd = a[3];
    if (cmd == "rtt") return rtt(a[4], std::stoi(a.at(5)));
    if (cmd == "flood") return flood(std::stoi(a[4]), std::stoi(a.at(5)));
    if (cmd == "connects") return connects(std::stoi(a[4]));
    if (cmd == "hold") return hold(std::stoi(a[4]));
    if (cmd == "image") return image(argv[5], std::stoi(a.at(5)), std::stoi(a.at(6)));
    if (cmd == "image-load") return image_load(argv[5], std::stoi(a.at(5)), std::stoi(a.at(6)));
    if (cmd == "discovery") return discovery(std::stoi(a[4]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load_client: %s\n", e.what());
    return 1;
  }
  return 2;
}
