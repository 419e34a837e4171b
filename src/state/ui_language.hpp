#pragma once

#include <optional>
#include <string_view>

namespace kestrin::state {

enum class UiLanguage { chinese, english };

// "zh" or "en", as stored in the settings file.
std::string_view ui_language_tag(UiLanguage lang);
// Trimmed and ASCII-lower-cased: zh, zh-cn, zh-hans give Chinese; en, en-us, en-gb English.
std::optional<UiLanguage> parse_ui_language(std::string_view tag);

}  // namespace kestrin::state
