#include "protocol/redact.hpp"

#include "base/utf8_cut.hpp"

namespace kestrin::protocol {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the string token starting at the quote `at` (one past its closing quote), or the end
// of `s` when the token is cut off.
std::size_t string_end(std::string_view s, std::size_t at, bool& escaped) {
  escaped = false;
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      escaped = true;
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

bool is_secret_key(std::string_view quoted, bool escaped) {
  return escaped || quoted == "\"text\"" || quoted == "\"pairCode\"" || quoted == "\"dataBase64\"";
}

}  // namespace

std::string masked_excerpt(std::string_view raw, std::size_t limit) {
  std::string_view s = raw.substr(0, utf8_prefix_length(raw, limit));
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    bool escaped = false;
    const std::size_t end = string_end(s, i, escaped);
    const std::string_view token = s.substr(i, end - i);
    out += token;
    i = end;
    // A key is a string followed by a colon.
    std::size_t j = i;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j >= s.size() || s[j] != ':' || !is_secret_key(token, escaped)) continue;
    ++j;
    while (j < s.size() && is_space(s[j])) ++j;
    out.append(s, i, j - i);
    // The value: a string to its closing quote, anything else to the next separator.
    std::size_t value_end = j;
    if (j < s.size() && s[j] == '"') {
      bool ignored = false;
      value_end = string_end(s, j, ignored);
    } else {
      while (value_end < s.size() && s[value_end] != ',' && s[value_end] != '}' && s[value_end] != ']') ++value_end;
    }
    if (value_end > j || j >= s.size()) out += "***";
    i = value_end;
  }
  return out;
}

}  // namespace kestrin::protocol
