// A real TLS WebSocket client for tests: connects over loopback, writes envelopes and collects
// what the agent sends on a background thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "protocol/protocol.hpp"

namespace kestrin::test {

class WsClient {
 public:
  // With `reading` false nothing is read until start_reading(), as a device that ignores its
  // answers would do.
  explicit WsClient(unsigned short port, bool reading = true);
  void start_reading();
  ~WsClient();

  // Sends one text message (or a binary one).
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // Sends an envelope of `type` with the payload given as JSON text.
  void send(const std::string& type, const std::string& payload_json, std::uint64_t seq = 1);

  // The next envelope the agent sent, or nullopt after `timeout` or once the connection has ended.
  std::optional<protocol::Envelope> recv(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next envelope of `type`, skipping others.
  std::optional<protocol::Envelope> recv_type(std::string_view type,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True once the agent has closed the connection (waits up to `timeout`).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The code of the agent's close frame once the connection has ended, 0 when it sent none.
  int close_code();
  // Closes with a WebSocket close frame.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A payload field as text: strings as they are, numbers in decimal, "true"/"false", "<null>", or
// "<missing>".
std::string field(const protocol::Envelope& e, const char* key);

// The JSON text of a pair_request payload.
std::string pair_payload(const std::string& device_id, const std::string& code, const std::string& fingerprint = "fp-1",
                         const std::string& name = "Phone");

}  // namespace kestrin::test
