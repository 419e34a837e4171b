#pragma once

#include "state/ui_language.hpp"

namespace kestrin::ui {

// Chinese when the system's user interface language is a Chinese one, else English.
state::UiLanguage os_default_language();

}  // namespace kestrin::ui
