// Clipboard blocks, the file fallback and the focus rules: byte for byte where the system reads
// bytes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "file_fallback/file_fallback.hpp"
#include "focus_watcher/focus.hpp"
#include "image_clipboard/clipboard.hpp"
#include "protocol/base64.hpp"
#include "support/images.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Builds the 40-byte header that precedes the pixels of every expected DIB, with all other fields
// left zero: size 40 at offset 0, width at 4, height at 8, one plane at 12, 32 bits per pixel at
// 14, and the pixel byte count w * h * 4 at 20.
Bytes header(std::uint32_t w, std::uint32_t h) {
  Bytes b(40, 0);
  auto u32 = [&](int off, std::uint32_t v) {
    // Stores v little-endian, low byte first, so u32(0, 40) gives the bytes 40, 0, 0, 0.
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  u32(0, 40);
  u32(4, w);
  u32(8, h);
  b[12] = 1;
  b[14] = 32;
  // A 2 x 1 image gives 8 here and a 1 x 2 image also gives 8.
  u32(20, w * h * 4);
  return b;
}

TEST(ClipboardBlocks, DibOfTheTwoByOneAndOneByTwoImages) {
  image_clipboard::RecordingClipboard cb;
  auto red_green = test::png(2, 1, {255, 0, 0, 255, 0, 255, 0, 255});
  ASSERT_EQ(image_clipboard::set_clipboard_image(cb, red_green), image_clipboard::ClipboardOutcome::ok);
  Bytes want = header(2, 1);
  // Pixels follow as B, G, R, A: red (255, 0, 0) becomes 00 00 FF FF and green becomes 00 FF 00
  // FF, in left-to-right order within the single row.
  for (int v : {0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xFF}) want.push_back(static_cast<std::uint8_t>(v));
  EXPECT_EQ(cb.last(image_clipboard::kCfDib), want);

  auto blue_over_white = test::png(1, 2, {0, 0, 255, 255, 255, 255, 255, 255});
  ASSERT_EQ(image_clipboard::set_clipboard_image(cb, blue_over_white), image_clipboard::ClipboardOutcome::ok);
  want = header(1, 2);
  // The height is positive, so rows are stored bottom row first: the white lower pixel (FF FF FF
  // FF) precedes the blue upper one, whose B, G, R, A bytes are FF 00 00 FF.
  for (int v : {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF}) want.push_back(static_cast<std::uint8_t>(v));
  EXPECT_EQ(cb.last(image_clipboard::kCfDib), want);
}

TEST(ClipboardBlocks, JpegDecodesAndOtherBytesDoNot) {
  image_clipboard::RecordingClipboard cb;
  auto jpg = test::jpeg(2, 2, Bytes(12, 128));
  EXPECT_EQ(image_clipboard::set_clipboard_image(cb, jpg), image_clipboard::ClipboardOutcome::ok);
  // A 2 x 2 JPEG decodes to the 40-byte header plus 2 * 2 * 4 = 16 pixel bytes, whatever the
  // decoded colours.
  EXPECT_EQ(cb.last(image_clipboard::kCfDib)->size(), 40u + 16u);
  // A snapshot of every put so far, so that a refused image can be shown to leave the recording
  // unchanged.
  auto puts = cb.puts();
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(image_clipboard::set_clipboard_image(cb, gif), image_clipboard::ClipboardOutcome::decode_failed);
  EXPECT_EQ(cb.puts(), puts) << "the clipboard is not touched";
  // A PNG header announcing 20000 x 20000 pixels (1.6 GB) is refused before decoding.
  auto huge = test::png(1, 1, {0, 0, 0, 255});
  // PNG width and height are big-endian words at offsets 16 and 20, just past the signature, chunk
  // length and IHDR type; 0x4E20 is 20000.
  huge[16] = 0, huge[17] = 0, huge[18] = 0x4E, huge[19] = 0x20;
  huge[20] = 0, huge[21] = 0, huge[22] = 0x4E, huge[23] = 0x20;
  EXPECT_EQ(image_clipboard::set_clipboard_image(cb, huge), image_clipboard::ClipboardOutcome::decode_failed);
}

TEST(ClipboardBlocks, TextWithSurrogatePairAndNul) {
  image_clipboard::RecordingClipboard cb;
  // A four-byte UTF-8 character outside the basic plane becomes the surrogate pair D83D DE00,
  // stored little-endian after 'a', followed by one zero code unit as terminator.
  ASSERT_EQ(image_clipboard::set_clipboard_text(cb, "a\xf0\x9f\x98\x80"), image_clipboard::ClipboardOutcome::ok);
  EXPECT_EQ(cb.last(image_clipboard::kCfUnicodeText), (Bytes{'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  ASSERT_EQ(image_clipboard::set_clipboard_text(cb, ""), image_clipboard::ClipboardOutcome::ok);
  // Empty text still puts a block, holding only the two-byte terminator.
  EXPECT_EQ(cb.last(image_clipboard::kCfUnicodeText), (Bytes{0, 0}));
  cb.fail_with(image_clipboard::PutResult::lock_failed);
  // A failed lock is reported with the same outcome text as a failed allocation.
  EXPECT_EQ(image_clipboard::outcome_text(image_clipboard::set_clipboard_text(cb, "x")), "AllocFailed");
}

TEST(ClipboardBlocks, AutoEnterOnlyWhenEnabled) {
  auto kb = std::make_shared<injector::RecordingKeyboard>();
  // One worker thread behind a strand, so the delayed Enter runs off the test thread and can be
  // awaited by polling.
  boost::asio::thread_pool pool(1);
  auto lane = boost::asio::make_strand(pool.get_executor());
  // The disabled call must schedule nothing; that is checked below by the count of exactly one
  // send.
  image_clipboard::schedule_auto_enter(false, kb, lane);
  auto start = std::chrono::steady_clock::now();
  image_clipboard::schedule_auto_enter(true, kb, lane);
  // Polls every 5 ms until the first send, giving up after 5 s so that a missing send fails the
  // assertions below instead of hanging.
  while (kb->calls().empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The Enter press is delayed by at least 100 ms after it is scheduled.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // The extra wait leaves time for a second, unwanted send to arrive before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(kb->calls().size(), 1u);
  // Enter as virtual key 0x0D, pressed with flags 0 and then released with flags 2, sent as a
  // single batch.
  EXPECT_EQ(kb->calls()[0], (std::vector<injector::KeyEvent>{{0x0D, 0, 0}, {0x0D, 0, 2}}));
  pool.join();
}

TEST(Base64, StrictCanonicalDecoding) {
  // Empty input decodes to no bytes rather than being refused.
  EXPECT_EQ(protocol::base64_decode(""), Bytes{});
  EXPECT_EQ(protocol::base64_decode("AA=="), Bytes{0});
  // In "AAE=" the last character carries 4 = 000100, whose two low bits are zero, so the bytes are
  // 0, 1; "AAF=" sets one of those spare bits and is refused.
  EXPECT_EQ(protocol::base64_decode("AAE="), (Bytes{0, 1}));
  EXPECT_EQ(protocol::base64_decode("+/+/"), (Bytes{0xFB, 0xFF, 0xBF}));
  // Refused: lengths that are not a multiple of four, too much padding, padding in the middle,
  // spare bits set, whitespace, and the URL-safe alphabet.
  for (const char* bad : {"A", "AA", "AA=", "AB==", "AAF=", "A===", "AA==AA==", "AA AA", "-_-_", "AA\n=="}) {
    EXPECT_FALSE(protocol::base64_decode(bad)) << bad;
  }
}

TEST(FileFallback, NamesAndExtensions) {
  test::TempDir dir;
  const Bytes bytes = {1, 2, 3};
  // The MIME type is compared without regard to case; only image/png gets .png, and every other
  // type, empty included, gets .jpg.
  EXPECT_EQ(file_fallback::save_temp_image(dir.path(), "a1", "IMAGE/PNG", bytes), dir.path() / "a1.png");
  for (const char* mime : {"image/jpeg", "image/webp", ""}) {
    EXPECT_EQ(file_fallback::save_temp_image(dir.path(), "b", mime, bytes), dir.path() / "b.jpg") << mime;
  }
  EXPECT_EQ(test::read_text(dir.path() / "a1.png"), "\x01\x02\x03");
  ASSERT_TRUE(file_fallback::save_temp_image(dir.path(), "a1", "image/png", Bytes{9}));
  EXPECT_EQ(test::read_text(dir.path() / "a1.png"), "\x09") << "a repeated id replaces the file";
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:x", "x<y", "a\"b", "a|b", "a?b", "a*b", "a\nb", "../up"}) {
    EXPECT_FALSE(file_fallback::save_temp_image(dir.path(), bad, "image/png", bytes)) << bad;
  }
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "up.png"));
  // Windows device names (any case, any extension) and names Windows would silently shorten.
  for (const char* reserved : {"CON", "nul", "aux", "Prn", "COM1", "lpt9", "con.png", "NUL.tar.gz", "CON .x", "a.",
                               "a ", "x. "}) {
    // The check matches the stem before the first dot, ignoring case, and also refuses any name
    // ending in a dot or a space.
    EXPECT_FALSE(file_fallback::is_plain_file_name(reserved)) << reserved;
    EXPECT_FALSE(file_fallback::save_temp_image(dir.path(), reserved, "image/png", bytes)) << reserved;
  }
  // Only the exact device stems are reserved: longer names, COM0, COM10 and a bare "lpt" pass.
  for (const char* fine : {"CONSOLE", "com10", "com0", "lpt", "nul1", "a.b", "x_CON"}) {
    EXPECT_TRUE(file_fallback::is_plain_file_name(fine)) << fine;
  }
  // None of the refused ids left a file behind; the repeated id a1 replaced its file in place.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2) << "only a1.png and b.jpg";
  // Without PROGRAMDATA the folder is relative to the working directory; with it, it lies under
  // that directory.
  EXPECT_EQ(file_fallback::temp_image_dir(test::env_of({})), fs::path("./data/Kestrin/temp/images"));
  EXPECT_EQ(file_fallback::temp_image_dir(test::env_of({{"PROGRAMDATA", "/pd"}})), fs::path("/pd/Kestrin/temp/images"));
}

TEST(FileFallback, DropBlockAndPaste) {
  // 41 UTF-16 units: 24 + 82 = 106 bytes.
  auto block = file_fallback::drop_block(fs::path("C:\\ProgramData\\Kestrin\\temp\\images\\a1.png"));
  // The block is a 20-byte header, then 41 path units of 2 bytes each (82 bytes), then two zero
  // units: one ends the path and one ends the list.
  ASSERT_EQ(block.size(), 106u);
  // The first field, 20, is the offset of the file list; the 1 at offset 16 marks the names as
  // wide characters.
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 20), (Bytes{20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  // The path begins right after the header, at the offset given in its first field.
  EXPECT_EQ(block[20], 'C');
  EXPECT_EQ(Bytes(block.end() - 4, block.end()), (Bytes{0, 0, 0, 0}));

  image_clipboard::RecordingClipboard cb;
  injector::RecordingKeyboard kb;
  // A successful paste puts exactly the drop block built for the same path and then sends one key
  // batch.
  ASSERT_TRUE(file_fallback::paste_file_drop(cb, kb, "x.png"));
  EXPECT_EQ(cb.last(image_clipboard::kCfHdrop), file_fallback::drop_block("x.png"));
  EXPECT_EQ(kb.calls().size(), 1u);
  struct Case {
    image_clipboard::PutResult put;
    const char* error;
  };
  for (auto [put, error] : {Case{image_clipboard::PutResult::open_failed, "open clipboard failed"},
                            Case{image_clipboard::PutResult::alloc_failed, "global alloc failed"},
                            Case{image_clipboard::PutResult::lock_failed, "global lock failed"},
                            Case{image_clipboard::PutResult::set_data_failed, "SetClipboardData CF_HDROP failed"}}) {
    // Each put failure is forced in turn and must surface as an error carrying its own message.
    cb.fail_with(put);
    auto r = file_fallback::paste_file_drop(cb, kb, "x.png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), error);
  }
}

TEST(FileFallback, CleanupByAge) {
  test::TempDir dir;
  auto now = fs::file_time_type::clock::now();
  test::write_text(dir / "young.png", "y");
  fs::last_write_time(dir / "young.png", now - std::chrono::minutes(59));
  test::write_text(dir / "old.png", "o");
  fs::last_write_time(dir / "old.png", now - std::chrono::minutes(60));
  test::write_text(dir / "future.png", "f");
  // A timestamp in the future counts as young, so it is never deleted.
  fs::last_write_time(dir / "future.png", now + std::chrono::hours(5));
  fs::create_directories(dir / "sub");
  test::write_text(dir / "sub" / "deep.png", "d");
  fs::last_write_time(dir / "sub" / "deep.png", now - std::chrono::hours(5));
  // The subfolder and its file are both backdated, so they survive only because cleanup never
  // descends into folders or removes them.
  fs::last_write_time(dir / "sub", now - std::chrono::hours(5));

  ASSERT_TRUE(file_fallback::cleanup_temp_images(dir.path(), file_fallback::kMaxFileAge));
  EXPECT_TRUE(fs::exists(dir / "young.png"));
  EXPECT_FALSE(fs::exists(dir / "old.png"));
  EXPECT_TRUE(fs::exists(dir / "future.png"));
  EXPECT_TRUE(fs::exists(dir / "sub" / "deep.png")) << "subfolders are never touched";
  // A folder that does not exist counts as nothing to clean, and is reported as success.
  EXPECT_TRUE(file_fallback::cleanup_temp_images(dir / "missing", file_fallback::kMaxFileAge));
}

TEST(FocusRules, UiaClassification) {
  using focus_watcher::UiaFacts;
  struct Case {
    UiaFacts facts;
    bool editable;
    std::string control_type;
  };
  // The control type is the type's name, with "/" and the localized type appended when that is
  // non-empty; ids 0 and 50000 both show as "Other".
  const Case cases[] = {
      {{0, true, true, false, "RichEdit50W", "Doc", "", "word.exe"}, true, "Other"},
      {{50000, true, true, false, "X", "n", "可编辑文本", std::nullopt}, true, "Other/可编辑文本"},
      {{50004, true, true, true, "X", "n", "edit", std::nullopt}, false, "Edit/edit"},
      {{50030, true, false, false, "X", "n", "", std::nullopt}, false, "Document"},
      {{50004, false, true, false, "X", "n", "", std::nullopt}, false, "Edit"},
      {{50000, true, true, false, "Button", "OK", "button", std::nullopt}, false, "Other/button"},
      {{50000, true, true, false, "X", "n", "Rich Text View", std::nullopt}, true, "Other/Rich Text View"},
  };
  for (const auto& c : cases) {
    auto s = focus_watcher::classify_uia(c.facts);
    EXPECT_EQ(s.editable, c.editable) << c.facts.class_name << "/" << c.facts.localized_control_type;
    EXPECT_EQ(s.control_type, c.control_type);
    // The window title carries the element's name only when the focus is editable, and is empty
    // otherwise.
    EXPECT_EQ(s.window_title, c.editable ? c.facts.name : "");
  }
}

TEST(FocusRules, WindowHeuristicAndAppNames) {
  using focus_watcher::WindowFacts;
  // Default window facts classify as the default focus state, which is not editable.
  EXPECT_EQ(focus_watcher::classify_window({}), protocol::FocusState{});
  auto chrome = WindowFacts{true, "Chrome_RenderWidgetHostHWND", true, "Page", "chrome.exe"};
  EXPECT_TRUE(focus_watcher::classify_window(chrome).editable);
  EXPECT_EQ(focus_watcher::classify_window(chrome).app_name, "chrome");
  chrome.has_caret = false;
  // Without a caret the same window becomes non-editable, its title is dropped, and its class name
  // serves as the control type.
  auto s = focus_watcher::classify_window(chrome);
  EXPECT_FALSE(s.editable);
  EXPECT_EQ(s.window_title, "");
  EXPECT_EQ(s.control_type, "Chrome_RenderWidgetHostHWND");

  struct Case {
    std::optional<std::string> exe;
    std::string fallback, expected;
  };
  // Known executables map to fixed names, case included; ".exe" is stripped, ignoring case, only
  // when a name remains, other extensions stay, and a missing exe falls back to the given name or,
  // if that is empty, to "Unknown".
  const Case cases[] = {{"WeChat.exe", "", "WeChat"}, {"weixin.EXE", "", "WeChat"}, {"QQ.exe", "", "QQ"},
                        {"Notepad.EXE", "", "Notepad"}, {"x.exe", "", "x"},          {".exe", "", ".exe"},
                        {"tool.bin", "", "tool.bin"},   {"  ", "", "  "},            {std::nullopt, "Edit", "Edit"},
                        {std::nullopt, "", "Unknown"}};
  for (const auto& c : cases) EXPECT_EQ(focus_watcher::app_name_from_exe(c.exe, c.fallback), c.expected);
}

TEST(FocusWatcher, PublishesOnChangeOnly) {
  test::TempDir dir;
  test::LogCapture logs;
  auto st = state::AgentState::create({.pair_code = "123456", .trusted_devices_path = dir / "t.json",
                                       .settings_path = dir / "s.json"});
  auto queue = std::make_shared<state::OutboundQueue>();
  st->register_session("s1", {"D", "d", queue, 1});
  auto probe = std::make_shared<focus_watcher::ScriptedProbe>();
  // UIA fails from the start, so every poll takes the window-heuristic path.
  probe->fail_uia("class not registered");
  boost::asio::io_context io;
  boost::asio::co_spawn(io, focus_watcher::run_focus_watcher(st, probe, std::chrono::milliseconds(10)),
                        boost::asio::detached);
  // At a 10 ms poll interval, about six polls run here.
  io.run_for(std::chrono::milliseconds(60));
  // A non-editable result equal to the initial state is not a change, so nothing is queued.
  EXPECT_EQ(queue->size(), 0u) << "nothing editable, as at start: nothing is sent";
  EXPECT_TRUE(logs.has({"uia focus snapshot failed, fallback to hwnd heuristic", "err=class not registered"}));
  auto count = [&](std::string_view piece) {
    auto lines = logs.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(piece) != l.npos; });
  };
  EXPECT_EQ(count("uia focus snapshot failed"), 1) << "a lasting failure is logged once, not at every poll";
  probe->fail_uia("access denied");
  io.run_for(std::chrono::milliseconds(60));
  // A different error message is logged again, with the count of repeats of the previous one.
  EXPECT_EQ(count("uia focus snapshot failed"), 2);
  EXPECT_TRUE(logs.has({"uia focus snapshot failed", "err=access denied", "repeats="})) << "a new error, with the count";
  probe->fail_uia(std::nullopt);
  io.run_for(std::chrono::milliseconds(30));
  // Once UIA works again, the recovery is logged together with the number of failures it ends.
  EXPECT_TRUE(logs.has({"uia focus snapshot recovered", "repeats="}));
  probe->fail_uia("class not registered");

  protocol::FocusState edit{true, "notepad", "Untitled", "Edit"};
  probe->set(edit);
  io.run_for(std::chrono::milliseconds(60));
  ASSERT_EQ(queue->size(), 1u);
  auto e = queue->try_pop();
  // Focus changes are queued for every session under the "broadcast" id and stored in the shared
  // state.
  EXPECT_EQ(e->session_id, "broadcast");
  EXPECT_EQ(e->payload, protocol::focus_state_payload(edit));
  EXPECT_EQ(st->focus(), edit);
  edit.window_title = "Other title";
  probe->set(edit);
  io.run_for(std::chrono::milliseconds(60));
  // The title differs while every other field is unchanged, yet a second message is queued.
  EXPECT_EQ(queue->size(), 1u) << "a new title alone is a change";
}

}  // namespace
}  // namespace kestrin
