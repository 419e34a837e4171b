/*
 * Converts between languages and their stored tags. Any language other than Chinese is written as
 * "en".
 */
#include "state/ui_language.hpp"

#include "platform/text.hpp"

namespace kestrin::state {

std::string_view ui_language_tag(UiLanguage lang) { return lang == UiLanguage::chinese ? "zh" : "en"; }

std::optional<UiLanguage> parse_ui_language(std::string_view tag) {
  auto t = platform::ascii_lower(platform::trim(tag));
  // Unrecognised or empty tags give nullopt. Example: " ZH-Hans " parses as Chinese.
  if (t == "zh" || t == "zh-cn" || t == "zh-hans") return UiLanguage::chinese;
  if (t == "en" || t == "en-us" || t == "en-gb") return UiLanguage::english;
  return std::nullopt;
}

}  // namespace kestrin::state
