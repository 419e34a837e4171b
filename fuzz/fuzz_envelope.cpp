// Feeds arbitrary text to the envelope reader and, when it reads, the payload to every payload
// reader; a payload that reads must also write back and read again.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "protocol/protocol.hpp"

using namespace kestrin;

namespace {

// Equal documents, except that floating point numbers may differ in the last digit (the reader's
// fast number parsing is not always correctly rounded, and the agent never interprets them).
bool same(const json::Value& a, const json::Value& b) {
  if (a.is_double() && b.is_double()) {
    double x = a.as_double(), y = b.as_double();
    return x == y || std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.is_array() && b.is_array()) {
    const auto &x = a.as_array(), &y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    const auto &x = a.as_object(), &y = b.as_object();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i].key != y[i].key || !same(x[i].value, y[i].value)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = protocol::parse_envelope(text);
  if (!env) return 0;
  (void)protocol::parse_submit_text(env->payload);
  (void)protocol::parse_pair_request(env->payload);
  (void)protocol::parse_clipboard_push(env->payload);
  (void)protocol::parse_image_send_start(env->payload);
  (void)protocol::parse_image_send_chunk(env->payload);
  (void)protocol::parse_image_send_commit(env->payload);
  (void)protocol::parse_image_send_cancel(env->payload);

  // Whatever was read writes back as JSON that reads as the same envelope.
  auto out = protocol::serialize_envelope(*env);
  if (!out) std::abort();
  auto again = protocol::parse_envelope(*out);
  if (!again || again->type != env->type || again->seq != env->seq || !same(again->payload, env->payload)) std::abort();
  return 0;
}
