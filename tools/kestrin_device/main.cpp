// kestrin-device: a command-line device for trying, scripting and testing the agent.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <iterator>
#include <map>
#include <variant>
#include <sstream>
#include <string>
#include <vector>

#include "connection.hpp"
#include "platform/random.hpp"
#include "protocol/base64.hpp"
#include "platform/text.hpp"
#include "profile.hpp"
#include "protocol/json.hpp"

namespace {

using namespace kestrin;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Exit statuses.
constexpr int kOk = 0;
constexpr int kRefused = 1;      // the agent answered with a refusal
constexpr int kUsage = 2;        // bad command line
constexpr int kUnreachable = 3;  // no agent, no answer, broken connection
constexpr int kCertChanged = 4;  // the agent's certificate differs from the pinned one
constexpr int kNoProfile = 5;    // not paired yet

// Printed on stdout when parsing fails or --help is given, and on stderr for an unknown command or
// a wrong count of positional words.
constexpr const char* kHelp = R"(kestrin-device: a command-line device for the Kestrin agent.

Usage:
  kestrin-device discover --code CODE [--host HOST] [--port 28444] [--wait SECONDS]
      Ask agents on the LAN (or one host) to answer; print each answer.
  kestrin-device pair --code CODE [--url wss://HOST:28443] [--name NAME]
      Pair and remember this device: its identity (made once), the agent's URL, the agent's
      certificate (pinned now and checked on every later connection) and the code.
  kestrin-device type TEXT | type -     Type TEXT (or standard input) into the focused control.
  kestrin-device enter                  Press Enter.
  kestrin-device clip TEXT              Put TEXT on the desktop's clipboard.
  kestrin-device image FILE [--mime M]  Send an image (pasted as a picture, or as a file).
  kestrin-device watch                  Stay connected; print focus and slot changes.

Options:
  --json           one JSON object per line instead of text
  --profile PATH   the profile file (default: $KESTRIN_DEVICE_PROFILE, else
                   $XDG_CONFIG_HOME/kestrin-device/profile.json or ~/.config/kestrin-device/...)
  --timeout SECS   how long to wait for the agent's answers (default 30; pairing waits 300)
  --help           this text

Exit status: 0 done, 1 refused by the agent (the reason is printed), 2 usage, 3 agent not
reachable, 4 the agent's certificate changed, 5 not paired yet.
)";

// command is the first word that does not start with "--", and later words go to positional. A
// repeated option keeps its last value.
struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  bool json = false;
};

// These options always take the next argument as their value, even one that starts with "--"; for
// example, "--code --json" sets the code to "--json".
bool takes_value(const std::string& opt) {
  return opt == "--code" || opt == "--host" || opt == "--port" || opt == "--url" || opt == "--name" ||
         opt == "--mime" || opt == "--profile" || opt == "--timeout" || opt == "--wait";
}

// A whole decimal number within [lo, hi]; anything else is a usage error, never a wrapped or
// aborted conversion.
std::optional<long> number_in_range(const std::string& text, long lo, long hi) {
  // from_chars accepts no leading '+' and no spaces. "8e1" stops early, so end does not reach the
  // end of the text and it is rejected, and a value too big for long sets ec. For example, "--port
  // 70000" parses but fails the range check.
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

struct NumberOption {
  const char* name;
  long lo, hi;
};
// --wait may be 0, which gives discover a deadline that has already passed.
constexpr NumberOption kNumberOptions[] = {{"--port", 1, 65535}, {"--timeout", 1, 86400}, {"--wait", 0, 3600}};

// Returns nothing for --help, a missing option value, an unknown "--" option, no command or a bad
// number; main tells the help case apart. A lone "-" does not start with "--", so it passes as a
// word, which lets "type -" work.
std::optional<Args> parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--help" || s == "-h") return std::nullopt;
    if (s == "--json") {
      a.json = true;
    } else if (s.starts_with("--") && takes_value(s)) {
      if (i + 1 >= argc) return std::nullopt;
      a.options[s] = argv[++i];
    } else if (s.starts_with("--")) {
      std::fprintf(stderr, "unknown option %s\n", s.c_str());
      return std::nullopt;
    } else if (a.command.empty()) {
      a.command = s;
    } else {
      a.positional.push_back(s);
    }
  }
  if (a.command.empty()) return std::nullopt;
  for (const auto& opt : kNumberOptions) {
    auto it = a.options.find(opt.name);
    if (it != a.options.end() && !number_in_range(it->second, opt.lo, opt.hi)) {
      std::fprintf(stderr, "%s must be a whole number from %ld to %ld\n", opt.name, opt.lo, opt.hi);
      return std::nullopt;
    }
  }
  return a;
}

