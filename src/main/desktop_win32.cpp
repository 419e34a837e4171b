#include "main/desktop.hpp"

namespace kestrin::app {

// The Control Center window arrives with the desktop user interface; until then the Windows
// agent, too, stays up headless.
bool has_control_center() { return false; }

void announce(const Banner&) {}

}  // namespace kestrin::app
