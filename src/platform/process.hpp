// Ending the agent's own process.
#pragma once

namespace kestrin::platform {

// Ends the process with `code` at once: no destructors, no atexit handlers and, on Windows, no
// DLL detach notifications, which can deadlock when another thread was stopped holding the loader
// lock. Whatever must reach the disk has to be written before the call.
[[noreturn]] void exit_now(int code);

}  // namespace kestrin::platform
