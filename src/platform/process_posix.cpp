/*
 * Ends the process through std::_Exit, which skips destructors and atexit handlers.
 */
#include <cstdlib>

#include "platform/process.hpp"

namespace kestrin::platform {

void exit_now(int code) { std::_Exit(code); }

}  // namespace kestrin::platform
