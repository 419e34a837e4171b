// The Control Center window's Win32 face, for the agent and for the Win32 tests, which drive the
// window by these identifiers.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <span>

#include "platform/env.hpp"
#include "ui/control_center.hpp"

namespace kestrin::ui::win32 {

inline constexpr wchar_t kWindowClass[] = L"KestrinControlCenter";

// Child controls (GetDlgItem), in the order they are built. Kept clear of IDOK and IDCANCEL,
// which dialog navigation sends for Enter and Escape.
enum ControlId : int {
  kTitleLabelId = 101,
  kDevicesLabelId,
  kDeviceListId,
  kPairCodeLabelId,
  kUrlLabelId,
  kNoteLabelId,
  kRefreshButtonId,
  kDisconnectButtonId,
  kCopyPairCodeButtonId,
  kCopyUrlButtonId,
  kSettingsButtonId,
  kExitButtonId,
};

enum MenuItemId : UINT {
  kTrayOpenItem = 201,
  kTrayCopyPairCodeItem,
  kTrayCopyUrlItem,
  kTrayChineseItem,
  kTrayEnglishItem,
  kTrayExitItem,
  kRemoveTrustItem,
  kRegeneratePairCodeItem,
  kSettingsChineseItem,
  kSettingsEnglishItem,
  kStartAtSignInItem,
};

// The notification-area icon reports mouse events to the window with this message.
inline constexpr UINT kTrayMessage = WM_APP + 1;
inline constexpr UINT_PTR kRefreshTimerId = 1;
// Registered window message (RegisterWindowMessageW) that a second start of the agent broadcasts
// so that the running one shows its Control Center.
inline constexpr wchar_t kShowControlCenterMessage[] = L"Kestrin.ShowControlCenter";
// The per-user sign-in entry: HKEY_CURRENT_USER\<kRunKey>, value kRunValue, holding the quoted
// executable path followed by --start-minimized. The installer writes the same value.
inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kRunValue[] = L"Kestrin";
inline constexpr UINT kRefreshIntervalMs = 2500;

struct BuiltWindow {
  HWND window = nullptr;
  HMENU tray_menu = nullptr;
  HMENU settings_menu = nullptr;
};

struct WindowOptions {
  platform::EnvLookup env;  // for KESTRIN_START_MINIMIZED
  bool start_minimized = false;
  // Called on the UI thread when the window is built and shown or hidden, just before the
  // message loop.
  std::function<void(const BuiltWindow&)> on_built;
  // Called on the UI thread when Windows ends the session (sign-out, shutdown): the process may be
  // ended as soon as the window has answered, so whatever must reach the devices or the disk is
  // done before it returns.
  std::function<void()> on_session_end;
};

// Whether the sign-in entry starts this executable; adds it (with --start-minimized) or removes it.
bool starts_at_sign_in();
Result<void> set_start_at_sign_in(bool enabled);

// The icon of the window and the tray, at the small-icon size, from the bytes of an ICO file; null
// when they do not make an icon (the caller falls back to the system information icon).
HICON small_icon_from_ico(std::span<const std::uint8_t> ico);

Result<void> run_control_center_window(std::shared_ptr<state::AgentState> st, UiRuntime rt, WindowOptions options);

}  // namespace kestrin::ui::win32
