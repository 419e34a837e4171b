#include "discovery/responder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "platform/net.hpp"
#include "platform/text.hpp"
#include "protocol/json.hpp"

namespace kestrin::discovery {
namespace asio = boost::asio;
using udp = asio::ip::udp;
namespace {
constexpr std::string_view kTarget = "kestrin_windows_agent::discovery";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

Result<DiscoverRequest> parse_discover_request(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error();
  DiscoverRequest req;
  std::uint32_t schema = 0;
  if (doc->is_array()) {
    auto& a = doc->as_array();
    if (a.size() != 3) return Error("invalid length, expected 3 elements");
    // The same typed reading as the object form, by position.
    json::Value obj(json::Value::Object{{"schemaVersion", std::move(a[0])}, {"type", std::move(a[1])},
                                        {"pairCode", std::move(a[2])}});
    *doc = std::move(obj);
  }
  auto r = json::read_object(*doc, {{"schemaVersion", &schema}, {"type", &req.type}, {"pairCode", &req.pair_code}});
  if (!r) return std::move(r).error();
  if (schema > 255) return Error("invalid value for field `schemaVersion`: expected 0 to 255");
  req.schema_version = static_cast<std::uint8_t>(schema);
  return req;
}

std::string discover_response(std::string_view desktop_id, std::string_view desktop_name, unsigned short ws_port) {
  std::string out;
  out.reserve(128);
  out = *json::write_compact(json::Value::object({{"schemaVersion", 1},
                                                  {"type", "discover_response"},
                                                  {"desktopId", desktop_id},
                                                  {"desktopName", desktop_name},
                                                  {"wsPort", ws_port}}));
  return out;
}

std::string desktop_name(const platform::EnvLookup& env) {
  if (auto v = env("COMPUTERNAME")) return *v;
  if (auto host = platform::host_name(); host && !host->empty()) return *host;
  return "WindowsPC";
}

asio::awaitable<Result<void>> run_discovery_responder(config::Config cfg, std::shared_ptr<state::AgentState> st,
                                                      ResponderOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = config::split_host_port(cfg.discovery_bind_addr);
  if (!hp) co_return std::move(hp).error();
  udp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(hp->host, std::to_string(hp->port), udp::resolver::numeric_service, use_tuple);
  if (rec || results.empty()) co_return Error("could not resolve to any address");

  udp::socket socket(ex);
  boost::system::error_code last;
  for (const auto& entry : results) {
    socket = udp::socket(ex);
    boost::system::error_code e;
    socket.open(entry.endpoint().protocol(), e);
    if (!e) socket.bind(entry.endpoint(), e);
    if (!e) {
      last = {};
      break;
    }
    last = e;
  }
  if (last) co_return Error(last.message());

  const auto port = config::ws_port(cfg.bind_addr);
  log::info(kTarget, "LAN discovery responder started", {{"addr", cfg.discovery_bind_addr}, {"ws_port", port}});
  if (options.on_listening) options.on_listening(socket.local_endpoint());

  std::array<char, kReceiveBuffer> buffer;
  // Wrong codes are a stranger's to send at will (from any source address, UDP being what it is).
  log::RateLimiter mismatch_lines;
  for (;;) {
    udp::endpoint sender;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), sender, use_tuple);
    // An oversized datagram (Windows reports it as an error) is ignored like any other bad one,
    // so that a stranger cannot end discovery with a single packet.
    if (ec == asio::error::message_size) continue;
    if (ec) co_return Error(ec.message());
    std::string_view text(buffer.data(), n);
    if (!platform::is_valid_utf8(text)) continue;
    auto req = parse_discover_request(text);
    if (!req || req->type != "discover_request" || req->schema_version != 1) continue;

    auto peer_ip = sender.address().to_string();
    auto& guard = st->pair_code_guard();
    const auto now = state::PairCodeGuard::Clock::now();
    if (guard.locked(peer_ip, now)) continue;  // guessing: no answer at all for a while
    if (req->pair_code != st->pair_code()) {
      guard.record_failure(peer_ip, now);
      auto peer = (sender.address().is_v6() ? "[" + peer_ip + "]" : peer_ip) + ":" + std::to_string(sender.port());
      log::write_limited(mismatch_lines, peer_ip, log::Level::info, kTarget,
                         "discovery request ignored due to pair code mismatch", {{"peer", peer}});
      continue;
    }
    auto response = discover_response(st->desktop_id(), options.desktop_name, port);
    auto [sec, sent] = co_await socket.async_send_to(asio::buffer(response), sender, use_tuple);
    if (sec) co_return Error(sec.message());
  }
}

}  // namespace kestrin::discovery
