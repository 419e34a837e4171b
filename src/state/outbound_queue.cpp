#include "state/outbound_queue.hpp"

namespace kestrin::state {

bool OutboundQueue::push(protocol::Envelope e) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(e));
    wake = std::move(wake_);
    wake_ = nullptr;
  }
  // Outside the lock: the writer may come straight back for the items.
  if (wake) wake();
  return true;
}

void OutboundQueue::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake = std::move(wake_);
    wake_ = nullptr;
  }
  if (wake) wake();
}

bool OutboundQueue::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t OutboundQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::optional<protocol::Envelope> OutboundQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  auto e = std::move(items_.front());
  items_.pop_front();
  return e;
}

std::deque<protocol::Envelope> OutboundQueue::take_all_or_wait(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (items_.empty() && !closed_) {
    wake_ = std::move(wake);
    return {};
  }
  return std::exchange(items_, {});
}

}  // namespace kestrin::state
