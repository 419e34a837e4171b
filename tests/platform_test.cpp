/*
 * Tests for shared helpers: the chained Error value, the truthy check used for environment values,
 * UTF-8 trimming, validation and UTF-16 conversion, and random version 4 UUIDs.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/result.hpp"
#include "platform/env.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

namespace kestrin::platform {
namespace {

TEST(ErrorValue, ChainAndTheEmptyDefault) {
  // context wraps the error: message() gives only the outermost text, while to_string joins the
  // chain with ": ".
  auto e = Error("permission denied").context("failed to save");
  EXPECT_EQ(e.message(), "failed to save");
  EXPECT_EQ(e.to_string(), "failed to save: permission denied");
  EXPECT_EQ(Error().message(), "");
  EXPECT_EQ(Error().to_string(), "");
  // Codes survive context; a message that merely reads like one is not that code.
  EXPECT_EQ(Error(ErrorCode::injection_blocked, "InjectionBlocked").context("paste").code(), ErrorCode::injection_blocked);
  EXPECT_EQ(Error("InjectionBlocked").code(), ErrorCode::unspecified);
}

TEST(Truthy, OnlyOneAndTrueInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  const Case cases[] = {
      {"1", true},      {"true", true},  {"TRUE", true},   {"tRuE", true},  {std::nullopt, false},
      {"", false},      {"yes", false},  {"on", false},    {"0", false},    {" true", false},
      {"true ", false}, {"2", false},    {"01", false},
  };
  // Only "1" and "true" in any case count; no trimming, and other common yes words are false.
  for (const auto& c : cases) EXPECT_EQ(is_truthy(c.value), c.expected) << c.value.value_or("<absent>");
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  123456 \t\n"), "123456");
  // Unicode white space such as these two is trimmed, not only ASCII.
  EXPECT_EQ(trim("\u3000abc\u00a0"), "abc");  // ideographic space, no-break space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim("\xe4\xb8\xad"), "\xe4\xb8\xad");  // a CJK character is kept whole
}

TEST(Text, Utf16RoundTripAndReplacement) {
  std::string s = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";  // a é 中 😀
  auto w = utf8_to_utf16(s);
  // a, é and the CJK character are one unit each and the emoji two, giving 5.
  ASSERT_EQ(w.size(), 5u);  // the emoji is a surrogate pair
  EXPECT_EQ(utf16_to_utf8(w), s);
  std::u16string lone = u"x";
  lone += static_cast<char16_t>(0xD800);
  // The lenient converter swaps a lone surrogate for U+FFFD, while the strict one returns no
  // value.
  EXPECT_EQ(utf16_to_utf8(lone), "x\xef\xbf\xbd");
  EXPECT_FALSE(utf16_to_utf8_strict(lone).has_value());
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));              // truncated
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

TEST(Random, UuidV4Form) {
  // The version digit must be 4 and the variant digit one of 8, 9, a or b; 200 draws must all
  // differ.
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace kestrin::platform
