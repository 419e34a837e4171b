/*
 * Gets the command line as UTF-16, splits it and converts each argument to UTF-8.
 */
#include <windows.h>
#include <shellapi.h>

#include "main/agent.hpp"
#include "platform/wide_win32.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::vector<std::string> args;
  int argc = 0;
  // Index 0 is the program path and is skipped. If splitting fails, the agent starts with no
  // arguments.
  if (LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc)) {
    for (int i = 1; i < argc; ++i) {
      args.push_back(kestrin::platform::from_wide(argv[i]));
    }
    ::LocalFree(argv);
  }
  return kestrin::app::run_agent_process(args);
}
