/*
 * Builds every static text of the Control Center for one language: a small lambda picks the
 * Chinese or the English literal, and labels shown in more than one place are copied from the text
 * already chosen, so the window, buttons and both menus always match.
 */
#include "ui/texts.hpp"

namespace kestrin::ui {

StaticTexts static_texts(state::UiLanguage lang) {
  // Any language other than chinese gets the English texts.
  const bool zh = lang == state::UiLanguage::chinese;
  auto t = [zh](const char* chinese, const char* english) { return std::string(zh ? chinese : english); };
  StaticTexts s;
  s.window_title = t("Kestrin 控制中心", "Kestrin Control Center");
  s.title_label = s.window_title;
  s.devices_label = t("设备总览", "Devices");
  s.refresh_button = t("刷新", "Refresh");
  s.disconnect_button = t("断开当前设备", "Disconnect active");
  s.copy_pair_code_button = t("复制配对码", "Copy pair code");
  s.copy_url_button = t("复制 URL", "Copy URL");
  s.settings_button = t("设置", "Settings");
  s.exit_button = t("退出", "Exit");
  s.tray_open_item = t("控制中心", "Control Center");
  // These tray items copy the button strings, so they must be set after the buttons.
  s.tray_copy_pair_code_item = s.copy_pair_code_button;
  s.tray_copy_url_item = s.copy_url_button;
  // Both language names are written in their own script, whatever the current language.
  s.tray_chinese_item = "中文";
  s.tray_english_item = "English";
  s.tray_exit_item = s.exit_button;
  s.remove_trust_item = t("移除选中设备信任", "Remove selected trust");
  s.regenerate_pair_code_item = t("重新生成配对码", "Regenerate pair code");
  // The settings menu marks the current language in its text as well (" ✓", U+2713).
  s.settings_chinese_item = zh ? "中文 \xe2\x9c\x93" : "中文";
  s.settings_english_item = zh ? "English" : "English \xe2\x9c\x93";
  s.start_at_sign_in_item = t("登录时启动", "Start at sign-in");
  // Exactly one of the two check marks is set.
  s.chinese_checked = zh;
  s.english_checked = !zh;
  return s;
}

}  // namespace kestrin::ui
