// The Control Center window for real: built on its own UI thread as the agent does, driven from
// the test thread with the messages a user's clicks produce, and read back through Win32.
#include <windows.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "state/agent_state.hpp"
#include "state/store.hpp"
#include "ui/control_center_win32.hpp"
#include "util.hpp"

namespace {

using namespace kestrin;
using namespace kestrin::wintest;
using namespace kestrin::ui::win32;
namespace asio = boost::asio;

// Each call gives a new empty folder named after the process id and a per-process counter, first
// removing whatever an earlier run left under that name.
std::filesystem::path fresh_dir() {
  static int n = 0;
  wchar_t tmp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, tmp);
  auto dir = std::filesystem::path(tmp) / (L"kestrin-cc-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                           std::to_wstring(++n));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The rows of a list box, also of another process's.
std::vector<std::string> list_rows(HWND list) {
  std::vector<std::string> out;
  // LB_GETTEXTLEN gives the length without the terminator, hence the +1; LB_GETTEXT returns the
  // copied length, or a negative error that is read as an empty row.
  const auto n = ::SendMessageW(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    std::wstring buf(static_cast<std::size_t>(::SendMessageW(list, LB_GETTEXTLEN, i, 0)) + 1, L'\0');
    auto got = ::SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(buf.data()));
    out.push_back(narrow(buf.data(), got > 0 ? static_cast<std::size_t>(got) : 0));
  }
  return out;
}

// True when any row contains part anywhere, so tests can match a row's start while its online
// duration still changes.
bool has_row(HWND list, const std::string& part) {
  for (const auto& r : list_rows(list)) {
    if (r.find(part) != std::string::npos) return true;
  }
  return false;
}

// The agent's runtime and state, and the Control Center on a thread of its own.
class ControlCenterRun {
 public:
  // The window reads environment variables only through options.env, which answers from env; a
  // name missing from the map counts as unset.
  explicit ControlCenterRun(state::AgentStateInit init, std::map<std::string, std::string> env = {},
                            bool start_minimized = false)
      : dir_(fresh_dir()) {
    // The io thread starts before anything is posted; the work guard keeps io_.run() from
    // returning while the queue is empty.
    io_thread_ = std::thread([this] { io_.run(); });
    if (init.pair_code.empty()) init.pair_code = "123456";
    // The data files always go under the fresh folder, whatever init says.
    init.trusted_devices_path = dir_ / "data" / "trusted_devices.json";
    init.settings_path = dir_ / "data" / "agent_settings.json";
    if (init.connection_urls.empty()) init.connection_urls = {"wss://192.168.7.7:28443"};
    st = state::AgentState::create(std::move(init));

    // Set when the window is built, or when building it failed.
    auto built = std::make_shared<std::promise<void>>();
    // Both on_built and the end of the UI thread call signal, and a promise can be set only once,
    // so the flag lets only the first caller set it.
    auto signalled = std::make_shared<std::atomic<bool>>(false);
    auto signal = [built, signalled] {
      if (!signalled->exchange(true)) built->set_value();
    };
    auto ready = built->get_future();
    WindowOptions options;
    options.env = [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    options.start_minimized = start_minimized;
    options.on_session_end = [this] { ++session_ends; };
    // Runs on the UI thread once the window exists and before any timer tick, so first_rows holds
    // the loading state.
    options.on_built = [this, signal](const BuiltWindow& w) {
      this->w = w;
      visible_at_start = ::IsWindowVisible(w.window) != FALSE;
      first_rows = rows();
      signal();
    };
    // The window and its message loop live on this thread until the loop ends; result keeps what
    // run_control_center_window returned, and ended marks that it did.
    ui_ = std::thread([this, options, signal] {
      result = run_control_center_window(st, {io_.get_executor(), blocking_.get_executor()}, options);
      ended = true;
      signal();
    });
    // Waits at most 30 s; after a timeout or a failed build ready() is false, and the test stops
    // at its first ASSERT.
    ready_ = ready.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }

  ~ControlCenterRun() {
    // A loop still running is ended through the tray's Exit command so that ui_.join() can return.
    if (!ended && w.window) ::PostMessageW(w.window, WM_COMMAND, MAKEWPARAM(kTrayExitItem, 0), 0);
    ui_.join();
    // The io thread and the blocking pool are shut down only after the UI thread is gone, since
    // the window's tasks run on them; dropping the guard and stopping io_ lets run() return.
    work_.reset();
    io_.stop();
    io_thread_.join();
    blocking_.join();
    std::error_code ec;
    // Errors while removing the folder land in ec instead of being thrown from the destructor.
    std::filesystem::remove_all(dir_, ec);
  }

  // False when the window was never built, even though the wait itself ended.
  bool ready() const { return ready_ && w.window != nullptr; }
  HWND item(int id) const { return ::GetDlgItem(w.window, id); }
  std::string text(int id) const { return window_text(item(id)); }

  std::vector<std::string> rows() const { return list_rows(::GetDlgItem(w.window, kDeviceListId)); }

  // What a click on a button and a chosen menu item send to the window.
  void click(int id) const {
    ::SendMessageW(w.window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(item(id)));
  }
  // Menu commands carry notification code 0 and no control handle. SendMessageW to the UI thread's
  // window waits until that thread has handled the message, so checks right after see its effects.
  void choose(UINT menu_item) const { ::SendMessageW(w.window, WM_COMMAND, MAKEWPARAM(menu_item, 0), 0); }

  // Polls until a row contains part, since rows change only at a timer tick on the UI thread.
  bool wait_for_row(const std::string& part) const {
    return wait_until([&] { return has_row(::GetDlgItem(w.window, kDeviceListId), part); });
  }
  bool wait_for_end() const {
    return wait_until([&] { return ended.load(); });
  }

  std::shared_ptr<state::AgentState> st;
  BuiltWindow w;
  bool visible_at_start = false;
  std::vector<std::string> first_rows;
  std::atomic<bool> ended{false};
  std::atomic<int> session_ends{0};
  // Starts as an error so a run that never finishes does not read as a success.
  Result<void> result = Error("still running");

 private:
  std::filesystem::path dir_;
  asio::io_context io_;
  // Declared after io_ so it is built from a live io_context; the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread io_thread_;
  // Two threads for blocking work, handed to the window as its second executor.
  asio::thread_pool blocking_{2};
  std::thread ui_;
  bool ready_ = false;
};

std::string menu_text(HMENU menu, UINT id) {
  wchar_t buf[128] = {};
  // GetMenuStringW returns the number of characters copied, at most 127 here, or 0 when the item
  // does not exist.
  int n = ::GetMenuStringW(menu, id, buf, 128, MF_BYCOMMAND);
  return narrow(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}
bool checked(HMENU menu, UINT id) { return (::GetMenuState(menu, id, MF_BYCOMMAND) & MF_CHECKED) != 0; }
// Either flag counts, since an item can be disabled without being drawn gray.
bool grayed(HMENU menu, UINT id) { return (::GetMenuState(menu, id, MF_BYCOMMAND) & (MF_GRAYED | MF_DISABLED)) != 0; }

// GetWindowRect gives screen coordinates; mapping both corners, read as two POINTs, into the
// parent's client area gives the position the control was placed at.
RECT client_rect_of(HWND child) {
  RECT r;
  ::GetWindowRect(child, &r);
  ::MapWindowPoints(nullptr, ::GetParent(child), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// One expected control: id, window class, position and size in the parent's client area, font
// height and, where set at build time, its English text; null means the text comes from a render
// and is checked elsewhere.
struct Expected {
  int id;
  const wchar_t* kind;
  int x, y, w, h;
  int font_height;
  const char* english;
};

}  // namespace

TEST(Win32, control_center_builds_every_control_in_place) {
  ControlCenterRun run({.ui_language = state::UiLanguage::english});
  ASSERT_TRUE(run.ready());
  HWND w = run.w.window;
  wchar_t cls[64];
  ::GetClassNameW(w, cls, 64);
  // Finding kWindowClass on the window shows it was built from the agent's own class.
  ASSERT_TRUE(std::wstring(cls) == kWindowClass);
  ASSERT_TRUE(run.visible_at_start);
  ASSERT_EQ(window_text(w), std::string("Kestrin Control Center"));
  RECT client, outer;
  ::GetClientRect(w, &client);
  ::GetWindowRect(w, &outer);
  // The client area, without the frame, is 1220 by 780; the outer corner sits at 120, 80 on
  // screen.
  ASSERT_EQ(client.right, 1220L);
  ASSERT_EQ(client.bottom, 780L);
  ASSERT_EQ(outer.left, 120L);
  ASSERT_EQ(outer.top, 80L);
  const LONG style = ::GetWindowLongW(w, GWL_STYLE);
  ASSERT_TRUE((style & WS_OVERLAPPEDWINDOW) == WS_OVERLAPPEDWINDOW);
  ASSERT_TRUE((style & WS_CLIPCHILDREN) != 0);

  const Expected controls[] = {
      {kTitleLabelId, L"Static", 20, 18, 700, 36, 25, "Kestrin Control Center"},
      {kDevicesLabelId, L"Static", 20, 74, 500, 24, 17, "Devices"},
      {kDeviceListId, L"ListBox", 20, 106, 1180, 430, 17, nullptr},
      {kPairCodeLabelId, L"Static", 20, 552, 580, 24, 17, nullptr},
      {kUrlLabelId, L"Static", 20, 582, 900, 24, 17, nullptr},
      {kNoteLabelId, L"Static", 20, 612, 900, 24, 17, nullptr},
      {kRefreshButtonId, L"Button", 20, 654, 96, 38, 17, "Refresh"},
      {kDisconnectButtonId, L"Button", 126, 654, 150, 38, 17, "Disconnect active"},
      {kCopyPairCodeButtonId, L"Button", 286, 654, 120, 38, 17, "Copy pair code"},
      {kCopyUrlButtonId, L"Button", 416, 654, 114, 38, 17, "Copy URL"},
      {kSettingsButtonId, L"Button", 540, 654, 96, 38, 17, "Settings"},
      {kExitButtonId, L"Button", 1096, 654, 104, 38, 17, "Exit"},
  };
  for (const auto& c : controls) {
    HWND h = run.item(c.id);
    ASSERT_TRUE(h != nullptr);
    ::GetClassNameW(h, cls, 64);
    // Class names are compared without regard to case.
    ASSERT_TRUE(::lstrcmpiW(cls, c.kind) == 0);
    ASSERT_TRUE(::IsWindowVisible(h) && ::IsWindowEnabled(h));
    RECT r = client_rect_of(h);
    ASSERT_EQ(r.left, static_cast<LONG>(c.x));
    ASSERT_EQ(r.top, static_cast<LONG>(c.y));
    ASSERT_EQ(r.right - r.left, static_cast<LONG>(c.w));
    ASSERT_EQ(r.bottom - r.top, static_cast<LONG>(c.h));
    LOGFONTW lf{};
    // WM_GETFONT gives the control's font, and GetObjectW fills its LOGFONTW; only the title is
    // bold at weight 700, the others leave the weight at 0.
    ASSERT_TRUE(::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(h, WM_GETFONT, 0, 0)), sizeof lf, &lf) != 0);
    ASSERT_EQ(lf.lfHeight, static_cast<LONG>(c.font_height));
    ASSERT_EQ(lf.lfWeight, c.id == kTitleLabelId ? 700L : 0L);
    ASSERT_TRUE(std::wstring(lf.lfFaceName) == L"Microsoft YaHei");
    if (c.english) {
      ASSERT_EQ(window_text(h), std::string(c.english));
    }
  }
  const LONG list_style = ::GetWindowLongW(run.item(kDeviceListId), GWL_STYLE);
  // (The list box itself clears WS_VSCROLL while all rows fit.)
  ASSERT_TRUE((list_style & (LBS_NOTIFY | WS_BORDER | LBS_HASSTRINGS)) == (LBS_NOTIFY | WS_BORDER | LBS_HASSTRINGS));
  ASSERT_TRUE((list_style & (LBS_SORT | LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) == 0);
  // SS_NOPREFIX keeps the label from treating '&' as a mnemonic marker.
  ASSERT_TRUE((::GetWindowLongW(run.item(kPairCodeLabelId), GWL_STYLE) & SS_NOPREFIX) != 0);

  // The loading state first, then the state's data at a timer tick.
  ASSERT_EQ(run.first_rows, std::vector<std::string>{"Device info loading..."});
  // The first timer tick replaces the loading row with the state's empty list.
  ASSERT_TRUE(run.wait_for_row("No devices"));
  ASSERT_EQ(run.text(kPairCodeLabelId), std::string("Pair code: 123456"));
  ASSERT_EQ(run.text(kUrlLabelId), std::string("Connection URL: wss://192.168.7.7:28443"));
  ASSERT_EQ(run.text(kNoteLabelId), std::string("Pair code can be regenerated (new devices must use the new code)"));

  // Six items in the tray menu and five in the settings menu, separators included.
  ASSERT_EQ(::GetMenuItemCount(run.w.tray_menu), 6);
  ASSERT_EQ(::GetMenuItemCount(run.w.settings_menu), 5);
  ASSERT_EQ(menu_text(run.w.tray_menu, kTrayOpenItem), std::string("Control Center"));
  ASSERT_EQ(menu_text(run.w.tray_menu, kTrayChineseItem), std::string("中文"));
  ASSERT_EQ(menu_text(run.w.settings_menu, kRemoveTrustItem), std::string("Remove selected trust"));
  ASSERT_EQ(menu_text(run.w.settings_menu, kSettingsEnglishItem), std::string("English ✓"));
  // With the default init the pair code can be regenerated, so the item is enabled.
  ASSERT_TRUE(!grayed(run.w.settings_menu, kRegeneratePairCodeItem));
}

TEST(Win32, control_center_language_switch_from_each_menu) {
  ControlCenterRun run({.pair_code_regenerable = false, .ui_language = state::UiLanguage::english});
  ASSERT_TRUE(run.ready());
  ASSERT_TRUE(run.wait_for_row("No devices"));
  ASSERT_TRUE(grayed(run.w.settings_menu, kRegeneratePairCodeItem));

  // A tray command switches every text on the UI thread before SendMessageW returns.
  run.choose(kTrayChineseItem);
  ASSERT_EQ(window_text(run.w.window), std::string("Kestrin 控制中心"));
  ASSERT_EQ(run.text(kDisconnectButtonId), std::string("断开当前设备"));
  ASSERT_EQ(menu_text(run.w.tray_menu, kTrayOpenItem), std::string("控制中心"));
  ASSERT_EQ(menu_text(run.w.tray_menu, kTrayChineseItem), std::string("中文"));
  // The tray item names never carry the ✓, but both menus carry the check state.
  ASSERT_TRUE(checked(run.w.tray_menu, kTrayChineseItem) && !checked(run.w.tray_menu, kTrayEnglishItem));
  ASSERT_EQ(menu_text(run.w.settings_menu, kSettingsChineseItem), std::string("中文 ✓"));
  ASSERT_EQ(menu_text(run.w.settings_menu, kSettingsEnglishItem), std::string("English"));
  ASSERT_TRUE(checked(run.w.settings_menu, kSettingsChineseItem) && !checked(run.w.settings_menu, kSettingsEnglishItem));
  // Renaming the items leaves the locked item disabled.
  ASSERT_TRUE(grayed(run.w.settings_menu, kRegeneratePairCodeItem));
  // The state stores it, and the rows follow at a later tick.
  ASSERT_TRUE(wait_until([&] { return run.st->ui_language() == state::UiLanguage::chinese; }));
  ASSERT_TRUE(run.wait_for_row("暂无设备"));
  // The note reaches Chinese only after a snapshot of the changed state.
  ASSERT_EQ(run.text(kNoteLabelId), std::string("配对码已由环境变量 KESTRIN_PAIR_CODE 锁定，无法在界面重置"));
  auto settings = state::load_settings(run.st->settings_path());
  // The state writes "zh" to the settings file.
  ASSERT_TRUE(settings.ok() && settings->ui_language == std::optional<std::string>("zh"));

  // The settings menu's item switches back the same way.
  run.choose(kSettingsEnglishItem);
  ASSERT_EQ(window_text(run.w.window), std::string("Kestrin Control Center"));
  ASSERT_EQ(menu_text(run.w.settings_menu, kSettingsEnglishItem), std::string("English ✓"));
  ASSERT_TRUE(checked(run.w.tray_menu, kTrayEnglishItem) && !checked(run.w.tray_menu, kTrayChineseItem));
  ASSERT_TRUE(run.wait_for_row("No devices"));
}

TEST(Win32, control_center_live_rows_and_commands) {
  ControlCenterRun run({.ui_language = state::UiLanguage::english});
  ASSERT_TRUE(run.ready());
  ASSERT_TRUE(run.st->trust_device("phone-1", "Test phone", "0123456789abcdef0123").ok());
  auto queue = std::make_shared<state::OutboundQueue>();
  // A start time of 1 ms makes a long online duration, and the 20-character fingerprint is
  // shortened to its first 8, "..." and its last 8.
  run.st->register_session("s1", {"phone-1", "Test phone", queue, 1});
  ASSERT_TRUE(run.wait_for_row("Test phone | phone-1 | Active online | Online "));
  ASSERT_TRUE(run.rows()[0].find("/ Fingerprint 01234567...cdef0123") != std::string::npos);

  // Selection survives closing and reopening from the tray.
  ::SendMessageW(run.item(kDeviceListId), LB_SETCURSEL, 0, 0);
  ::SendMessageW(run.w.window, WM_CLOSE, 0, 0);
  // WM_CLOSE only hides the window; it stays alive for the tray.
  ASSERT_TRUE(::IsWindow(run.w.window) && !::IsWindowVisible(run.w.window));
  run.choose(kTrayOpenItem);
  ASSERT_TRUE(::IsWindowVisible(run.w.window));
  // The list box kept its selection while hidden.
  ASSERT_EQ(::SendMessageW(run.item(kDeviceListId), LB_GETCURSEL, 0, 0), 0L);

  run.click(kCopyPairCodeButtonId);
  // The copied text is read back from the system clipboard.
  ASSERT_TRUE(clipboard_text() == std::optional<std::string>("123456"));
  run.choose(kTrayCopyUrlItem);
  ASSERT_TRUE(clipboard_text() == std::optional<std::string>("wss://192.168.7.7:28443"));

  run.click(kDisconnectButtonId);
  std::string reason;
  // Drains the queue at each poll until a force_disconnect arrives, keeping its reason.
  ASSERT_TRUE(wait_until([&] {
    while (auto e = queue->try_pop()) {
      if (e->type == "force_disconnect") reason = std::string(e->payload.find("reason")->as_string());
    }
    return !reason.empty();
  }));
  ASSERT_EQ(reason, std::string("MANAGER_DISCONNECT"));

  run.choose(kRemoveTrustItem);
  // Removing trust clears the record while the device stays connected, so its row remains without
  // a stored fingerprint.
  ASSERT_TRUE(wait_until([&] { return !run.st->trusted_device("phone-1"); }));
  ASSERT_TRUE(run.wait_for_row("Fingerprint not saved"));

  run.choose(kRegeneratePairCodeItem);
  // The new code is read once the state has changed, then the label is awaited at a later tick.
  ASSERT_TRUE(wait_until([&] { return run.st->pair_code() != "123456"; }));
  const std::string code = run.st->pair_code();
  ASSERT_TRUE(wait_until([&] { return run.text(kPairCodeLabelId) == "Pair code: " + code; }));
}

TEST(Win32, control_center_exit_ends_the_loop_from_the_button_and_the_tray) {
  // Each pass builds a fresh window, so the class and loop are set up and torn down twice in one
  // process.
  for (bool from_tray : {false, true}) {
    ControlCenterRun run({});
    ASSERT_TRUE(run.ready());
    if (from_tray) {
      run.choose(kTrayExitItem);
    } else {
      run.click(kExitButtonId);
    }
    ASSERT_TRUE(run.wait_for_end());
    // A normal exit gives a success result, and by then the window is destroyed.
    ASSERT_TRUE(run.result.ok());
    ASSERT_TRUE(!::IsWindow(run.w.window));
  }
}

TEST(Win32, control_center_start_visibility) {
  struct Case {
    const char* env;  // KESTRIN_START_MINIMIZED, or null when unset
    bool arg;         // --start-minimized
    bool visible;
  };
  const Case cases[] = {
      {nullptr, false, true}, {nullptr, true, false}, {"TRUE", false, false}, {"True", false, false},
      {"0", true, true},      {"yes", true, true},
  };
  // Same rules as starts_hidden, checked through the window's visibility when on_built ran.
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.env) env["KESTRIN_START_MINIMIZED"] = c.env;
    ControlCenterRun run({}, env, c.arg);
    ASSERT_TRUE(run.ready());
    ASSERT_EQ(run.visible_at_start, c.visible)
        << "KESTRIN_START_MINIMIZED=" << (c.env ? c.env : "(unset)") << (c.arg ? " and --start-minimized" : "");
  }
}

TEST(Win32, control_center_build_failure_names_the_step) {
  // Another registration of the window class makes creating the window fail.
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ::DefWindowProcW;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  // kWindowClass registered first, with DefWindowProcW, so that the agent's window cannot be
  // built.
  ASSERT_TRUE(::RegisterClassExW(&wc) != 0);
  ControlCenterRun run({});
  ::UnregisterClassW(kWindowClass, wc.hInstance);
  // The build failed, so ready() is false and the loop has ended with an error.
  ASSERT_TRUE(!run.ready());
  ASSERT_TRUE(run.wait_for_end());
  ASSERT_TRUE(!run.result.ok());
  const std::string text = run.result.error().to_string();
  // The message begins with a fixed Chinese prefix naming the failed step.
  ASSERT_TRUE(text.rfind("创建设备管理窗口失败: ", 0) == 0);
  ASSERT_TRUE(text.size() > std::string("创建设备管理窗口失败: ").size());  // the system's reason follows
  // No window of the class is left behind.
  ASSERT_TRUE(::FindWindowW(kWindowClass, nullptr) == nullptr);
}

bool popup_menu_shown() {
  // A popup menu is a top-level window of the system class "#32768".
  HWND m = ::FindWindowW(L"#32768", nullptr);
  return m && ::IsWindowVisible(m);
}

TEST(Win32, control_center_settings_button_and_tray_icon_open_their_menus) {
  ControlCenterRun run({});
  // PostMessageW, not SendMessageW: opening the menu runs a modal loop on the UI thread until the
  // menu closes, so a send would block this thread.
  ASSERT_TRUE(run.ready());
  ::PostMessageW(run.w.window, WM_COMMAND, MAKEWPARAM(kSettingsButtonId, BN_CLICKED),
                 reinterpret_cast<LPARAM>(run.item(kSettingsButtonId)));
  ASSERT_TRUE(wait_until(popup_menu_shown));
  ::SendMessageW(run.w.window, WM_CANCELMODE, 0, 0);
  // WM_CANCELMODE closes the open menu; waiting for it to vanish keeps the next check from seeing
  // it.
  ASSERT_TRUE(wait_until([] { return !popup_menu_shown(); }));

  // The icon's left clicks do nothing; the right button's release opens the tray menu, also
  // while the window is hidden.
  ::SendMessageW(run.w.window, WM_CLOSE, 0, 0);
  ::PostMessageW(run.w.window, kTrayMessage, 1, WM_LBUTTONUP);
  ::PostMessageW(run.w.window, kTrayMessage, 1, WM_LBUTTONDBLCLK);
  // wParam 1 is the icon's id and lParam the mouse message; no menu within 500 ms counts as
  // nothing happening.
  ASSERT_TRUE(!wait_until(popup_menu_shown, 500));
  ::PostMessageW(run.w.window, kTrayMessage, 1, WM_RBUTTONUP);
  ASSERT_TRUE(wait_until(popup_menu_shown));
  ::SendMessageW(run.w.window, WM_CANCELMODE, 0, 0);
  ASSERT_TRUE(wait_until([] { return !popup_menu_shown(); }));
  // Opening the tray menu does not show the window.
  ASSERT_TRUE(!::IsWindowVisible(run.w.window));
}

namespace kestrin::wintest {
namespace {

// Any attributes, file or folder, count as existing.
bool file_exists(const std::string& path) {
  return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Prints a PROBE-FAILED line naming the step and gives 1 as the probe's exit code.
int step_failed(const char* step) {
  std::printf("PROBE-FAILED: %s\n", step);
  return 1;
}

// The agent's Control Center window once it is there (the agent may still be starting), or null.
HWND agent_window() {
  HWND w = nullptr;
  // Polls up to 90 s; w stays null when no window of the class appears.
  wait_until([&] { return (w = ::FindWindowW(kWindowClass, nullptr)) != nullptr; }, 90000);
  return w;
}

}  // namespace

// Runs against an agent in another process: prints the English rows, labels and window rectangle,
// waits for a file named shot-en in dir, switches to Chinese, waits for shot-zh, then presses
// Disconnect and Exit. Each step prints a marker line; the first failure prints PROBE-FAILED and
// returns 1.
int control_center_probe(const char* dir) {
  const std::string base(dir);
  HWND w = agent_window();
  if (!w) return step_failed("no Control Center window");
  HWND list = ::GetDlgItem(w, kDeviceListId);
  if (!wait_until([&] { return has_row(list, "E2E device | e2e-device | Active online | Online "); }, 60000)) {
    return step_failed("no active device row");
  }
  // Past the first tick the rows and labels are the state's.
  for (const auto& r : list_rows(list)) std::printf("EN-ROW:%s\n", r.c_str());
  std::printf("EN-PAIR:%s\n", window_text(::GetDlgItem(w, kPairCodeLabelId)).c_str());
  std::printf("EN-URL:%s\n", window_text(::GetDlgItem(w, kUrlLabelId)).c_str());
  RECT r;
  ::GetWindowRect(w, &r);
  std::printf("RECT:%ldx%ld+%ld+%ld\n", r.right - r.left, r.bottom - r.top, r.left, r.top);
  std::printf("EN-READY\n");
  if (!wait_until([&] { return file_exists(base + "\\shot-en"); }, 60000)) return step_failed("no English screenshot");

  ::PostMessageW(w, WM_COMMAND, MAKEWPARAM(kTrayChineseItem, 0), 0);
  // The Chinese row appears only after a snapshot of the switched state.
  if (!wait_until([&] { return has_row(list, "E2E device | e2e-device | 在线主控 | 在线 "); }, 30000)) {
    return step_failed("no Chinese rows after the switch");
  }
  std::printf("ZH-TITLE:%s\n", window_text(w).c_str());
  std::printf("ZH-READY\n");
  if (!wait_until([&] { return file_exists(base + "\\shot-zh"); }, 60000)) return step_failed("no Chinese screenshot");

  HWND disconnect = ::GetDlgItem(w, kDisconnectButtonId);
  ::PostMessageW(w, WM_COMMAND, MAKEWPARAM(kDisconnectButtonId, BN_CLICKED), reinterpret_cast<LPARAM>(disconnect));
  // After Disconnect the trusted device is listed as offline and authorized.
  if (!wait_until([&] { return has_row(list, "E2E device | e2e-device | 离线已授权"); }, 30000)) {
    return step_failed("the device is still listed online after Disconnect");
  }
  std::printf("DISCONNECTED\n");

  HWND exit_button = ::GetDlgItem(w, kExitButtonId);
  ::PostMessageW(w, WM_COMMAND, MAKEWPARAM(kExitButtonId, BN_CLICKED), reinterpret_cast<LPARAM>(exit_button));
  // The window belongs to another process, so posting returns at once and the probe polls until it
  // is gone.
  if (!wait_until([&] { return !::IsWindow(w); }, 30000)) return step_failed("the window outlived Exit");
  std::printf("EXITED\n");
  return 0;
}

// Starts a second copy of agent_exe and expects the first agent's window to be shown; then sends
// the sign-out messages and exits through the tray command, printing a marker after each step.
int instance_probe(const char* agent_exe) {
  HWND w = agent_window();
  if (!w) return step_failed("no Control Center window");
  std::printf("VISIBLE-AT-START:%d\n", ::IsWindowVisible(w) ? 1 : 0);

  // A second start, as from the Start menu: same session, same environment.
  std::wstring command = L"\"" + wide(agent_exe) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // command.data() gives a writable buffer, which CreateProcessW needs for its command line.
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return step_failed("could not start the second agent");
  }
  // 999 stays as the printed code when the second agent has not ended within 60 s.
  DWORD code = 999;
  if (::WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  std::printf("SECOND-EXIT:%lu\n", code);
  if (!wait_until([&] { return ::IsWindowVisible(w) != FALSE; }, 30000)) return step_failed("the window stayed hidden");
  std::printf("SHOWN\n");

  // Sign-out, as Windows announces it to every top-level window.
  DWORD_PTR answer = 0;
  ::SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
  // A nonzero answer means the window agrees to end the session; a timeout leaves it 0.
  std::printf("QUERY:%d\n", answer != 0 ? 1 : 0);
  // SendMessageTimeoutW returns 0 when the window did not answer within 20 s.
  if (!::SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000, &answer)) {
    return step_failed("WM_ENDSESSION was not answered");
  }
  std::printf("SESSION-ENDED\n");

