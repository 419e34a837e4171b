/*
 * On Windows each KeyEvent is copied into a keyboard INPUT record, and a whole batch goes to
 * SendInput in one call.
 */
#include <windows.h>

#include <vector>

#include "injector/keyboard.hpp"

namespace kestrin::injector {
namespace {

class SendInputKeyboard final : public KeyboardSink {
 public:
  std::uint32_t send(std::span<const KeyEvent> events) override {
    std::vector<INPUT> inputs(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      inputs[i].type = INPUT_KEYBOARD;
      inputs[i].ki.wVk = events[i].vk;
      inputs[i].ki.wScan = events[i].scan;
      inputs[i].ki.dwFlags = events[i].flags;
      inputs[i].ki.time = 0;
      inputs[i].ki.dwExtraInfo = 0;
    }
    // SendInput returns how many records it inserted; 0 means input was blocked, which send_all
    // reports as injection_blocked.
    return ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  }
};

}  // namespace

std::shared_ptr<KeyboardSink> system_keyboard() { return std::make_shared<SendInputKeyboard>(); }

}  // namespace kestrin::injector
