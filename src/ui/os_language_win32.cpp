#include <windows.h>

#include "ui/os_language.hpp"

namespace kestrin::ui {

state::UiLanguage os_default_language() {
  // Primary language: the low 10 bits of the LANGID; every Chinese variant shares LANG_CHINESE.
  LANGID id = ::GetUserDefaultUILanguage();
  return (id & 0x3FF) == LANG_CHINESE ? state::UiLanguage::chinese : state::UiLanguage::english;
}

}  // namespace kestrin::ui