// In JSON mode, failures are also printed on stdout as {"ok":false,"error":...}, so a script reads
// a single stream. In text mode they go to stderr.
class Out {
 public:
  explicit Out(bool json) : json_(json) {}
  // A result line: text for people, or a JSON object.
  void line(const std::string& text, json::Value obj) {
    if (json_) {
      std::printf("%s\n", json::write_compact(obj).value_or("{}").c_str());
    } else {
      std::printf("%s\n", text.c_str());
    }
    std::fflush(stdout);
  }
  int fail(int status, const std::string& what) {
    if (json_) {
      std::printf("%s\n", json::write_compact(json::Value::object({{"ok", false}, {"error", what}})).value_or("{}").c_str());
    } else {
      std::fprintf(stderr, "kestrin-device: %s\n", what.c_str());
    }
    std::fflush(stdout);
    return status;
  }

 private:
  bool json_;
};

// Turns a payload value into text for printing and comparing: a missing or null value gives "", a
// bool gives "true" or "false", and an unsigned integer gives its digits. Every other kind of
// value gives "", so callers compare against the string "true".
std::string field(const protocol::Envelope& e, const char* key) {
  auto* v = e.payload.find(key);
  if (!v || v->is_null()) return "";
  if (v->is_bool()) return v->as_bool() ? "true" : "false";
  if (v->is_unsigned_int()) return std::to_string(v->as_unsigned_int());
  return v->is_string() ? v->as_string() : "";
}

std::chrono::milliseconds timeout_of(const Args& a, int fallback_secs) {
  // The dereference holds because parse_args already rejected any --timeout outside 1 to 86400.
  if (auto it = a.options.find("--timeout"); it != a.options.end()) return std::chrono::seconds(*number_in_range(it->second, 1, 86400));
  return std::chrono::seconds(fallback_secs);
}

// Sends one UDP discover_request, either to the IPv4 broadcast address or to the one --host
// resolves to, on --port (28444 by default). It then prints every JSON answer that arrives before
// the deadline, which is --wait seconds or 2 by default. No answer at all gives kUnreachable.
int discover(const Args& a, Out& out) {
  auto code = a.options.find("--code");
  if (code == a.options.end()) return out.fail(kUsage, "discover needs --code");
  const auto port = static_cast<unsigned short>(a.options.count("--port") ? *number_in_range(a.options.at("--port"), 1, 65535) : 28444);
  const bool broadcast = !a.options.count("--host");
  asio::io_context io;
  // Bound to an ephemeral IPv4 port; answers come back to that port.
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  boost::system::error_code ec;
  asio::ip::udp::endpoint target;
  if (broadcast) {
    sock.set_option(asio::socket_base::broadcast(true));
    target = {asio::ip::address_v4::broadcast(), port};
  } else {
    asio::ip::udp::resolver resolver(io);
    // Only the first resolved address is used.
    auto r = resolver.resolve(asio::ip::udp::v4(), a.options.at("--host"), std::to_string(port), ec);
    if (ec || r.empty()) return out.fail(kUnreachable, "cannot resolve " + a.options.at("--host"));
    target = r.begin()->endpoint();
  }
  auto request = json::write_compact(
      json::Value::object({{"schemaVersion", 1}, {"type", "discover_request"}, {"pairCode", code->second}}));
  sock.send_to(asio::buffer(*request), target, 0, ec);
  if (ec) return out.fail(kUnreachable, "cannot send the request: " + ec.message());
  int answers = 0;
  std::array<char, 2048> buf;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::seconds(a.options.count("--wait") ? *number_in_range(a.options.at("--wait"), 0, 3600) : 2);
  for (;;) {
    asio::ip::udp::endpoint from;
    std::size_t n = 0;
    bool got = false;
    // The handler records only successful receives; a failed one leaves got false, which ends the
    // loop.
    sock.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code e, std::size_t len) {
      if (!e) {
        n = len;
        got = true;
      }
    });
    io.restart();
    // If nothing arrives before the deadline, run_until returns with the receive still pending.
    io.run_until(deadline);
    if (!got) {
      // The pending handler captures locals by reference, so it is cancelled and run to completion
      // here, before the loop leaves.
      sock.cancel();
      io.restart();
      io.run();
      break;
    }
    auto doc = json::parse(std::string_view(buf.data(), n));
    // Datagrams that are not JSON objects are skipped without counting. The deadline stays fixed,
    // so even a steady stream of them still ends at the deadline.
    if (!doc || !doc->is_object()) continue;
    auto text = [&](const char* k) {
      auto* v = doc->find(k);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    auto* ws = doc->find("wsPort");
    // A missing or non-numeric wsPort shows as "?" in text and as 0 in JSON.
    std::string port_text = ws && ws->is_unsigned_int() ? std::to_string(ws->as_unsigned_int()) : "?";
    ++answers;
    out.line(text("desktopName") + "  " + from.address().to_string() + "  wss://" + from.address().to_string() + ":" +
                 port_text + "  " + text("desktopId"),
             json::Value::object({{"desktopId", text("desktopId")},
                                  {"desktopName", text("desktopName")},
                                  {"address", from.address().to_string()},
                                  {"wsPort", ws && ws->is_unsigned_int() ? ws->as_unsigned_int() : 0}}));
  }
  if (answers == 0) return out.fail(kUnreachable, "no agent answered (wrong code, or no agent there)");
  return kOk;
}

