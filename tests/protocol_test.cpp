/*
 * Tests for the wire protocol: masked_excerpt for logging raw messages, parse_envelope and the
 * payload readers with their type rules, and the builders and serializer for outgoing messages.
 * with() derives each envelope case from the heartbeat text by changing one piece of it.
 */
#include <gtest/gtest.h>

#include "protocol/protocol.hpp"
#include "protocol/redact.hpp"

namespace kestrin::protocol {
namespace {

constexpr const char* kHeartbeat =
    R"({"schemaVersion":1,"type":"heartbeat","sessionId":"s","seq":7,"ts":1700000000000,"payload":{}})";

// Replaces only the first match; the EXPECT_NE fails if the pattern is not found in the heartbeat,
// so a mistyped case is caught before it is parsed.
std::string with(const std::string& replace_from, const std::string& replace_to) {
  std::string s = kHeartbeat;
  auto pos = s.find(replace_from);
  EXPECT_NE(pos, std::string::npos) << replace_from;
  return s.replace(pos, replace_from.size(), replace_to);
}

TEST(MaskedExcerpt, SecretsNeverReachTheExcerpt) {
  struct Case {
    std::string raw, expected;
  };
  // Values of the text, pairCode and dataBase64 keys become ***, even when the key is written with
  // an escape or the value is a number; a matching string that is only a value is left alone.
  const Case cases[] = {
      {"hello", "hello"},
      {R"({"type":"submit_text","payload":{"text":"my secret","action":"type"}})",
       R"({"type":"submit_text","payload":{"text":***,"action":"type"}})"},
      {R"({"payload":{"pairCode" : "123456","deviceId":"d"}})", R"({"payload":{"pairCode" : ***,"deviceId":"d"}})"},
      {R"({"payload":{"pairCode":123456}})", R"({"payload":{"pairCode":***}})"},
      {R"({"text":"with \"quote\" inside","x":1})", R"({"text":***,"x":1})"},
      {R"({"p\u0061irCode":"123456"})", R"({"p\u0061irCode":***})"},
      {R"({"x":"text","y":"pairCode"})", R"({"x":"text","y":"pairCode"})"},
      // A value the excerpt cuts off is masked as well.
      {R"({"type":"image_send_chunk","payload":{"dataBase64":")" + std::string(200, 'A') + "\"}}",
       R"({"type":"image_send_chunk","payload":{"dataBase64":***)"},
      {R"({"pairCode":)" + std::string(200, ' '), R"({"pairCode":)" + std::string(116, ' ') + "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked_excerpt(c.raw), c.expected) << c.raw;
  EXPECT_EQ(masked_excerpt(std::string(300, 'z')).size(), 128u);
  // Cutting at 128 bytes would split the three-byte character, so the excerpt stops at 127.
  EXPECT_EQ(masked_excerpt(std::string(127, 'z') + "\xe4\xb8\xad"), std::string(127, 'z'))
      << "cut on a character boundary";
}

TEST(Envelope, ReadsAWellFormedEnvelope) {
  auto e = parse_envelope(kHeartbeat);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->schema_version, 1u);
  EXPECT_EQ(e->type, "heartbeat");
  EXPECT_EQ(e->session_id, "s");
  EXPECT_EQ(e->seq, 7u);
  EXPECT_EQ(e->ts, 1700000000000);
  EXPECT_TRUE(e->payload.is_object());
}

TEST(Envelope, ReaderRules) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: readable
  };
  // Extra members are ignored: schemaVersion accepts any uint32_t value, seq any uint64_t, and ts
  // any int64_t, while payload must be present but may be any JSON value, null included.
  const Case cases[] = {
      {with("\"schemaVersion\":1", "\"schemaVersion\":2"), nullptr},
      {with("\"schemaVersion\":1", "\"schemaVersion\":0"), nullptr},
      {with("\"schemaVersion\":1", "\"schemaVersion\":4294967296"), "schemaVersion"},
      {with("\"seq\":7", "\"seq\":18446744073709551615"), nullptr},
      {with("\"seq\":7", "\"seq\":-1"), "seq"},
      {with("\"seq\":7", "\"seq\":1.5"), "seq"},
      {with("\"ts\":1700000000000", "\"ts\":-9223372036854775808"), nullptr},
      {with("\"ts\":1700000000000", "\"ts\":9223372036854775808"), "ts"},
      {with(",\"ts\":1700000000000", ""), "missing field `ts`"},
      {with(",\"payload\":{}", ""), "missing field `payload`"},
      {with("\"payload\":{}", "\"payload\":null"), nullptr},
      {with("\"payload\":{}", "\"payload\":[1,\"x\"]"), nullptr},
      {with("\"seq\":7", "\"seq\":7,\"seq\":8"), "duplicate field `seq`"},
      {with("\"type\":\"heartbeat\"", "\"type\":1"), "type"},
      {with("\"sessionId\":\"s\"", "\"sessionId\":null"), "sessionId"},
      {with("\"seq\":7", "\"seq\":7,\"extra\":{\"x\":[1,2]},\"more\":null"), nullptr},
      {std::string(kHeartbeat) + " \r\n\t", nullptr},
      {std::string(kHeartbeat) + " x", "trailing"},
      {"[]", "object"},
  };
  for (const auto& c : cases) {
    auto e = parse_envelope(c.text);
    if (!c.error) {
      EXPECT_TRUE(e) << c.text << ": " << e.error().to_string();
    } else {
      ASSERT_FALSE(e) << c.text;
      EXPECT_NE(e.error().to_string().find(c.error), std::string::npos) << e.error().to_string();
    }
  }
}

