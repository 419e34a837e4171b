/*
 * Keeps one connection's outgoing envelopes in a mutex-guarded deque along with an estimate of
 * their written size. Senders push; the single writer either pops one envelope at a time or takes
 * the whole deque, and when it finds nothing it leaves a wake callback instead. Push and close
 * both take the stored callback out under the lock and run it after releasing it, so each stored
 * callback fires at most once.
 */
#include "state/outbound_queue.hpp"

#include <algorithm>

namespace kestrin::state {
namespace {

// Estimates the written JSON length. A string counts its two quotes, an array or object its
// brackets plus a separator per item, and a key its quotes, colon and comma. Any other value
// counts 8. Example: ["ab"] gives 2 + (4 + 1) = 7.
std::size_t approx_size(const json::Value& v) {
  if (v.is_string()) return v.as_string().size() + 2;
  if (v.is_array()) {
    std::size_t n = 2;
    for (const auto& item : v.as_array()) n += approx_size(item) + 1;
    return n;
  }
  if (v.is_object()) {
    std::size_t n = 2;
    for (const auto& m : v.as_object()) n += m.key.size() + 4 + approx_size(m.value);
    return n;
  }
  return 8;
}

// The envelope's own keys and numbers, then what varies.
std::size_t approx_size(const protocol::Envelope& e) {
  return 96 + e.type.size() + e.session_id.size() + approx_size(e.payload);
}

}  // namespace

bool OutboundQueue::push(protocol::Envelope e) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    bytes_ += approx_size(e);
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

std::size_t OutboundQueue::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::optional<protocol::Envelope> OutboundQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  auto e = std::move(items_.front());
  items_.pop_front();
  // The min keeps the unsigned counter from wrapping below zero.
  bytes_ -= std::min(bytes_, approx_size(e));
  return e;
}

std::deque<protocol::Envelope> OutboundQueue::take_all_or_wait(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  // A closed queue returns whatever is left, possibly nothing, without keeping wake.
  if (items_.empty() && !closed_) {
    wake_ = std::move(wake);
    return {};
  }
  bytes_ = 0;
  // The whole deque is swapped out so the writer can send without holding the lock.
  return std::exchange(items_, {});
}

}  // namespace kestrin::state
