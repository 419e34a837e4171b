// A running WebSocket service (and discovery responder) on loopback with a scripted prompter,
// for tests that talk to the agent as a device does.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "pairing/prompter.hpp"
#include "server/server.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace kestrin::test {

// Answers dialogs from a script and records what was asked.
class ScriptedPrompter final : public pairing::Prompter {
 public:
  struct Asked {
    std::string kind;  // "task" or "box"
    std::string title;
    std::string text;
    bool warning = false;
  };

  void script(std::initializer_list<pairing::DialogAnswer> task, std::initializer_list<pairing::DialogAnswer> box = {});
  // While held, a task dialog waits before it answers, as a user who has not decided yet.
  void hold(bool on);
  std::vector<Asked> asked() const;

  pairing::DialogAnswer show_task_dialog(const std::string& title, const std::string& instruction,
                                         const std::string& content, bool warning) override;
  pairing::DialogAnswer show_message_box(const std::string& caption, const std::string& text) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::deque<pairing::DialogAnswer> task_, box_;
  std::vector<Asked> asked_;
};

class AgentFixture {
 public:
  explicit AgentFixture(server::ServerLimits limits = {}, std::string pair_code = "123456", bool image_auto_send = false);
  ~AgentFixture();

  unsigned short port() const { return port_; }
  std::shared_ptr<state::AgentState> state;
  std::shared_ptr<ScriptedPrompter> prompter = std::make_shared<ScriptedPrompter>();
  std::shared_ptr<injector::RecordingKeyboard> keyboard = std::make_shared<injector::RecordingKeyboard>();
  std::shared_ptr<image_clipboard::RecordingClipboard> clipboard =
      std::make_shared<image_clipboard::RecordingClipboard>();
  config::Config cfg;
  TempDir dir;
  std::shared_ptr<server::ServerServices> services;
  // The capacity a connection's read buffer kept after the last message it handled.
  std::atomic<std::size_t> read_buffer_kept{0};

  // A client that paired as `device_id` and has read its pair_confirm (accepted expected).
  std::unique_ptr<WsClient> paired_client(const std::string& device_id, protocol::Envelope* confirm = nullptr);
  void trust(const std::string& device_id, const std::string& fingerprint = "fp-1");

 private:
  // The pool outlives the runtime: tasks parked on the runtime hold executors of the pool.
  boost::asio::thread_pool blocking_{2};
  // Outlives the listener's loop, whose pending accept holds a socket of one of these threads.
  server::ConnectionThreads connection_threads_{2};
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

}  // namespace kestrin::test
