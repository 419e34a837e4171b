#include "server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <map>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "platform/net.hpp"
#include "platform/random.hpp"
#include "server/session.hpp"
#include "tls/identity.hpp"

namespace kestrin::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Open connections in accept order, so that the oldest unpaired one can make room for a new one.
class ConnectionTable {
 public:
  struct Entry {
    std::string peer;
    std::shared_ptr<std::atomic<bool>> paired;
    std::function<void()> close;
  };

  // Registers a connection; 0 when the table is full of paired connections (the caller closes
  // the new one).
  std::uint64_t add(Entry entry, std::size_t max) {
    std::function<void()> evict;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (entries_.size() >= max) {
        auto victim = std::find_if(entries_.begin(), entries_.end(), [](const auto& kv) { return !kv.second.paired->load(); });
        if (victim == entries_.end()) {
          log::warn(kTarget, "connection limit reached; refusing new connection", {{"addr", entry.peer}});
          return 0;
        }
        log::warn(kTarget, "connection limit reached; closing oldest unpaired connection",
                  {{"addr", victim->second.peer}});
        evict = std::move(victim->second.close);
        entries_.erase(victim);
      }
      id = ++next_id_;
      entries_.emplace(id, std::move(entry));
    }
    if (evict) evict();
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 0;
};

ServerServices::ServerServices(std::shared_ptr<pairing::Prompter> p, Desktop d, asio::any_io_executor b, ServerLimits l)
    : prompter(std::move(p)),
      blocking(b),
      injection_lane(asio::make_strand(b)),
      desktop(std::move(d)),
      limits(l),
      connections(std::make_unique<ConnectionTable>()) {}
ServerServices::~ServerServices() = default;

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  return (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(ep.port());
}

// The start of a message for the log: at most 256 bytes, cut on a character boundary.
std::string_view log_excerpt(std::string_view text) {
  if (text.size() <= 256) return text;
  std::size_t end = 256;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Waits until the queue holds envelopes or has closed, and takes them. The queue wakes the writer
// through a timer that the runtime owns (and only a weak reference to it), so a writer parked at
// shutdown is destroyed with the runtime instead of being kept alive by its own queue.
asio::awaitable<std::deque<protocol::Envelope>> next_batch(state::OutboundQueue& queue,
                                                           const std::shared_ptr<asio::steady_timer>& signal) {
  for (;;) {
    // The waker keeps no executor of its own: the queue may outlive the runtime (it sits in the
    // registry), and an executor copy would then point into a destroyed runtime.
    std::weak_ptr<asio::steady_timer> weak = signal;
    auto batch = queue.take_all_or_wait([weak] {
      if (auto t = weak.lock()) {
        asio::post(t->get_executor(), [weak] {
          if (auto timer = weak.lock()) timer->cancel();
        });
      }
    });
    if (!batch.empty() || queue.is_closed()) co_return batch;
    // Nothing can wake us before we wait: the wake-up is posted to this same strand.
    signal->expires_at(asio::steady_timer::time_point::max());
    co_await signal->async_wait(use_tuple);
  }
}

// The only code that writes to the socket. Ends when the queue has closed and is drained, when
// `stop` is set (queued envelopes are then dropped), or when a write fails.
asio::awaitable<void> run_writer(std::shared_ptr<WsStream> ws, std::shared_ptr<state::OutboundQueue> queue,
                                 std::shared_ptr<bool> stop) {
  auto signal = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  for (;;) {
    auto batch = co_await next_batch(*queue, signal);
    if (*stop || (batch.empty() && queue->is_closed())) co_return;
    for (auto& e : batch) {
      if (*stop) co_return;
      auto text = protocol::serialize_envelope(e);
      if (!text) {
        log::error(kTarget, "failed to serialize envelope", {{"err", text.error().to_string()}});
        continue;
      }
      ws->text(true);
      auto [ec, n] = co_await ws->async_write(asio::buffer(*text), use_tuple);
      if (ec) {
        queue->close();  // later sends to this session fail instead of piling up
        co_return;
      }
    }
  }
}

asio::awaitable<Result<void>> run_session(std::shared_ptr<WsStream> ws, Session& s) {
  auto stop = std::make_shared<bool>(false);
  asio::co_spawn(ws->get_executor(), run_writer(ws, s.queue, stop), asio::detached);

  Result<void> result = Ok{};
  beast::flat_buffer buffer;
  asio::steady_timer pause(ws->get_executor());
  for (;;) {
    // A device that sends faster than it reads its answers would grow its own queue without
    // end: stop reading from it until the writer has caught up, so TCP slows the device down.
    // Other senders never wait on this.
    while (s.queue->size() >= ServerLimits::kMaxQueuedBeforeReading && !s.queue->is_closed()) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(use_tuple);
    }
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
    if (ec == websocket::error::closed) break;
    if (ec) {
      log::warn(kTarget, "invalid ws frame", {{"err", ec.message()}});
      break;
    }
    if (!ws->got_text()) continue;  // binary messages are not envelopes
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    auto env = protocol::parse_envelope(text);
    if (!env) {
      // The text may be long and may carry what the user typed: only its start is logged.
      log::warn(kTarget, "bad envelope json",
                {{"err", env.error().to_string()}, {"raw", log_excerpt(text)}, {"raw_len", text.size()}});
      continue;
    }
    s.state->touch_session(s.session_id, now_unix_ms());
    result = co_await dispatch(s, std::move(*env));
    if (!result) break;
  }

  // Both ends leave the registry at once, so a broken session never holds the active slot.
  auto promoted = s.state->unregister_session(s.session_id);
  s.state->broadcast_device_slot_state();
  send_focus_to_promoted(*s.state, promoted);
  if (s.device_id) {
    log::info(kTarget, "session disconnected", {{"session_id", s.session_id}, {"device_id", *s.device_id}});
  }
  // A normal end drops what is still queued; after an error the writer sends what is queued and
  // ends.
  if (result) *stop = true;
  s.queue->close();
  co_return result;
}