// Each payload reader checks exact types: requireEditable must be a boolean, width must fit in
// uint32_t, index cannot be negative, pairCode and fallback are required, duplicates are refused,
// and null is not an object.
TEST(Payloads, ReadersFollowTheirTables) {
  auto read = [](const char* text) { return *json::parse(text); };
  auto submit = parse_submit_text(read(R"({"text":"hi","action":"type","requireEditable":true,"x":1})"));
  ASSERT_TRUE(submit);
  EXPECT_EQ(submit->text, "hi");
  EXPECT_TRUE(submit->require_editable);
  EXPECT_FALSE(parse_submit_text(read(R"({"text":"hi","action":"type","requireEditable":"true"})")));

  auto start = parse_image_send_start(read(
      R"({"imageId":"i","mime":"image/png","width":4294967295,"height":1,"originalBytes":5,"compressedBytes":4,"sha256":"h"})"));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->width, 4294967295u);
  EXPECT_FALSE(parse_image_send_start(read(
      R"({"imageId":"i","mime":"image/png","width":4294967296,"height":1,"originalBytes":5,"compressedBytes":4,"sha256":"h"})")));

  EXPECT_TRUE(parse_pair_request(read(R"({"deviceId":"d","deviceName":"n","pubKeyFingerprint":"f","pairCode":"1"})")));
  EXPECT_FALSE(parse_pair_request(read(R"({"deviceId":"d","deviceName":"n","pubKeyFingerprint":"f"})")));
  EXPECT_TRUE(parse_clipboard_push(read(R"({"text":"t","contentHash":"h"})")));
  EXPECT_TRUE(parse_image_send_chunk(read(R"({"imageId":"i","index":0,"total":1,"dataBase64":"AA=="})")));
  EXPECT_FALSE(parse_image_send_chunk(read(R"({"imageId":"i","index":-1,"total":1,"dataBase64":"AA=="})")));
  EXPECT_TRUE(parse_image_send_commit(read(R"({"imageId":"i","mode":"m","fallback":"f"})")));
  EXPECT_FALSE(parse_image_send_commit(read(R"({"imageId":"i","mode":"m"})")));
  EXPECT_TRUE(parse_image_send_cancel(read(R"({"imageId":"i"})")));
  EXPECT_FALSE(parse_image_send_cancel(read(R"({"imageId":"i","imageId":"j"})")));
  EXPECT_FALSE(parse_image_send_cancel(read("null")));
}

TEST(Envelope, SerializedInWireOrderWithoutWhiteSpace) {
  // An empty optional slot state is still written, as null, not left out.
  Envelope e = build_envelope(msg::pair_confirm, "sess-1", 42,
                              pair_confirm_payload("", "desktop-x", false, reason::invalid_pair_code, std::nullopt));
  e.ts = 1234;
  EXPECT_EQ(*serialize_envelope(e),
            R"({"schemaVersion":1,"type":"pair_confirm","sessionId":"sess-1","seq":42,"ts":1234,)"
            R"("payload":{"pairCode":"","desktopId":"desktop-x","accepted":false,"reason":"INVALID_PAIR_CODE","slotState":null}})");
}

TEST(Envelope, OutboundPayloadKeyOrder) {
  auto keys = [](const json::Value& v) {
    std::string out;
    for (const auto& m : v.as_object()) out += m.key + ",";
    return out;
  };
  // The builders set keys in a fixed order that the wire format keeps.
  EXPECT_EQ(keys(ack_payload(1)), "ackSeq,");
  EXPECT_EQ(keys(submit_result_payload(true, std::nullopt)), "ok,reason,");
  EXPECT_EQ(keys(focus_state_payload({})), "editable,appName,windowTitle,controlType,");
  EXPECT_EQ(keys(device_slot_state_payload(SlotState::active, "", "", 0, true)),
            "slotState,activeDeviceId,activeDeviceName,standbyCount,canSend,");
  EXPECT_EQ(keys(force_disconnect_payload(reason::session_timeout)), "reason,");
  EXPECT_EQ(keys(image_send_progress_payload("i", stage::receiving, 1, 2, 35)),
            "imageId,stage,receivedChunks,totalChunks,percent,");
  EXPECT_EQ(keys(image_send_result_payload("i", false, reason::transfer_cancelled, delivery::none)),
            "imageId,ok,reason,delivery,");
}

TEST(Envelope, AckEchoesTheLargestSeq) {
  // The largest uint64_t seq must come back unchanged in ackSeq, without passing through a double.
  auto in = parse_envelope(with("\"seq\":7", "\"seq\":18446744073709551615"));
  ASSERT_TRUE(in);
  auto out = build_envelope(msg::ack, "s", 1, ack_payload(in->seq));
  EXPECT_NE(serialize_envelope(out)->find(R"("payload":{"ackSeq":18446744073709551615})"), std::string::npos);
}

TEST(Envelope, BuildStampsTheCurrentTime) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto e = build_envelope(msg::ack, "s", 9, ack_payload(1));
  EXPECT_EQ(e.schema_version, 1u);
  EXPECT_EQ(e.seq, 9u);
  // The timestamp is taken when building, so it is at least the time read just before.
  EXPECT_GE(e.ts, before);
}

}  // namespace
}  // namespace kestrin::protocol
