#include "server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/cpu_share.hpp"
#include "base/log.hpp"
#include "platform/net.hpp"
#include "platform/random.hpp"
#include "protocol/redact.hpp"
#include "server/session.hpp"
#include "tls/identity.hpp"
#include "tls/stream.hpp"

namespace kestrin::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<tls::Stream>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Open connections in accept order, so that the oldest of a kind can make room for a new one.
// Whether a connection is paired is asked of the registry each time: a connection whose session
// was replaced, timed out or removed is an unpaired one again.
class ConnectionTable {
 public:
  struct Entry {
    std::string peer;  // "ip:port", for log lines
    std::string ip;
    std::string session_id;
    std::shared_ptr<ConnFlags> flags;
    std::function<void()> close;
    std::function<void()> close_normally;  // a WebSocket close once upgraded, else as `close`
    std::chrono::steady_clock::time_point last_registered;  // or accepted
  };

  ConnectionTable(const ServerLimits& limits, log::RateLimiter& warnings) : limits_(limits), warnings_(warnings) {}

  // Registers a connection; 0 when there is no room (the caller closes the new one). Makes room by
  // closing, oldest first, a connection that has sent nothing, then one in its handshakes, then an
  // idle unpaired one; never a paired one or one whose pairing is being decided.
  std::uint64_t add(Entry entry, const state::AgentState& st) {
    std::vector<std::function<void()>> evicted;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return 0;
      std::size_t unpaired_here = 0;
      for (const auto& [k, e] : entries_) unpaired_here += e.ip == entry.ip && !st.is_registered(e.session_id);
      if (unpaired_here >= limits_.max_unpaired_per_address) {
        if (!evict_one(st, &entry.ip, evicted)) {
          warn("too many unpaired connections from one address; refusing new connection", entry.ip, entry.peer);
          return 0;
        }
        warn("too many unpaired connections from one address; closing its oldest", entry.ip, entry.peer);
      }
      if (entries_.size() >= limits_.max_connections) {
        if (!evict_one(st, nullptr, evicted)) {
          warn("connection limit reached; refusing new connection", entry.ip, entry.peer);
          return 0;
        }
        warn("connection limit reached; closing oldest unpaired connection", entry.ip, entry.peer);
      }
      id = ++next_id_;
      entry.last_registered = std::chrono::steady_clock::now();
      entries_.emplace(id, std::move(entry));
    }
    for (auto& close : evicted) close();
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // Refuses new connections from now on and closes every open one normally.
  void close_all_normally() {
    std::vector<std::function<void()>> closing;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (const auto& [id, e] : entries_) closing.push_back(e.close_normally);
    }
    for (auto& close : closing) close();
  }

  // Closes connections that have gone `limit` without a registered session (other than those whose
  // pairing is being decided).
  void close_unregistered(const state::AgentState& st, std::chrono::steady_clock::time_point now) {
    std::vector<std::function<void()>> closing;
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        auto& e = it->second;
        if (st.is_registered(e.session_id) || e.flags->deciding.load()) {
          e.last_registered = now;
        } else if (now - e.last_registered >= limits_.unregistered_timeout) {
          log::info(kTarget, "closing connection without a paired session", {{"addr", e.peer}});
          closing.push_back(std::move(e.close));
          it = entries_.erase(it);
          continue;
        }
        ++it;
      }
    }
    for (auto& close : closing) close();
  }

 private:
  // Takes the best victim (only of `ip` when given) out of the table; false when none may go.
  bool evict_one(const state::AgentState& st, const std::string* ip, std::vector<std::function<void()>>& out) {
    auto best = entries_.end();
    int best_phase = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const auto& e = it->second;
      if ((ip && e.ip != *ip) || e.flags->deciding.load() || st.is_registered(e.session_id)) continue;
      const int phase = e.flags->phase.load();
      // Map order is accept order: the first of the lowest phase is the oldest of it.
      if (best == entries_.end() || phase < best_phase) {
        best = it;
        best_phase = phase;
      }
    }
    if (best == entries_.end()) return false;
    out.push_back(std::move(best->second.close));
    entries_.erase(best);
    return true;
  }

  void warn(std::string_view message, const std::string& ip, const std::string& peer) {
    log::write_limited(warnings_, ip + "|" + std::string(message), log::Level::warn, kTarget, message,
                       {{"addr", peer}});
  }

  const ServerLimits& limits_;
  log::RateLimiter& warnings_;
  std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 0;
  bool closed_ = false;
};

