// The secure WebSocket service: accepts TLS connections, runs one session handler and one writer
// per connection, and times out silent paired sessions.
#pragma once

#include <atomic>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/log.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "image_clipboard/clipboard.hpp"
#include "injector/keyboard.hpp"
#include "pairing/prompter.hpp"
#include "server/async_mutex.hpp"
#include "state/agent_state.hpp"

namespace kestrin::server {

// Timing and size limits, in one place. Tests shorten the times through the constructor of
// ServerServices; nothing reads them from the environment.
struct ServerLimits {
  std::chrono::milliseconds watchdog_period{10'000};
  std::int64_t session_timeout_ms = 45'000;
  // TLS plus WebSocket handshake; a connection that takes longer is closed.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Connections open at once; past it an unpaired one makes room (silent ones first).
  std::size_t max_connections = 256;
  // Connections from one address that are not paired; past it that address's oldest makes room.
  std::size_t max_unpaired_per_address = 32;
  // A connection that has gone this long without a registered session is closed.
  std::chrono::milliseconds unregistered_timeout{120'000};
  // Chunks one image transfer may hold: each costs bookkeeping even when empty.
  std::uint64_t max_image_chunks = 16'384;
  // An image announced at least this large is decoded while its chunks arrive (one at a time in
  // the whole agent); smaller ones, and any while the decoder is busy, decode at the commit.
  std::uint64_t early_decode_bytes = 512 * 1024;

  static constexpr std::size_t kMaxMessageBytes = 64ull << 20;
  // Until a connection has paired: pair_request and heartbeat fit many times over.
  static constexpr std::size_t kMaxUnpairedMessageBytes = 64ull << 10;
  // A read buffer that grew past this for one message is let go once it is handled.
  static constexpr std::size_t kReadBufferKeepBytes = 1ull << 20;
  // Outbound bytes waiting for a connection's writer: past it an unpaired connection is closed and
  // a paired one is not read until its writer catches up.
  static constexpr std::size_t kMaxQueuedBytes = 16ull << 20;
  // How much of a device-chosen id that was not accepted a reply may echo.
  static constexpr std::size_t kMaxEchoedIdBytes = 256;
  // TCP keep-alive on accepted sockets: idle seconds, probe interval, probes.
  static constexpr int kKeepAliveIdleS = 60;
  static constexpr int kKeepAliveIntervalS = 10;
  static constexpr int kKeepAliveProbes = 3;
  static constexpr std::size_t kMaxFrameBytes = 16ull << 20;
  static constexpr std::size_t kWriteBufferBytes = 128ull << 10;
  // A connection's own reader pauses while this many envelopes wait for its writer.
  static constexpr std::size_t kMaxQueuedBeforeReading = 1024;
  // Images: the declared size limit, the chunk data a transfer may hold beyond it, and the number
  // of transfers a connection may keep open.
  static constexpr std::uint64_t kMaxImageBytes = 10'485'760;
  static constexpr std::uint64_t kImageSlackBytes = 1ull << 20;
  static constexpr std::size_t kMaxTransfers = 8;
};

class ConnectionTable;

// An event loop on a thread of its own: its handlers run one at a time, in the order they were
// posted, and posting to it while it works costs no wake-up. The desktop lane is one (every
// desktop side effect: typing, the clipboard, pastes, file drops); each connection thread is one.
class IoThread {
 public:
  // `spin`: how long the thread keeps looking for work before it sleeps.
  explicit IoThread(std::chrono::microseconds spin = {});
  ~IoThread();  // drops handlers not yet run
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  boost::asio::any_io_executor executor() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The threads connections run on, each connection on one of them for its whole life. A connection
// on a loop of its own thread needs no strand: its reader, its writer and their hand-overs stay on
// that thread, where a strand over a shared pool would hand each reply to the other thread.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(unsigned count);
  // After a message a device's next one, or the desktop's answer to it, often follows within tens
  // of microseconds: a connection thread looks for work this long before it sleeps.
  static constexpr std::chrono::microseconds kSpin{50};
  // The thread for the next connection, in turn.
  boost::asio::any_io_executor next();

 private:
  std::vector<std::unique_ptr<IoThread>> threads_;
  std::atomic<std::size_t> next_{0};
};

// The desktop the devices' input goes to.
struct Desktop {
  std::shared_ptr<injector::KeyboardSink> keyboard;
  std::shared_ptr<image_clipboard::Clipboard> clipboard;
  std::filesystem::path temp_image_dir;
};

// What the service and its sessions share besides the agent state.
struct ServerServices {
  ServerServices(std::shared_ptr<pairing::Prompter> prompter, Desktop desktop, boost::asio::any_io_executor blocking,
                 ServerLimits limits = {});
  ~ServerServices();

  // For the end of the user's session (sign-out, shutdown): refuses new connections, closes the
  // open ones with a normal WebSocket close and waits up to `limit` for them to end. Returns how
  // many were still open. Blocks: never call it on an I/O thread.
  std::size_t close_all_connections(std::chrono::milliseconds limit);

  std::shared_ptr<pairing::Prompter> prompter;
  // The blocking pool: dialogs (and later injection jobs) run there.
  boost::asio::any_io_executor blocking;
  std::unique_ptr<IoThread> desktop_lane;
  // Decodes an image while its chunks still arrive; `decoder_busy` while it does.
  std::atomic<bool> decoder_busy{false};
  std::unique_ptr<IoThread> decoder;
  // Where accepted connections run (required). Its owner keeps it until the listener's executor
  // has stopped.
  ConnectionThreads* connection_threads = nullptr;
  // Desktop jobs run here one at a time, in arrival order, so two of them never interleave.
  boost::asio::any_io_executor injection_lane;
  Desktop desktop;
  ServerLimits limits;
  // Orders pairing decisions that need the trusted store or a dialog.
  AsyncMutex pairing_lock;
  // Warnings a remote peer can cause at will are rate-limited per address.
  log::RateLimiter peer_warnings;
  std::unique_ptr<ConnectionTable> connections;
  // Called once the listener is bound (tests learn the port of "127.0.0.1:0" this way).
  std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening;
  // Called after each handled message with the capacity the connection's read buffer keeps.
  std::function<void(std::size_t)> on_read_buffer_kept;
};

// Binds, logs "WSS server started", starts the watchdog and accepts for ever; returns only with
// an error (TLS identity, bind or accept).
boost::asio::awaitable<Result<void>> run_server(config::Config cfg, std::shared_ptr<state::AgentState> state,
                                               std::shared_ptr<ServerServices> services);

}  // namespace kestrin::server
