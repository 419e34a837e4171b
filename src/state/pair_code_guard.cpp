/*
 * Counts wrong pair codes per address in a mutex-guarded map. record_failure counts failures
 * within a window and sets a lockout, and locked reports that lockout. Before a new address is
 * added to a full map, prune makes room.
 */
#include "state/pair_code_guard.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace kestrin::state {

bool PairCodeGuard::locked(const std::string& addr, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(addr);
  return it != entries_.end() && now < it->second.locked_until;
}

void PairCodeGuard::record_failure(const std::string& addr, Clock::time_point now) {
  std::chrono::seconds started{0};
  {
    std::lock_guard lock(mutex_);
    if (!entries_.contains(addr) && entries_.size() >= kMaxTracked) prune(now);
    auto& e = entries_[addr];
    e.last_seen = now;
    // A first failure, or one arriving more than kWindow after the window began, starts a fresh
    // count.
    if (e.failures == 0 || now - e.window_start > kWindow) {
      e.window_start = now;
      e.failures = 0;
    }
    // The fifth failure in the window locks the address for next_lockout and doubles the next
    // lockout: 60, 120, 240 and so on, capped at 3600 s. The count then restarts.
    if (++e.failures >= kMaxFailures) {
      started = e.next_lockout;
      e.locked_until = now + e.next_lockout;
      e.next_lockout = std::min(e.next_lockout * 2, kMaxLockout);
      e.failures = 0;
    }
  }
  // The warning is logged only after the mutex is released.
  if (started.count() > 0) {
    log::warn("kestrin_windows_agent::state", "too many wrong pair codes; ignoring address",
              {{"addr", addr}, {"lockout_secs", started.count()}});
  }
}

void PairCodeGuard::prune(Clock::time_point now) {
  // Forget addresses quiet for longer than the longest lockout (nothing of theirs is running);
  // if that frees nothing, forget the one seen longest ago.
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last_seen > kMaxLockout; });
  if (entries_.size() >= kMaxTracked) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
    entries_.erase(oldest);
  }
}

}  // namespace kestrin::state