struct IoThread::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

namespace {

// A device that types sends its next text within a round trip of the last result.
constexpr std::chrono::microseconds kLaneSpin{100};
// A yield that returns later than this let another thread run on this core.
constexpr std::chrono::microseconds kTurnTaken{5};

// Runs the loop; once it runs dry it keeps looking for work for `spin` before it sleeps. Work
// handed to a sleeping thread costs the sender a system call and the receiver a wake-up (on a
// virtual machine, where an idle core halts, 10-20 us), and a desktop job's result comes back to
// its connection soon after the connection handed it over. A spinning thread yields between
// looks, and stops spinning once a yield has let another thread run: that thread shares its core,
// and taking turns with it would only delay it (schedulers that pack threads onto few cores make
// this the common case). A thread with a long run of work (a device sending an image) yields
// between handlers now and then.
void run_loop(asio::io_context& io, std::chrono::microseconds spin) {
  using clock = std::chrono::steady_clock;
  CpuShare share;
  while (!io.stopped()) {
    if (io.poll_one() > 0) {
      share.step();
      continue;
    }
    bool ran = false;
    for (const auto until = clock::now() + spin; !io.stopped() && clock::now() < until;) {
      const auto before = clock::now();
      std::this_thread::yield();
      if (clock::now() - before > kTurnTaken) break;
      if ((ran = io.poll_one() > 0)) break;
    }
    if (!ran) io.run_one();
    share.restart();  // the loop ran dry: a new run of work begins
  }
}

}  // namespace

IoThread::IoThread(std::chrono::microseconds spin) : impl_(std::make_shared<Impl>()) {
  // The thread holds the loop too, in case it is let go of from one of its own handlers.
  impl_->thread = std::thread([impl = impl_, spin] { run_loop(impl->io, spin); });
}

IoThread::~IoThread() {
  impl_->work.reset();
  impl_->io.stop();  // handlers not yet started are dropped with the loop
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();
  } else {
    impl_->thread.join();
  }
}

asio::any_io_executor IoThread::executor() const { return impl_->io.get_executor(); }

ConnectionThreads::ConnectionThreads(unsigned count) {
  for (unsigned i = 0; i < std::max(1u, count); ++i) threads_.push_back(std::make_unique<IoThread>(kSpin));
}

asio::any_io_executor ConnectionThreads::next() {
  return threads_[next_.fetch_add(1, std::memory_order_relaxed) % threads_.size()]->executor();
}

ServerServices::ServerServices(std::shared_ptr<pairing::Prompter> p, Desktop d, asio::any_io_executor b, ServerLimits l)
    : prompter(std::move(p)),
      blocking(b),
      desktop_lane(std::make_unique<IoThread>(kLaneSpin)),
      decoder(std::make_unique<IoThread>()),
      injection_lane(desktop_lane->executor()),
      desktop(std::move(d)),
      limits(l),
      connections(std::make_unique<ConnectionTable>(limits, peer_warnings)) {}
ServerServices::~ServerServices() = default;

std::size_t ServerServices::close_all_connections(std::chrono::milliseconds limit) {
  connections->close_all_normally();
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t open = connections->size();
    if (open == 0 || std::chrono::steady_clock::now() >= end) return open;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  return (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(ep.port());
}

// Where a connection's writer waits for its queue. The waiting coroutine's handler is kept here
// rather than in a timer: a wake-up from the connection's own thread (the reply to the message
// being handled) then only queues the writer behind the reader, and one from another thread (a
// desktop job's result, a broadcast) is a single post to the connection's loop.
class WriterSlot {
 public:
  auto wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (pending_) {
            pending_ = false;
            lock.unlock();
            asio::post(std::move(handler));
            return;
          }
          executor_ = asio::get_associated_executor(handler);
          parked_ = std::make_unique<Parked<decltype(handler)>>(std::move(handler));
        },
        asio::use_awaitable);
  }
  // Any thread. Wakes the parked writer, or lets its next wait return at once.
  void wake() {
    std::unique_ptr<ParkedBase> h;
    asio::any_io_executor ex;
    {
      std::lock_guard lock(mutex_);
      if (!parked_) {
        pending_ = true;
        return;
      }
      h = std::move(parked_);
      ex = std::move(executor_);
    }
    // To the writer's own loop: from that loop's thread this only queues behind the running
    // handler.
    asio::post(ex, [h = std::move(h)] { h->resume(); });
  }
  // Drops a parked writer without resuming it (the runtime is ending).
  void drop() {
    std::unique_ptr<ParkedBase> h;
    asio::any_io_executor ex;
    std::lock_guard lock(mutex_);
    h = std::move(parked_);
    ex = std::move(executor_);
  }

 private:
  struct ParkedBase {
    virtual ~ParkedBase() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct Parked final : ParkedBase {
    explicit Parked(Handler&& h) : handler(std::move(h)) {}
    void resume() override { std::move(handler)(); }
    Handler handler;
  };

  std::mutex mutex_;
  std::unique_ptr<ParkedBase> parked_;
  asio::any_io_executor executor_;
  bool pending_ = false;
};

