// Text submission, clipboard push and image transfer through a real TLS WebSocket connection,
// with recording stand-ins for the keyboard and the clipboard.
#include <gtest/gtest.h>

#include "file_fallback/file_fallback.hpp"
#include "image_clipboard/clipboard.hpp"
#include "support/agent_fixture.hpp"
#include "support/images.hpp"

namespace kestrin::server {
namespace {

using namespace std::chrono_literals;
using test::AgentFixture;
using test::field;
using test::WsClient;
using Bytes = std::vector<std::uint8_t>;


std::string submit(const std::string& text, const std::string& action, bool require_editable) {
  return R"({"text":")" + text + R"(","action":")" + action + R"(","requireEditable":)" +
         (require_editable ? "true" : "false") + "}";
}

// Few chunks per transfer; every image, however small, decoded while its chunks arrive.
server::ServerLimits image_limits() {
  server::ServerLimits limits;
  limits.max_image_chunks = 64;
  limits.early_decode_bytes = 0;
  return limits;
}

// A pairs first and acts as the active device; B is paired too, but its submissions and transfers
// get BUSY_ACTIVE_DEVICE.
struct InputTest : ::testing::Test {
  AgentFixture agent{image_limits()};
  std::unique_ptr<WsClient> active, standby;
  void SetUp() override {
    agent.trust("A");
    agent.trust("B");
    active = agent.paired_client("A");
    standby = agent.paired_client("B");
  }
  // The next submit_result as (ok, reason).
  std::pair<std::string, std::string> result(WsClient& c) {
    auto e = c.recv_type("submit_result");
    if (!e) return {"<none>", ""};
    return {field(*e, "ok"), field(*e, "reason")};
  }
  // Only compressedBytes matters to the size check (10485760 is accepted, one more byte is
  // refused); the sha256 and sizes are placeholders.
  void start(WsClient& c, const std::string& id, std::uint64_t compressed, const std::string& mime = "image/png") {
    c.send("image_send_start", R"({"imageId":")" + id + R"(","mime":")" + mime +
                                   R"(","width":1,"height":1,"originalBytes":1,"compressedBytes":)" +
                                   std::to_string(compressed) + R"(,"sha256":"x"})");
  }
  void chunk(WsClient& c, const std::string& id, int index, int total, const std::string& b64) {
    c.send("image_send_chunk", R"({"imageId":")" + id + R"(","index":)" + std::to_string(index) + R"(,"total":)" +
                                   std::to_string(total) + R"(,"dataBase64":")" + b64 + R"("})");
  }
  void commit(WsClient& c, const std::string& id) {
    c.send("image_send_commit", R"({"imageId":")" + id + R"(","mode":"paste","fallback":"file"})");
  }
  // The next image message as "stage:received/total:percent" or "result:ok:reason:delivery".
  std::string image_reply(WsClient& c) {
    for (;;) {
      // Messages of other types, such as acks, are skipped until a progress or result message
      // comes.
      auto e = c.recv();
      if (!e) return "<none>";
      if (e->type == "image_send_progress")
        return field(*e, "stage") + ":" + field(*e, "receivedChunks") + "/" + field(*e, "totalChunks") + ":" +
               field(*e, "percent");
      if (e->type == "image_send_result")
        return "result:" + field(*e, "ok") + ":" + field(*e, "reason") + ":" + field(*e, "delivery");
    }
  }
};

TEST_F(InputTest, SubmissionTypesOrPressesEnter) {
  active->send("submit_text", submit("h\\u00e9", "type", false));
  EXPECT_EQ(result(*active), std::make_pair(std::string("true"), std::string("<null>")));
  // With the Enter action the text is ignored and only the Return key is pressed.
  active->send("submit_text", submit("ignored", " Enter\\t", false));
  EXPECT_EQ(result(*active).first, "true");
  // Answered with success although no keyboard call is made.
  active->send("submit_text", submit("", "type", false));
  EXPECT_EQ(result(*active).first, "true");
  auto calls = agent.keyboard->calls();
  ASSERT_EQ(calls.size(), 2u) << "the empty text sends nothing";
  EXPECT_EQ(calls[0].size(), 4u);
  EXPECT_EQ(calls[0][2].scan, 0xE9);
  EXPECT_EQ(calls[1], (std::vector<injector::KeyEvent>{{0x0D, 0, 0}, {0x0D, 0, 2}}));
}

