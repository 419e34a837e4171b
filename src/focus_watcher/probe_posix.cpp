#include "focus_watcher/focus.hpp"

namespace kestrin::focus_watcher {

std::shared_ptr<FocusProbe> system_focus_probe() { return std::make_shared<ScriptedProbe>(); }

}  // namespace kestrin::focus_watcher
