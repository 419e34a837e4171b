/*
 * Builds the Win32 Control Center: a top-level window with a fixed table of child controls, a tray
 * icon, two popup menus and a refresh timer. Each part is held by a small owner, so a failed build
 * step leaves the earlier ones to be released in reverse order. run_control_center_window builds
 * the window, gives it to a ControlCenterCore as its view, sets the start visibility and runs the
 * thread's message loop until WM_QUIT. The window procedure finds the object through
 * GWLP_USERDATA. It routes timer ticks, button clicks, menu items, tray clicks, session end and
 * the second-start request to the core, and everything else goes to DefWindowProcW. The file also
 * manages the per-user Run registry value and builds the small icon from ICO bytes.
 */
#include "ui/control_center_win32.hpp"

#include <commctrl.h>
#include <shellapi.h>

#include <array>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/log.hpp"
#include "platform/files.hpp"
#include "platform/wide_win32.hpp"
#include "ui/icon.hpp"

namespace kestrin::ui {
namespace win32 {
namespace {

using platform::to_wide;

// The step's message (Chinese, as the user sees it in the fatal error box) and the system's reason.
Error failure(const char* message) {
  // Read first, before any other call can overwrite the thread's last error. Each caller therefore
  // invokes this directly after its failing Win32 call.
  const DWORD code = ::GetLastError();
  return Error(std::string(message) + platform::os_error_text(std::error_code(static_cast<int>(code), std::system_category())));
}

// ---- Small owners of Win32 objects, released in reverse order of creation.

template <class H, auto Release>
struct Releaser {
  // Adapts a plain release function to unique_ptr's deleter. unique_ptr calls it only for a
  // non-null handle, so a failed creation needs no extra check.
  void operator()(H h) const { Release(h); }
};
// Win32 handle types are pointers, so the owner stores the pointee type and releases with the
// given function.
template <class H, auto Release>
using Owned = std::unique_ptr<std::remove_pointer_t<H>, Releaser<H, Release>>;

void delete_font(HFONT f) { ::DeleteObject(f); }
void destroy_menu(HMENU m) { ::DestroyMenu(m); }
void destroy_window(HWND w) { ::DestroyWindow(w); }
using Font = Owned<HFONT, delete_font>;
using Menu = Owned<HMENU, destroy_menu>;
using Window = Owned<HWND, destroy_window>;

// Holds an icon plus whether it may be destroyed. Moving empties the source, so only one holder
// ever calls DestroyIcon.
class Icon {
 public:
  Icon() = default;
  Icon(HICON h, bool owned) : h_(h), owned_(owned) {}
  Icon(Icon&& o) noexcept : h_(std::exchange(o.h_, nullptr)), owned_(o.owned_) {}
  // Swapping hands the previous icon to the source, whose destructor then releases it if owned.
  Icon& operator=(Icon&& o) noexcept {
    std::swap(h_, o.h_);
    std::swap(owned_, o.owned_);
    return *this;
  }
  ~Icon() {
    if (h_ && owned_) ::DestroyIcon(h_);
  }
  HICON get() const { return h_; }

 private:
  HICON h_ = nullptr;
  bool owned_ = false;  // shared system icons are never destroyed
};

class WindowClass {
 public:
  // Unregisters only after a successful registration. Declared first among the members, the class
  // is released after the window that uses it.
  ~WindowClass() {
    if (registered_) ::UnregisterClassW(kWindowClass, ::GetModuleHandleW(nullptr));
  }
  bool register_class(WNDPROC proc) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    // The executable's own icon (resource 1) for Alt+Tab; the window sets its small icon itself.
    wc.hIcon = ::LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));
    wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    // The system-colour brush convention: the background is the button face colour that the
    // controls use.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kWindowClass;
    // RegisterClassExW returns 0 on failure, for instance when the class name is already
    // registered in this process.
    registered_ = ::RegisterClassExW(&wc) != 0;
    return registered_;
  }

 private:
  bool registered_ = false;
};

class Timer {
 public:
  ~Timer() {
    // Kills the timer only when start succeeded, using the window it was set on.
    if (window_) ::KillTimer(window_, kRefreshTimerId);
  }
  bool start(HWND window) {
    if (::SetTimer(window, kRefreshTimerId, kRefreshIntervalMs, nullptr) == 0) return false;
    window_ = window;
    return true;
  }

