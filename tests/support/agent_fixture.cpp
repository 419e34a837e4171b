/*
 * Runs a real agent server on loopback for tests, with dialogs answered from a script.
 * ScriptedPrompter keeps queues of answers and a record of every dialog under one mutex; a task
 * dialog can be held until the test releases it. AgentFixture builds a config and an AgentState
 * inside a temporary folder, starts run_server on two io_context threads, and blocks until the
 * listening port is known.
 */
#include "support/agent_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace kestrin::test {
namespace asio = boost::asio;

// Answers are appended, so several calls to script build up one queue, and each dialog uses the
// front answer.
void ScriptedPrompter::script(std::initializer_list<pairing::DialogAnswer> task,
                              std::initializer_list<pairing::DialogAnswer> box) {
  std::lock_guard lock(mutex_);
  task_.insert(task_.end(), task);
  box_.insert(box_.end(), box);
}

void ScriptedPrompter::hold(bool on) {
  std::lock_guard lock(mutex_);
  // Wakes every task dialog that is waiting in show_task_dialog, so they re-check held_ and go on
  // once it is false.
  held_ = on;
  released_.notify_all();
}

std::vector<ScriptedPrompter::Asked> ScriptedPrompter::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

pairing::DialogAnswer ScriptedPrompter::show_task_dialog(const std::string& title, const std::string& instruction,
                                                         const std::string& content, bool warning) {
  std::unique_lock lock(mutex_);
  // A held dialog is recorded only after it is released, so asked() does not show it while it
  // waits.
  released_.wait(lock, [&] { return !held_; });
  asked_.push_back({"task", title, instruction + "\n\n" + content, warning});
  // When the script has run out, the dialog answers unavailable instead of blocking.
  if (task_.empty()) return pairing::DialogAnswer::unavailable;
  auto a = task_.front();
  task_.pop_front();
  return a;
}

pairing::DialogAnswer ScriptedPrompter::show_message_box(const std::string& caption, const std::string& text) {
  // A message box ignores hold and answers at once.
  std::lock_guard lock(mutex_);
  asked_.push_back({"box", caption, text, false});
  if (box_.empty()) return pairing::DialogAnswer::unavailable;
  auto a = box_.front();
  box_.pop_front();
  return a;
}

AgentFixture::AgentFixture(server::ServerLimits limits, std::string pair_code, bool image_auto_send) {
  cfg.image_auto_send = image_auto_send;
  // Port 0 lets the system choose free ports, so fixtures can run side by side.
  cfg.bind_addr = "127.0.0.1:0";
  cfg.discovery_bind_addr = "127.0.0.1:0";
  cfg.trusted_devices_path = dir / "data" / "trusted_devices.json";
  cfg.settings_path = dir / "data" / "agent_settings.json";
  cfg.tls_cert_path = dir / "certs" / "dev-cert.pem";
  cfg.tls_key_path = dir / "certs" / "dev-key.pem";
  cfg.pair_code = pair_code;
  cfg.desktop_id = "desktop-test";
  state = state::AgentState::create({.pair_code = pair_code,
                                     .desktop_id = cfg.desktop_id,
                                     .trusted_devices_path = cfg.trusted_devices_path,
                                     .settings_path = cfg.settings_path,
                                     .ui_language = state::UiLanguage::english});
  server::Desktop desktop{keyboard, clipboard, dir / "temp-images"};
  services = std::make_shared<server::ServerServices>(prompter, desktop, blocking_.get_executor(), limits);
  services->connection_threads = &connection_threads_;
  services->on_read_buffer_kept = [this](std::size_t capacity) { read_buffer_kept.store(capacity); };
  std::promise<unsigned short> bound;
  services->on_listening = [&](const asio::ip::tcp::endpoint& ep) { bound.set_value(ep.port()); };
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        // run_server is not expected to return while the fixture lives. Any return is reported as
        // a test failure along with its error.
        auto r = co_await server::run_server(cfg, state, services);
        ADD_FAILURE() << "server stopped: " << r.error().to_string();
      },
      asio::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  auto f = bound.get_future();
  // The constructor throws instead of hanging when on_listening has not reported a port within 10
  // seconds.
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("server did not start");
  port_ = f.get();
}

AgentFixture::~AgentFixture() {
  // The loop is stopped and its threads joined before the pool, so no server handler is still
  // running while the pool shuts down.
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.join();
  // Its injection lane is a strand of the pool: it goes while the pool is still there.
  services.reset();
}

void AgentFixture::trust(const std::string& device_id, const std::string& fingerprint) {
  ASSERT_TRUE(state->trust_device(device_id, device_id + "-name", fingerprint));
}

// The pair request uses the code held in state. A rejected or missing confirm counts as a test
// failure, but the client is still returned.
std::unique_ptr<WsClient> AgentFixture::paired_client(const std::string& device_id, protocol::Envelope* confirm) {
  auto c = std::make_unique<WsClient>(port_);
  c->send("pair_request", pair_payload(device_id, state->pair_code()));
  auto e = c->recv_type("pair_confirm");
  EXPECT_TRUE(e && e->payload.find("accepted")->as_bool()) << device_id;
  if (e && confirm) *confirm = *e;
  return c;
}

}  // namespace kestrin::test
