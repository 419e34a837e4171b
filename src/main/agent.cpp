#include "main/agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "config/config.hpp"
#include "discovery/responder.hpp"
#include "file_fallback/file_fallback.hpp"
#include "focus_watcher/focus.hpp"
#include "pairing/prompter.hpp"
#include "server/server.hpp"
#include "main/desktop.hpp"
#include "main/fatal_error.hpp"
#include "main/instance.hpp"
#include "main/logging.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "state/agent_state.hpp"
#include "ui/control_center.hpp"
#include "ui/os_language.hpp"

namespace kestrin::app {
namespace asio = boost::asio;

bool start_minimized_flag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--start-minimized") return true;
  }
  return false;
}

namespace {

// The settings file's language when it names one we know, else the system's.
state::UiLanguage initial_language(const std::filesystem::path& settings_path) {
  auto settings = state::load_settings(settings_path);
  if (settings && settings->ui_language) {
    if (auto lang = state::parse_ui_language(*settings->ui_language)) return *lang;
  }
  return ui::os_default_language();
}

// Windows is ending the user's session: the devices get an ordinary close (so they show a
// disconnect, not an error) and the log reaches the disk before the process is ended.
void end_of_session(server::ServerServices& services) {
  log::info(log::kAgent, "desktop session ending; closing connections");
  const std::size_t open = services.close_all_connections(std::chrono::seconds(3));
  if (open > 0) log::warn(log::kAgent, "connections still open at the end of the session", {{"connections", open}});
  log::flush();
}

struct Runtime {
  // Blocking work: injection jobs, dialogs, the Control Center's thread. Declared first so that it
  // outlives the runtime, whose parked tasks hold executors of the pool.
  asio::thread_pool blocking{4};
  // Devices' connections, one thread per logical processor. Outlives `io`, whose pending accept
  // holds a socket of one of them.
  server::ConnectionThreads connections{std::thread::hardware_concurrency()};
  asio::io_context io;
  // The focus probe (UI Automation, the process walk) may block for a while: it polls on a thread
  // of its own, never on an I/O thread.
  asio::io_context focus{1};
  asio::executor_work_guard<asio::io_context::executor_type> focus_work = asio::make_work_guard(focus);
};

asio::awaitable<int> run_agent(Runtime& rt, std::vector<std::string> args, std::filesystem::path log_dir) {
  auto env = platform::process_env();
  const config::Config cfg = config::resolve_config(env);
  log::info(log::kAgent, "starting windows agent", {log::Field::agent_text("cfg", config::describe(cfg))});

  const bool start_minimized = start_minimized_flag(args);
  auto urls = config::connection_urls(cfg.bind_addr, env);
  auto state = state::AgentState::create({
      .pair_code = cfg.pair_code,
      .pair_code_regenerable = !cfg.pair_code_from_env,
      .desktop_id = cfg.desktop_id,
      .trusted_devices_path = cfg.trusted_devices_path,
      .settings_path = cfg.settings_path,
      .connection_urls = urls,
      .ui_language = initial_language(cfg.settings_path),
  });

  // Agent-wide background tasks, in this order, each containing its own failures: LAN
  // discovery, focus watcher, temporary-file clean-up, secure WebSocket service.
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [cfg, state, name = discovery::desktop_name(env)]() -> asio::awaitable<void> {
        discovery::ResponderOptions options{.desktop_name = name};
        auto r = co_await discovery::run_discovery_responder(cfg, state, std::move(options));
        log::warn(log::kAgent, "LAN discovery responder stopped", {{"err", r.error().to_string()}});
      },
      asio::detached);
  asio::co_spawn(rt.focus, focus_watcher::run_focus_watcher(state, focus_watcher::system_focus_probe()),
                 asio::detached);
  asio::co_spawn(ex, file_fallback::run_temp_cleanup(file_fallback::temp_image_dir(env)), asio::detached);
  server::Desktop desktop{injector::system_keyboard(), image_clipboard::system_clipboard(),
                          file_fallback::temp_image_dir(env)};
  auto services = std::make_shared<server::ServerServices>(pairing::make_system_prompter(), std::move(desktop),
                                                           rt.blocking.get_executor());
  services->connection_threads = &rt.connections;
  asio::co_spawn(
      ex,
      [cfg, state, services]() -> asio::awaitable<void> {
        auto r = co_await server::run_server(cfg, state, services);
        log::error(log::kAgent, "server stopped unexpectedly", {{"err", r.error().to_string()}});
        state->set_listener_error(r.error().to_string());  // shown in the Control Center
      },
      asio::detached);

