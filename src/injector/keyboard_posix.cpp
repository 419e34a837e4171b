/*
 * On POSIX the system keyboard reports every event as accepted and keeps none of them.
 */
#include "injector/keyboard.hpp"

namespace kestrin::injector {
namespace {

class NullKeyboard final : public KeyboardSink {
 public:
  std::uint32_t send(std::span<const KeyEvent> events) override { return static_cast<std::uint32_t>(events.size()); }
};

}  // namespace

std::shared_ptr<KeyboardSink> system_keyboard() { return std::make_shared<NullKeyboard>(); }

}  // namespace kestrin::injector
