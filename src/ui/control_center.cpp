/*
 * Holds the window-less Control Center logic. Mutex-guarded cells carry the language, the latest
 * snapshot and the map from rows to devices, and they are shared between the UI thread and the
 * runtime's executors. A coroutine on the io executor turns a raised refresh flag into a fresh
 * snapshot every 300 ms. The core's methods reach the state only inside work posted to io or
 * blocking. render and the commands work from the cells alone, and they raise the flag so the next
 * round picks up their effect.
 */
#include "ui/control_center.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "base/clock.hpp"
#include "platform/env.hpp"

namespace kestrin::ui {
namespace asio = boost::asio;

UiLanguage LanguageCell::read() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void LanguageCell::write(UiLanguage lang) {
  std::lock_guard lock(mutex_);
  value_ = lang;
}

// Returns a copy under the lock, so the caller keeps a stable snapshot while the task stores newer
// ones.
std::optional<UiSnapshot> SnapshotCell::read() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void SnapshotCell::store(UiSnapshot snapshot) {
  std::lock_guard lock(mutex_);
  value_ = std::move(snapshot);
}

std::optional<std::string> RowIdsCell::at(std::size_t row) const {
  std::lock_guard lock(mutex_);
  // A row past the last id, for example row 3 with three ids, maps to no device.
  if (row >= ids_.size()) return std::nullopt;
  return ids_[row];
}

void RowIdsCell::replace(std::vector<std::string> ids) {
  std::lock_guard lock(mutex_);
  ids_ = std::move(ids);
}

bool serve_refresh_request(const state::AgentState& st, SnapshotCell& cell, std::atomic<bool>& requested) {
  // exchange clears the request atomically, so a request raised while the snapshot is being taken
  // stays set for the next round.
  if (!requested.exchange(false)) return false;
  // Taken before the cell's lock: no lock of ours is held while the state's locks are taken.
  auto snapshot = take_snapshot(st);
  cell.store(std::move(snapshot));
  return true;
}

asio::awaitable<void> status_refresh_task(std::shared_ptr<const state::AgentState> st,
                                          std::shared_ptr<SnapshotCell> cell,
                                          std::shared_ptr<std::atomic<bool>> requested) {
  // The first round runs at once, and SharedCells starts with the flag raised. The loop then runs
  // every kRefreshPeriod until the executor stops.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    serve_refresh_request(*st, *cell, *requested);
    timer.expires_after(kRefreshPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

bool starts_hidden(const std::optional<std::string>& start_minimized_env, bool start_minimized_arg) {
  // A present variable decides through is_truthy and overrides the command-line flag.
  if (start_minimized_env) return platform::is_truthy(start_minimized_env);
  return start_minimized_arg;
}

UiLanguage read_language_on(const UiRuntime& rt, std::shared_ptr<const state::AgentState> st) {
  std::promise<UiLanguage> promise;
  auto value = promise.get_future();
  // The promise may live on this stack because get() blocks until the posted lambda has set it.
  asio::post(rt.io, [&promise, st] { promise.set_value(st->ui_language()); });
  return value.get();
}

ControlCenterCore::ControlCenterCore(std::shared_ptr<state::AgentState> st, UiRuntime rt, ControlCenterView& view,
                                     image_clipboard::Clipboard& clipboard, UiLanguage initial_language,
                                     std::function<std::int64_t()> clock)
    : state_(std::move(st)),
      rt_(std::move(rt)),
      view_(view),
      clipboard_(clipboard),
      clock_(clock ? std::move(clock) : std::function<std::int64_t()>(now_unix_ms)) {
  cells_.language = std::make_shared<LanguageCell>(initial_language);
}

void ControlCenterCore::start() {
  apply_language_texts();
  asio::co_spawn(rt_.io, status_refresh_task(state_, cells_.snapshot, cells_.refresh_requested), asio::detached);
  render();
  apply_language_texts();
}

void ControlCenterCore::apply_language_texts() { view_.apply_texts(static_texts(cells_.language->read())); }

void ControlCenterCore::render() {
  auto snapshot = cells_.snapshot->read();
  if (!snapshot) {
    // The row ids stay as they were: the loading row belongs to no device.
    view_.show_status(render_status(std::nullopt, cells_.language->read(), std::nullopt, clock_()));
    return;
  }
  std::optional<std::string> selected_id;
  // The selection is kept by device id, not by row index, so it follows the device when rows
  // reorder.
  if (auto row = view_.selected_row()) selected_id = cells_.row_device_ids->at(*row);
  auto v = render_status(snapshot, snapshot->language, selected_id, clock_());
  // The state's language wins over a switch it has not (yet) accepted.
  cells_.language->write(v.language);
  view_.show_status(v);
  cells_.row_device_ids->replace(v.row_device_ids);
}

void ControlCenterCore::timer_refresh() {
  apply_language_texts();
  // Only raises the flag. render shows the snapshot already stored, and the new one appears within
  // one period.
  cells_.refresh_requested->store(true);
  render();
}

void ControlCenterCore::open_control_center() {
  timer_refresh();
  view_.show_window();
}

void ControlCenterCore::disconnect_active() {
  cells_.refresh_requested->store(true);
  // The flag is raised before posting, so a round soon after sees the disconnect.
  asio::post(rt_.io, [st = state_] { st->disconnect_active(protocol::reason::manager_disconnect); });
}

void ControlCenterCore::copy_pair_code() {
  if (auto s = cells_.snapshot->read()) (void)image_clipboard::set_clipboard_text(clipboard_, s->pair_code);
}

void ControlCenterCore::copy_url() {
  // The label's fallback URL is only a hint; nothing is copied without a real one.
  auto s = cells_.snapshot->read();
  if (s && !s->connection_urls.empty()) (void)image_clipboard::set_clipboard_text(clipboard_, s->connection_urls.front());
}

void ControlCenterCore::remove_selected_trust() {
  auto row = view_.selected_row();
  if (!row) return;
  auto id = cells_.row_device_ids->at(*row);
  if (!id) return;
  cells_.refresh_requested->store(true);
  // The id is resolved from the row map on this thread before posting, so a later re-render cannot
  // change which device is revoked.
  asio::post(rt_.blocking, [st = state_, id = std::move(*id)] { (void)st->revoke_trust(id); });
}

void ControlCenterCore::regenerate_pair_code() {
  asio::post(rt_.blocking, [st = state_, requested = cells_.refresh_requested] {
    (void)st->regenerate_pair_code();
    // The flag is raised only after the write, so the snapshot it triggers carries the new code.
    requested->store(true);
  });
}

void ControlCenterCore::switch_language(UiLanguage lang) {
  // The cell and the texts change at once. Until the state accepts the language, render may write
  // the snapshot's older language back.
  cells_.language->write(lang);
  view_.apply_texts(static_texts(lang));
  asio::post(rt_.blocking, [st = state_, lang, requested = cells_.refresh_requested] {
    (void)st->set_ui_language(lang);
    requested->store(true);
  });
}

}  // namespace kestrin::ui
