// Every static text of the Control Center in one language, with the menu check marks.
#pragma once

#include <string>

#include "state/ui_language.hpp"

namespace kestrin::ui {

struct StaticTexts {
  std::string window_title;
  std::string title_label;
  std::string devices_label;
  // The six buttons, left to right.
  std::string refresh_button;
  std::string disconnect_button;
  std::string copy_pair_code_button;
  std::string copy_url_button;
  std::string settings_button;
  std::string exit_button;
  // Tray menu.
  std::string tray_open_item;
  std::string tray_copy_pair_code_item;
  std::string tray_copy_url_item;
  std::string tray_chinese_item;
  std::string tray_english_item;
  std::string tray_exit_item;
  // Settings menu.
  std::string remove_trust_item;
  std::string regenerate_pair_code_item;
  std::string settings_chinese_item;
  std::string settings_english_item;
  std::string start_at_sign_in_item;  // checked while the sign-in entry exists
  // Check marks of both menus' language items.
  bool chinese_checked = false;
  bool english_checked = false;
};

// The tooltip of the notification-area icon, the same in both languages.
inline constexpr const char* kTrayTooltip = "Kestrin";

StaticTexts static_texts(state::UiLanguage lang);

}  // namespace kestrin::ui
