// One connection's session as the message handlers see it.
#pragma once

#include <atomic>
#include <map>
#include <vector>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/log.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "image_clipboard/decode.hpp"
#include "protocol/protocol.hpp"
#include "server/server.hpp"
#include "state/agent_state.hpp"

namespace kestrin::server {

inline constexpr std::string_view kTarget = "kestrin_windows_agent::server";

// An image decoded on the decoder thread while its chunks still arrive, so the commit only waits
// for the end of it. Dropped with its transfer, it stops the decode.
class EarlyDecode {
 public:
  EarlyDecode() = default;
  EarlyDecode(EarlyDecode&&) noexcept = default;
  EarlyDecode& operator=(EarlyDecode&& other) noexcept;
  ~EarlyDecode() { abandon(); }

  // Nothing when the decoder is busy with another image.
  static EarlyDecode start(ServerServices& services);
  explicit operator bool() const { return state_ != nullptr; }
  // The image's next bytes, in order. `pace`: other devices are connected; the decode leaves
  // them room until the bytes are all in.
  void feed(std::span<const std::uint8_t> bytes, bool pace);
  // Every byte is in: the decode runs to its end.
  void close();
  // Waits for the decode's end: the picture, or nothing when it failed or gave up.
  std::optional<image_clipboard::Dib> result();
  void abandon();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct ImageTransfer {
  std::string mime;
  std::string sha256;
  std::uint64_t compressed_bytes = 0;
  // Chunks 0..n-1 are Base64-decoded straight into `assembled` as they arrive; a chunk that comes
  // early waits in `pending` until the ones before it are there.
  std::vector<std::uint8_t> assembled;
  std::vector<std::size_t> chunk_ends;  // end offset in `assembled` of each chunk in it
  std::map<std::uint64_t, std::vector<std::uint8_t>> pending;
  std::uint64_t pending_bytes = 0;
  std::uint64_t total = 0;
  std::uint64_t held_bytes() const { return assembled.size() + pending_bytes; }
  std::uint64_t received() const { return chunk_ends.size() + pending.size(); }
  std::uint64_t started = 0;  // order of starts on this connection
  // Fed with the bytes of `assembled` as they join it, until a chunk is sent again.
  EarlyDecode early;
};

// What the connection table reads of a connection when it must choose one to close.
struct ConnFlags {
  enum Phase : int {
    silent,     // accepted, not a byte received yet
    handshake,  // in the TLS or WebSocket handshake
    open,       // WebSocket open
  };
  std::atomic<int> phase{silent};
  // A pair_request is being decided (perhaps waiting for the user): never closed to make room.
  std::atomic<bool> deciding{false};
};

struct Session {
  std::string session_id;
  std::string peer;     // "ip:port", for log fields
  std::string peer_ip;  // for the pair code guard
  std::shared_ptr<state::OutboundQueue> queue;
  std::optional<std::string> device_id;  // set once a pairing is accepted on this connection
  config::Config cfg;
  std::shared_ptr<state::AgentState> state;
  std::shared_ptr<ServerServices> services;
  std::map<std::string, ImageTransfer> transfers;
  std::uint64_t transfer_starts = 0;
  // Shared with the connection table.
  std::shared_ptr<ConnFlags> flags = std::make_shared<ConnFlags>();

  // Queues an envelope of `type` for this connection (false once the connection is gone).
  bool send(std::string_view type, json::Value payload) {
    return queue->push(protocol::build_envelope(type, session_id, state->next_seq(), std::move(payload)));
  }
};

// A warning this connection's peer can cause at will (bad envelopes, wrong codes): at most a few
// per address and minute, each saying how many were left out before it.
void peer_warn(const Session& s, std::string_view message, std::initializer_list<log::Field> fields);
void peer_log(log::Level level, const Session& s, std::string_view message, std::initializer_list<log::Field> fields);

// A device-chosen id as a reply may echo it when it was not accepted: at most
// ServerLimits::kMaxEchoedIdBytes, cut on a character boundary.
std::string_view echoed_id(std::string_view id);

// Handles one readable envelope. An error ends the connection.
boost::asio::awaitable<Result<void>> dispatch(Session& s, protocol::Envelope env);

boost::asio::awaitable<Result<void>> handle_pair_request(Session& s, json::Value payload);
Result<void> handle_submit_text(Session& s, json::Value payload);
boost::asio::awaitable<Result<void>> handle_clipboard_push(Session& s, json::Value payload, std::uint64_t seq);
Result<void> handle_image_start(Session& s, json::Value payload);
Result<void> handle_image_chunk(Session& s, json::Value payload);
boost::asio::awaitable<Result<void>> handle_image_commit(Session& s, json::Value payload);
Result<void> handle_image_cancel(Session& s, json::Value payload);

// Tells a newly promoted session the current focus.
void send_focus_to_promoted(state::AgentState& st, const std::optional<std::string>& promoted);

}  // namespace kestrin::server
