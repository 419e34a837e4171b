#pragma once

#include <chrono>
#include <thread>

namespace kestrin {

// Long work gives its core away now and then. On a busy machine a thread woken on the same core
// (a connection with a message waiting) otherwise waits until the scheduler preempts the work,
// which can take a whole tick: 4 ms on common Linux kernels.
class CpuShare {
 public:
  static constexpr std::chrono::microseconds kEvery{250};

  // A stretch of work begins (the thread has just slept or yielded).
  void restart() { since_ = clock::now(); }
  // Between two steps of work: yields once the stretch has lasted `kEvery`.
  void step() {
    if (clock::now() - since_ >= kEvery) {
      std::this_thread::yield();
      restart();
    }
  }

 private:
  using clock = std::chrono::steady_clock;
  clock::time_point since_ = clock::now();
};

}  // namespace kestrin
