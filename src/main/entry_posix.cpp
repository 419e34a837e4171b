/*
 * Passes the arguments, without the program name, to the agent.
 */
#include "main/agent.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kestrin::app::run_agent_process(args);
}
