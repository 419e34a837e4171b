/*
 * On POSIX the fatal-error message goes to stderr in the system's language.
 */
#include <cstdio>

#include "main/fatal_error.hpp"
#include "ui/os_language.hpp"

namespace kestrin::app {

void show_fatal_error(const Error& error) {
  auto t = fatal_error_text(ui::os_default_language(), error);
  std::fprintf(stderr, "%s\n%s\n", t.caption.c_str(), t.body.c_str());
  std::fflush(stderr);
}

}  // namespace kestrin::app
