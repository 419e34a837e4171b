// The one shared record of the running agent: the session registry and device slots, the
// outbound sequence counter, the focus cell, the pair code, the trusted devices and the
// interface language. Every lock here guards only in-memory data and is held for a copy, an
// insert, a removal or a lookup; file writes happen outside them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "protocol/protocol.hpp"
#include "state/outbound_queue.hpp"
#include "state/pair_code_guard.hpp"
#include "state/store.hpp"
#include "state/ui_language.hpp"

namespace kestrin::state {

using protocol::SlotState;

// The registry entry of a paired session.
struct SessionHandle {
  std::string device_id;
  std::string device_name;
  std::shared_ptr<OutboundQueue> tx;
  std::int64_t connected_at_ms = 0;
  // Shared with the session's reader, which stores the time of each message it receives.
  std::shared_ptr<std::atomic<std::int64_t>> last_seen = std::make_shared<std::atomic<std::int64_t>>(0);
};

struct AgentStateInit {
  std::string pair_code;
  bool pair_code_regenerable = true;
  std::string desktop_id;
  std::filesystem::path trusted_devices_path;
  std::filesystem::path settings_path;
  std::vector<std::string> connection_urls;
  UiLanguage ui_language = UiLanguage::english;
};

class AgentState {
 public:
  // Loads the trusted devices (a broken file gives an empty store and a warning). Never fails.
  static std::shared_ptr<AgentState> create(AgentStateInit init);

  // ---- Counter
  // The counter's value before an atomic increment: the first caller gets 1.
  std::uint64_t next_seq() { return next_seq_.fetch_add(1, std::memory_order_relaxed); }

  // ---- Session registry and slots
  SlotState register_session(const std::string& session_id, SessionHandle handle);
  // Removes the session; if it held the active slot, promotes the oldest registered standby
  // session and returns its id. The caller follows with broadcast_device_slot_state().
  std::optional<std::string> unregister_session(const std::string& session_id);
  // Removes the session without promoting anyone (used when the same device pairs again).
  void evict_session(const std::string& session_id);
  std::vector<std::string> sessions_of_device(const std::string& device_id) const;
  void touch_session(const std::string& session_id, std::int64_t now_ms) const;
  std::vector<std::string> stale_sessions(std::int64_t now_ms, std::int64_t limit_ms) const;
  bool is_active_session(const std::string& session_id) const;
  bool is_registered(const std::string& session_id) const;

  // ---- Fan-out
  // Queues e for the session; false when it is not registered or its queue has closed.
  bool send_to_session(const std::string& session_id, protocol::Envelope e) const;
  // Queues a copy of e for every registered session (same sessionId and seq for all).
  void broadcast(const protocol::Envelope& e) const;
  // Tells every registered session its slot, one envelope (and one seq) per session.
  void broadcast_device_slot_state();
  // Sends "force_disconnect" with `reason` to the active session; nothing when the slot is empty.
  void disconnect_active(std::string_view reason);

  // Copies for display and for the watchdog.
  std::vector<std::pair<std::string, SessionHandle>> sessions_snapshot() const;
  std::size_t session_count() const;
  std::optional<std::string> active_session() const;
  std::vector<std::string> standby_queue() const;

  // ---- Cells
  protocol::FocusState focus() const;
  void set_focus(protocol::FocusState focus);
  // Runs f with the last applied clipboard push hash, holding its lock for the whole call so that
  // pushes are applied one at a time.
  template <class F>
  auto with_last_clipboard_hash(F&& f) {
    std::lock_guard lock(clipboard_hash_mutex_);
    return f(last_clipboard_hash_);
  }
  std::vector<std::string> connection_urls() const;
  // Why devices cannot connect, once the listener has failed (the port could not be opened).
  std::optional<std::string> listener_error() const;
  void set_listener_error(std::string err);
  const std::string& desktop_id() const { return desktop_id_; }
  const std::filesystem::path& trusted_devices_path() const { return trusted_devices_path_; }
  const std::filesystem::path& settings_path() const { return settings_path_; }

  // ---- Pair code
  std::string pair_code() const;
  bool pair_code_regenerable() const { return pair_code_regenerable_; }
  // Wrong-code counting per remote address, shared by pairing and discovery.
  PairCodeGuard& pair_code_guard() { return pair_code_guard_; }
  // Draws a new code (differing from the current one unless two draws in a row equal it),
  // stores it in the settings file and then publishes it. Blocks on the file write.
  Result<std::string> regenerate_pair_code();
  Result<void> set_pair_code(std::string_view candidate);

  // ---- Trusted devices
  std::optional<TrustedDevice> trusted_device(const std::string& device_id) const;
  TrustedDeviceMap trusted_devices() const;
  // Records the device as approved now and saves the store. On a failed save the record stays
  // in memory and the error is returned. Blocks on the file write.
  Result<void> trust_device(const std::string& device_id, const std::string& device_name,
                            const std::string& fingerprint);
  // Removes the record, saves the store, then asks every session of the device to disconnect
  // ("TRUST_REVOKED"). On a failed save nobody is disconnected.
  Result<void> revoke_trust(const std::string& device_id);

  // ---- Interface language
  UiLanguage ui_language() const;
  // Stores the tag in the settings file first; the cell changes only when that worked.
  Result<void> set_ui_language(UiLanguage lang);

  explicit AgentState(AgentStateInit init, TrustedDeviceMap trusted);

 private:
  Result<void> save_trusted_newest();

  const std::string desktop_id_;
  const std::filesystem::path trusted_devices_path_;
  const std::filesystem::path settings_path_;
  const bool pair_code_regenerable_;

  // Lock order where more than one is held: active slot, standby queue, registry.
  mutable std::shared_mutex sessions_mutex_;
  std::map<std::string, SessionHandle> sessions_;
  mutable std::shared_mutex active_mutex_;
  std::optional<std::string> active_session_;
  mutable std::shared_mutex standby_mutex_;
  std::deque<std::string> standby_queue_;

  mutable std::shared_mutex trusted_mutex_;
  TrustedDeviceMap trusted_;
  // Serialises saves of the trusted store; each save copies the map after taking it, so the
  // newest records are what ends up on disk.
  std::mutex trusted_save_mutex_;

  mutable std::shared_mutex focus_mutex_;
  protocol::FocusState focus_;
  std::mutex clipboard_hash_mutex_;
  std::optional<std::string> last_clipboard_hash_;

  mutable std::shared_mutex pair_code_mutex_;
  std::string pair_code_;
  PairCodeGuard pair_code_guard_;
  mutable std::shared_mutex language_mutex_;
  UiLanguage ui_language_;
  mutable std::shared_mutex urls_mutex_;
  std::vector<std::string> connection_urls_;
  std::optional<std::string> listener_error_;  // under urls_mutex_

  std::atomic<std::uint64_t> next_seq_{1};
};

}  // namespace kestrin::state
