/*
 * Entry point of the Win32 test executable: argv[1] picks either --language, which prints zh or en
 * from os_default_language, or one of the three helper modes, each taking its argument from
 * argv[2]. Anything else, including a helper flag without its argument, falls through to the
 * GoogleTest suite.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "ui/os_language.hpp"

// A crash under Wine otherwise ends with status 0 once the crash dialog is off.
static LONG WINAPI on_crash(EXCEPTION_POINTERS* info) {
  std::printf("crashed with exception 0x%08lx\n", info ? info->ExceptionRecord->ExceptionCode : 0ul);
  std::fflush(stdout);
  ::ExitProcess(3);
}

int main(int argc, char** argv) {
  ::SetUnhandledExceptionFilter(on_crash);
  // Binary mode stops \n from turning into \r\n, and turning buffering off lets each printed line
  // reach the starting process at once.
  _setmode(_fileno(stdout), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc > 1 && std::strcmp(argv[1], "--language") == 0) {
    std::printf("%s\n", kestrin::ui::os_default_language() == kestrin::state::UiLanguage::chinese ? "zh" : "en");
    return 0;
  }
  if (argc > 2 && std::strcmp(argv[1], "--e2e-window") == 0) return kestrin::wintest::e2e_window(argv[2]);
  if (argc > 2 && std::strcmp(argv[1], "--control-center-probe") == 0) {
    return kestrin::wintest::control_center_probe(argv[2]);
  }
  if (argc > 2 && std::strcmp(argv[1], "--instance-probe") == 0) return kestrin::wintest::instance_probe(argv[2]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
