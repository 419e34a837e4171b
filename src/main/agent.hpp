// The agent's entry point behind main() and wWinMain().
#pragma once

#include <string>
#include <vector>

namespace kestrin::app {

// True when an argument equals "--start-minimized" exactly.
bool start_minimized_flag(const std::vector<std::string>& args);

// Runs the agent; returns the process exit status (0 after the user's Exit, 1 after a fatal
// error). Headless, it does not return.
int run_agent_process(const std::vector<std::string>& args);

}  // namespace kestrin::app