// Owns, through the io_context, the writers parked in their slots: when the runtime ends, they are
// destroyed with it instead of keeping themselves alive through their own slot.
class WriterParking : public asio::execution_context::service {
 public:
  using key_type = WriterParking;
  static inline asio::execution_context::id id;
  explicit WriterParking(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<WriterSlot>& slot) {
    std::lock_guard lock(mutex_);
    std::erase_if(slots_, [](const auto& w) { return w.expired(); });
    slots_.push_back(slot);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<WriterSlot>> slots;
    {
      std::lock_guard lock(mutex_);
      slots.swap(slots_);
    }
    for (auto& w : slots) {
      if (auto slot = w.lock()) slot->drop();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<WriterSlot>> slots_;
};

// Waits until the queue holds envelopes or has closed, and takes them. The queue keeps only a
// weak reference to the slot: it may outlive the runtime (it sits in the registry).
asio::awaitable<std::deque<protocol::Envelope>> next_batch(state::OutboundQueue& queue,
                                                           const std::shared_ptr<WriterSlot>& slot) {
  for (;;) {
    std::weak_ptr<WriterSlot> weak = slot;
    auto batch = queue.take_all_or_wait([weak] {
      if (auto s = weak.lock()) s->wake();
    });
    if (!batch.empty() || queue.is_closed()) co_return batch;
    co_await slot->wait();
  }
}

// How much of a batch of replies is gathered before it is sent.
constexpr std::size_t kGatherBytes = 64 * 1024;

// The only code that writes to the socket. Ends when the queue has closed and is drained, when
// `stop` is set (queued envelopes are then dropped), or when a write fails.
asio::awaitable<void> run_writer(std::shared_ptr<WsStream> ws, std::shared_ptr<state::OutboundQueue> queue,
                                 std::shared_ptr<bool> stop) {
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<WriterSlot>();
  asio::use_service<WriterParking>(asio::query(ex, asio::execution::context)).add(slot);
  for (;;) {
    auto batch = co_await next_batch(*queue, slot);
    if (*stop || (batch.empty() && queue->is_closed())) co_return;
    // Replies that piled up leave together, some at a time, rather than in one record and one
    // send each.
    auto& tls = ws->next_layer();
    const bool together = batch.size() > 1;
    for (auto& e : batch) {
      if (*stop) co_return;
      auto text = protocol::serialize_envelope(e);
      if (!text) {
        log::error(kTarget, "failed to serialize envelope", {{"err", text.error().to_string()}});
        continue;
      }
      if (together) tls.gather();
      ws->text(true);
      auto [ec, n] = co_await ws->async_write(asio::buffer(*text), use_tuple);
      if (!ec && together && tls.gathered_bytes() >= kGatherBytes) std::tie(ec) = co_await tls.async_flush(use_tuple);
      if (ec) {
        queue->close();  // later sends to this session fail instead of piling up
        co_return;
      }
    }
    if (together) {
      auto [ec] = co_await tls.async_flush(use_tuple);
      if (ec) {
        queue->close();
        co_return;
      }
    }
  }
}

// Lets go of a read buffer that one large message made large, so an idle connection does not
// keep its peak.
void settle_read_buffer(beast::flat_buffer& buffer) {
  buffer.clear();
  if (buffer.capacity() > ServerLimits::kReadBufferKeepBytes) buffer = beast::flat_buffer();
}

// Until the writer has caught up, a device is not read: TCP then slows it down. An unpaired
// device whose replies pile up past the byte bound is closed instead. False: close the connection.
asio::awaitable<bool> wait_for_writer(Session& s, asio::steady_timer& pause) {
  for (;;) {
    if (s.queue->is_closed()) co_return true;
    const bool too_many = s.queue->size() >= ServerLimits::kMaxQueuedBeforeReading;
    const bool too_big = s.queue->bytes() >= ServerLimits::kMaxQueuedBytes;
    if (!too_many && !too_big) co_return true;
    if (too_big && !s.state->is_registered(s.session_id)) {
      peer_warn(s, "closing unpaired connection that does not read its replies", {{"addr", s.peer}});
      co_return false;
    }
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(use_tuple);
  }
}

// What the end of a session undoes, however it ends: a close, an error, an exception, or the
// runtime destroying the parked coroutine. Both ends leave the registry at once, so a broken
// session never holds the active slot.
class SessionEnd {
 public:
  SessionEnd(Session& s, std::shared_ptr<bool> stop) : s_(s), stop_(std::move(stop)) {}
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;
  // After an error the writer still sends what is queued, then ends; otherwise that is dropped.
  void send_queued() { drop_queued_ = false; }
  ~SessionEnd() {
    try {
      auto promoted = s_.state->unregister_session(s_.session_id);
      s_.state->broadcast_device_slot_state();
      send_focus_to_promoted(*s_.state, promoted);
      if (s_.device_id) {
        log::info(kTarget, "session disconnected", {{"session_id", s_.session_id}, {"device_id", *s_.device_id}});
      }
    } catch (...) {
      // Nothing may escape a destructor; the queue below is closed all the same.
    }
    if (drop_queued_) *stop_ = true;
    s_.queue->close();
  }

 private:
  Session& s_;
  std::shared_ptr<bool> stop_;
  bool drop_queued_ = true;
};

asio::awaitable<Result<void>> run_session(std::shared_ptr<WsStream> ws, Session& s) {
  auto stop = std::make_shared<bool>(false);
  asio::co_spawn(ws->get_executor(), run_writer(ws, s.queue, stop), asio::detached);
  SessionEnd end(s, stop);

  Result<void> result = Ok{};
  beast::flat_buffer buffer;
  asio::steady_timer pause(ws->get_executor());
  for (;;) {
    if (!co_await wait_for_writer(s, pause)) break;
    // Strangers get a small message limit; a paired device may send whole images.
    const bool paired = s.device_id && s.state->is_registered(s.session_id);
    ws->read_message_max(paired ? ServerLimits::kMaxMessageBytes : ServerLimits::kMaxUnpairedMessageBytes);
    auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
    if (ec == websocket::error::closed) break;
    if (ec) {
      peer_warn(s, "invalid ws frame", {{"err", ec.message()}});
      break;
    }
    if (ws->got_text()) {
      std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      auto env = protocol::parse_envelope(text);
      if (env) {
        s.state->touch_session(s.session_id, now_unix_ms());
        result = co_await dispatch(s, std::move(*env));
      } else {
        // The text may be long and may carry what the user typed or the pair code: only its start
        // is logged, with the values that may hold secrets masked.
        peer_warn(s, "bad envelope json",
                  {{"err", env.error().to_string()}, {"raw", protocol::masked_excerpt(text)}, {"raw_len", text.size()}});
      }
    }  // binary messages are not envelopes
    settle_read_buffer(buffer);
    if (s.services->on_read_buffer_kept) s.services->on_read_buffer_kept(buffer.capacity());
    if (!result) break;
  }

  if (!result) end.send_queued();
  co_return result;
}

// Closes the connection's socket unless cancelled first: bounds a phase of the connection (its
// silence, its handshakes) in time.
class Deadline {
 public:
  Deadline(const std::shared_ptr<WsStream>& ws, std::chrono::milliseconds limit) : timer_(ws->get_executor()) {
    timer_.expires_after(limit);
    timer_.async_wait([weak = std::weak_ptr<WsStream>(ws)](boost::system::error_code ec) {
      if (ec) return;
      if (auto w = weak.lock()) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*w).close(ignored);
      }
    });
  }
  ~Deadline() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Waits until the peer has sent its first bytes (or the handshake time is up), so that the
// connection table can tell silent sockets from devices in their handshake.
asio::awaitable<bool> wait_first_bytes(const std::shared_ptr<WsStream>& ws, std::chrono::milliseconds limit) {
  Deadline deadline(ws, limit);
  auto [ec] = co_await beast::get_lowest_layer(*ws).async_wait(tcp::socket::wait_read, use_tuple);
  co_return !ec;
}

asio::awaitable<Result<void>> handshake_and_serve(std::shared_ptr<WsStream> ws, Session& s) {
  const auto& limits = s.services->limits;
  if (!co_await wait_first_bytes(ws, limits.handshake_timeout)) co_return Error("tls handshake failed: timed out");
  s.flags->phase.store(ConnFlags::handshake);
  {
    Deadline deadline(ws, limits.handshake_timeout);
    auto [tls_ec] = co_await ws->next_layer().async_handshake(use_tuple);
    if (tls_ec) co_return Error(tls_ec.message()).context("tls handshake failed");
    ws->read_message_max(ServerLimits::kMaxUnpairedMessageBytes);
    ws->write_buffer_bytes(ServerLimits::kWriteBufferBytes);
    ws->auto_fragment(false);
    auto [ws_ec] = co_await ws->async_accept(use_tuple);
    if (ws_ec) co_return Error(ws_ec.message()).context("websocket handshake failed");
  }
  s.flags->phase.store(ConnFlags::open);
  co_return co_await run_session(ws, s);
}

asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, config::Config cfg,
                                     std::shared_ptr<state::AgentState> st, std::shared_ptr<ServerServices> services) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  // Replies go out at once, and a peer that vanished without a word is noticed within minutes.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  platform::set_tcp_keepalive(static_cast<std::intptr_t>(socket.native_handle()), ServerLimits::kKeepAliveIdleS,
                              ServerLimits::kKeepAliveIntervalS, ServerLimits::kKeepAliveProbes);
  auto ws = std::make_shared<WsStream>(std::move(socket), *tls);

  Session s;
  s.session_id = platform::new_uuid_v4();
  s.peer = ec ? "unknown" : endpoint_text(remote);
  s.peer_ip = ec ? "unknown" : remote.address().to_string();
  s.queue = std::make_shared<state::OutboundQueue>();
  s.cfg = std::move(cfg);
  s.state = std::move(st);
  s.services = services;

  // A device's TLS hello is usually there by the time it is accepted.
  if (boost::system::error_code aec; beast::get_lowest_layer(*ws).available(aec) > 0 && !aec) {
    s.flags->phase.store(ConnFlags::handshake);
  }
  std::weak_ptr<WsStream> weak = ws;
  auto close = [weak, ex = ws->get_executor()] {
    asio::post(ex, [weak] {
      boost::system::error_code ignored;
      if (auto w = weak.lock()) beast::get_lowest_layer(*w).close(ignored);
    });
  };
  auto close_normally = [weak, ex = ws->get_executor()] {
    asio::post(ex, [weak] {
      auto w = weak.lock();
      if (!w) return;
      if (!w->is_open()) {  // still in its handshakes: nothing to say goodbye with
        boost::system::error_code ignored;
        beast::get_lowest_layer(*w).close(ignored);
        return;
      }
      // The reader then sees the device's answering close and the session ends as usual.
      w->async_close(websocket::close_code::normal, [w](boost::system::error_code) {});
    });
  };
  auto id = services->connections->add({s.peer, s.peer_ip, s.session_id, s.flags, close, close_normally, {}},
                                       *s.state);
  if (id == 0) co_return;

  struct TableEntry {
    ConnectionTable& table;
    std::uint64_t id;
    ~TableEntry() { table.remove(id); }
  } entry{*services->connections, id};
  auto result = co_await handshake_and_serve(ws, s);
  if (!result) peer_warn(s, "connection closed with error", {{"addr", s.peer}, {"err", result.error().to_string()}});
}

asio::awaitable<void> run_session_watchdog(std::shared_ptr<state::AgentState> st, std::shared_ptr<ServerServices> services) {
  const auto& limits = services->limits;
  auto& connections = *services->connections;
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
    connections.close_unregistered(*st, std::chrono::steady_clock::now());
    timer.expires_after(limits.watchdog_period);
    co_await timer.async_wait(use_tuple);
  }
}

}  // namespace

asio::awaitable<Result<void>> run_server(config::Config cfg, std::shared_ptr<state::AgentState> st,
                                         std::shared_ptr<ServerServices> services) {
  if (!services->connection_threads) co_return Error("no threads for connections");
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
  asio::co_spawn(ex, run_session_watchdog(st, services), asio::detached);

  for (;;) {
    auto conn_ex = services->connection_threads->next();
    auto [ec, socket] = co_await acceptor.async_accept(conn_ex, use_tuple);
    if (ec) co_return Error(ec.message());
    asio::co_spawn(conn_ex, run_connection(std::move(socket), *tls, cfg, st, services), asio::detached);
  }
}

}  // namespace kestrin::server
