/*
 * Builds the agent's Config from an environment lookup and the settings file, and turns bind
 * addresses into the wss URLs devices can use. Paths fall back to fixed names under data_dir().
 * The pair code comes from KESTRIN_PAIR_CODE, else from stored settings, else it is drawn at
 * random and written back. The address helpers parse socket-address text by hand: numeric IPv4 and
 * bracketed IPv6 are recognised, and anything else falls back to the text before the last colon.
 * describe renders a Config for logs with the pair code masked.
 */
#include "config/config.hpp"

#include <algorithm>
#include <charconv>

#include "base/log.hpp"
#include "platform/net.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "state/pair_code.hpp"
#include "state/store.hpp"

namespace kestrin::config {
namespace {

// A variable's value when its trimmed form is not empty.
std::optional<std::string> non_blank(const platform::EnvLookup& env, std::string_view name) {
  // Returns the value untrimmed; only the emptiness test uses the trimmed form.
  auto v = env(name);
  if (!v || platform::trim(*v).empty()) return std::nullopt;
  return v;
}

// Unlike non_blank, any set value replaces the fallback, even an empty one, and its bytes are
// taken as UTF-8.
std::filesystem::path path_or(const platform::EnvLookup& env, std::string_view name, std::filesystem::path fallback) {
  if (auto v = env(name)) return std::filesystem::path(std::u8string(v->begin(), v->end()));
  return fallback;
}

std::filesystem::path utf8_path(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }

// Decimal digits only, as in a socket address.
std::optional<unsigned> parse_digits(std::string_view s, unsigned max) {
  // Leading zeros pass ("080" gives 80), while trailing text ("80x"), a sign or a value above
  // `max` fails.
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max || s.front() == '+' || s.front() == '-')
    return std::nullopt;
  return v;
}

// Four decimal octets without leading zeros.
bool is_ipv4(std::string_view s) {
  int parts = 0;
  while (true) {
    auto dot = s.find('.');
    auto part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0') || !parse_digits(part, 255))
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// The host text of an IPv4 or bracketed IPv6 socket address, or nullopt when `addr` is not one.
std::optional<std::string> socket_addr_host(std::string_view addr) {
  // The last colon marks the port, so an unbracketed "::1:9000" yields host "::1". That host is
  // neither bracketed nor IPv4, so the result is nullopt.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || !parse_digits(addr.substr(colon + 1), 65535)) return std::nullopt;
  auto host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto inner = host.substr(1, host.size() - 2);
    // For "[fe80::1%12]:9000", the zone 12 is checked as digits and dropped, and only fe80::1 is
    // canonicalised.
    if (inner.find('%') != std::string_view::npos) {
      // A zone index: the address before it must be valid, and the index a number.
      auto pct = inner.find('%');
      if (!parse_digits(inner.substr(pct + 1), 0xFFFFFFFFu)) return std::nullopt;
      inner = inner.substr(0, pct);
    }
    return platform::ipv6_canonical(inner);
  }
  if (is_ipv4(host)) return std::string(host);
  return std::nullopt;
}

// Decimal 0..65535 with an optional leading "+".
std::optional<unsigned short> parse_port(std::string_view s) {
  // One leading + is accepted ("+8443" gives 8443), but not two and no minus; split_host_port,
  // which uses parse_digits, accepts no sign at all.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<unsigned short>(v);
}

void debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
}

}  // namespace

// Tried in order. KESTRIN_DATA_DIR is used as given, the other two get a Kestrin subfolder, and
// with none set the relative ./Kestrin is used.
std::filesystem::path data_dir(const platform::EnvLookup& env) {
  if (auto v = non_blank(env, "KESTRIN_DATA_DIR")) return utf8_path(*v);
  if (auto v = non_blank(env, "PROGRAMDATA")) return utf8_path(*v) / "Kestrin";
  if (auto v = non_blank(env, "LOCALAPPDATA")) return utf8_path(*v) / "Kestrin";
  return std::filesystem::path(".") / "Kestrin";
}