 private:
  HWND window_ = nullptr;
};

class TrayIcon {
 public:
  ~TrayIcon() {
    if (added_) ::Shell_NotifyIconW(NIM_DELETE, &data_);
  }
  bool add(HWND window, HICON icon) {
    // The filled data is kept, so re_add and the destructor address the same window and icon id 1.
    data_ = {};
    data_.cbSize = sizeof data_;
    data_.hWnd = window;
    data_.uID = 1;
    data_.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    data_.uCallbackMessage = kTrayMessage;
    data_.hIcon = icon;
    ::lstrcpynW(data_.szTip, to_wide(kTrayTooltip).c_str(), static_cast<int>(std::size(data_.szTip)));
    added_ = ::Shell_NotifyIconW(NIM_ADD, &data_) != FALSE;
    return added_;
  }
  // After the shell restarts (taskbar re-created) the icon must be added again.
  void re_add() {
    // Does nothing when the first add failed.
    if (added_) ::Shell_NotifyIconW(NIM_ADD, &data_);
  }

 private:
  NOTIFYICONDATAW data_{};
  bool added_ = false;
};

Font make_font(int height, int weight) {
  // CreateFontW gives a null handle on failure, so the Font owner is empty. Height 0 and weight 0
  // ask for the defaults.
  return Font(::CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                            CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, VARIABLE_PITCH, L"Microsoft YaHei"));
}

// One child control: its window class, style, position and size in the client area, which font,
// the initial text and the error message if creating it fails.
struct ControlSpec {
  int id;
  const wchar_t* kind;
  DWORD style;
  int x, y, w, h;
  bool title_font;
  const char* text;
  const char* failure;
};

constexpr DWORD kLabel = SS_LEFT | SS_NOPREFIX;
constexpr DWORD kButton = WS_TABSTOP | BS_PUSHBUTTON;
// Exactly its height: a list box otherwise shrinks to a whole number of rows.
constexpr DWORD kList = WS_TABSTOP | WS_BORDER | WS_VSCROLL | LBS_NOTIFY | LBS_HASSTRINGS | LBS_NOINTEGRALHEIGHT;

// Order matters. control() indexes controls_ by id minus kTitleLabelId, so the ids must run
// consecutively from kTitleLabelId in exactly this order.
const std::array<ControlSpec, 12> kControls{{
    {kTitleLabelId, L"STATIC", kLabel, 20, 18, 700, 36, true, "Kestrin 控制中心", "创建标题标签失败: "},
    {kDevicesLabelId, L"STATIC", kLabel, 20, 74, 500, 24, false, "设备总览", "创建设备列表标题失败: "},
    {kDeviceListId, L"LISTBOX", kList, 20, 106, 1180, 430, false, "", "创建设备列表失败: "},
    {kPairCodeLabelId, L"STATIC", kLabel, 20, 552, 580, 24, false, "配对码：加载中...", "创建配对码标签失败: "},
    {kUrlLabelId, L"STATIC", kLabel, 20, 582, 900, 24, false, "连接 URL：加载中...", "创建 URL 标签失败: "},
    {kNoteLabelId, L"STATIC", kLabel, 20, 612, 900, 24, false, "", "创建配对码说明标签失败: "},
    {kRefreshButtonId, L"BUTTON", kButton, 20, 654, 96, 38, false, "刷新", "创建刷新按钮失败: "},
    {kDisconnectButtonId, L"BUTTON", kButton, 126, 654, 150, 38, false, "断开当前设备", "创建断开按钮失败: "},
    {kCopyPairCodeButtonId, L"BUTTON", kButton, 286, 654, 120, 38, false, "复制配对码", "创建复制配对码按钮失败: "},
    {kCopyUrlButtonId, L"BUTTON", kButton, 416, 654, 114, 38, false, "复制 URL", "创建复制 URL 按钮失败: "},
    {kSettingsButtonId, L"BUTTON", kButton, 540, 654, 96, 38, false, "设置", "创建设置按钮失败: "},
    {kExitButtonId, L"BUTTON", kButton, 1096, 654, 104, 38, false, "退出", "创建退出按钮失败: "},
}};

