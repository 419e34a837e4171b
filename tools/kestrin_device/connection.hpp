// One TLS WebSocket connection to the agent, with timeouts on every step and the agent's
// certificate fingerprint (SHA-256 of its DER form) available for pinning.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "protocol/protocol.hpp"

namespace kestrin::device {

struct Url {
  std::string host;
  std::string port;
};
// "wss://host:port" (a path after the port is allowed and ignored; IPv6 hosts in brackets).
Result<Url> parse_url(std::string_view url);

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const Url& url, std::chrono::milliseconds timeout);
  ~Connection();

  const std::string& cert_sha256() const { return cert_sha256_; }
  Result<void> send(std::string_view type, json::Value payload, std::uint64_t seq);
  // The next envelope, or an error on timeout or when the agent closed the connection.
  Result<protocol::Envelope> recv(std::chrono::milliseconds timeout);
  Result<protocol::Envelope> recv_type(std::string_view type, std::chrono::milliseconds timeout);
  // Reads envelopes for as long as `on_message` returns true, sending a heartbeat every
  // `heartbeat_every` meanwhile; one read stays pending throughout, so quiet periods cost nothing.
  // Ends with an error when the connection does.
  Result<void> listen(const std::function<bool(const protocol::Envelope&)>& on_message,
                      std::chrono::milliseconds heartbeat_every);
  void close();

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string cert_sha256_;
};

}  // namespace kestrin::device
