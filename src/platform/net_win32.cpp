#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <mstcpip.h>

#include "platform/net.hpp"

namespace kestrin::platform {
namespace {

// Winsock must be started in every caller that may run before the network service does.
struct WinsockScope {
  bool ok;
  WinsockScope() {
    WSADATA data;
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockScope() {
    if (ok) ::WSACleanup();
  }
};

}  // namespace

std::optional<std::string> local_ipv4_toward(std::string_view ipv4, unsigned short port) {
  WinsockScope ws;
  if (!ws.ok) return std::nullopt;
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::inet_pton(AF_INET, std::string(ipv4).c_str(), &to.sin_addr) == 1 &&
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    int len = sizeof local;
    char buf[INET_ADDRSTRLEN];
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
        ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) {
      out = buf;
    }
  }
  ::closesocket(s);
  return out;
}

std::optional<std::string> ipv6_canonical(std::string_view text) {
  WinsockScope ws;
  in6_addr addr{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), &addr) != 1) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, &addr, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> host_name() { return std::nullopt; }

bool reuse_address_is_safe() { return false; }

bool set_tcp_keepalive(std::intptr_t native_socket, int idle_s, int interval_s, int /*count*/) {
  // Windows takes idle time and interval in one call; the number of probes is fixed by the
  // system (10 since Vista).
  tcp_keepalive vals{};
  vals.onoff = 1;
  vals.keepalivetime = static_cast<ULONG>(idle_s) * 1000;
  vals.keepaliveinterval = static_cast<ULONG>(interval_s) * 1000;
  DWORD returned = 0;
  return ::WSAIoctl(static_cast<SOCKET>(native_socket), SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned,
                    nullptr, nullptr) == 0;
}

}  // namespace kestrin::platform
