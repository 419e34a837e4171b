// A small test runner for the Win32 layer, run under Wine: every test registers itself, failures
// are counted, and the run ends with the plain line "N passed, N failed".
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kestrin::wintest {

struct TestCase {
  const char* name;
  void (*fn)();
};

std::vector<TestCase>& registry();
void fail(const char* file, int line, const std::string& what);

// For the end-to-end test: shows a window with a focused EDIT control until `done_file` exists,
// then prints its text ("EDIT:...") and the clipboard's text ("CLIP:...").
int e2e_window(const char* done_file);

// For the Control Center end-to-end test: follows the agent's window through a paired device's
// row in English and Chinese, Disconnect and Exit; waits for `dir`\shot-en and \shot-zh (the
// screenshots) in between.
int control_center_probe(const char* dir);

// For the single-instance and end-of-session test: with an agent's window already up (hidden),
// starts `agent_exe` again and checks that it ends at once and the window shows, then sends the
// sign-out messages and exits the agent.
int instance_probe(const char* agent_exe);

struct Registrar {
  Registrar(const char* name, void (*fn)()) { registry().push_back({name, fn}); }
};

}  // namespace kestrin::wintest

#define WTEST(name)                                                             \
  static void name();                                                           \
  static ::kestrin::wintest::Registrar name##_registrar(#name, &name);          \
  static void name()

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      ::kestrin::wintest::fail(__FILE__, __LINE__, "CHECK(" #cond ")"); \
      return;                                                        \
    }                                                                \
  } while (0)

#define CHECK_EQ(a, b)                                                                    \
  do {                                                                                    \
    auto&& check_a_ = (a);                                                                \
    auto&& check_b_ = (b);                                                                \
    if (!(check_a_ == check_b_)) {                                                        \
      std::ostringstream check_os_;                                                       \
      check_os_ << "CHECK_EQ(" #a ", " #b ")";                                            \
      ::kestrin::wintest::fail(__FILE__, __LINE__, check_os_.str());                      \
      return;                                                                             \
    }                                                                                     \
  } while (0)