struct ItemSpec {
  UINT id;
  const char* text;
};
// Items get these ids in this order. apply_texts later replaces each text with the current
// language's.
const std::array<ItemSpec, 6> kTrayItems{{{kTrayOpenItem, "控制中心"},
                                          {kTrayCopyPairCodeItem, "复制配对码"},
                                          {kTrayCopyUrlItem, "复制 URL"},
                                          {kTrayChineseItem, "中文"},
                                          {kTrayEnglishItem, "English"},
                                          {kTrayExitItem, "退出"}}};
const std::array<ItemSpec, 5> kSettingsItems{{{kRemoveTrustItem, "移除信任"},
                                              {kRegeneratePairCodeItem, "重新生成配对码"},
                                              {kSettingsChineseItem, "中文"},
                                              {kSettingsEnglishItem, "English"},
                                              {kStartAtSignInItem, "登录时启动"}}};

class ControlCenterWindow final : public ControlCenterView {
 public:
  explicit ControlCenterWindow(std::function<void()> on_session_end)
      : taskbar_created_(::RegisterWindowMessageW(L"TaskbarCreated")),
        show_request_(::RegisterWindowMessageW(kShowControlCenterMessage)),
        on_session_end_(std::move(on_session_end)) {}
  ControlCenterWindow(const ControlCenterWindow&) = delete;
  ControlCenterWindow& operator=(const ControlCenterWindow&) = delete;
  // The window outlives the members declared after it; its procedure must not reach them.
  ~ControlCenterWindow() override {
    // With the back pointer cleared, messages sent while window_ is destroyed, after the later
    // members are gone, find no object and take the default path.
    if (window_) ::SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0);
  }

  // Each step returns its own message on failure. Whatever was created before is released by the
  // members' destructors in reverse order.
  Result<void> build() {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
    if (!::InitCommonControlsEx(&icc)) return failure("初始化 Windows UI 失败: ");

    // A failure here is tolerated; only the title and body fonts are required.
    default_font_ = make_font(0, 0);  // the family every control falls back to; optional
    title_font_ = make_font(25, 700);
    if (!title_font_) return failure("创建标题字体失败: ");
    body_font_ = make_font(17, 0);
    if (!body_font_) return failure("创建统一字体失败: ");

    // Prefers the embedded icon at small-icon size. The fallback is a shared system icon, marked
    // as not owned.
    if (HICON own = small_icon_from_ico(app_icon_bytes())) {
      icon_ = Icon(own, true);
    } else {
      // The system information icon (OIC_INFORMATION), shared, at the default size.
      auto shared = static_cast<HICON>(
          ::LoadImageW(nullptr, MAKEINTRESOURCEW(32516), IMAGE_ICON, 0, 0, LR_SHARED | LR_DEFAULTSIZE));
      if (!shared) return failure("创建托盘图标失败: ");
      icon_ = Icon(shared, false);
    }

    if (!class_.register_class(&ControlCenterWindow::window_proc)) return failure("创建设备管理窗口失败: ");
    const DWORD style = WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_CLIPCHILDREN;
    // 1220 by 780 is the client area. AdjustWindowRectEx grows it by the frame and caption, so the
    // controls laid out up to x 1200 and y 692 fit inside.
    RECT outer{0, 0, 1220, 780};
    ::AdjustWindowRectEx(&outer, style, FALSE, 0);
    // this is passed as creation data, but GWLP_USERDATA is set only after creation returns.
    // Messages sent during creation therefore reach window_proc with no object.
    window_.reset(::CreateWindowExW(0, kWindowClass, L"Kestrin 控制中心", style, 120, 80, outer.right - outer.left,
                                    outer.bottom - outer.top, nullptr, nullptr, ::GetModuleHandleW(nullptr), this));
    if (!window_) return failure("创建设备管理窗口失败: ");
    HWND w = window_.get();
    ::SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ::SendMessageW(w, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_.get()));
    if (default_font_) ::SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(default_font_.get()), FALSE);

    // Children are created in table order, and each handle is stored at its table index.
    for (std::size_t i = 0; i < kControls.size(); ++i) {
      const auto& c = kControls[i];
      HWND h = ::CreateWindowExW(0, c.kind, to_wide(c.text).c_str(), WS_CHILD | WS_VISIBLE | c.style, c.x, c.y, c.w, c.h, w,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), ::GetModuleHandleW(nullptr),
                                 nullptr);
      if (!h) return failure(c.failure);
      ::SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(c.title_font ? title_font_.get() : body_font_.get()),
                     FALSE);
      controls_[i] = h;
      if (c.id == kDeviceListId) ::SetFocus(h);
    }

    // The timer and the tray icon need the finished window. The menus must exist before start,
    // because apply_texts and show_status write to them.
    if (!timer_.start(w)) return failure("创建刷新定时器失败: ");
    if (!tray_.add(w, icon_.get())) return failure("创建托盘失败: ");
    tray_menu_.reset(::CreatePopupMenu());
    if (!tray_menu_) return failure("创建托盘菜单失败: ");
    for (const auto& item : kTrayItems) {
      if (!::AppendMenuW(tray_menu_.get(), MF_STRING, item.id, to_wide(item.text).c_str())) {
        return failure("创建托盘菜单项失败: ");
      }
    }
    settings_menu_.reset(::CreatePopupMenu());
    if (!settings_menu_) return failure("创建设置菜单失败: ");
    for (const auto& item : kSettingsItems) {
      if (!::AppendMenuW(settings_menu_.get(), MF_STRING, item.id, to_wide(item.text).c_str())) {
        return failure("创建设置菜单项失败: ");
      }
    }
    return Ok{};
  }

  void start(std::shared_ptr<state::AgentState> st, const UiRuntime& rt) {
    // Blocks this thread until the io executor has read the language. The core's start then
    // renders for the first time, so build must have succeeded.
    const UiLanguage lang = read_language_on(rt, st);
    core_ = std::make_unique<ControlCenterCore>(std::move(st), rt, *this, *clipboard_, lang);
    core_->start();
  }

  void set_visibility(bool hidden) {
    if (hidden) {
      ::ShowWindow(window_.get(), SW_HIDE);
    } else {
      show_window();
    }
  }

  // Raw handles for the on_built callback; ownership stays here.
  BuiltWindow built() const { return {window_.get(), tray_menu_.get(), settings_menu_.get()}; }

  void run_loop() {
    // routing_ is true only while the loop runs, so messages dispatched during build, start or
    // after the loop never reach the core. GetMessageW returns 0 on WM_QUIT and -1 on error, and
    // both end the loop.
    routing_ = true;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      // The top-level ancestor is asked, since the keyboard focus usually sits on a child control.
      HWND root = msg.hwnd ? ::GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
      if (root && ::IsDialogMessageW(root, &msg)) continue;  // Tab and arrow keys between controls
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    routing_ = false;
  }

  // ---- ControlCenterView

  void apply_texts(const StaticTexts& t) override {
    ::SetWindowTextW(window_.get(), to_wide(t.window_title).c_str());
    set_text(kTitleLabelId, t.title_label);
    set_text(kDevicesLabelId, t.devices_label);
    set_text(kRefreshButtonId, t.refresh_button);
    set_text(kDisconnectButtonId, t.disconnect_button);
    set_text(kCopyPairCodeButtonId, t.copy_pair_code_button);
    set_text(kCopyUrlButtonId, t.copy_url_button);
    set_text(kSettingsButtonId, t.settings_button);
    set_text(kExitButtonId, t.exit_button);
    HMENU tray = tray_menu_.get(), settings = settings_menu_.get();
    set_item_text(tray, kTrayOpenItem, t.tray_open_item);
    set_item_text(tray, kTrayCopyPairCodeItem, t.tray_copy_pair_code_item);
    set_item_text(tray, kTrayCopyUrlItem, t.tray_copy_url_item);
    set_item_text(tray, kTrayChineseItem, t.tray_chinese_item);
    set_item_text(tray, kTrayEnglishItem, t.tray_english_item);
    set_item_text(tray, kTrayExitItem, t.tray_exit_item);
    // Replacing an item's text clears its check mark, so the marks come after their menu's texts.
    check_item(tray, kTrayChineseItem, t.chinese_checked);
    check_item(tray, kTrayEnglishItem, t.english_checked);
    set_item_text(settings, kRemoveTrustItem, t.remove_trust_item);
    set_item_text(settings, kRegeneratePairCodeItem, t.regenerate_pair_code_item);
    set_item_text(settings, kSettingsChineseItem, t.settings_chinese_item);
    set_item_text(settings, kSettingsEnglishItem, t.settings_english_item);
    check_item(settings, kSettingsChineseItem, t.chinese_checked);
    check_item(settings, kSettingsEnglishItem, t.english_checked);
    set_item_text(settings, kStartAtSignInItem, t.start_at_sign_in_item);
    // Read from the registry each time, so the mark shows the current Run value.
    check_item(settings, kStartAtSignInItem, starts_at_sign_in());
  }

  std::optional<std::size_t> selected_row() const override {
    // LB_GETCURSEL gives LB_ERR when no row is selected, for example before the first click.
    LRESULT i = ::SendMessageW(control(kDeviceListId), LB_GETCURSEL, 0, 0);
    if (i == LB_ERR) return std::nullopt;
    return static_cast<std::size_t>(i);
  }

  void show_status(const StatusView& v) override {
    set_text(kPairCodeLabelId, v.pair_code_label);
    set_text(kUrlLabelId, v.url_label);
    set_text(kNoteLabelId, v.note_label);
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_STATE;
    // Greys the item when the status says regenerating is not possible. Only the state is set.
    info.fState = v.regenerate_enabled ? 0 : MFS_DISABLED;
    ::SetMenuItemInfoW(settings_menu_.get(), kRegeneratePairCodeItem, FALSE, &info);

    // The list is rebuilt every tick: without redrawing in between, and keeping the user's scroll
    // position, so it neither flickers nor jumps back to the top.
    HWND list = control(kDeviceListId);
    // Saved before the reset, which would otherwise leave the list at its first row.
    const LRESULT top = ::SendMessageW(list, LB_GETTOPINDEX, 0, 0);
    ::SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    ::SendMessageW(list, LB_RESETCONTENT, 0, 0);
    // The list has no LBS_SORT, so rows keep the view's order and row i matches the i-th id the
    // core stores afterwards.
    for (const auto& row : v.rows) ::SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(to_wide(row).c_str()));
    // Set after the rows exist, so the index refers to a real row.
    if (v.selection) ::SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(*v.selection), 0);
    if (top != LB_ERR) ::SendMessageW(list, LB_SETTOPINDEX, static_cast<WPARAM>(top), 0);
    ::SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    ::InvalidateRect(list, nullptr, TRUE);
  }

  void show_window() override {
    // SW_SHOW activates the window in its current state: a minimized window stays minimized.
    ::ShowWindow(window_.get(), SW_SHOW);
    ::SetFocus(window_.get());
  }

 private:
  static LRESULT CALLBACK window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    // Closing only hides: the agent, the tray icon and the timer keep running.
    if (msg == WM_CLOSE) {
      ::ShowWindow(w, SW_HIDE);
      // The object is never consulted for WM_CLOSE, so hiding also works before build finishes or
      // after the destructor.
      return 0;
    }
    // Null until build stores the pointer, and null again once the destructor clears it.
    auto* self = reinterpret_cast<ControlCenterWindow*>(::GetWindowLongPtrW(w, GWLP_USERDATA));
    // A routed message is answered with 0 and not passed on.
    if (self && self->routing_ && self->route(msg, wp, lp)) return 0;
    // The shell broadcasts TaskbarCreated when it restarts. The message still goes on to the
    // default handling. The check for 0 keeps a failed registration from matching WM_NULL.
    if (self && msg == self->taskbar_created_ && msg != 0) self->tray_.re_add();
    return ::DefWindowProcW(w, msg, wp, lp);
  }

  // Handles the events the Control Center acts on; everything else goes to the default handling.
  bool route(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_TIMER:
        // Other timer ids are left to the default handling.
        if (wp != kRefreshTimerId) return false;
        core_->timer_refresh();
        return true;
      case kTrayMessage:
        // Right button released on the icon (or the keyboard's menu key); left clicks do nothing.
        if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_CONTEXTMENU) show_menu(tray_menu_.get());
        return true;
      // A wp of FALSE means the session is not ending after all, and nothing is done.
      case WM_ENDSESSION:
        // Sign-out or shutdown: the devices get an ordinary close and the log is written out
        // before the system ends the process.
        if (wp != FALSE && on_session_end_) on_session_end_();
        return true;
      case WM_COMMAND:
        // A control's command carries its handle in lp, and only clicks count. A menu item has lp
        // 0 and notification 0; notification 1, an accelerator, is left to the default handling.
        if (lp != 0) return HIWORD(wp) == BN_CLICKED && on_button(reinterpret_cast<HWND>(lp));
        if (HIWORD(wp) == 0) return on_menu_item(LOWORD(wp));
        return false;
      default:
        // A second start of the agent asks for the window.
        if (msg == show_request_ && msg != 0) {
          // Does what the tray's open item does, then brings the window to the foreground.
          core_->open_control_center();
          ::SetForegroundWindow(window_.get());
          return true;
        }
        return false;
    }
  }

  // Matches the sending control's handle against the stored handles; an unknown control is not
  // handled.
  bool on_button(HWND source) {
    if (source == control(kRefreshButtonId)) {
      core_->timer_refresh();
    } else if (source == control(kDisconnectButtonId)) {
      core_->disconnect_active();
    } else if (source == control(kCopyPairCodeButtonId)) {
      core_->copy_pair_code();
    } else if (source == control(kCopyUrlButtonId)) {
      core_->copy_url();
    } else if (source == control(kSettingsButtonId)) {
      show_menu(settings_menu_.get());
    } else if (source == control(kExitButtonId)) {
      exit();
    } else {
      return false;
    }
    return true;
  }

  bool on_menu_item(UINT id) {
    switch (id) {
      // Tray and settings language items share one action per language.
      case kTrayOpenItem: core_->open_control_center(); break;
      case kTrayCopyPairCodeItem: core_->copy_pair_code(); break;
      case kTrayCopyUrlItem: core_->copy_url(); break;
      case kTrayChineseItem:
      case kSettingsChineseItem: core_->switch_language(UiLanguage::chinese); break;
      case kTrayEnglishItem:
      case kSettingsEnglishItem: core_->switch_language(UiLanguage::english); break;
      case kTrayExitItem: exit(); break;
      case kRemoveTrustItem: core_->remove_selected_trust(); break;
      case kRegeneratePairCodeItem: core_->regenerate_pair_code(); break;
      case kStartAtSignInItem: toggle_start_at_sign_in(); break;
      default: return false;
    }
    return true;
  }

  void toggle_start_at_sign_in() {
    // The registry is read again after the attempt, so a failed write leaves the mark unchanged.
    if (auto r = set_start_at_sign_in(!starts_at_sign_in()); !r) {
      log::warn("kestrin_windows_agent::ui", "could not change the sign-in entry", {{"err", r.error().to_string()}});
    }
    // The check mark shows what took effect.
    check_item(settings_menu_.get(), kStartAtSignInItem, starts_at_sign_in());
  }

  // The menu opens at the cursor after the window comes to the foreground, so that a click
  // elsewhere closes it.
  void show_menu(HMENU menu) {
    // The cursor is read before the window comes forward. The chosen item arrives later as a
    // WM_COMMAND with lp 0, handled by on_menu_item.
    POINT pt{};
    ::GetCursorPos(&pt);
    ::SetForegroundWindow(window_.get());
    ::TrackPopupMenu(menu, TPM_LEFTBUTTON, pt.x, pt.y, 0, window_.get(), nullptr);
    ::PostMessageW(window_.get(), WM_NULL, 0, 0);
  }

  // Ends the message loop of this thread; no question is asked.
  static void exit() { ::PostMessageW(nullptr, WM_QUIT, 0, 0); }

  // For example, kTitleLabelId + 2 maps to controls_[2], the third row of kControls.
  HWND control(int id) const { return controls_[static_cast<std::size_t>(id - kTitleLabelId)]; }
  void set_text(int id, const std::string& text) { ::SetWindowTextW(control(id), to_wide(text).c_str()); }

  // Replaces the text and keeps the item's identifier and its enabled state.
  static void set_item_text(HMENU menu, UINT id, const std::string& text) {
    // GetMenuState returns -1 for an id not in the menu, and then nothing is kept.
    const UINT state = ::GetMenuState(menu, id, MF_BYCOMMAND);
    // Only the grey and disabled bits survive. A disabled regenerate item stays disabled across a
    // language switch, while MF_CHECKED is dropped.
    const UINT keep = state == static_cast<UINT>(-1) ? 0 : (state & (MF_GRAYED | MF_DISABLED));
    ::ModifyMenuW(menu, id, MF_BYCOMMAND | MF_STRING | keep, id, to_wide(text).c_str());
  }
  static void check_item(HMENU menu, UINT id, bool checked) {
    ::CheckMenuItem(menu, id, MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
  }

  const UINT taskbar_created_;
  const UINT show_request_;
  const std::function<void()> on_session_end_;
  // Declared in order of creation; released in reverse.
  WindowClass class_;
  // default_font_ may stay empty; build fails without the other two fonts.
  Font default_font_, title_font_, body_font_;
  Icon icon_;
  Window window_;
  // Filled by build in kControls order and not owned here, since child windows are destroyed with
  // their parent.
  std::array<HWND, kControls.size()> controls_{};
  Timer timer_;
  TrayIcon tray_;
  Menu tray_menu_, settings_menu_;
  // The core holds a reference to this clipboard, so it is declared before core_ and destroyed
  // after it.
  std::shared_ptr<image_clipboard::Clipboard> clipboard_ = image_clipboard::system_clipboard();
  // Destroyed before every owner declared above it, so the core never outlives the window it draws
  // on.
  std::unique_ptr<ControlCenterCore> core_;
  bool routing_ = false;
};

