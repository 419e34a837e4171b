// The Control Center without its window: the cells it shares with runtime tasks, the status
// refresh task, and what every command does. The window (Win32) only draws what it is told and
// forwards the user's events here; on Linux a test view stands in for it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "image_clipboard/clipboard.hpp"
#include "state/agent_state.hpp"
#include "ui/status.hpp"
#include "ui/texts.hpp"

namespace kestrin::ui {

// The UI thread's copy of the interface language.
class LanguageCell {
 public:
  explicit LanguageCell(UiLanguage lang) : value_(lang) {}
  UiLanguage read() const;
  void write(UiLanguage lang);

 private:
  mutable std::mutex mutex_;
  UiLanguage value_;
};

// The latest snapshot; absent until the first one, never emptied afterwards.
class SnapshotCell {
 public:
  std::optional<UiSnapshot> read() const;
  void store(UiSnapshot snapshot);

 private:
  mutable std::mutex mutex_;
  std::optional<UiSnapshot> value_;
};

// The device id of each row of the device list, as last filled from a snapshot.
class RowIdsCell {
 public:
  std::optional<std::string> at(std::size_t row) const;
  void replace(std::vector<std::string> ids);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> ids_;
};

struct SharedCells {
  std::shared_ptr<LanguageCell> language;
  std::shared_ptr<SnapshotCell> snapshot = std::make_shared<SnapshotCell>();
  std::shared_ptr<std::atomic<bool>> refresh_requested = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<RowIdsCell> row_device_ids = std::make_shared<RowIdsCell>();
};

// One round of the status refresh task: when a snapshot was asked for, clears the request and
// stores a fresh snapshot. Returns whether it took one.
bool serve_refresh_request(const state::AgentState& st, SnapshotCell& cell, std::atomic<bool>& requested);

inline constexpr std::chrono::milliseconds kRefreshPeriod{300};

// Serves requests every 300 ms for as long as the runtime runs.
boost::asio::awaitable<void> status_refresh_task(std::shared_ptr<const state::AgentState> st,
                                                 std::shared_ptr<SnapshotCell> cell,
                                                 std::shared_ptr<std::atomic<bool>> requested);

// Whether the window starts hidden: KESTRIN_START_MINIMIZED decides when it is set (with a valid
// value), else the command line's --start-minimized.
bool starts_hidden(const std::optional<std::string>& start_minimized_env, bool start_minimized_arg);

// What the core asks of the window. Called on the UI thread only.
class ControlCenterView {
 public:
  virtual ~ControlCenterView() = default;
  // Window title, labels, buttons, both menus' texts and check marks; leaves the enabled state of
  // the regenerate item alone.
  virtual void apply_texts(const StaticTexts& texts) = 0;
  // The selected row of the device list, if any.
  virtual std::optional<std::size_t> selected_row() const = 0;
  // Labels and the regenerate item first, then the list's rows and its selection.
  virtual void show_status(const StatusView& view) = 0;
  // Shows the window in its current state and gives it the keyboard focus.
  virtual void show_window() = 0;
};

// Where the core starts its tasks: `io` runs the status refresh task; `blocking` runs the commands
// that write files (trust removal, pair code, language).
struct UiRuntime {
  boost::asio::any_io_executor io;
  boost::asio::any_io_executor blocking;
};

// Reads the state's language on the runtime and waits for it: the one place the UI thread waits.
UiLanguage read_language_on(const UiRuntime& rt, std::shared_ptr<const state::AgentState> st);

class ControlCenterCore {
 public:
  ControlCenterCore(std::shared_ptr<state::AgentState> st, UiRuntime rt, ControlCenterView& view,
                    image_clipboard::Clipboard& clipboard, UiLanguage initial_language,
                    std::function<std::int64_t()> clock = {});

  // Texts in the state's language, the status refresh task, the first (loading) render, then the
  // texts again from the language cell.
  void start();

  void timer_refresh();  // also the Refresh button
  void open_control_center();
  void disconnect_active();
  void copy_pair_code();
  void copy_url();
  void remove_selected_trust();
  void regenerate_pair_code();
  void switch_language(UiLanguage lang);
  void render();

  const SharedCells& cells() const { return cells_; }

 private:
  void apply_language_texts();

  std::shared_ptr<state::AgentState> state_;
  UiRuntime rt_;
  ControlCenterView& view_;
  image_clipboard::Clipboard& clipboard_;
  std::function<std::int64_t()> clock_;
  SharedCells cells_;
};

struct ControlCenterOptions {
  bool start_minimized = false;  // the command line's --start-minimized
  // Called on the UI thread when the user's desktop session ends (sign-out, shutdown), before the
  // system may end the process.
  std::function<void()> on_session_end;
};

// Builds the Control Center window and runs its message loop on the calling thread until the
// user exits (success), or fails to build it (the error names the step, in Chinese, followed by
// the system's reason). Windows only; elsewhere it reports that there is no window.
Result<void> run_control_center(std::shared_ptr<state::AgentState> st, UiRuntime rt, ControlCenterOptions options);

}  // namespace kestrin::ui
