// Pairing: the pair code, the fingerprint check and the user's confirmation of a new device.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "platform/text.hpp"
#include "server/session.hpp"

namespace kestrin::server {
namespace asio = boost::asio;
using protocol::reason::desktop_confirm_unavailable;
using protocol::reason::desktop_rejected;
using protocol::reason::fingerprint_mismatch;
using protocol::reason::invalid_device_fingerprint;
using protocol::reason::invalid_pair_code;

namespace {

// Runs a dialog on the blocking pool; a job that ends without an answer counts as unavailable.
asio::awaitable<pairing::DialogAnswer> ask_on_blocking_pool(Session& s, pairing::DialogText text, bool warning) {
  auto prompter = s.services->prompter;
  if (!prompter) co_return pairing::DialogAnswer::unavailable;
  // A named job, not a temporary in the co_await expression: GCC 12 destroys such temporaries
  // twice.
  auto job = [prompter, text = std::move(text), warning]() -> asio::awaitable<pairing::DialogAnswer> {
    co_return pairing::ask(*prompter, text, warning);
  };
  try {
    auto answer = co_await asio::co_spawn(s.services->blocking, std::move(job), asio::use_awaitable);
    co_return answer;
  } catch (...) {
    co_return pairing::DialogAnswer::unavailable;
  }
}

// Records a newly trusted device on the blocking pool: the store's save waits for the disk
// (fsync), which an I/O thread serving other connections must not.
asio::awaitable<Result<void>> trust_on_blocking_pool(Session& s, const protocol::PairRequestPayload& req) {
  auto st = s.state;
  auto job = [st, &req]() -> asio::awaitable<Result<void>> {
    co_return st->trust_device(req.device_id, req.device_name, req.pub_key_fingerprint);
  };
  try {
    co_return co_await asio::co_spawn(s.services->blocking, std::move(job), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return Error(e.what()).context("failed to store trusted device");
  }
}

}  // namespace

asio::awaitable<Result<void>> handle_pair_request(Session& s, json::Value payload) {
  auto req = protocol::parse_pair_request(std::move(payload));
  if (!req) co_return std::move(req).error();
  auto& st = *s.state;

  bool accepted = false;
  std::optional<std::string_view> reject;
  const std::string expected = st.pair_code();

  auto& guard = st.pair_code_guard();
  const auto now = state::PairCodeGuard::Clock::now();
  if (guard.locked(s.peer_ip, now)) {
    // Locked out for guessing: the code is not even compared.
    reject = invalid_pair_code;
  } else if (req->pair_code != expected) {
    guard.record_failure(s.peer_ip, now);
    reject = invalid_pair_code;
  } else if (platform::trim(req->pub_key_fingerprint).empty()) {
    reject = invalid_device_fingerprint;
  } else if (auto known = st.trusted_device(req->device_id);
             known && known->pub_key_fingerprint == req->pub_key_fingerprint) {
    accepted = true;  // trusted and unchanged: no lock, no dialog, no write
  } else {
    auto lock = co_await s.services->pairing_lock.lock();
    auto record = st.trusted_device(req->device_id);
    if (record && record->pub_key_fingerprint == req->pub_key_fingerprint) {
      accepted = true;  // approved on another connection meanwhile
    } else {
      const bool change = record.has_value();
      auto lang = st.ui_language();
      auto text = change ? pairing::fingerprint_change_dialog(lang, req->device_name, req->device_id,
                                                              record->pub_key_fingerprint, req->pub_key_fingerprint)
                         : pairing::new_device_dialog(lang, req->device_name, req->device_id);
      auto answer = co_await ask_on_blocking_pool(s, std::move(text), change);
      switch (answer) {
        case pairing::DialogAnswer::yes:
          if (auto r = co_await trust_on_blocking_pool(s, *req); !r) co_return std::move(r).error();
          accepted = true;
          break;
        case pairing::DialogAnswer::no:
          reject = change ? fingerprint_mismatch : desktop_rejected;
          break;
        case pairing::DialogAnswer::unavailable:
          reject = desktop_confirm_unavailable;
          break;
      }
    }
  }

  const std::initializer_list<log::Field> fields = {
      {"session_id", s.session_id},
      {"device_id", req->device_id},
      {"device_name", req->device_name},
      {"fingerprint", req->pub_key_fingerprint},
      {"accepted", accepted},
      {"reject_reason", reject ? std::string(*reject) : std::string("None")}};
  // Wrong codes (and guesses while locked out) are a stranger's to repeat at will.
  if (reject == invalid_pair_code) {
    peer_log(log::Level::info, s, "pair_request received", fields);
  } else {
    log::info(kTarget, "pair_request received", fields);
  }

  std::optional<protocol::SlotState> slot;
  if (accepted) {
    auto previous = st.sessions_of_device(req->device_id);
    if (!previous.empty()) {
      log::info(kTarget, "replacing existing sessions for same device",
                {{"device_id", req->device_id}, {"count", previous.size()}});
    }
    for (const auto& id : previous) {
      st.send_to_session(id, protocol::build_envelope(protocol::msg::force_disconnect, id, st.next_seq(),
                                                      protocol::force_disconnect_payload(
                                                          protocol::reason::replaced_by_reconnect)));
      st.evict_session(id);
    }
    s.device_id = req->device_id;
    const auto now_ms = now_unix_ms();
    state::SessionHandle handle{req->device_id, req->device_name, s.queue, now_ms};
    handle.last_seen->store(now_ms);
    slot = st.register_session(s.session_id, std::move(handle));
  }

  s.send(protocol::msg::pair_confirm,
         protocol::pair_confirm_payload(accepted ? std::string_view(expected) : std::string_view(), st.desktop_id(),
                                        accepted, reject, slot));
  if (accepted) {
    s.send(protocol::msg::focus_state, protocol::focus_state_payload(st.focus()));
    st.broadcast_device_slot_state();
  }
  co_return Ok{};
}

}  // namespace kestrin::server
