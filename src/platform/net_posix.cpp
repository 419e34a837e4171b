/*
 * Implements the POSIX network helpers with plain socket calls; none of them keeps state.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net.hpp"

namespace kestrin::platform {

std::optional<std::string> local_ipv4_toward(std::string_view ipv4, unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // The chain stops at the first failure. For example, text that is not a dotted IPv4 address
  // makes inet_pton return 0, and the result stays nullopt.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::inet_pton(AF_INET, std::string(ipv4).c_str(), &to.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN];
    // connect has fixed the route, so getsockname now reports the local address the system chose.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
        ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) {
      out = buf;
    }
  }
  ::close(fd);
  // The socket is closed on every path once it has been opened.
  return out;
}

std::optional<std::string> ipv6_canonical(std::string_view text) {
  in6_addr addr{};
  // Parsing and then printing produces the canonical form, so 2001:0db8:0:0::1 becomes
  // 2001:db8::1.
  if (::inet_pton(AF_INET6, std::string(text).c_str(), &addr) != 1) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, &addr, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> host_name() {
  char buf[256] = {};
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it without a NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

bool reuse_address_is_safe() { return true; }

bool set_tcp_keepalive(std::intptr_t native_socket, int idle_s, int interval_s, int count) {
  const int fd = static_cast<int>(native_socket);
  const int on = 1;
  // The options are set in order and the first refusal ends the chain, which can leave keep-alive
  // on with the system's default timing.
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
}

}  // namespace kestrin::platform
