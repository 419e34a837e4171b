#include "ui/control_center.hpp"

namespace kestrin::ui {

// The Linux agent has no window; start-up never asks for one there.
Result<void> run_control_center(std::shared_ptr<state::AgentState>, UiRuntime, ControlCenterOptions) {
  return Error("the Control Center needs a Windows desktop");
}

}  // namespace kestrin::ui
