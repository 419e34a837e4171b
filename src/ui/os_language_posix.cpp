#include "platform/env.hpp"
#include "platform/text.hpp"
#include "ui/os_language.hpp"

namespace kestrin::ui {

state::UiLanguage os_default_language() {
  // The locale variables in their usual order of precedence; "zh_CN.UTF-8", "zh_TW" and the
  // like are Chinese.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = platform::env_var(name);
    if (!v || v->empty()) continue;
    return platform::ascii_lower(*v).starts_with("zh") ? state::UiLanguage::chinese : state::UiLanguage::english;
  }
  return state::UiLanguage::english;
}

}  // namespace kestrin::ui
