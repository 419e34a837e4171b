// Starts the real agent binary headless and reads what it leaves on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <thread>

#include "main/logging.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

// Runs the agent binary as a child process for one scope; the destructor kills and reaps it, so
// each block in a test ends with its agent gone before the next one starts.
class AgentProcess {
 public:
  // The given variables are the child's whole environment, nothing is inherited; the child runs in
  // `cwd` with its standard output sent to /dev/null. `envp` points into `env_vars`, which must
  // stay alive until `posix_spawn` returns.
  AgentProcess(const std::vector<std::string>& env_vars, const fs::path& cwd) {
    std::vector<char*> envp;
    for (const auto& v : env_vars) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    const char* argv[] = {KESTRIN_AGENT_BINARY, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, KESTRIN_AGENT_BINARY, &actions, nullptr, const_cast<char**>(argv), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~AgentProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // `waitpid` with WNOHANG returns 0 only while the child has not exited yet.
  bool running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Waits for the day's log to hold `text`; returns the log.
std::string wait_for_log(const fs::path& log_dir, const std::string& text) {
  std::string log;
  // 500 reads 20 ms apart bound the wait near ten seconds; on timeout the last text read is
  // returned, so the failing expectation prints it.
  for (int i = 0; i < 500; ++i) {
    // Read both candidate days in case the UTC date turns while the test runs.
    auto now = std::chrono::system_clock::now();
    // 30 seconds back names yesterday's file only in the first 30 seconds after midnight;
    // otherwise both names give the same file and its text is simply read twice, which does not
    // affect `find`.
    log = test::read_text(log_dir / app::log_file_name(now - std::chrono::seconds(30))) +
          test::read_text(log_dir / app::log_file_name(now));
    if (log.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return log;
}

TEST(AgentProcess, HeadlessStartWritesLogAndSettingsAndReusesTheCode) {
  test::TempDir dir;
  // Port 0 lets the system pick a free port, and PROGRAMDATA places data, settings and logs under
  // the temporary directory's Kestrin folder.
  std::vector<std::string> env = {"PROGRAMDATA=" + dir.path().string(), "KESTRIN_HEADLESS=1",
                                  "KESTRIN_BIND_ADDR=127.0.0.1:0"};
  auto settings = dir.path() / "Kestrin" / "data" / "agent_settings.json";
  auto logs = dir.path() / "Kestrin" / "logs";
  std::string first_code;
  {
    AgentProcess agent(env, dir.path());
    auto log = wait_for_log(logs, "running in headless mode");
    EXPECT_NE(log.find(" INFO kestrin_windows_agent: starting windows agent cfg=Config { "), std::string::npos) << log;
    // The logged configuration shows the pair code only as six asterisks.
    EXPECT_NE(log.find("pair_code: \"******\""), std::string::npos);
    EXPECT_NE(log.find(" INFO kestrin_windows_agent::state: trusted devices loaded "), std::string::npos);
    EXPECT_NE(log.find(" INFO kestrin_windows_agent: running in headless mode"), std::string::npos);
    std::smatch m;
    auto text = test::read_text(settings);
    // The six-digit code is read back from the settings file the agent just wrote.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\"pairCode\": \"([0-9]{6})\""))) << text;
    first_code = m[1];
    EXPECT_EQ(log.find(first_code), std::string::npos) << "the pair code never reaches the log";
    EXPECT_TRUE(agent.running());
  }
  {
    // A second start over the same directory must find and keep the stored code rather than make a
    // new one.
    AgentProcess agent(env, dir.path());
    wait_for_log(logs, "running in headless mode");
    EXPECT_NE(test::read_text(settings).find("\"pairCode\": \"" + first_code + "\""), std::string::npos);
  }
}

TEST(AgentProcess, BrokenFilesNeverStopTheStart) {
  test::TempDir dir;
  auto data = dir.path() / "data";
  test::write_text(data / "trusted_devices.json", "{ not json");
  fs::create_directories(data / "settings-is-a-folder" / "keep");
  // The trusted store holds invalid JSON and the settings path is a folder; KESTRIN_DATA_DIR moves
  // the data, while the logs stay under PROGRAMDATA's Kestrin folder.
  std::vector<std::string> env = {"PROGRAMDATA=" + dir.path().string(), "KESTRIN_DATA_DIR=" + dir.path().string(),
                                  "KESTRIN_SETTINGS_PATH=" + (data / "settings-is-a-folder").string(),
                                  "KESTRIN_LOG=kestrin_windows_agent=info", "KESTRIN_BIND_ADDR=127.0.0.1:0"};
  AgentProcess agent(env, dir.path());
  auto log = wait_for_log(dir.path() / "Kestrin" / "logs", "running in headless mode");
  EXPECT_NE(log.find(" WARN kestrin_windows_agent::state: failed to load trusted devices; starting empty"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("trusted_count=0"), std::string::npos);
  // Neither the broken store nor the folder standing at the settings path is changed by the start.
  EXPECT_EQ(test::read_text(data / "trusted_devices.json"), "{ not json") << "nothing on disk is damaged";
  EXPECT_TRUE(fs::is_directory(data / "settings-is-a-folder" / "keep"));
}

}  // namespace
}  // namespace kestrin