// Connects, checks the pinned certificate and pairs. Returns the connection or an exit status.
std::variant<std::unique_ptr<device::Connection>, int> connect_and_pair(device::Profile& profile, Out& out,
                                                                        bool pin_now, std::chrono::milliseconds wait,
                                                                        protocol::Envelope* confirm_out = nullptr) {
  auto url = device::parse_url(profile.url);
  if (!url) return out.fail(kUsage, url.error().to_string());
  // The connect and handshake steps have a fixed 10 s limit; `wait` applies only to waiting for
  // pair_confirm.
  auto conn = device::Connection::open(*url, std::chrono::seconds(10));
  if (!conn) return out.fail(kUnreachable, "the agent is not reachable at " + profile.url + ": " + conn.error().to_string());
  auto& c = **conn;
  // The fingerprint check is skipped while pairing (pin_now) or when none is stored. It runs
  // before the pair request, so the code and identity are never sent to an agent whose certificate
  // changed.
  if (!pin_now && !profile.cert_sha256.empty() && c.cert_sha256() != profile.cert_sha256) {
    return out.fail(kCertChanged,
                    "the agent's certificate has changed since pairing (pair again if you trust it): " + profile.url);
  }
  // Every session pairs again with the stored code, always with sequence number 1.
  auto sent = c.send(protocol::msg::pair_request,
                     json::Value::object({{"deviceId", profile.device_id},
                                          {"deviceName", profile.device_name},
                                          {"pubKeyFingerprint", profile.fingerprint},
                                          {"pairCode", profile.pair_code}}),
                     1);
  if (!sent) return out.fail(kUnreachable, sent.error().to_string());
  // Messages of other types that arrive first are dropped; a force_disconnect or the deadline ends
  // the wait as kUnreachable.
  auto confirm = c.recv_type(protocol::msg::pair_confirm, wait);
  if (!confirm) return out.fail(kUnreachable, confirm.error().to_string());
  // Anything other than a boolean true, including a missing field, counts as a refusal.
  if (field(*confirm, "accepted") != "true") {
    return out.fail(kRefused, "pairing refused: " + field(*confirm, "reason"));
  }
  // The certificate is pinned only after the agent has accepted the pairing.
  if (pin_now) profile.cert_sha256 = c.cert_sha256();
  if (confirm_out) *confirm_out = *confirm;
  return std::move(conn).value();
}

// Pairs and saves the profile. An existing profile keeps its identity, and its name unless --name
// is given; without a profile, a new identity named "kestrin-device" is made.
int pair(const Args& a, Out& out, const std::filesystem::path& profile_path) {
  auto code = a.options.find("--code");
  if (code == a.options.end()) return out.fail(kUsage, "pair needs --code");
  auto loaded = device::load_profile(profile_path);
  if (!loaded) return out.fail(kUsage, loaded.error().to_string());
  device::Profile p = loaded->value_or(device::new_identity("kestrin-device"));
  if (a.options.count("--name")) p.device_name = a.options.at("--name");
  p.url = a.options.count("--url") ? a.options.at("--url") : (p.url.empty() ? "wss://127.0.0.1:28443" : p.url);
  p.pair_code = code->second;
  protocol::Envelope confirm;
  // Waits up to 300 s by default for the agent's answer.
  auto r = connect_and_pair(p, out, /*pin_now=*/true, timeout_of(a, 300), &confirm);
  if (auto* status = std::get_if<int>(&r)) return *status;
  // The profile is saved only after a successful pairing, and before the connection is closed.
  if (auto saved = device::save_profile(profile_path, p); !saved) return out.fail(kUsage, saved.error().to_string());
  std::get<0>(r)->close();
  out.line("paired with " + field(confirm, "desktopId") + " (" + field(confirm, "slotState") + ")",
           json::Value::object({{"ok", true},
                                {"desktopId", field(confirm, "desktopId")},
                                {"slotState", field(confirm, "slotState")},
                                {"deviceId", p.device_id}}));
  return kOk;
}

