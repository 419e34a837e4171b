/*
 * Keeps the state the agent's connections share, with a separate reader-writer lock for each part:
 * the session registry, the single active slot with its standby queue, focus, listener URLs, pair
 * code, trusted devices and interface language. A session is registered with a handle that carries
 * its outbound queue, device id and name, and a last-seen clock. Registering a session fills the
 * active slot or queues the session as standby, and unregistering the active session promotes the
 * first standby that is still registered. Fan-out pushes envelopes onto the sessions' queues while
 * holding the registry lock shared. The pair code and language are written to the settings file
 * before memory changes, so a failed write keeps the old value.
 */
#include "state/agent_state.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "platform/text.hpp"
#include "state/pair_code.hpp"

namespace kestrin::state {
namespace {
constexpr std::string_view kTarget = "kestrin_windows_agent::state";
}  // namespace

// A trusted-device file that fails to load is logged and replaced by an empty map, so a bad file
// never stops the agent from starting.
std::shared_ptr<AgentState> AgentState::create(AgentStateInit init) {
  // Nothing saves yet: what a killed save left behind can go.
  remove_stale_temp_files(init.settings_path);
  remove_stale_temp_files(init.trusted_devices_path);
  TrustedDeviceMap trusted;
  if (auto loaded = load_trusted_devices(init.trusted_devices_path)) {
    trusted = std::move(loaded).value();
  } else {
    log::warn(kTarget, "failed to load trusted devices; starting empty",
              {{"err", loaded.error().to_string()}, {"path", init.trusted_devices_path}});
  }
  log::info(kTarget, "trusted devices loaded",
            {{"path", init.trusted_devices_path}, {"trusted_count", trusted.size()}});
  return std::make_shared<AgentState>(std::move(init), std::move(trusted));
}

AgentState::AgentState(AgentStateInit init, TrustedDeviceMap trusted)
    : desktop_id_(std::move(init.desktop_id)),
      trusted_devices_path_(std::move(init.trusted_devices_path)),
      settings_path_(std::move(init.settings_path)),
      pair_code_regenerable_(init.pair_code_regenerable),
      trusted_(std::move(trusted)),
      pair_code_(std::move(init.pair_code)),
      ui_language_(init.ui_language),
      connection_urls_(std::move(init.connection_urls)) {}

// ---- Session registry and slots ------------------------------------------------------------------

SlotState AgentState::register_session(const std::string& session_id, SessionHandle handle) {
  {
    std::unique_lock lock(sessions_mutex_);
    // Registering an id that is already present replaces its handle instead of adding a second
    // entry.
    sessions_.insert_or_assign(session_id, std::move(handle));
  }
  {
    std::unique_lock lock(active_mutex_);
    // The first session to find the slot empty takes it, so the first of several sessions to
    // register becomes active and the rest queue behind it.
    if (!active_session_) {
      active_session_ = session_id;
      return SlotState::active;
    }
  }
  std::unique_lock lock(standby_mutex_);
  // The check keeps each id in the queue once, even when the same session registers again.
  if (std::find(standby_queue_.begin(), standby_queue_.end(), session_id) == standby_queue_.end()) {
    standby_queue_.push_back(session_id);
  }
  return SlotState::standby;
}

std::optional<std::string> AgentState::unregister_session(const std::string& session_id) {
  {
    std::unique_lock lock(sessions_mutex_);
    sessions_.erase(session_id);
  }
  {
    std::unique_lock lock(standby_mutex_);
    std::erase(standby_queue_, session_id);
  }
  // The lock order here is active, then standby, then the registry held shared. Any other path
  // that takes two of these locks must take them in the same order.
  std::unique_lock active(active_mutex_);
  if (active_session_ != session_id) return std::nullopt;
  active_session_.reset();
  std::unique_lock standby(standby_mutex_);
  // The queue is first in, first out. Entries whose session is no longer in the registry are
  // dropped until a registered one is found. If none is found, the slot stays empty and nothing is
  // returned.
  while (!standby_queue_.empty()) {
    std::string next = std::move(standby_queue_.front());
    standby_queue_.pop_front();
    bool registered;
    {
      std::shared_lock lock(sessions_mutex_);
      registered = sessions_.contains(next);
    }
    if (registered) {
      active_session_ = next;
      return next;
    }
  }
  return std::nullopt;
}

// Unlike unregister_session, this never promotes a standby session: an evicted active session
// leaves the slot empty.
void AgentState::evict_session(const std::string& session_id) {
  {
    std::unique_lock lock(sessions_mutex_);
    sessions_.erase(session_id);
  }
  {
    std::unique_lock lock(standby_mutex_);
    std::erase(standby_queue_, session_id);
  }
  std::unique_lock lock(active_mutex_);
  if (active_session_ == session_id) active_session_.reset();
}

std::vector<std::string> AgentState::sessions_of_device(const std::string& device_id) const {
  std::vector<std::string> out;
  std::shared_lock lock(sessions_mutex_);
  for (const auto& [id, h] : sessions_) {
    if (h.device_id == device_id) out.push_back(id);
  }
  return out;
}

// last_seen is reached through the handle, so the shared lock is enough to store into it. An id
// that is not registered is ignored.
void AgentState::touch_session(const std::string& session_id, std::int64_t now_ms) const {
  std::shared_lock lock(sessions_mutex_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) it->second.last_seen->store(now_ms);
}

std::vector<std::string> AgentState::stale_sessions(std::int64_t now_ms, std::int64_t limit_ms) const {
  std::vector<std::string> out;
  std::shared_lock lock(sessions_mutex_);
  for (const auto& [id, h] : sessions_) {
    // Wrapping difference, as a signed 64-bit subtraction would give.
    auto diff = static_cast<std::int64_t>(static_cast<std::uint64_t>(now_ms) -
                                          static_cast<std::uint64_t>(h.last_seen->load()));
    // For example, with last_seen at 10'000 and now at 60'000, diff is 50'000, and a 45'000 limit
    // marks the session stale. A last_seen later than now gives a negative diff, and that session
    // is never stale.
    if (diff > limit_ms) out.push_back(id);
  }
  return out;
}

bool AgentState::is_active_session(const std::string& session_id) const {
  std::shared_lock lock(active_mutex_);
  return active_session_ == session_id;
}

bool AgentState::is_registered(const std::string& session_id) const {
  std::shared_lock lock(sessions_mutex_);
  return sessions_.contains(session_id);
}

// ---- Fan-out -------------------------------------------------------------------------------------

bool AgentState::send_to_session(const std::string& session_id, protocol::Envelope e) const {
  std::shared_lock lock(sessions_mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return false;
  // Returns false both for an unknown id and for a queue that refuses the push.
  return it->second.tx->push(std::move(e));
}

void AgentState::broadcast(const protocol::Envelope& e) const {
  std::shared_lock lock(sessions_mutex_);
  for (const auto& [id, h] : sessions_) {
    if (!h.tx->push(e)) {
      log::warn(kTarget, "failed to send envelope to session",
                {{"session_id", id}, {"err", OutboundQueue::kClosedError}});
    }
  }
}

void AgentState::broadcast_device_slot_state() {
  std::string active_device_id;
  std::string active_device_name;
  // With no active session, or one no longer registered, the name fields go out empty.
  if (auto active = active_session()) {
    std::shared_lock lock(sessions_mutex_);
    if (auto it = sessions_.find(*active); it != sessions_.end()) {
      active_device_id = it->second.device_id;
      active_device_name = it->second.device_name;
    }
  }
  std::uint64_t standby_count;
  {
    std::shared_lock lock(standby_mutex_);
    standby_count = standby_queue_.size();
  }
  auto registry = sessions_snapshot();
  auto active = active_session();
  // Each session gets its own envelope with its own sequence number, and only the active session's
  // envelope says it holds the slot.
  for (const auto& [id, h] : registry) {
    bool is_active = active == id;
    auto e = protocol::build_envelope(
        protocol::msg::device_slot_state, id, next_seq(),
        protocol::device_slot_state_payload(is_active ? SlotState::active : SlotState::standby, active_device_id,
                                            active_device_name, standby_count, is_active));
    h.tx->push(std::move(e));  // a closed queue is skipped silently
  }
}

// Only queues a force_disconnect to the active session. The slot itself is cleared later, when
// that session unregisters.
void AgentState::disconnect_active(std::string_view reason) {
  auto active = active_session();
  if (!active) return;
  std::shared_lock lock(sessions_mutex_);
  auto it = sessions_.find(*active);
  if (it == sessions_.end()) return;
  it->second.tx->push(protocol::build_envelope(protocol::msg::force_disconnect, *active, next_seq(),
                                               protocol::force_disconnect_payload(reason)));
}

std::vector<std::pair<std::string, SessionHandle>> AgentState::sessions_snapshot() const {
  std::shared_lock lock(sessions_mutex_);
  return {sessions_.begin(), sessions_.end()};
}

std::size_t AgentState::session_count() const {
  std::shared_lock lock(sessions_mutex_);
  return sessions_.size();
}

std::optional<std::string> AgentState::active_session() const {
  std::shared_lock lock(active_mutex_);
  return active_session_;
}

std::vector<std::string> AgentState::standby_queue() const {
  std::shared_lock lock(standby_mutex_);
  return {standby_queue_.begin(), standby_queue_.end()};
}

// ---- Cells ---------------------------------------------------------------------------------------

protocol::FocusState AgentState::focus() const {
  std::shared_lock lock(focus_mutex_);
  return focus_;
}

void AgentState::set_focus(protocol::FocusState focus) {
  std::unique_lock lock(focus_mutex_);
  focus_ = std::move(focus);
}

std::vector<std::string> AgentState::connection_urls() const {
  std::shared_lock lock(urls_mutex_);
  return connection_urls_;
}

std::optional<std::string> AgentState::listener_error() const {
  std::shared_lock lock(urls_mutex_);
  return listener_error_;
}

void AgentState::set_listener_error(std::string err) {
  std::unique_lock lock(urls_mutex_);
  listener_error_ = std::move(err);
}

// ---- Pair code -----------------------------------------------------------------------------------

std::string AgentState::pair_code() const {
  std::shared_lock lock(pair_code_mutex_);
  return pair_code_;
}

Result<std::string> AgentState::regenerate_pair_code() {
  if (!pair_code_regenerable_) return Error("pair code is locked by KESTRIN_PAIR_CODE");
  std::string code = generate_pair_code();
  // A code equal to the current one is drawn again once, so the user usually sees a change.
  if (code == pair_code()) code = generate_pair_code();
  if (auto r = set_pair_code(code); !r) return std::move(r).error();
  return code;
}

Result<void> AgentState::set_pair_code(std::string_view candidate) {
  // Surrounding whitespace is trimmed before the code is checked, so " 123456 " is stored as
  // "123456".
  auto code = platform::trim(candidate);
  if (!is_valid_pair_code(code)) return Error("pair code must be 6 digits");
  // The code is persisted first, and the in-memory code changes only after the file write
  // succeeds.
  if (auto r = update_settings_field(settings_path_, SettingsField::pair_code, std::string(code)); !r) return r;
  std::unique_lock lock(pair_code_mutex_);
  pair_code_ = code;
  return Ok{};
}

// ---- Trusted devices -----------------------------------------------------------------------------

std::optional<TrustedDevice> AgentState::trusted_device(const std::string& device_id) const {
  std::shared_lock lock(trusted_mutex_);
  if (auto it = trusted_.find(device_id); it != trusted_.end()) return it->second;
  return std::nullopt;
}

TrustedDeviceMap AgentState::trusted_devices() const {
  std::shared_lock lock(trusted_mutex_);
  return trusted_;
}

Result<void> AgentState::save_trusted_newest() {
  // The snapshot is taken inside the save lock, so saves run one after another and the last one to
  // run writes the newest map.
  std::lock_guard save(trusted_save_mutex_);
  return save_trusted_devices(trusted_devices_path_, trusted_devices());
}

Result<void> AgentState::trust_device(const std::string& device_id, const std::string& device_name,
                                      const std::string& fingerprint) {
  {
    std::unique_lock lock(trusted_mutex_);
    // Trusting a known device again replaces its name, fingerprint and time.
    trusted_.insert_or_assign(device_id, TrustedDevice{device_id, device_name, fingerprint, now_unix_ms()});
  }
  return save_trusted_newest();
}

Result<void> AgentState::revoke_trust(const std::string& device_id) {
  {
    std::unique_lock lock(trusted_mutex_);
    trusted_.erase(device_id);
  }
  // The entry has already left memory here. Sessions are told to disconnect only after the save
  // succeeds.
  if (auto r = save_trusted_newest(); !r) return r;
  for (const auto& [id, h] : sessions_snapshot()) {
    // Every open session of the revoked device is told, not just the active one.
    if (h.device_id != device_id) continue;
    h.tx->push(protocol::build_envelope(protocol::msg::force_disconnect, id, next_seq(),
                                        protocol::force_disconnect_payload(protocol::reason::trust_revoked)));
  }
  return Ok{};
}

// ---- Interface language --------------------------------------------------------------------------

UiLanguage AgentState::ui_language() const {
  std::shared_lock lock(language_mutex_);
  return ui_language_;
}

Result<void> AgentState::set_ui_language(UiLanguage lang) {
  // The language tag is written to the settings file first, so a failed write leaves the current
  // language in place.
  if (auto r = update_settings_field(settings_path_, SettingsField::ui_language, std::string(ui_language_tag(lang)));
      !r)
    return r;
  std::unique_lock lock(language_mutex_);
  ui_language_ = lang;
  return Ok{};
}

}  // namespace kestrin::state
