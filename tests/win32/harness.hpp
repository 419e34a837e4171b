// The Win32 tests are GoogleTest tests; besides them the executable has helper modes that the
// end-to-end steps of scripts/test-windows.sh start as separate processes.
#pragma once

namespace kestrin::wintest {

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

}  // namespace kestrin::wintest