// Runs one command on a fresh connection: it loads an existing profile, pairs again while checking
// the pinned certificate, runs `body`, closes the connection and returns body's exit status.
int with_session(const Args& a, Out& out, const std::filesystem::path& profile_path,
                 const std::function<int(device::Connection&)>& body) {
  auto loaded = device::load_profile(profile_path);
  if (!loaded) return out.fail(kUsage, loaded.error().to_string());
  if (!loaded->has_value()) return out.fail(kNoProfile, "not paired yet: run kestrin-device pair --code CODE first");
  device::Profile p = std::move(**loaded);
  auto r = connect_and_pair(p, out, /*pin_now=*/false, timeout_of(a, 30));
  if (auto* status = std::get_if<int>(&r)) return *status;
  auto& conn = *std::get<0>(r);
  int status = body(conn);
  conn.close();
  return status;
}

int submit(const Args& a, Out& out, const std::filesystem::path& profile_path, const std::string& text,
           const std::string& action) {
  return with_session(a, out, profile_path, [&](device::Connection& c) {
    // For "enter" the text is empty; the action field tells the agent which one to do.
    auto sent = c.send(protocol::msg::submit_text,
                       json::Value::object({{"text", text}, {"action", action}, {"requireEditable", false}}), 2);
    if (!sent) return out.fail(kUnreachable, sent.error().to_string());
    auto r = c.recv_type(protocol::msg::submit_result, timeout_of(a, 30));
    if (!r) return out.fail(kUnreachable, r.error().to_string());
    // A missing "ok", or any value other than true, is reported as a refusal together with the
    // agent's reason.
    if (field(*r, "ok") != "true") return out.fail(kRefused, "refused: " + field(*r, "reason"));
    out.line(action == "enter" ? "enter pressed" : "typed", json::Value::object({{"ok", true}}));
    return kOk;
  });
}

int clip(const Args& a, Out& out, const std::filesystem::path& profile_path, const std::string& text) {
  return with_session(a, out, profile_path, [&](device::Connection& c) {
    // The hash only lets the agent skip repeats; a fresh one every time always applies the push.
    auto sent = c.send(protocol::msg::clipboard_push,
                       json::Value::object({{"text", text}, {"contentHash", "kd-" + platform::new_uuid_v4()}}), 3);
    if (!sent) return out.fail(kUnreachable, sent.error().to_string());
    // Any ack counts as success; its contents are not read.
    auto r = c.recv_type(protocol::msg::ack, timeout_of(a, 30));
    if (!r) return out.fail(kUnreachable, r.error().to_string());
    out.line("clipboard set", json::Value::object({{"ok", true}}));
    return kOk;
  });
}


