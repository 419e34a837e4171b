/*
 * Fills a buffer from getrandom, looping because one call may return fewer bytes than asked or be
 * interrupted; any other failure aborts the process.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/random.hpp"

namespace kestrin::platform {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: the system random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kestrin::platform
