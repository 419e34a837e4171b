// What the Control Center shows: a snapshot of the agent state and the pure rendering of it into
// rows, labels and the state of the regenerate item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/agent_state.hpp"
#include "state/store.hpp"
#include "state/ui_language.hpp"

namespace kestrin::ui {

using state::UiLanguage;

inline constexpr std::string_view kFallbackUrl = "wss://127.0.0.1:28443";

struct OnlineDevice {
  std::string device_id;
  std::string device_name;
  std::int64_t connected_at_ms = 0;
  friend bool operator==(const OnlineDevice&, const OnlineDevice&) = default;
};

struct UiSnapshot {
  std::vector<OnlineDevice> standby_devices;
  std::vector<state::TrustedDevice> trusted_devices;
  std::string pair_code;
  std::vector<std::string> connection_urls;
  std::optional<OnlineDevice> active_device;
  bool pair_code_regenerable = true;
  std::optional<std::string> listener_error;  // devices cannot connect
  UiLanguage language = UiLanguage::english;
};

// Reads each part of the state under its own lock, one after the other.
UiSnapshot take_snapshot(const state::AgentState& st);

std::string format_online_duration(std::int64_t connected_at_ms, std::int64_t now_ms, UiLanguage lang);
std::string format_time_ago(std::int64_t approved_at_ms, std::int64_t now_ms, UiLanguage lang);
// Trimmed; "—" when blank; whole up to 16 bytes; else the first and last 8 bytes (never splitting a
// character) around "...".
std::string row_fingerprint(std::string_view fingerprint);

struct StatusView {
  bool loading = false;
  std::vector<std::string> rows;            // the list's lines, in order
  std::vector<std::string> row_device_ids;  // one per row of a snapshot render (empty for "No devices")
  std::string pair_code_label;
  std::string url_label;
  std::string note_label;
  bool regenerate_enabled = false;
  std::optional<std::size_t> selection;  // the row to select
  UiLanguage language = UiLanguage::english;  // what the language cell should now hold
};

// The loading state without a snapshot (in `cell_language`), else the snapshot's rows and labels in
// its own language. `selected_device_id` is the device of the row selected before; it stays
// selected when it is still listed.
StatusView render_status(const std::optional<UiSnapshot>& snapshot, UiLanguage cell_language,
                         const std::optional<std::string>& selected_device_id, std::int64_t now_ms);

}  // namespace kestrin::ui
