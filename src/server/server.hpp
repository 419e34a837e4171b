// The secure WebSocket service: accepts TLS connections, runs one session handler and one writer
// per connection, and times out silent paired sessions.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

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
  // Connections open at once; past it the oldest unpaired one makes room.
  std::size_t max_connections = 256;

  static constexpr std::size_t kMaxMessageBytes = 64ull << 20;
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

  std::shared_ptr<pairing::Prompter> prompter;
  // The blocking pool: dialogs (and later injection jobs) run there.
  boost::asio::any_io_executor blocking;
  // Typing jobs run here one at a time, in arrival order, so two submissions never interleave.
  boost::asio::any_io_executor injection_lane;
  Desktop desktop;
  ServerLimits limits;
  // Orders pairing decisions that need the trusted store or a dialog.
  AsyncMutex pairing_lock;
  std::unique_ptr<ConnectionTable> connections;
  // Called once the listener is bound (tests learn the port of "127.0.0.1:0" this way).
  std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening;
};

// Binds, logs "WSS server started", starts the watchdog and accepts for ever; returns only with
// an error (TLS identity, bind or accept).
boost::asio::awaitable<Result<void>> run_server(config::Config cfg, std::shared_ptr<state::AgentState> state,
                                               std::shared_ptr<ServerServices> services);

}  // namespace kestrin::server
