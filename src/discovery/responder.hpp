// The LAN discovery responder: answers a UDP request that carries the current pair code with the
// desktop's id, name and WebSocket port.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "config/config.hpp"
#include "state/agent_state.hpp"

namespace kestrin::discovery {

inline constexpr std::size_t kReceiveBuffer = 2048;

struct DiscoverRequest {
  std::uint8_t schema_version = 0;
  std::string type;
  std::string pair_code;
};

// The object form {"schemaVersion","type","pairCode"} or the array form [1, "type", "code"].
Result<DiscoverRequest> parse_discover_request(std::string_view text);
std::string discover_response(std::string_view desktop_id, std::string_view desktop_name, unsigned short ws_port);

// COMPUTERNAME, else (off Windows) the host name, else "WindowsPC".
std::string desktop_name(const platform::EnvLookup& env);

struct ResponderOptions {
  std::string desktop_name;
  // Called once the socket is bound (tests learn the port of "127.0.0.1:0" this way).
  std::function<void(const boost::asio::ip::udp::endpoint&)> on_listening;
};

// Ends only with an error (bind, receive or send).
boost::asio::awaitable<Result<void>> run_discovery_responder(config::Config cfg, std::shared_ptr<state::AgentState> state,
                                                            ResponderOptions options);

}  // namespace kestrin::discovery
