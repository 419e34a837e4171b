// One agent per desktop session.
#pragma once

namespace kestrin::app {

// True when this process is the session's only agent; it then stays so until it ends. False when
// another agent already runs: that one has been asked to show its Control Center, and this
// process should end without touching the port or the files.
bool claim_single_instance();

}  // namespace kestrin::app