TEST_F(InputTest, SubmissionRefusals) {
  standby->send("submit_text", submit("x", "type", false));
  // The standby device and the unpaired stranger are refused with the same reason.
  EXPECT_EQ(result(*standby), std::make_pair(std::string("false"), std::string("BUSY_ACTIVE_DEVICE")));
  WsClient stranger(agent.port());
  stranger.send("submit_text", submit("x", "type", false));
  EXPECT_EQ(result(stranger).second, "BUSY_ACTIVE_DEVICE");
  active->send("submit_text", submit("x", "type", true));
  EXPECT_EQ(result(*active).second, "NOT_EDITABLE");
  // Once the focus is reported as editable (first field true), requireEditable no longer refuses.
  agent.state->set_focus({true, "notepad", "t", "Edit"});
  active->send("submit_text", submit("x", "type", true));
  EXPECT_EQ(result(*active).first, "true");
  agent.keyboard->refuse_all(true);
  active->send("submit_text", submit("x", "type", false));
  EXPECT_EQ(result(*active).second, "INJECTION_BLOCKED");
}

TEST_F(InputTest, QuickSubmissionsAreTypedInArrivalOrder) {
  for (int i = 0; i < 20; ++i) active->send("submit_text", submit(std::string(1, static_cast<char>('a' + i)), "type", false));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(result(*active).first, "true");
  auto calls = agent.keyboard->calls();
  ASSERT_EQ(calls.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(calls[i][0].scan, 'a' + i);
}

TEST_F(InputTest, ClipboardPushSkipsRepeatsAndAlwaysAcks) {
  // The ack echoes the message's seq (41).
  active->send("clipboard_push", R"({"text":"one","contentHash":"h1"})", 41);
  auto ack = active->recv_type("ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ(field(*ack, "ackSeq"), "41");
  standby->send("clipboard_push", R"({"text":"one again","contentHash":"h1"})", 42);
  ASSERT_TRUE(standby->recv_type("ack"));
  EXPECT_EQ(agent.clipboard->puts(), 1u) << "the same hash is applied once, whoever pushes it";
  // Stored as UTF-16LE with a terminating null: "one" becomes six bytes plus two zero bytes.
  EXPECT_EQ(agent.clipboard->last(image_clipboard::kCfUnicodeText), (Bytes{'o', 0, 'n', 0, 'e', 0, 0, 0}));

  WsClient stranger(agent.port());
  stranger.send("clipboard_push", R"({"text":"x","contentHash":"h2"})", 7);
  ASSERT_TRUE(stranger.recv_type("ack"));
  EXPECT_EQ(agent.clipboard->puts(), 1u) << "an unpaired connection never touches the clipboard";

  test::LogCapture logs;
  // Only the error code is logged; the failed push must not record h2 as applied.
  agent.clipboard->fail_with(image_clipboard::PutResult::open_failed);
  active->send("clipboard_push", R"({"text":"two","contentHash":"h2"})", 43);
  ASSERT_TRUE(active->recv_type("ack"));
  EXPECT_TRUE(logs.has({"failed to set clipboard", "err=OpenFailed"}));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("two"), std::string::npos) << "clipboard text is never logged";
  agent.clipboard->fail_with(image_clipboard::PutResult::ok);
  active->send("clipboard_push", R"({"text":"two","contentHash":"h2"})", 44);
  ASSERT_TRUE(active->recv_type("ack"));
  // Eight bytes is "two" in UTF-16LE plus its terminator, so the same hash h2 was applied on
  // retry.
  EXPECT_EQ(agent.clipboard->last(image_clipboard::kCfUnicodeText)->size(), 8u) << "a failed push is retried";
}

TEST_F(InputTest, PngGoesToTheClipboardAndIsPasted) {
  auto png = test::png(2, 1, {255, 0, 0, 255, 0, 255, 0, 255});
  auto b64 = test::base64(png);
  // The split point is rounded down to a multiple of 4, so each half is valid base64 on its own.
  auto half = (b64.size() / 2) / 4 * 4;
  start(*active, "img1", png.size());
  // No chunk yet, so the total is still unknown and reported as 0.
  EXPECT_EQ(image_reply(*active), "receiving:0/0:0");
  chunk(*active, "img1", 1, 2, b64.substr(half));
  // Receiving spans 0 to 70 percent by chunk count: one of two gives 35.
  EXPECT_EQ(image_reply(*active), "receiving:1/2:35");
  chunk(*active, "img1", 0, 2, b64.substr(0, half));
  EXPECT_EQ(image_reply(*active), "receiving:2/2:70");
  commit(*active, "img1");
  EXPECT_EQ(image_reply(*active), "assembling:2/2:80");
  EXPECT_EQ(image_reply(*active), "injecting:2/2:90");
  EXPECT_EQ(image_reply(*active), "result:true:<null>:clipboard_image");
  // A 40-byte bitmap header plus two 4-byte pixels makes 48.
  EXPECT_EQ(agent.clipboard->last(image_clipboard::kCfDib)->size(), 48u);
  EXPECT_EQ(agent.keyboard->calls().back().size(), 4u) << "Ctrl+V";
  commit(*active, "img1");
  // A successful commit removes the transfer, so a second commit finds nothing to decode.
  EXPECT_EQ(image_reply(*active), "result:false:IMAGE_DECODE_FAILED:none") << "the commit removed the transfer";
}

TEST_F(InputTest, ChunksSentAgainReplaceTheirEarlierCopy) {
  auto png = test::png(2, 1, {255, 0, 0, 255, 0, 255, 0, 255});
  auto b64 = test::base64(png);
  const auto third = (b64.size() / 3) / 4 * 4;
  // Each part starts at a multiple of 4 base64 characters, so it decodes alone.
  const std::string parts[] = {b64.substr(0, third), b64.substr(third, third), b64.substr(2 * third)};
  start(*active, "again", png.size());
  image_reply(*active);
  // A wrong first chunk of another length, the rest out of order, then the right first chunk;
  // then the middle chunk again, unchanged.
  for (auto [index, data] : {std::pair{0, std::string("AAAA")}, {2, parts[2]}, {1, parts[1]}, {0, parts[0]}, {1, parts[1]}}) {
    chunk(*active, "again", index, 3, data);
  }
  // Each of the five chunks, including the replaced and repeated ones, gets a receiving reply.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(image_reply(*active).rfind("receiving:", 0), 0u);
  commit(*active, "again");
  EXPECT_EQ(image_reply(*active), "assembling:3/3:80");
  EXPECT_EQ(image_reply(*active), "injecting:3/3:90");
  EXPECT_EQ(image_reply(*active), "result:true:<null>:clipboard_image");
  auto dib = agent.clipboard->last(image_clipboard::kCfDib);
  ASSERT_TRUE(dib);
  // Past the 40-byte header, the RGBA pixels red and green appear as BGRA: 00 00 FF FF and 00 FF
  // 00 FF. This proves the last copy of chunk 0 replaced "AAAA".
  EXPECT_EQ(Bytes(dib->begin() + 40, dib->end()), (Bytes{0, 0, 0xFF, 0xFF, 0, 0xFF, 0, 0xFF}));
}

TEST_F(InputTest, OtherBytesGoToTheFileFallback) {
  // A GIF header, which the PNG path cannot decode, so delivery falls back to a file.
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  start(*active, "pic", gif.size(), "image/gif");
  image_reply(*active);
  chunk(*active, "pic", 0, 1, test::base64(gif));
  EXPECT_EQ(image_reply(*active), "receiving:1/1:70");
  commit(*active, "pic");
  EXPECT_EQ(image_reply(*active), "assembling:1/1:80");
  EXPECT_EQ(image_reply(*active), "injecting:1/1:90");
  EXPECT_EQ(image_reply(*active), "fallback:1/1:95");
  EXPECT_EQ(image_reply(*active), "result:true:<null>:file_attachment_fallback");
  // The file is named after the imageId with a .jpg extension, whatever the mime type.
  auto file = agent.dir / "temp-images" / "pic.jpg";
  EXPECT_EQ(test::read_text(file), std::string(gif.begin(), gif.end()));
  EXPECT_EQ(agent.clipboard->last(image_clipboard::kCfHdrop), file_fallback::drop_block(file));

  // The imageId ".." makes the fallback file fail.
  start(*active, "..", gif.size());
  image_reply(*active);
  chunk(*active, "..", 0, 1, test::base64(gif));
  image_reply(*active);
  commit(*active, "..");
  // Skips the assembling, injecting and fallback stages.
  for (int i = 0; i < 3; ++i) image_reply(*active);
  EXPECT_EQ(image_reply(*active), "result:false:FILE_FALLBACK_FAILED:none");
}

TEST_F(InputTest, ChunkRulesAndPercentages) {
  start(*active, "i", 100);
  image_reply(*active);
  for (int i = 0; i < 3; ++i) {
    chunk(*active, "i", i, 3, "AA==");
  }
  // 70 × 1/3 ≈ 23.3 gives 23, and 70 × 2/3 ≈ 46.7 gives 47, so the percentage is rounded to the
  // nearest integer.
  EXPECT_EQ(image_reply(*active), "receiving:1/3:23");
  EXPECT_EQ(image_reply(*active), "receiving:2/3:47");
  EXPECT_EQ(image_reply(*active), "receiving:3/3:70");

  start(*active, "d", 100);
  image_reply(*active);
  chunk(*active, "d", 0, 2, "AA==");
  // A repeated index replaces the earlier copy, so the count stays 1/2.
  chunk(*active, "d", 0, 2, "AA==");
  // Index 2 is out of range for a total of 2.
  chunk(*active, "d", 2, 2, "AA==");
  chunk(*active, "d", 0, 2, "not base64!");
  chunk(*active, "d", 1, 2, "AA==");
  EXPECT_EQ(image_reply(*active), "receiving:1/2:35");
  EXPECT_EQ(image_reply(*active), "receiving:1/2:35");
  // Both the out-of-range chunk and the bad base64 are refused, yet the transfer survives and
  // completes with chunk 1.
  EXPECT_EQ(image_reply(*active), "result:false:IMAGE_DECODE_FAILED:none");
  EXPECT_EQ(image_reply(*active), "result:false:IMAGE_DECODE_FAILED:none");
  EXPECT_EQ(image_reply(*active), "receiving:2/2:70");

  // Totals that change: chunks 0, 1, 5 of 6, then chunk 2 of 4; index 3 is missing at commit.
  start(*active, "t", 100);
  image_reply(*active);
  for (int i : {0, 1, 5}) chunk(*active, "t", i, 6, "AA==");
  chunk(*active, "t", 2, 4, "AA==");
  for (int i = 0; i < 3; ++i) image_reply(*active);
  // The count includes index 5, although it lies past the new total of 4.
  EXPECT_EQ(image_reply(*active), "receiving:4/4:70");
  commit(*active, "t");
  EXPECT_EQ(image_reply(*active), "assembling:4/4:80");
  EXPECT_EQ(image_reply(*active), "result:false:IMAGE_DECODE_FAILED:none");

  start(*active, "early", 100);
  image_reply(*active);
  chunk(*active, "early", 0, 2, "AA==");
  image_reply(*active);
  commit(*active, "early");
  // Committing with chunks still missing fails at once, without an assembling stage.
  EXPECT_EQ(image_reply(*active), "result:false:IMAGE_DECODE_FAILED:none");
  // A chunk for an imageId with no transfer is refused.
  chunk(*active, "nobody", 0, 1, "AA==");
  EXPECT_EQ(image_reply(*active), "result:false:IMAGE_DECODE_FAILED:none");
}

TEST_F(InputTest, LimitsStandbyAndCancel) {
  // One byte over 10 MiB is refused at start, and no transfer is created.
  start(*active, "big", 10485761);
  EXPECT_EQ(image_reply(*active), "result:false:IMAGE_TOO_LARGE:none");
  chunk(*active, "big", 0, 1, "AA==");
  EXPECT_EQ(image_reply(*active), "result:false:IMAGE_DECODE_FAILED:none") << "no transfer was made";
  start(*active, "max", 10485760);
  EXPECT_EQ(image_reply(*active), "receiving:0/0:0");

  // More chunk data than any accepted image: the transfer is dropped.
  std::string mib(4 << 20, 'A');  // 3 MiB of zero bytes per chunk
  // Three chunks make 9 MiB, which still fits; the fourth brings 12 MiB past the 10 MiB limit.
  for (int i = 0; i < 4; ++i) chunk(*active, "max", i, 5, mib);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(image_reply(*active).rfind("receiving:", 0), 0u);
  EXPECT_EQ(image_reply(*active), "result:false:IMAGE_TOO_LARGE:none");
  commit(*active, "max");
  EXPECT_EQ(image_reply(*active), "result:false:IMAGE_DECODE_FAILED:none");

  // More pieces than any image needs, even empty ones, out of order so that each waits: dropped.
  start(*active, "many", 100);
  image_reply(*active);
  // 65 pieces, indices 1 to 65 of 66. Index 0 never comes, so every piece waits; the 65th passes
  // max_image_chunks (64), after 64 receiving replies.
  const int pieces = static_cast<int>(image_limits().max_image_chunks) + 1;
  for (int i = 1; i <= pieces; ++i) chunk(*active, "many", i, pieces + 1, "");
  for (int i = 1; i < pieces; ++i) ASSERT_EQ(image_reply(*active).rfind("receiving:", 0), 0u) << i;
  EXPECT_EQ(image_reply(*active), "result:false:IMAGE_TOO_LARGE:none");
  commit(*active, "many");
  EXPECT_EQ(image_reply(*active), "result:false:IMAGE_DECODE_FAILED:none") << "the transfer was dropped";

  start(*standby, "s", 10);
  // The standby device is refused at start, and its cancel for "s" is still answered with
  // TRANSFER_CANCELLED.
  EXPECT_EQ(image_reply(*standby), "result:false:BUSY_ACTIVE_DEVICE:none");
  standby->send("image_send_cancel", R"({"imageId":"s"})");
  EXPECT_EQ(image_reply(*standby), "result:false:TRANSFER_CANCELLED:none");
  start(*active, "c", 10);
  image_reply(*active);
  active->send("image_send_cancel", R"({"imageId":"c"})");
  EXPECT_EQ(image_reply(*active), "result:false:TRANSFER_CANCELLED:none");
  commit(*active, "c");
  // The cancel removed the active transfer, so the commit finds nothing.
  EXPECT_EQ(image_reply(*active), "result:false:IMAGE_DECODE_FAILED:none");
}

TEST(InputOrder, TypingPasteAndAutoEnterFromQuickMessagesNeverInterleave) {
  AgentFixture agent({}, "123456", /*image_auto_send=*/true);
  agent.trust("A");
  auto c = agent.paired_client("A");
  // A busy desktop: each batch of key events takes a while, so a paste that did not wait for the
  // typing job would land inside it.
  agent.keyboard->slow_down(40ms);
  // Three chunks' worth of text, so typing takes three slowed batches.
  const std::string text(3 * injector::kChunkBytes, 'a');
  auto png = test::png(1, 1, {1, 2, 3, 255});
  c->send("submit_text", R"({"text":")" + text + R"(","action":"type","requireEditable":false})");
  c->send("image_send_start", R"({"imageId":"i","mime":"image/png","width":1,"height":1,"originalBytes":1,"compressedBytes":)" +
                                  std::to_string(png.size()) + R"(,"sha256":"x"})");
  c->send("image_send_chunk", R"({"imageId":"i","index":0,"total":1,"dataBase64":")" + test::base64(png) + R"("})");
  c->send("image_send_commit", R"({"imageId":"i","mode":"m","fallback":"f"})");
  c->send("submit_text", R"({"text":"b","action":"type","requireEditable":false})");
  ASSERT_TRUE(c->recv_type("image_send_result"));
  // Leaves time for the second text and the auto-Enter, which comes later than the paste result.
  std::this_thread::sleep_for(600ms);
  auto calls = agent.keyboard->calls();
  // Three chunks of the first text, Ctrl+V, then the second text and the auto-Enter in either
  // order (the Enter comes about 120 ms after the paste), each batch whole.
  ASSERT_EQ(calls.size(), 6u);
  auto is_text_of = [](const std::vector<injector::KeyEvent>& call, std::uint16_t unit) {
    // A text batch is recognised by its first event's unit and the Unicode flag.
    return !call.empty() && call.front().scan == unit && (call.front().flags & injector::KEYEVENTF_UNICODE_FLAG);
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(is_text_of(calls[i], 'a')) << i;
  EXPECT_EQ(calls[3].front().vk, injector::VK_CONTROL_KEY) << "the paste comes after the whole typing job";
  const std::vector<injector::KeyEvent> enter = {{0x0D, 0, 0}, {0x0D, 0, 2}};
  EXPECT_TRUE((is_text_of(calls[4], 'b') && calls[5] == enter) || (calls[4] == enter && is_text_of(calls[5], 'b')));
}

TEST(InputAutoSend, EnterFollowsASuccessfulPaste) {
  AgentFixture agent({}, "123456", /*image_auto_send=*/true);
  agent.trust("A");
  auto c = agent.paired_client("A");
  auto png = test::png(1, 1, {1, 2, 3, 255});
  c->send("image_send_start", R"({"imageId":"i","mime":"image/png","width":1,"height":1,"originalBytes":1,"compressedBytes":)" +
                                  std::to_string(png.size()) + R"(,"sha256":"x"})");
  c->send("image_send_chunk", R"({"imageId":"i","index":0,"total":1,"dataBase64":")" + test::base64(png) + R"("})");
  c->send("image_send_commit", R"({"imageId":"i","mode":"m","fallback":"f"})");
  auto r = c->recv_type("image_send_result");
  ASSERT_TRUE(r);
  // The auto-Enter comes after the result is sent, so the test waits before reading the calls.
  std::this_thread::sleep_for(400ms);
  auto calls = agent.keyboard->calls();
  // The paste (Ctrl+V) and then Enter; no other keys.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::vector<injector::KeyEvent>{{0x0D, 0, 0}, {0x0D, 0, 2}}));
}

}  // namespace
}  // namespace kestrin::server