asio::awaitable<Result<void>> handshake_and_serve(std::shared_ptr<WsStream> ws, Session& s) {
  const auto& limits = s.services->limits;
  auto& lowest = beast::get_lowest_layer(*ws);
  lowest.expires_after(limits.handshake_timeout);
  auto [tls_ec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (tls_ec) co_return Error(tls_ec.message()).context("tls handshake failed");
  ws->read_message_max(ServerLimits::kMaxMessageBytes);
  ws->write_buffer_bytes(ServerLimits::kWriteBufferBytes);
  ws->auto_fragment(false);
  auto [ws_ec] = co_await ws->async_accept(use_tuple);
  if (ws_ec) co_return Error(ws_ec.message()).context("websocket handshake failed");
  lowest.expires_never();
  co_return co_await run_session(ws, s);
}

asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, config::Config cfg,
                                     std::shared_ptr<state::AgentState> st, std::shared_ptr<ServerServices> services) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  auto ws = std::make_shared<WsStream>(beast::tcp_stream(std::move(socket)), *tls);

  Session s;
  s.session_id = platform::new_uuid_v4();
  s.peer = ec ? "unknown" : endpoint_text(remote);
  s.peer_ip = ec ? "unknown" : remote.address().to_string();
  s.queue = std::make_shared<state::OutboundQueue>();
  s.cfg = std::move(cfg);
  s.state = std::move(st);
  s.services = services;

  std::weak_ptr<WsStream> weak = ws;
  auto close = [weak, ex = ws->get_executor()] {
    asio::post(ex, [weak] {
      if (auto w = weak.lock()) beast::get_lowest_layer(*w).close();
    });
  };
  auto id = services->connections->add({s.peer, s.paired, close}, services->limits.max_connections);
  if (id == 0) co_return;

  auto result = co_await handshake_and_serve(ws, s);
  services->connections->remove(id);
  if (!result) log::warn(kTarget, "connection closed with error", {{"addr", s.peer}, {"err", result.error().to_string()}});
}

asio::awaitable<void> run_session_watchdog(std::shared_ptr<state::AgentState> st, ServerLimits limits) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    for (const auto& id : st->stale_sessions(now_unix_ms(), limits.session_timeout_ms)) {
      log::warn(kTarget, "session timed out, force disconnecting", {{"session_id", id}});
      st->send_to_session(id, protocol::build_envelope(protocol::msg::force_disconnect, id, st->next_seq(),
                                                       protocol::force_disconnect_payload(
                                                           protocol::reason::session_timeout)));
      auto promoted = st->unregister_session(id);
      st->broadcast_device_slot_state();
      send_focus_to_promoted(*st, promoted);
    }
    timer.expires_after(limits.watchdog_period);
    co_await timer.async_wait(use_tuple);
  }
}

}  // namespace

asio::awaitable<Result<void>> run_server(config::Config cfg, std::shared_ptr<state::AgentState> st,
                                         std::shared_ptr<ServerServices> services) {
  auto tls = tls::load_or_create_tls_identity(cfg.tls_cert_path, cfg.tls_key_path);
  if (!tls) co_return std::move(tls).error();

  auto ex = co_await asio::this_coro::executor;
  auto hp = config::split_host_port(cfg.bind_addr);
  if (!hp) co_return std::move(hp).error();
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(hp->host, std::to_string(hp->port),
                                                        tcp::resolver::numeric_service, use_tuple);
  if (rec || results.empty()) co_return Error("could not resolve to any address");

  tcp::acceptor acceptor(ex);
  boost::system::error_code last;
  for (const auto& entry : results) {
    acceptor = tcp::acceptor(ex);
    boost::system::error_code e;
    acceptor.open(entry.endpoint().protocol(), e);
    if (!e && platform::reuse_address_is_safe()) acceptor.set_option(asio::socket_base::reuse_address(true), e);
    if (!e) acceptor.bind(entry.endpoint(), e);
    if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (!e) {
      last = {};
      break;
    }
    last = e;
  }
  if (last) co_return Error(last.message());

  log::info(kTarget, "WSS server started", {{"addr", cfg.bind_addr}});
  if (services->on_listening) services->on_listening(acceptor.local_endpoint());
  asio::co_spawn(ex, run_session_watchdog(st, services->limits), asio::detached);

  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), use_tuple);
    if (ec) co_return Error(ec.message());
    auto conn_ex = socket.get_executor();
    asio::co_spawn(conn_ex, run_connection(std::move(socket), *tls, cfg, st, services), asio::detached);
  }
}

}  // namespace kestrin::server
