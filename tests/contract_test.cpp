// What every implementation of a desktop interface must do, written once and run against each
// implementation this build has (the recording stand-ins and this platform's own).
#include <gtest/gtest.h>

#include <functional>

#include "image_clipboard/clipboard.hpp"
#include "injector/keyboard.hpp"

namespace kestrin {
namespace {

using injector::KeyboardSink;
using injector::KeyEvent;
using image_clipboard::Clipboard;

// One implementation of interface I: its name in the test's name, and how to make one.
template <class I>
struct Implementation {
  const char* name;
  std::function<std::shared_ptr<I>()> make;
  friend std::ostream& operator<<(std::ostream& o, const Implementation& i) { return o << i.name; }
};
using KeyboardImpl = Implementation<KeyboardSink>;
using ClipboardImpl = Implementation<Clipboard>;

class KeyboardContract : public ::testing::TestWithParam<KeyboardImpl> {};

TEST_P(KeyboardContract, AcceptsAWholeBatchOnceAndNothingOfAnEmptyOne) {
  auto kb = GetParam().make();
  // "a" down and up as a Unicode key, then Enter down and up.
  const std::vector<KeyEvent> events = {{0, 'a', 4}, {0, 'a', 6}, {0x0D, 0, 0}, {0x0D, 0, 2}};
  EXPECT_EQ(kb->send(events), events.size());
  EXPECT_EQ(kb->send({}), 0u);
  EXPECT_EQ(kb->send(std::span(events).first(1)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Keyboards, KeyboardContract,
                         ::testing::Values(KeyboardImpl{"recording", [] { return std::make_shared<injector::RecordingKeyboard>(); }},
                                           KeyboardImpl{"system", [] { return injector::system_keyboard(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

class ClipboardContract : public ::testing::TestWithParam<ClipboardImpl> {};

TEST_P(ClipboardContract, TakesTextDibAndFileDropBlocksOneAfterAnother) {
  auto cb = GetParam().make();
  const std::vector<std::uint8_t> text = {'h', 0, 'i', 0, 0, 0};
  std::vector<std::uint8_t> dib(40 + 4, 0);
  dib[0] = 40, dib[4] = 1, dib[8] = 1, dib[12] = 1, dib[14] = 32;
  const std::vector<std::uint8_t> drop(20 + 4, 0);
  EXPECT_EQ(cb->put(image_clipboard::kCfUnicodeText, text), image_clipboard::PutResult::ok);
  EXPECT_EQ(cb->put(image_clipboard::kCfDib, dib), image_clipboard::PutResult::ok);
  EXPECT_EQ(cb->put(image_clipboard::kCfHdrop, drop), image_clipboard::PutResult::ok);
  EXPECT_EQ(cb->put(image_clipboard::kCfUnicodeText, text), image_clipboard::PutResult::ok) << "again, after others";
}

INSTANTIATE_TEST_SUITE_P(Clipboards, ClipboardContract,
                         ::testing::Values(ClipboardImpl{"recording", [] { return std::make_shared<image_clipboard::RecordingClipboard>(); }},
                                           ClipboardImpl{"system", [] { return image_clipboard::system_clipboard(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrin
