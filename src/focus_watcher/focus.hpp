// The focus watcher: what the focused control is, classified from raw facts that a probe gathers
// (UI Automation first, then the window-class heuristic), published on every change.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "protocol/protocol.hpp"
#include "state/agent_state.hpp"

namespace kestrin::focus_watcher {

using protocol::FocusState;

inline constexpr std::int32_t kUiaEditControlTypeId = 50004;
inline constexpr std::int32_t kUiaDocumentControlTypeId = 50030;
inline constexpr std::chrono::milliseconds kPollPause{250};

// ---- Rules (pure) -----------------------------------------------------------------------------------

bool is_editable_class(std::string_view class_name);
bool has_editable_type_word(std::string_view localized_control_type);
bool is_caret_class(std::string_view class_name);
// "Edit", "Document" or "Other", then "/" and the localized type when there is one.
std::string control_type_text(std::int32_t control_type, std::string_view localized_control_type);
// The application name from an executable name (QQ, WeChat, the name without ".exe"), or the
// fallback text, or "Unknown".
std::string app_name_from_exe(std::optional<std::string_view> exe_name, std::string_view fallback);

// What UI Automation reports of the focused element.
struct UiaFacts {
  std::int32_t control_type = 0;
  bool is_enabled = false;
  bool has_keyboard_focus = false;
  bool is_offscreen = false;
  std::string class_name;
  std::string name;
  std::string localized_control_type;
  std::optional<std::string> exe_name;  // of the element's (or the foreground window's) process
};
FocusState classify_uia(const UiaFacts& f);

// What the window heuristic finds.
struct WindowFacts {
  bool has_foreground = false;
  std::string class_name;  // of the focus window, else the foreground window
  bool has_caret = false;
  std::string title;  // of the foreground window
  std::optional<std::string> exe_name;
};
FocusState classify_window(const WindowFacts& f);

// The diagnostic form: FocusState { editable: .., app_name: "..", .. }.
std::string describe(const FocusState& f);

// ---- Probe ------------------------------------------------------------------------------------------

class FocusProbe {
 public:
  virtual ~FocusProbe() = default;
  virtual Result<FocusState> uia_snapshot() = 0;
  virtual FocusState window_snapshot() = 0;
};

// Answers whatever a test last set (by default: no foreground window, nothing editable).
class ScriptedProbe final : public FocusProbe {
 public:
  Result<FocusState> uia_snapshot() override;
  FocusState window_snapshot() override;
  void set(FocusState s);
  void fail_uia(std::optional<std::string> error);

 private:
  std::mutex mutex_;
  FocusState state_;
  std::optional<std::string> uia_error_;
};

// UI Automation and the window heuristic on Windows; a scripted probe elsewhere.
std::shared_ptr<FocusProbe> system_focus_probe();

// Polls every 250 ms (after each cycle), keeps the focus cell current and broadcasts focus_state on
// every change. Never returns.
boost::asio::awaitable<void> run_focus_watcher(std::shared_ptr<state::AgentState> state,
                                               std::shared_ptr<FocusProbe> probe,
                                               std::chrono::milliseconds pause = kPollPause);

}  // namespace kestrin::focus_watcher
