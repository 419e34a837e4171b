/*
 * Checks how text and keys become batches of KeyEvent {vk, scan, flags} on a RecordingKeyboard,
 * which records each batch as one call. Text is sent as Unicode events, one down and one up per
 * UTF-16 unit, and long text is split into chunks that never cut a character. Named actions send
 * virtual-key presses instead.
 */
#include <gtest/gtest.h>

#include "injector/keyboard.hpp"

namespace kestrin::injector {
namespace {

// The SendInput flags KEYEVENTF_UNICODE (0x4) and KEYEVENTF_UNICODE | KEYEVENTF_KEYUP (0x4 | 0x2).
constexpr std::uint32_t kDown = 0x0004, kUp = 0x0006;

TEST(Injector, LineFeedIsACharacterEvent) {
  RecordingKeyboard kb;
  ASSERT_TRUE(inject_text(kb, "a\nb"));
  auto calls = kb.calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<KeyEvent> want = {{0, 'a', kDown}, {0, 'a', kUp},   {0, 0x0A, kDown},
                                      {0, 0x0A, kUp},  {0, 'b', kDown}, {0, 'b', kUp}};
  EXPECT_EQ(calls[0], want);
}

TEST(Injector, SurrogatePairOrder) {
  RecordingKeyboard kb;
  ASSERT_TRUE(inject_text(kb, "\xf0\x9f\x98\x80"));  // U+1F600
  const std::vector<KeyEvent> want = {{0, 0xD83D, kDown}, {0, 0xD83D, kUp}, {0, 0xDE00, kDown}, {0, 0xDE00, kUp}};
  EXPECT_EQ(kb.calls().at(0), want);
}

// 3000 characters make 6000 events: the first chunk takes 2048 characters (4096 events) and the
// second takes the other 952 (1904 events).
TEST(Injector, ChunksNeverSplitACharacter) {
  RecordingKeyboard kb;
  ASSERT_TRUE(inject_text(kb, std::string(3000, 'x')));
  auto calls = kb.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].size(), 4096u);
  EXPECT_EQ(calls[1].size(), 1904u);

  RecordingKeyboard kb2;
  // 2047 one-byte characters plus the three-byte U+4E2D pass 2048 bytes, so U+4E2D opens the
  // second chunk although its two events would still fit in 4096.
  ASSERT_TRUE(inject_text(kb2, std::string(2047, 'x') + "\xe4\xb8\xad" + "yz"));
  calls = kb2.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].size(), 2047u * 2);
  EXPECT_EQ(calls[1].front(), (KeyEvent{0, 0x4E2D, kDown}));
}

TEST(Injector, RefusedChunkStopsTheRest) {
  RecordingKeyboard kb;
  // Index 1 is the second call; 5000 characters need three chunks, and only the first two are ever
  // attempted.
  kb.refuse_call(1);
  auto r = inject_text(kb, std::string(5000, 'x'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_injection_blocked(r.error()));
  EXPECT_EQ(kb.calls().size(), 2u) << "the third chunk is never sent";
}

TEST(Injector, EmptyTextSendsNothing) {
  RecordingKeyboard kb;
  EXPECT_TRUE(run_injection(kb, "type", ""));
  EXPECT_TRUE(kb.calls().empty());
}

TEST(Injector, ActionsAndKeys) {
  struct Case {
    std::string action;
    bool enter;
  };
  // Surrounding whitespace, including tab and U+3000, is trimmed and case is ignored; any other
  // character keeps the action from being Enter.
  const Case cases[] = {{" Enter\t", true}, {"ENTER", true}, {"enter!", false}, {"enter now", false}, {"", false},
                        {"\u3000enter\u3000", true}};
  for (const auto& c : cases) {
    RecordingKeyboard kb;
    ASSERT_TRUE(run_injection(kb, normalize_action(c.action), "hi"));
    auto calls = kb.calls();
    ASSERT_EQ(calls.size(), 1u);
    if (c.enter) {
      EXPECT_EQ(calls[0], (std::vector<KeyEvent>{{0x0D, 0, 0}, {0x0D, 0, 2}})) << c.action;
    } else {
      EXPECT_EQ(calls[0].size(), 4u) << c.action;
    }
  }
  RecordingKeyboard kb;
  ASSERT_TRUE(send_paste_shortcut(kb));
  // Ctrl (0x11) down, V (0x56) down, V up, Ctrl up; flags 2 marks key-up.
  EXPECT_EQ(kb.calls().at(0), (std::vector<KeyEvent>{{0x11, 0, 0}, {0x56, 0, 0}, {0x56, 0, 2}, {0x11, 0, 2}}));
  kb.refuse_all(true);
  EXPECT_FALSE(press_enter(kb));
}

}  // namespace
}  // namespace kestrin::injector
