/*
 * Builds the text of the two pairing dialogs in Chinese or English and shows one through a
 * Prompter. Both builders choose the language once, share the identity lines and return a
 * DialogText. ask passes that text to the prompter's task dialog and uses its message box only
 * when the task dialog gives no answer.
 */
#include "pairing/prompter.hpp"

#include "platform/text.hpp"

namespace kestrin::pairing {

// Keeps 10 bytes on each side. For example, a 64-character hex fingerprint becomes its first 10
// characters, "..." and its last 10, which is 23 characters in all.
std::string short_fingerprint(std::string_view fingerprint) { return platform::elide_middle(fingerprint, 10); }

namespace {

// "Device name: ...\nDevice ID: ..." as both dialogs begin their content.
std::string identity_lines(bool zh, std::string_view device_name, std::string_view device_id) {
  // The first operand is a std::string, so every + that follows, including those taking the
  // ternary's const char* results, joins strings rather than adding pointers.
  return std::string(zh ? "设备名称" : "Device name") + ": " + std::string(device_name) + "\n" +
         (zh ? "设备 ID" : "Device ID") + ": " + std::string(device_id);
}

}  // namespace

DialogText new_device_dialog(state::UiLanguage lang, std::string_view device_name, std::string_view device_id) {
  // Any language other than Chinese gets the English text.
  const bool zh = lang == state::UiLanguage::chinese;
  DialogText t;
  t.title = zh ? "Kestrin 配对请求" : "Kestrin Pairing Request";
  t.instruction = zh ? "有新设备请求连接" : "A new device requests connection";
  // A blank line sets the question apart from the identity lines, both in the task dialog and in
  // the message box.
  t.content = identity_lines(zh, device_name, device_id) + "\n\n" +
              (zh ? "是否允许该设备连接？" : "Allow this device to connect?");
  return t;
}

DialogText fingerprint_change_dialog(state::UiLanguage lang, std::string_view device_name,
                                     std::string_view device_id, std::string_view old_fingerprint,
                                     std::string_view new_fingerprint) {
  const bool zh = lang == state::UiLanguage::chinese;
  DialogText t;
  t.title = zh ? "Kestrin 设备指纹变更" : "Kestrin Fingerprint Changed";
  t.instruction = zh ? "检测到已信任设备身份发生变化" : "Trusted device identity has changed";
  // The fingerprints follow the identity after a single line feed; only the question is set off by
  // a blank line.
  t.content = identity_lines(zh, device_name, device_id) + "\n" + (zh ? "旧指纹" : "Old fingerprint") + ": " +
              short_fingerprint(old_fingerprint) + "\n" + (zh ? "新指纹" : "New fingerprint") + ": " +
              short_fingerprint(new_fingerprint) + "\n\n" +
              (zh ? "是否信任新指纹并继续连接？" : "Trust new fingerprint and continue?");
  return t;
}

DialogAnswer ask(Prompter& prompter, const DialogText& text, bool warning) {
  auto answer = prompter.show_task_dialog(text.title, text.instruction, text.content, warning);
  // A yes or no from the task dialog is final. Only unavailable falls through, for example when
  // TaskDialog cannot be loaded or the terminal reply is neither yes nor no.
  if (answer != DialogAnswer::unavailable) return answer;
  // The message box has no instruction field, so the instruction is folded into its body. The
  // warning flag is not passed on because show_message_box takes none.
  return prompter.show_message_box(text.title, text.instruction + "\n\n" + text.content);
}

}  // namespace kestrin::pairing