int image(const Args& a, Out& out, const std::filesystem::path& profile_path, const std::string& file) {
  // The whole file is read before connecting, so an unreadable file is a usage error with no
  // network traffic.
  std::ifstream in(file, std::ios::binary);
  if (!in) return out.fail(kUsage, "cannot read " + file);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Without --mime, only a name ending in .png or .PNG counts as PNG; every other file is sent as
  // image/jpeg.
  std::string mime = a.options.count("--mime") ? a.options.at("--mime")
                     : file.ends_with(".png") || file.ends_with(".PNG") ? "image/png"
                                                                        : "image/jpeg";
  return with_session(a, out, profile_path, [&](device::Connection& c) {
    const std::string id = "img-" + platform::new_uuid_v4();
    const std::size_t chunk = 48 * 1024;
    // Rounds up to whole 48 KiB chunks. For example, 100000 bytes give (100000 + 49151) / 49152 =
    // 3 chunks of 49152, 49152 and 1696 bytes. An empty file still sends one empty chunk.
    const std::uint64_t total = bytes.empty() ? 1 : (bytes.size() + chunk - 1) / chunk;
    // Sequence numbers start at 10 and go up by one for each message: start, each chunk, then
    // commit.
    std::uint64_t seq = 10;
    auto sent = c.send(protocol::msg::image_send_start,
                       json::Value::object({{"imageId", id},
                                            {"mime", mime},
                                            {"width", 0},
                                            {"height", 0},
                                            {"originalBytes", bytes.size()},
                                            {"compressedBytes", bytes.size()},
                                            {"sha256", ""}}),
                       seq++);
    // Stops at the first failed send and skips the commit, so only that one error is reported.
    for (std::uint64_t i = 0; sent && i < total; ++i) {
      auto piece = bytes.substr(i * chunk, chunk);
      sent = c.send(protocol::msg::image_send_chunk,
                    json::Value::object({{"imageId", id}, {"index", i}, {"total", total}, {"dataBase64", protocol::base64_encode(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size())}}),
                    seq++);
    }
    if (sent) {
      // Asks for a paste, with a file as the fallback; the result's "delivery" field says which
      // one happened.
      sent = c.send(protocol::msg::image_send_commit,
                    json::Value::object({{"imageId", id}, {"mode", "paste"}, {"fallback", "file"}}), seq++);
    }
    if (!sent) return out.fail(kUnreachable, sent.error().to_string());
    // The default wait here is 60 s, not the 30 s that the other commands use.
    auto r = c.recv_type(protocol::msg::image_send_result, timeout_of(a, 60));
    if (!r) return out.fail(kUnreachable, r.error().to_string());
    if (field(*r, "ok") != "true") return out.fail(kRefused, "refused: " + field(*r, "reason"));
    out.line("image delivered (" + field(*r, "delivery") + ")",
             json::Value::object({{"ok", true}, {"delivery", field(*r, "delivery")}}));
    return kOk;
  });
}

// Prints focus_state and device_slot_state messages until the connection ends; every other type is
// ignored. A force_disconnect stops listening with kRefused; a connection error gives
// kUnreachable.
int watch(const Args& a, Out& out, const std::filesystem::path& profile_path) {
  return with_session(a, out, profile_path, [&](device::Connection& c) {
    int status = kOk;
    auto ended = c.listen(
        [&](const protocol::Envelope& e) {
          if (e.type == protocol::msg::focus_state) {
            out.line("focus: " + std::string(field(e, "editable") == "true" ? "editable" : "not editable") + " " +
                         field(e, "appName") + " " + field(e, "controlType"),
                     json::Value::object({{"type", e.type}, {"payload", e.payload}}));
          } else if (e.type == protocol::msg::device_slot_state) {
            out.line("slot: " + field(e, "slotState") + " (active: " + field(e, "activeDeviceName") +
                         ", standby: " + field(e, "standbyCount") + ")",
                     json::Value::object({{"type", e.type}, {"payload", e.payload}}));
          } else if (e.type == protocol::msg::force_disconnect) {
            status = out.fail(kRefused, "disconnected by the agent: " + field(e, "reason"));
            return false;
          }
          return true;
        },
        15s);
    if (!ended) return out.fail(kUnreachable, ended.error().to_string());
    return status;
  });
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_args(argc, argv);
  if (!args) {
    std::fputs(kHelp, stdout);
    bool asked = false;
    // parse_args gives the same empty result for help and for errors, so argv is scanned again to
    // return 0 only when help was asked for.
    for (int i = 1; i < argc; ++i) asked |= std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
    return asked ? kOk : kUsage;
  }
  Out out(args->json);
  auto profile = args->options.count("--profile") ? std::filesystem::path(args->options.at("--profile"))
                                                  : device::default_profile_path();
  const auto& cmd = args->command;
  const auto& pos = args->positional;
  if (cmd == "discover") return discover(*args, out);
  if (cmd == "pair") return pair(*args, out, profile);
  if (cmd == "type" && pos.size() == 1) {
    std::string text = pos[0];
    // "-" reads all of standard input up to end of file as the text.
    if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return submit(*args, out, profile, text, "type");
  }
  if (cmd == "enter" && pos.empty()) return submit(*args, out, profile, "", "enter");
  if (cmd == "clip" && pos.size() == 1) return clip(*args, out, profile, pos[0]);
  if (cmd == "image" && pos.size() == 1) return image(*args, out, profile, pos[0]);
  // discover and pair ignore extra words, but the other commands need exactly their own count of
  // positional words; any other mix reaches the help text on stderr with kUsage.
  if (cmd == "watch" && pos.empty()) return watch(*args, out, profile);
  std::fputs(kHelp, stderr);
  return kUsage;
}
