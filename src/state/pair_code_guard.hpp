// Limits pair code guessing per remote address, for pairing requests and discovery alike: after
// 5 wrong codes within 60 s the address is not checked at all for 60 s, doubling with each
// repeated lockout up to an hour.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace kestrin::state {

class PairCodeGuard {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kFirstLockout{60};
  static constexpr std::chrono::seconds kMaxLockout{3600};
  // Addresses remembered at most; the stalest are forgotten first.
  static constexpr std::size_t kMaxTracked = 4096;

  // True while `addr` is locked out: its codes are not even compared.
  bool locked(const std::string& addr, Clock::time_point now);
  // Counts a wrong code; logs one warning when this starts a lockout.
  void record_failure(const std::string& addr, Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point window_start;
    int failures = 0;
    Clock::time_point locked_until;
    std::chrono::seconds next_lockout = kFirstLockout;
    Clock::time_point last_seen;
  };
  void prune(Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace kestrin::state
