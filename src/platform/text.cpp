/*
 * Converts between UTF-8 and UTF-16 and trims or shortens UTF-8 text. decode_utf8 reads one scalar
 * value and rejects malformed, overlong, surrogate and out-of-range sequences, and append_utf8
 * writes one back. Validation, UTF-8 to UTF-16 conversion and trimming all walk the text through
 * decode_utf8, while the UTF-16 direction pairs surrogates itself and encodes through append_utf8.
 */
#include "platform/text.hpp"

#include <cstdint>

namespace kestrin::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at s[i]; returns the length consumed, or 0 for an invalid sequence.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte gives the length and its payload bits: 110xxxxx for 2 bytes, 1110xxxx for 3,
  // 11110xxx for 4; a stray continuation byte (10xxxxxx) or a byte of 0xF8 and up is rejected.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, for example C0 80, which decodes to 0, below the 2-byte minimum 0x80;
  // also rejects values past U+10FFFF and surrogate code points.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

template <bool Strict>
std::optional<std::string> from_utf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    // A high surrogate followed by a low one is one scalar value: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if constexpr (Strict) return std::nullopt;
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Fast path over ASCII runs.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    auto n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    auto n = decode_utf8(s, i, cp);
    // An invalid sequence costs one byte and one U+FFFD, so decoding resumes at the very next
    // byte.
    if (n == 0) {
      cp = kReplacement;
      n = 1;
    }
    i += n;
    // Above U+FFFF the value is split into a surrogate pair: 0x1F600 - 0x10000 = 0xF600 gives D800
    // + 0x3D = D83D and DC00 + 0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// from_utf16<false> always returns a string, since the nullopt branch exists only when Strict is
// true.
std::string utf16_to_utf8(std::u16string_view s) { return *from_utf16<false>(s); }

std::optional<std::string> utf16_to_utf8_strict(std::u16string_view s) { return from_utf16<true>(s); }

std::string_view trim(std::string_view s) {
  // Leading: decode forward.
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    auto n = decode_utf8(s, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  // Trailing: step back to the start of each scalar value.
  std::size_t end = s.size();
  while (end > begin) {
    // Backs up over continuation bytes to the lead byte of the last character, never past begin.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    auto n = decode_utf8(s, start, cp);
    // If the bytes found do not form exactly one valid character ending at end, trimming stops
    // there.
    if (n == 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string elide_middle(std::string_view text, std::size_t keep) {
  auto t = trim(text);
  // Short enough to keep whole: with keep 3, text of up to 6 bytes is returned unchanged.
  if (t.size() <= 2 * keep) return std::string(t);
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80; };
  // Moves head back while it points into a multi-byte character, so the cut falls on a lead byte;
  // tail moves forward for the same reason, so each side may keep fewer than keep bytes.
  std::size_t head = keep;
  while (head > 0 && continuation(head)) --head;
  std::size_t tail = t.size() - keep;
  while (tail < t.size() && continuation(tail)) ++tail;
  return std::string(t.substr(0, head)) + "..." + std::string(t.substr(tail));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kestrin::platform
