// A connection's messages, handed to their handlers by type; the helpers every handler uses.
#include "base/utf8_cut.hpp"
#include "server/session.hpp"

namespace kestrin::server {
namespace asio = boost::asio;

void peer_log(log::Level level, const Session& s, std::string_view message, std::initializer_list<log::Field> fields) {
  log::write_limited(s.services->peer_warnings, s.peer_ip + "|" + std::string(message), level, kTarget, message,
                     fields);
}

void peer_warn(const Session& s, std::string_view message, std::initializer_list<log::Field> fields) {
  peer_log(log::Level::warn, s, message, fields);
}

std::string_view echoed_id(std::string_view id) {
  return id.substr(0, utf8_prefix_length(id, ServerLimits::kMaxEchoedIdBytes));
}

void send_focus_to_promoted(state::AgentState& st, const std::optional<std::string>& promoted) {
  if (!promoted) return;
  st.send_to_session(*promoted, protocol::build_envelope(protocol::msg::focus_state, *promoted, st.next_seq(),
                                                         protocol::focus_state_payload(st.focus())));
}

asio::awaitable<Result<void>> dispatch(Session& s, protocol::Envelope env) {
  using namespace protocol;
  const auto& type = env.type;
  if (type == msg::heartbeat) {
    s.send(msg::ack, ack_payload(env.seq));
    co_return Ok{};
  }
  if (type == msg::pair_request) {
    // While it is decided (perhaps by the user), the connection is never closed to make room.
    s.flags->deciding.store(true);
    auto r = co_await handle_pair_request(s, std::move(env.payload));
    s.flags->deciding.store(false);
    co_return r;
  }
  if (type == msg::submit_text) co_return handle_submit_text(s, std::move(env.payload));
  if (type == msg::clipboard_push) co_return co_await handle_clipboard_push(s, std::move(env.payload), env.seq);
  if (type == msg::image_send_start) co_return handle_image_start(s, std::move(env.payload));
  if (type == msg::image_send_chunk) co_return handle_image_chunk(s, std::move(env.payload));
  if (type == msg::image_send_commit) co_return co_await handle_image_commit(s, std::move(env.payload));
  if (type == msg::image_send_cancel) co_return handle_image_cancel(s, std::move(env.payload));
  peer_warn(s, "unknown message type", {{"other", type}});
  co_return Ok{};
}

}  // namespace kestrin::server
