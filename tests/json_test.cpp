/*
 * Tests for the JSON reader and writers: parse returns a Value or an error whose to_string text
 * the assertions search, read_object binds named members to typed targets, and write_compact and
 * write_pretty turn a Value back into text. Some tests parse a writer's output and compare, so
 * reader and writer check each other.
 */
#include <gtest/gtest.h>

#include "protocol/json.hpp"

namespace kestrin::json {
namespace {

// Objects keep members as an ordered list, not a map, so the second "b" stays a separate third
// member instead of replacing the first.
TEST(Json, ParseKeepsMemberOrderAndDuplicates) {
  auto v = parse(R"({"b":1,"a":[true,null,"x"],"b":2})");
  ASSERT_TRUE(v) << v.error().to_string();
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
}

TEST(Json, OnlyWhiteSpaceMayFollowTheValue) {
  EXPECT_TRUE(parse(" \t\r\n{}\n\t "));
  // Each text breaks a different rule: text after the value, a second value, a comment, empty
  // input, unclosed or trailing-comma containers, single quotes, a string byte that is not valid
  // UTF-8, and a form feed, which is not JSON white space.
  for (const char* bad : {"{} x", "{}{}", "{} //", "", "{", "[1,]", "{\"a\":1,}", "'a'", "\"\xff\"", "{}\f"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

TEST(Json, NestingAndValueCountLimits) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // kMaxDepth levels pass and one more fails; the message names 64.
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  auto deep = parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().to_string().find("nested deeper than 64"), std::string::npos) << deep.error().to_string();

  // 65,536 values in all (the array itself counts) pass; one more is refused while reading.
  auto zeros = [](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
    return s + "]";
  };
  // The array counts as one value, so 65,535 zeros make exactly 65,536.
  EXPECT_TRUE(parse(zeros(65'535)));
  auto many = parse(zeros(65'536));
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().to_string().find("more than 65536 values"), std::string::npos) << many.error().to_string();
  // An attack-sized document fails fast, at the first value past the limit.
  auto huge = parse(zeros(2'000'000));
  ASSERT_FALSE(huge);
  // Element i starts at byte 1 + 2i; the 65,537th value is element 65,535 at byte 131,071, which
  // "at byte 131" matches, so reading stops there instead of after all two million elements.
  EXPECT_NE(huge.error().to_string().find("at byte 131"), std::string::npos) << huge.error().to_string();
}

TEST(Json, NumberKinds) {
  EXPECT_TRUE(parse("18446744073709551615")->is_unsigned_int());
  EXPECT_TRUE(parse("-9223372036854775808")->is_negative_int());
  EXPECT_TRUE(parse("1.5")->is_double());
  EXPECT_TRUE(parse("1e2")->is_double());
  // One past the 64-bit unsigned maximum no longer fits an integer kind and becomes a double.
  EXPECT_TRUE(parse("18446744073709551616")->is_double());
  EXPECT_FALSE(parse("1e400")) << "out of range, not infinity";
  // A floating point number stays one when written and read back.
  EXPECT_EQ(*write_compact(*parse("[112.0,-0.5]")), "[112.0,-0.5]");
}

TEST(Json, StrictFieldReading) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"s":"x","n":4294967295,"extra":{"deep":[1]}})", nullptr},
      {R"({"s":"x"})", "missing field `n`"},
      {R"({"s":"x","n":1,"s":"y"})", "duplicate field `s`"},
      {R"({"s":"x","n":4294967296})", "invalid type for field `n`"},
      {R"({"s":"x","n":-1})", "invalid type for field `n`"},
      {R"({"s":"x","n":1.0})", "invalid type for field `n`"},
      {R"({"s":1,"n":1})", "invalid type for field `s`"},
      {R"([])", "expected an object"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    std::string s;
    std::uint32_t n = 0;
    // Unknown members are ignored whatever their shape; a missing or repeated known key, or an n
    // that is negative, written as 1.0 or above the uint32_t maximum, is an error naming the
    // field.
    auto r = read_object(*v, {{"s", &s}, {"n", &n}});
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(n, 4294967295u);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
}

TEST(Json, OptionalFieldsAndNullableStrings) {
  auto v = parse(R"({"a":null})");
  std::optional<std::string> a = "preset", b;
  // The false marks each field optional: null clears a that held "preset", and the absent b stays
  // empty.
  ASSERT_TRUE(read_object(*v, {{"a", &a, false}, {"b", &b, false}}));
  EXPECT_FALSE(a.has_value());
  EXPECT_FALSE(b.has_value());
}

TEST(Json, CompactWriterEscapesOnlyWhatItMust) {
  Value v = Value::object({{"t", std::string("q\" b\\ \n\t\x01 / \xe4\xb8\xad \xf0\x9f\x98\x80 \x7f")},
                           {"n", -5},
                           {"u", std::uint64_t{18446744073709551615ull}},
                           {"z", nullptr},
                           {"e", Value::Array{}}});
  auto text = write_compact(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"t\":\"q\\\" b\\\\ \\n\\t\\u0001 / \xe4\xb8\xad \xf0\x9f\x98\x80 \x7f\",\"n\":-5,"
            "\"u\":18446744073709551615,\"z\":null,\"e\":[]}");
  auto back = parse(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

// A lone lead byte is not valid UTF-8, so the writer returns an error.
TEST(Json, WriterRefusesInvalidUtf8) { EXPECT_FALSE(write_compact(Value(std::string("\xc3")))); }

TEST(Json, PrettyWriterForFiles) {
  Value v = Value::object({{"schemaVersion", 2},
                           {"trustedDevices", Value::Array{Value::object({{"deviceId", "a"}, {"approvedAtMs", 0}})}},
                           {"empty", Value::Array{}}});
  // Two spaces per level, a space after each colon, and an empty array stays [] on one line.
  EXPECT_EQ(*write_pretty(v),
            "{\n"
            "  \"schemaVersion\": 2,\n"
            "  \"trustedDevices\": [\n"
            "    {\n"
            "      \"deviceId\": \"a\",\n"
            "      \"approvedAtMs\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": []\n"
            "}");
}

}  // namespace
}  // namespace kestrin::json
