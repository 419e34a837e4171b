// Child processes for black-box tests: run a command to completion, or keep the agent running
// (optionally on a pseudo-terminal, as if a person had started it at a terminal).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrin::test {

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs argv with the given environment (on top of nothing), feeding `input` to standard input.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& input = "",
              std::chrono::seconds timeout = std::chrono::seconds(60));

class Background {
 public:
  // With `terminal`, the child gets a new session whose controlling terminal is a pseudo-terminal
  // that this object holds the other end of.
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool terminal = false);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Terminal only: what the child wrote, waiting up to `timeout` for `text` to appear.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  void write(const std::string& text);
  std::string output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
};

// A TCP port nothing listens on right now.
unsigned short free_port();

}  // namespace kestrin::test
