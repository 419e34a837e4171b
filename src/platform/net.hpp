#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::platform {

// The local IPv4 address the system would use to reach `ipv4:port`: a UDP socket is bound to
// 0.0.0.0:0 and connected there (connecting a UDP socket sends nothing), then its local address
// is read. nullopt on any failure or when the local address is not IPv4.
std::optional<std::string> local_ipv4_toward(std::string_view ipv4, unsigned short port);

// The canonical text of an IPv6 address (RFC 5952), or nullopt when `text` is not one.
std::optional<std::string> ipv6_canonical(std::string_view text);

// This machine's host name (Linux); nullopt where there is none to ask (Windows uses COMPUTERNAME).
std::optional<std::string> host_name();

// Whether listeners may set SO_REUSEADDR: on Linux it only allows a quick restart past TIME_WAIT;
// on Windows it would let another program take over the port, so it is never set there.
bool reuse_address_is_safe();

// Turns on TCP keep-alive for a connected socket: the first probe after `idle_s` seconds of
// silence, then every `interval_s` seconds, the connection dropped after `count` unanswered probes,
// so a peer that vanished without closing is noticed. False when the system refused.
bool set_tcp_keepalive(std::intptr_t native_socket, int idle_s, int interval_s, int count);

}  // namespace kestrin::platform
