/*
 * On Windows the fatal-error message is shown in a topmost error box. The text is converted from
 * UTF-8 to UTF-16 for MessageBoxW, which blocks until the user dismisses it.
 */
#include <windows.h>

#include "main/fatal_error.hpp"
#include "platform/text.hpp"
#include "ui/os_language.hpp"

namespace kestrin::app {

void show_fatal_error(const Error& error) {
  auto t = fatal_error_text(ui::os_default_language(), error);
  auto caption = platform::utf8_to_utf16(t.caption);
  auto body = platform::utf8_to_utf16(t.body);
  ::MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(body.c_str()),
                reinterpret_cast<const wchar_t*>(caption.c_str()), MB_ICONERROR | MB_TOPMOST);
}

}  // namespace kestrin::app
