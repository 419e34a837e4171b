// Text submission and clipboard pushes: the active device's typing and text to the desktop.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"
#include "server/on_lane.hpp"
#include "server/session.hpp"

namespace kestrin::server {
namespace asio = boost::asio;
using namespace protocol;

namespace {

void submit_result(Session& s, std::optional<std::string_view> why) {
  s.send(msg::submit_result, submit_result_payload(!why, why));
}

// One typing job, run on the desktop lane: jobs start in the order the handler queued them and
// never overlap. The answer goes through the connection's own
// queue, and is dropped silently once the connection is gone.
asio::awaitable<void> typing_job(std::shared_ptr<state::OutboundQueue> queue, std::string session_id,
                                 std::shared_ptr<state::AgentState> st,
                                 std::shared_ptr<injector::KeyboardSink> keyboard, std::string action,
                                 std::string text) {
  std::optional<std::string_view> why;
  try {
    if (!injector::run_injection(*keyboard, action, text)) why = reason::injection_blocked;
  } catch (...) {
    why = reason::unknown_error;  // the job ended without an outcome
  }
  queue->push(build_envelope(msg::submit_result, session_id, st->next_seq(), submit_result_payload(!why, why)));
  co_return;
}

}  // namespace

Result<void> handle_submit_text(Session& s, json::Value payload) {
  auto p = parse_submit_text(std::move(payload));
  if (!p) return std::move(p).error();
  if (!s.state->is_active_session(s.session_id)) {
    submit_result(s, reason::busy_active_device);
    return Ok{};
  }
  if (p->require_editable && !s.state->focus().editable) {
    submit_result(s, reason::not_editable);
    return Ok{};
  }
  // Queued here, in arrival order; the handler goes back to reading at once.
  asio::co_spawn(s.services->injection_lane,
                 typing_job(s.queue, s.session_id, s.state, s.services->desktop.keyboard,
                            injector::normalize_action(p->action), std::move(p->text)),
                 asio::detached);
  return Ok{};
}

asio::awaitable<Result<void>> handle_clipboard_push(Session& s, json::Value payload, std::uint64_t seq) {
  auto p = parse_clipboard_push(std::move(payload));
  if (!p) co_return std::move(p).error();
  if (s.state->is_registered(s.session_id)) {
    // On the desktop lane, after the typing and pastes that came before it; the ack waits for it.
    co_await on_lane(s, [&] {
      auto& clipboard = *s.services->desktop.clipboard;
      s.state->with_last_clipboard_hash([&](std::optional<std::string>& last) {
        if (last && *last == p->content_hash) return;  // a repeat of the last applied push
        auto outcome = image_clipboard::set_clipboard_text(clipboard, p->text);
        if (outcome == image_clipboard::ClipboardOutcome::ok) {
          last = p->content_hash;
        } else {
          log::warn(kTarget, "failed to set clipboard", {{"err", image_clipboard::outcome_text(outcome)}});
        }
      });
      return true;
    });
  }
  s.send(msg::ack, ack_payload(seq));
  co_return Ok{};
}

}  // namespace kestrin::server
