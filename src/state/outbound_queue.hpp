// A connection's outbound queue: unbounded, first in first out, never blocks a sender. One
// writer drains it; senders learn that the connection is gone from push() returning false.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "protocol/protocol.hpp"

namespace kestrin::state {

class OutboundQueue {
 public:
  // The error text a sender reports when the queue has closed.
  static constexpr std::string_view kClosedError = "sending on a closed channel";

  // Appends e; false (and e dropped) when the queue has closed.
  bool push(protocol::Envelope e);
  // Closes the queue: later pushes fail. Envelopes already queued can still be taken.
  void close();
  bool is_closed() const;
  std::size_t size() const;
  // About how many bytes the queued envelopes take when written (their strings, keys and numbers).
  std::size_t bytes() const;

  std::optional<protocol::Envelope> try_pop();

  // For the writer: takes everything queued. When nothing is queued and the queue is open,
  // `wake` is kept and called once, on the pushing thread, at the next push or at close; the
  // writer then calls again. Only one waiter at a time.
  std::deque<protocol::Envelope> take_all_or_wait(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  std::deque<protocol::Envelope> items_;
  std::size_t bytes_ = 0;
  std::function<void()> wake_;
  bool closed_ = false;
};

}  // namespace kestrin::state
