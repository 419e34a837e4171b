// Asking the person at the desktop whether a device may pair.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "state/ui_language.hpp"

namespace kestrin::pairing {

enum class DialogAnswer { yes, no, unavailable };

// The two dialog primitives. Both block until answered; callers run them on the blocking pool.
class Prompter {
 public:
  virtual ~Prompter() = default;
  // The confirmation dialog; `warning` is set for a changed fingerprint.
  virtual DialogAnswer show_task_dialog(const std::string& title, const std::string& instruction,
                                        const std::string& content, bool warning) = 0;
  // The plain message box, asked only when the task dialog gave no answer.
  virtual DialogAnswer show_message_box(const std::string& caption, const std::string& text) = 0;
};

// This platform's prompter: dialogs on Windows; on Linux a question on the controlling terminal
// when there is one, else no answer.
std::shared_ptr<Prompter> make_system_prompter();

// Trimmed; when longer than 20 bytes, the first and last (at most) 10 bytes on character
// boundaries joined by "...".
std::string short_fingerprint(std::string_view fingerprint);

struct DialogText {
  std::string title;
  std::string instruction;
  std::string content;
};

DialogText new_device_dialog(state::UiLanguage lang, std::string_view device_name, std::string_view device_id);
DialogText fingerprint_change_dialog(state::UiLanguage lang, std::string_view device_name,
                                     std::string_view device_id, std::string_view old_fingerprint,
                                     std::string_view new_fingerprint);

// The task dialog first, then the message box (instruction, two line feeds, content) when the
// task dialog gave no answer.
DialogAnswer ask(Prompter& prompter, const DialogText& text, bool warning);

}  // namespace kestrin::pairing
