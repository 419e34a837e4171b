/*
 * Encodes bytes as standard base64 and decodes it strictly. Decoding sizes the output from the
 * padding first, converts each full quartet through a 256-entry table where -1 marks bytes outside
 * the alphabet, then handles a padded last quartet, rejecting unused bits that are set. On any
 * failure the output shrinks back to its old length.
 */
#include "protocol/base64.hpp"

#include <array>

namespace kestrin::protocol {
namespace {

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each alphabet character maps to its 6-bit index; every other byte stays -1.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes make 24 bits, written as four 6-bit digits starting from the highest.
    std::uint32_t v = (static_cast<std::uint32_t>(p[i]) << 16) | (p[i + 1] << 8) | p[i + 2];
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  // One leftover byte gives two digits and "==", two give three digits and "="; the single byte
  // 'M' (0x4D) encodes as "TQ==".
  if (n - i == 1) {
    out += kAlphabet[p[i] >> 2];
    out += kAlphabet[(p[i] & 3) << 4];
    out += "==";
  } else if (n - i == 2) {
    out += kAlphabet[p[i] >> 2];
    out += kAlphabet[((p[i] & 3) << 4) | (p[i + 1] >> 4)];
    out += kAlphabet[(p[i + 1] & 15) << 2];
    out += '=';
  }
  return out;
}

bool base64_decode_append(std::string_view s, std::vector<std::uint8_t>& out) {
  if (s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
  const std::size_t start = out.size();
  // Each quartet gives 3 bytes, minus one per "=": "TQ==" is 4 characters and yields 3 - 2 = 1
  // byte.
  out.resize(start + s.size() / 4 * 3 - pad);
  std::uint8_t* o = out.data() + start;
  auto fail = [&] {
    out.resize(start);
    return false;
  };
  const std::size_t full = s.size() - (pad ? 4 : 0);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < full; i += 4, o += 3) {
    int a = kTable[p[i]], b = kTable[p[i + 1]], c = kTable[p[i + 2]], d = kTable[p[i + 3]];
    // Any negative index, from a byte outside the alphabet or a misplaced '=', makes the OR
    // negative.
    if ((a | b | c | d) < 0) return fail();
    std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (pad) {
    const unsigned char* q = p + full;
    int a = kTable[q[0]], b = kTable[q[1]];
    if ((a | b) < 0) return fail();
    if (pad == 2) {
      // With "==" only the top two bits of b carry data, so "TR==" fails because R's low four bits
      // are 0001.
      if ((b & 0x0F) != 0) return fail();  // non-canonical: unused bits set
      o[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    } else {
      int c = kTable[q[2]];
      if (c < 0 || (c & 0x03) != 0) return fail();
      o[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
      o[1] = static_cast<std::uint8_t>(((b & 0x0F) << 4) | (c >> 2));
    }
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view s) {
  std::vector<std::uint8_t> out;
  if (!base64_decode_append(s, out)) return std::nullopt;
  return out;
}

}  // namespace kestrin::protocol
