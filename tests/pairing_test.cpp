/*
 * Tests for the pairing prompt: fingerprint shortening, the localized dialog texts, and ask, which
 * tries a task dialog through a Prompter and falls back to a message box. Recorder implements
 * Prompter with fixed answers and records how often, and with what text, the message box was
 * called.
 */
#include <gtest/gtest.h>

#include "pairing/prompter.hpp"

namespace kestrin::pairing {
namespace {

TEST(ShortFingerprint, Table) {
  const std::string hex64(64, 'a');
  std::string cjk30;
  for (int i = 0; i < 30; ++i) cjk30 += "\xe4\xb8\xad";  // 中, three bytes each
  struct Case {
    std::string in, out;
  };
  // A 64-byte ASCII input keeps 10 bytes at each end around "...", 23 bytes in all; the 90-byte
  // input keeps three whole three-byte characters (9 bytes) at each end, so no character is split;
  // short input is only trimmed.
  const Case cases[] = {
      {"0123456789" + std::string(44, 'x') + "abcdefghij", "0123456789...abcdefghij"},
      {std::string(20, 'z'), std::string(20, 'z')},
      {"  " + std::string(20, 'z') + " ", std::string(20, 'z')},
      {cjk30, "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad...\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(short_fingerprint(c.in), c.out) << c.in;
  EXPECT_EQ(short_fingerprint(hex64).size(), 23u);
}

TEST(DialogTexts, ChineseFingerprintChange) {
  auto t = fingerprint_change_dialog(state::UiLanguage::chinese, "Pixel", "abc", "old", "new");
  EXPECT_EQ(t.title, "Kestrin 设备指纹变更");
  EXPECT_EQ(t.instruction, "检测到已信任设备身份发生变化");
  EXPECT_EQ(t.content, "设备名称: Pixel\n设备 ID: abc\n旧指纹: old\n新指纹: new\n\n是否信任新指纹并继续连接？");
}

struct Recorder : Prompter {
  DialogAnswer task, box;
  std::string box_caption, box_text;
  int task_calls = 0, box_calls = 0;
  DialogAnswer show_task_dialog(const std::string&, const std::string&, const std::string&, bool) override {
    ++task_calls;
    return task;
  }
  DialogAnswer show_message_box(const std::string& c, const std::string& t) override {
    ++box_calls;
    box_caption = c;
    box_text = t;
    return box;
  }
};

TEST(Ask, MessageBoxOnlyWhenTheTaskDialogGivesNoAnswer) {
  Recorder r;
  r.task = DialogAnswer::no;
  // A real no from the task dialog is final, so the message box is never tried.
  EXPECT_EQ(ask(r, new_device_dialog(state::UiLanguage::english, "n", "i"), false), DialogAnswer::no);
  EXPECT_EQ(r.box_calls, 0);
  r.task = DialogAnswer::unavailable;
  r.box = DialogAnswer::yes;
  auto text = fingerprint_change_dialog(state::UiLanguage::chinese, "n", "i", "a", "b");
  // Only unavailable falls through to the message box, which gets the title as caption and the
  // instruction and content joined by a blank line.
  EXPECT_EQ(ask(r, text, true), DialogAnswer::yes);
  EXPECT_EQ(r.box_caption, "Kestrin 设备指纹变更");
  EXPECT_EQ(r.box_text, text.instruction + "\n\n" + text.content);
}

}  // namespace
}  // namespace kestrin::pairing
