#include "main/instance.hpp"

namespace kestrin::app {

// The Linux agent is a development stand-in: tests run several side by side on their own data.
bool claim_single_instance() { return true; }

}  // namespace kestrin::app
