// The agent's configuration, resolved once at start-up from environment variables and defaults.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/env.hpp"

namespace kestrin::config {

inline constexpr std::string_view kDefaultBindAddr = "0.0.0.0:28443";
inline constexpr std::string_view kDefaultDiscoveryBindAddr = "0.0.0.0:28444";
inline constexpr unsigned short kDefaultWsPort = 28443;

struct Config {
  std::string bind_addr;
  std::string discovery_bind_addr;
  std::filesystem::path trusted_devices_path;
  std::filesystem::path settings_path;
  std::filesystem::path tls_cert_path;
  std::filesystem::path tls_key_path;
  std::string pair_code;
  bool pair_code_from_env = false;
  std::string desktop_id;
  bool image_auto_send = false;
};

// Never fails. When neither the environment nor the settings file gives a valid pair code, a
// fresh one is drawn and (unless KESTRIN_PAIR_CODE was set) stored in the settings file at once.
Config resolve_config(const platform::EnvLookup& env);

// KESTRIN_DATA_DIR, else PROGRAMDATA/Kestrin, else LOCALAPPDATA/Kestrin, else ./Kestrin; a value
// counts when its trimmed form is not empty, and is then used untrimmed.
std::filesystem::path data_dir(const platform::EnvLookup& env);

// The record name and every field in order, with the pair code masked.
std::string describe(const Config& cfg);

// Finds the local IPv4 address used to reach the internet; injectable for tests.
using LocalIpv4Probe = std::function<std::optional<std::string>()>;
LocalIpv4Probe default_local_ipv4_probe();

// The WebSocket port named by `bind_addr`: the text after its last ":" as a decimal number
// (a leading "+" allowed), or 28443 when that is not a valid port.
unsigned short ws_port(std::string_view bind_addr);

// Splits "host:port" or "[v6]:port" for resolution; the error names what is wrong.
struct HostPort {
  std::string host;
  unsigned short port;
};
Result<HostPort> split_host_port(std::string_view addr);

// The distinct "wss://host:port" texts to show the user for `bind_addr`. When it names every
// interface, the candidates are the local IPv4 address, COMPUTERNAME and 127.0.0.1.
std::vector<std::string> connection_urls(std::string_view bind_addr, const platform::EnvLookup& env,
                                         const LocalIpv4Probe& local_ipv4 = default_local_ipv4_probe());

}  // namespace kestrin::config