// The quoted path of this executable and the start-up flag.
std::wstring sign_in_command() {
  // Starts at MAX_PATH and grows until the whole path fits.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // 0 means the call failed. The empty result makes set_start_at_sign_in report an error.
    if (n == 0) return {};
    // A count equal to the buffer size means the path was cut off. The buffer then doubles, for
    // example from 260 to 520, and the call repeats; a 300-character path then fits and is trimmed
    // to 300.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  // Quotes keep a path with spaces as one argument.
  return L"\"" + path + L"\" --start-minimized";
}

}  // namespace

bool starts_at_sign_in() {
  // Only the presence of a REG_SZ value counts. Its content is not compared with the current path.
  return ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_REG_SZ, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

Result<void> set_start_at_sign_in(bool enabled) {
  LSTATUS rc;
  if (enabled) {
    const std::wstring command = sign_in_command();
    if (command.empty()) return Error("could not find the agent's own path");
    // The byte count includes the terminating null: a 40-character command is written as 82 bytes.
    rc = ::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, REG_SZ, command.c_str(),
                           static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  } else {
    rc = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
    // Removing a value that is already absent counts as success.
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  if (rc != ERROR_SUCCESS) return Error(platform::os_error_text(std::error_code(static_cast<int>(rc), std::system_category())));
  return Ok{};
}

HICON small_icon_from_ico(std::span<const std::uint8_t> ico) {
  const int cx = ::GetSystemMetrics(SM_CXSMICON), cy = ::GetSystemMetrics(SM_CYSMICON);
  // Picks the ICO entry for the system's small-icon width. nullptr results when no entry is picked
  // or creation fails, and build then uses the fallback icon.
  auto image = pick_ico_image(ico_images(ico), cx);
  if (!image) return nullptr;
  return ::CreateIconFromResourceEx(const_cast<PBYTE>(image->data.data()), static_cast<DWORD>(image->data.size()), TRUE,
                                    0x00030000, cx, cy, LR_DEFAULTCOLOR);
}

Result<void> run_control_center_window(std::shared_ptr<state::AgentState> st, UiRuntime rt, WindowOptions options) {
  // The object stays on the heap until this function returns, so the address stored in
  // GWLP_USERDATA holds for the whole loop.
  auto window = std::make_unique<ControlCenterWindow>(options.on_session_end);
  if (auto built = window->build(); !built) return built.error();
  window->start(std::move(st), rt);
  // Without an env function the variable counts as unset, and only the command-line flag decides.
  auto env_value = options.env ? options.env("KESTRIN_START_MINIMIZED") : std::nullopt;
  // The window was created with WS_VISIBLE. This hides it, or shows it again and gives it the
  // focus.
  window->set_visibility(starts_hidden(env_value, options.start_minimized));
  if (options.on_built) options.on_built(window->built());
  // Returns only after WM_QUIT or a GetMessageW error. The window and all its parts are released
  // on return.
  window->run_loop();
  return Ok{};
}

}  // namespace win32

// Fills WindowOptions from the process environment and the caller's options. Only a failed build
// makes this return an error.
Result<void> run_control_center(std::shared_ptr<state::AgentState> st, UiRuntime rt, ControlCenterOptions options) {
  return win32::run_control_center_window(std::move(st), std::move(rt),
                                          {.env = platform::process_env(),
                                           .start_minimized = options.start_minimized,
                                           .on_session_end = std::move(options.on_session_end)});
}

}  // namespace kestrin::ui