  ::PostMessageW(w, WM_COMMAND, MAKEWPARAM(kTrayExitItem, 0), 0);
  if (!wait_until([&] { return !::IsWindow(w); }, 30000)) return step_failed("the window outlived Exit");
  std::printf("EXITED\n");
  return 0;
}

}  // namespace kestrin::wintest

#include "ui/icon.hpp"

namespace {
// RegGetValueW takes the buffer size in bytes, 2048 here, and RRF_RT_REG_SZ refuses values of any
// other type; a missing key or value gives nullopt.
std::optional<std::wstring> run_value() {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buf);
}
}  // namespace

TEST(Win32, control_center_sign_in_item_adds_and_removes_the_run_value) {
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
  // The value was deleted just before, so the item starts unchecked whatever an earlier run left.
  ControlCenterRun run({.ui_language = state::UiLanguage::english});
  ASSERT_TRUE(run.ready());
  HMENU m = run.w.settings_menu;
  ASSERT_EQ(menu_text(m, kStartAtSignInItem), std::string("Start at sign-in"));
  ASSERT_TRUE(!checked(m, kStartAtSignInItem));

  run.choose(kStartAtSignInItem);
  auto value = run_value();
  ASSERT_TRUE(value.has_value());
  // The quoted path of the running executable, then the flag.
  ASSERT_TRUE(value->starts_with(L"\""));
  // The value names the running test executable, quoted, followed by --start-minimized.
  ASSERT_TRUE(value->ends_with(L"kestrin_win32_tests.exe\" --start-minimized"));
  ASSERT_TRUE(checked(m, kStartAtSignInItem));
  ASSERT_TRUE(starts_at_sign_in());

  // The mark follows the entry, not the language: it survives the texts being replaced.
  run.choose(kSettingsChineseItem);
  // The item is renamed with the language but keeps its check.
  ASSERT_EQ(menu_text(m, kStartAtSignInItem), std::string("登录时启动"));
  ASSERT_TRUE(checked(m, kStartAtSignInItem));

  run.choose(kStartAtSignInItem);
  ASSERT_TRUE(!run_value().has_value());
  ASSERT_TRUE(!checked(m, kStartAtSignInItem));
  ASSERT_TRUE(set_start_at_sign_in(false));  // removing what is not there is no failure
}

