#pragma once

#include <string>

#include "base/result.hpp"
#include "state/ui_language.hpp"

namespace kestrin::app {

struct FatalErrorText {
  std::string caption;
  std::string body;
};

// The message for a fatal error, in the system's language (not the agent's).
FatalErrorText fatal_error_text(state::UiLanguage lang, const Error& error);

// Shows the message box (Windows) or writes the same text to stderr (Linux); returns when the
// user has dismissed it.
void show_fatal_error(const Error& error);

}  // namespace kestrin::app