  if (platform::is_truthy(env("KESTRIN_HEADLESS")) || !has_control_center()) {
    log::info(log::kAgent, "running in headless mode");
    announce({log_dir, cfg.trusted_devices_path, cfg.settings_path, urls, state->pair_code()});
    asio::steady_timer timer(rt.io);
    for (;;) {
      timer.expires_after(std::chrono::seconds(3600));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // The Control Center owns one thread of the blocking pool for its whole life; its end is the
  // agent's end.
  ui::ControlCenterOptions options{.start_minimized = start_minimized, .on_session_end = [services] {
                                      end_of_session(*services);
                                    }};
  auto control_center = [state, handles = ui::UiRuntime{rt.io.get_executor(), rt.blocking.get_executor()},
                         options]() -> asio::awaitable<Result<void>> {
    co_return ui::run_control_center(state, handles, options);
  };
  Result<void> ended;
  try {
    ended = co_await asio::co_spawn(rt.blocking.get_executor(), std::move(control_center), asio::use_awaitable);
  } catch (const std::exception& e) {
    ended = Error(e.what()).context("device manager thread failed");
  } catch (...) {
    ended = Error("unknown failure").context("device manager thread failed");
  }
  if (!ended) {
    log::error(log::kAgent, "agent exited with fatal error", {{"err", ended.error().to_string()}});
    log::flush();
    show_fatal_error(ended.error());
    platform::exit_now(1);
  }
  co_return 0;
}

}  // namespace

int run_agent_process(const std::vector<std::string>& args) {
  // A second start only brings the running agent's window forward.
  if (!claim_single_instance()) return 0;
  auto env = platform::process_env();
  auto log_dir = log_directory(env);
  // The key, the pair code, the trusted devices, the logs and pasted images are nobody else's
  // business: their folders are made private before anything is written into them.
  std::vector<std::pair<std::filesystem::path, Result<platform::PrivateDir>>> private_dirs;
  for (const auto& dir : {log_dir.parent_path(), config::data_dir(env)}) {
    if (private_dirs.empty() || private_dirs.front().first != dir) {  // by default the same folder
      private_dirs.emplace_back(dir, platform::make_private_dir(dir));
    }
  }
  setup_logging(log_dir, env);
  for (const auto& [dir, result] : private_dirs) {
    if (!result) {
      log::warn(log::kAgent, "could not make a data folder private", {{"path", dir}, {"err", result.error().to_string()}});
    } else if (*result == platform::PrivateDir::tightened) {
      log::info(log::kAgent, "data folder was readable by others; access tightened", {{"path", dir}});
    }
  }

  Runtime rt;
  std::promise<int> status;
  auto done = status.get_future();
  asio::co_spawn(rt.io, run_agent(rt, args, log_dir), [&](std::exception_ptr ex, int code) {
    if (ex) {
      Error err("agent failed unexpectedly");
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& e) {
        err = Error(e.what()).context("agent failed unexpectedly");
      } catch (...) {
      }
      log::error(log::kAgent, "agent exited with fatal error", {{"err", err.to_string()}});
      log::flush();
      show_fatal_error(err);
      platform::exit_now(1);
    }
    status.set_value(code);
    rt.io.stop();
    // An I/O thread stuck in a call that does not return must not keep the process alive.
    std::thread([code] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      log::warn(log::kAgent, "exiting without waiting for busy threads");
      log::flush();
      platform::exit_now(code);
    }).detach();
  });

  std::thread([&rt] { rt.focus.run(); }).detach();  // ends with the process
  // One worker per logical processor; the main thread is one of them.
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < n; ++i) workers.emplace_back([&] { rt.io.run(); });
  rt.io.run();
  for (auto& t : workers) t.join();
  // The user's Exit ends the process at once, like the runtime's shutdown: a pairing dialog or a
  // typing job still running on the blocking pool must not keep it alive. Files are replaced
  // atomically, so nothing is left half-written; the log is written out first.
  log::flush();
  platform::exit_now(done.get());
}

}  // namespace kestrin::app