TEST(Win32, control_center_session_end_runs_only_when_the_session_really_ends) {
  ControlCenterRun run({.ui_language = state::UiLanguage::english});
  ASSERT_TRUE(run.ready());
  ASSERT_TRUE(::SendMessageW(run.w.window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) != 0);  // we never object
  ::SendMessageW(run.w.window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);  // cancelled by someone else
  // WM_ENDSESSION with wParam FALSE means the session goes on, so on_session_end is not called.
  ASSERT_EQ(run.session_ends.load(), 0);
  ::SendMessageW(run.w.window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  // wParam TRUE calls it once.
  ASSERT_EQ(run.session_ends.load(), 1);
  ASSERT_TRUE(!run.ended.load());  // the window stays until the system ends the process
}

TEST(Win32, control_center_icon_from_the_ico_bytes) {
  HICON icon = small_icon_from_ico(kestrin::ui::app_icon_bytes());
  ASSERT_TRUE(icon != nullptr);
  ICONINFO info{};
  // GetIconInfo creates bitmaps the caller owns, hence the DeleteObject calls below; a color icon
  // is measured by its color bitmap, otherwise by its mask.
  ASSERT_TRUE(::GetIconInfo(icon, &info));
  BITMAP bm{};
  ::GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
  // The icon is built at the system's small icon width.
  ASSERT_EQ(bm.bmWidth, static_cast<LONG>(::GetSystemMetrics(SM_CXSMICON)));
  if (info.hbmColor) ::DeleteObject(info.hbmColor);
  if (info.hbmMask) ::DeleteObject(info.hbmMask);
  ::DestroyIcon(icon);
  // Bytes that are no icon give none; the window then shows the system information icon.
  const std::uint8_t junk[] = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 4, 0, 0, 0, 22, 0, 0, 0, 1, 2, 3, 4};
  // These bytes give no usable icon, so the function returns null.
  ASSERT_TRUE(small_icon_from_ico(junk) == nullptr);
}
