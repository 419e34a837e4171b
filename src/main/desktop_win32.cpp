#include "main/desktop.hpp"

namespace kestrin::app {

bool has_control_center() { return true; }

// The Windows program has no console; the Control Center shows the pair code and URL.
void announce(const Banner&) {}

}  // namespace kestrin::app
