#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "pairing/prompter.hpp"
#include "platform/text.hpp"

namespace kestrin::pairing {
namespace {

// Asks on the controlling terminal (/dev/tty), so the question reaches the person who started
// the agent even when its standard streams are redirected. Without a terminal there is nobody
// to ask.
class TerminalPrompter final : public Prompter {
 public:
  DialogAnswer show_task_dialog(const std::string& title, const std::string& instruction,
                                const std::string& content, bool) override {
    return ask_terminal(title + "\n" + instruction + "\n\n" + content, true);
  }
  DialogAnswer show_message_box(const std::string& caption, const std::string& text) override {
    return ask_terminal(caption + "\n" + text, false);
  }

 private:
  DialogAnswer ask_terminal(const std::string& question, bool strict) {
    std::lock_guard lock(mutex_);  // one question on the terminal at a time
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return DialogAnswer::unavailable;
    std::string prompt = "\n" + question + " [y/n] ";
    bool ok = ::write(fd, prompt.data(), prompt.size()) == static_cast<ssize_t>(prompt.size());
    std::string line;
    char c;
    while (ok) {
      ssize_t n = ::read(fd, &c, 1);
      if (n <= 0) {
        ok = false;
        break;
      }
      if (c == '\n') break;
      line += c;
    }
    ::close(fd);
    if (!ok) return DialogAnswer::unavailable;
    auto answer = platform::ascii_lower(platform::trim(line));
    if (answer == "y" || answer == "yes") return DialogAnswer::yes;
    if (answer == "n" || answer == "no" || !strict) return DialogAnswer::no;
    return DialogAnswer::unavailable;
  }

  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Prompter> make_system_prompter() { return std::make_shared<TerminalPrompter>(); }

}  // namespace kestrin::pairing