Config resolve_config(const platform::EnvLookup& env) {
  Config cfg;
  // The bind addresses take any set value, even a blank one, and are not checked here.
  cfg.bind_addr = env("KESTRIN_BIND_ADDR").value_or(std::string(kDefaultBindAddr));
  cfg.discovery_bind_addr = env("KESTRIN_DISCOVERY_BIND_ADDR").value_or(std::string(kDefaultDiscoveryBindAddr));
  const auto dir = data_dir(env);
  cfg.trusted_devices_path = path_or(env, "KESTRIN_TRUSTED_DEVICES_PATH", dir / "data" / "trusted_devices.json");
  cfg.settings_path = path_or(env, "KESTRIN_SETTINGS_PATH", dir / "data" / "agent_settings.json");
  cfg.tls_cert_path = path_or(env, "KESTRIN_TLS_CERT", dir / "certs" / "dev-cert.pem");
  cfg.tls_key_path = path_or(env, "KESTRIN_TLS_KEY", dir / "certs" / "dev-key.pem");

  std::optional<std::string> candidate;
  // A set environment code wins even when invalid. It is then replaced by a drawn code, and
  // because pair_code_from_env stays true, that drawn code is not saved.
  if (auto v = non_blank(env, "KESTRIN_PAIR_CODE")) {
    cfg.pair_code_from_env = true;
    candidate = std::string(platform::trim(*v));
  } else if (auto stored = state::load_settings(cfg.settings_path); stored && stored->pair_code) {
    auto trimmed = platform::trim(*stored->pair_code);
    if (!trimmed.empty()) candidate = std::string(trimmed);
  }
  if (candidate && state::is_valid_pair_code(*candidate)) {
    cfg.pair_code = std::move(*candidate);
  } else {
    cfg.pair_code = state::generate_pair_code();
    // A fixed (environment) code is never written; a drawn code is kept for next time. If the
    // write fails the drawn code still serves this run.
    if (!cfg.pair_code_from_env) {
      (void)state::update_settings_field(cfg.settings_path, state::SettingsField::pair_code, cfg.pair_code);
    }
  }

  // Without KESTRIN_DESKTOP_ID, a new random id is made on every call, and this function does not
  // store it.
  cfg.desktop_id = env("KESTRIN_DESKTOP_ID").value_or("desktop-" + platform::new_uuid_v4());
  cfg.image_auto_send = platform::is_truthy(env("KESTRIN_IMAGE_AUTO_SEND"));
  return cfg;
}

std::string describe(const Config& cfg) {
  std::string out = "Config { bind_addr: ";
  debug_string(out, cfg.bind_addr);
  out += ", discovery_bind_addr: ";
  debug_string(out, cfg.discovery_bind_addr);
  out += ", trusted_devices_path: ";
  debug_string(out, log::path_text(cfg.trusted_devices_path));
  out += ", settings_path: ";
  debug_string(out, log::path_text(cfg.settings_path));
  out += ", tls_cert_path: ";
  debug_string(out, log::path_text(cfg.tls_cert_path));
  out += ", tls_key_path: ";
  debug_string(out, log::path_text(cfg.tls_key_path));
  // The code is always shown as six asterisks, so neither its value nor its length reaches a log.
  out += ", pair_code: \"******\", pair_code_from_env: ";
  out += cfg.pair_code_from_env ? "true" : "false";
  out += ", desktop_id: ";
  debug_string(out, cfg.desktop_id);
  out += ", image_auto_send: ";
  out += cfg.image_auto_send ? "true" : "false";
  out += " }";
  return out;
}

unsigned short ws_port(std::string_view bind_addr) {
  auto colon = bind_addr.rfind(':');
  return parse_port(colon == std::string_view::npos ? bind_addr : bind_addr.substr(colon + 1)).value_or(kDefaultWsPort);
}

// The host is not validated and may be empty: ":80" gives host "" and port 80. Brackets are
// stripped only when both are present.
Result<HostPort> split_host_port(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error("invalid socket address");
  auto port = parse_digits(addr.substr(colon + 1), 65535);
  if (!port) return Error("invalid port value");
  auto host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), static_cast<unsigned short>(*port)};
}

// Asks the platform which local IPv4 address it would use toward a public address, so a wildcard
// bind can list a reachable URL.
LocalIpv4Probe default_local_ipv4_probe() {
  return [] { return platform::local_ipv4_toward("8.8.8.8", 80); };
}

std::vector<std::string> connection_urls(std::string_view bind_addr, const platform::EnvLookup& env,
                                         const LocalIpv4Probe& local_ipv4) {
  std::string host;
  if (auto parsed = socket_addr_host(bind_addr)) {
    host = *parsed;
  } else {
    auto colon = bind_addr.rfind(':');
    // A host name such as "myhost:8443" lands here and keeps "myhost"; without any colon, the
    // whole trimmed text is the host.
    host = platform::trim(colon == std::string_view::npos ? bind_addr : bind_addr.substr(0, colon));
  }
  auto port = ws_port(bind_addr);

  std::vector<std::string> candidates;
  if (host.empty() || host == "*" || host == "::" || host == "0.0.0.0") {
    // A route without a source address gives 0.0.0.0, which no device can connect to.
    if (auto ip = local_ipv4 ? local_ipv4() : std::nullopt;
        ip && is_ipv4(*ip) && !ip->starts_with("127.") && *ip != "0.0.0.0") {
      candidates.push_back(*ip);
    }
    if (auto name = non_blank(env, "COMPUTERNAME")) candidates.emplace_back(platform::trim(*name));
    candidates.emplace_back("127.0.0.1");
  } else {
    candidates.push_back(host);
  }

  std::vector<std::string> urls;
  for (const auto& c : candidates) {
    std::string h(platform::trim(c));
    if (h.empty()) continue;
    if (h.find(':') != std::string::npos && !h.starts_with('[')) h = "[" + h + "]";
    std::string url = "wss://" + h + ":" + std::to_string(port);
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
  }
  return urls;
}

}  // namespace kestrin::config
