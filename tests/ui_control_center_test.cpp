/*
 * Tests ControlCenterCore without any window: a FakeView records what the core draws, a
 * RecordingClipboard records what it copies, and a real AgentState under a temporary folder holds
 * the devices and settings. The core's tasks run on one io_context that the tests poll by hand, so
 * nothing moves until a test calls settle() or timer_refresh(). Data flows from the state into the
 * snapshot cell through serve_refresh_request, and from that cell into the view at each timer
 * tick. Commands set the refresh_requested flag, so the next serve takes a new snapshot. The last
 * tests check the parsing of the embedded application icon.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "state/store.hpp"
#include "support/temp_dir.hpp"
#include "ui/control_center.hpp"

namespace kestrin::ui {
namespace {
namespace asio = boost::asio;

// Fixed clock in milliseconds handed to the core, so online durations in rendered rows do not
// depend on when the test runs.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Keeps what the core drew, and a list selection that follows what it was told to select, like a
// list box does.
class FakeView final : public ControlCenterView {
 public:
  // Every apply_texts call is kept in order, so tests can count how often the static texts were
  // replaced and read the latest with back().
  void apply_texts(const StaticTexts& t) override { texts.push_back(t); }
  std::optional<std::size_t> selected_row() const override { return selected; }
  // Copying v.selection into selected plays the list box's part: the next selected_row() answers
  // with the row the core asked to keep, or nothing once that device left the list.
  void show_status(const StatusView& v) override {
    status = v;
    selected = v.selection;
    ++renders;
  }
  void show_window() override { ++shown; }

  std::vector<StaticTexts> texts;
  StatusView status;
  std::optional<std::size_t> selected;
  int renders = 0;
  int shown = 0;
};

// A connected device as the state sees it: the session id and the queue through which the agent
// sends it messages.
struct Device {
  std::string session;
  std::shared_ptr<state::OutboundQueue> queue = std::make_shared<state::OutboundQueue>();

  // Drains the whole queue and keeps only the reason of each force_disconnect entry, so a call
  // also discards everything queued before it; tests call it once to empty the queue and again to
  // read what a command produced.
  std::vector<std::string> disconnect_reasons() {
    std::vector<std::string> out;
    while (auto e = queue->try_pop()) {
      if (e->type == "force_disconnect") out.push_back(std::string(e->payload.find("reason")->as_string()));
    }
    return out;
  }
};

class ControlCenterTest : public ::testing::Test {
 protected:
  // Fills in whatever the caller left empty, so tests set only the fields they care about; e.g.
  // make_state({.pair_code_regenerable = false}) still gets pair code 123456, both files under
  // dir/data and one connection URL. The core is built with the state's own language and the fixed
  // clock.
  void make_state(state::AgentStateInit init = {}) {
    if (init.pair_code.empty()) init.pair_code = "123456";
    if (init.trusted_devices_path.empty()) init.trusted_devices_path = dir / "data" / "trusted_devices.json";
    if (init.settings_path.empty()) init.settings_path = dir / "data" / "agent_settings.json";
    if (init.connection_urls.empty()) init.connection_urls = {"wss://192.168.1.9:28443"};
    st = state::AgentState::create(std::move(init));
    core = std::make_unique<ControlCenterCore>(st, UiRuntime{io.get_executor(), io.get_executor()}, view, clipboard,
                                               st->ui_language(), [] { return kNow; });
  }

  // Registers the device as online since five seconds before kNow; the first registered session is
  // the active one and later ones are standby, as the snapshot test for two sessions shows.
  Device connect(const std::string& session, const std::string& device_id, const std::string& name = "phone") {
    Device d{session};
    st->register_session(session, {device_id, name, d.queue, kNow - 5'000});
    return d;
  }

  // Runs the tasks the core started, then serves a pending snapshot request as the refresh task would.
  void settle() {
    // poll() returns at once on an io_context that ran out of work and stopped, so restart() is
    // needed before every later poll.
    io.restart();
    io.poll();
    // Serves the request only if refresh_requested is set, then clears it; the snapshot lands in
    // the cell and reaches the view only at the next timer_refresh().
    serve_refresh_request(*st, *core->cells().snapshot, *core->cells().refresh_requested);
  }

  // Reads the last CF_UNICODETEXT block as UTF-16LE, keeping each low byte until a zero pair; e.g.
  // bytes 31 00 32 00 00 00 give "12".
  std::optional<std::string> clipboard_text() {
    auto block = clipboard.last(image_clipboard::kCfUnicodeText);
    if (!block) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i + 1 < block->size(); i += 2) {
      if ((*block)[i] == 0 && (*block)[i + 1] == 0) break;
      out.push_back(static_cast<char>((*block)[i]));  // ASCII is all these tests copy
    }
    return out;
  }

  test::TempDir dir;
  asio::io_context io;
  FakeView view;
  image_clipboard::RecordingClipboard clipboard;
  std::shared_ptr<state::AgentState> st;
  std::unique_ptr<ControlCenterCore> core;
};

TEST_F(ControlCenterTest, StartShowsLoadingThenTheFirstSnapshotAtTheNextTick) {
  make_state({.ui_language = UiLanguage::chinese});
  core->start();
  // One texts call comes from start() itself and one from the first render of the loading state.
  ASSERT_EQ(view.texts.size(), 2u) << "texts before and after the first render";
  EXPECT_EQ(view.texts[0].window_title, "Kestrin 控制中心");
  EXPECT_TRUE(view.status.loading);
  EXPECT_EQ(view.status.pair_code_label, "配对码：加载中...");

  core->copy_pair_code();
  core->copy_url();
  // Both copies need a snapshot, so with none yet the clipboard is never written.
  EXPECT_EQ(clipboard.puts(), 0u) << "nothing to copy before the first snapshot";

  // The refresh task runs on the runtime and serves the initial request at once.
  for (int i = 0; i < 100 && !core->cells().snapshot->read(); ++i) io.run_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(core->cells().snapshot->read());
  EXPECT_FALSE(core->cells().refresh_requested->load());
  // The tick renders the cell's snapshot and sets the request flag again for the next one.
  core->timer_refresh();
  EXPECT_FALSE(view.status.loading);
  EXPECT_EQ(view.status.pair_code_label, "配对码：123456");
  EXPECT_EQ(view.status.rows, std::vector<std::string>{"暂无设备"});
  EXPECT_TRUE(core->cells().refresh_requested->load()) << "each tick asks for the next snapshot";

  core->copy_pair_code();
  EXPECT_EQ(clipboard_text(), "123456");
  core->copy_url();
  EXPECT_EQ(clipboard_text(), "wss://192.168.1.9:28443");

  core->open_control_center();
  EXPECT_EQ(view.shown, 1);
}

TEST_F(ControlCenterTest, RequestsWithinOnePeriodCostOneSnapshot) {
  make_state();
  auto& requested = *core->cells().refresh_requested;
  // The core starts with a request pending, so the first serve takes a snapshot and the second
  // finds the flag cleared.
  EXPECT_TRUE(serve_refresh_request(*st, *core->cells().snapshot, requested));
  EXPECT_FALSE(serve_refresh_request(*st, *core->cells().snapshot, requested)) << "nobody asked";
  // Two ticks in a row set the same flag twice, which still costs one snapshot.
  core->timer_refresh();
  core->timer_refresh();
  EXPECT_TRUE(serve_refresh_request(*st, *core->cells().snapshot, requested));
  EXPECT_FALSE(serve_refresh_request(*st, *core->cells().snapshot, requested));
}

TEST_F(ControlCenterTest, CopyUrlNeverCopiesTheFallback) {
  make_state();
  // An agent whose listen address gave no URL: the label shows the fallback, the clipboard stays.
  st = state::AgentState::create({.pair_code = "123456",
                                  .trusted_devices_path = dir / "t.json",
                                  .settings_path = dir / "s.json"});
  core = std::make_unique<ControlCenterCore>(st, UiRuntime{io.get_executor(), io.get_executor()}, view, clipboard,
                                             UiLanguage::english, [] { return kNow; });
  settle();
  core->timer_refresh();
  EXPECT_EQ(view.status.url_label, "Connection URL: wss://127.0.0.1:28443");
  core->copy_url();
  EXPECT_EQ(clipboard.puts(), 0u);
}

TEST_F(ControlCenterTest, DisconnectActiveSendsManagerDisconnectToTheActiveDeviceOnly) {
  make_state();
  auto a = connect("sa", "A");
  auto b = connect("sb", "B");
  // Empties both queues first so the later checks see only what disconnect_active queued.
  a.disconnect_reasons();
  b.disconnect_reasons();
  // Clearing the flag shows that the command itself asks for a new snapshot.
  core->cells().refresh_requested->store(false);
  core->disconnect_active();
  EXPECT_TRUE(core->cells().refresh_requested->load());
  settle();
  // Only the first registered session, the active one, is told to disconnect.
  EXPECT_EQ(a.disconnect_reasons(), std::vector<std::string>{"MANAGER_DISCONNECT"});
  EXPECT_TRUE(b.disconnect_reasons().empty());
}

TEST_F(ControlCenterTest, RemoveSelectedTrust) {
  make_state();
  ASSERT_TRUE(st->trust_device("T", "trusted phone", "fp-t"));
  auto t = connect("st", "T");
  auto u = connect("su", "U", "pairing phone");  // connected, not trusted
  settle();
  core->timer_refresh();
  ASSERT_EQ(view.status.row_device_ids, (std::vector<std::string>{"T", "U"}));

  // Nothing selected: nothing happens.
  core->cells().refresh_requested->store(false);
  core->remove_selected_trust();
  EXPECT_FALSE(core->cells().refresh_requested->load());

  // The untrusted device is disconnected; the trusted devices stay as they were.
  view.selected = 1;
  core->remove_selected_trust();
  EXPECT_TRUE(core->cells().refresh_requested->load());
  settle();
  EXPECT_EQ(u.disconnect_reasons(), std::vector<std::string>{"TRUST_REVOKED"});
  EXPECT_TRUE(t.disconnect_reasons().empty());
  EXPECT_TRUE(st->trusted_device("T"));

  // The trusted one loses its record, on disk too, and is disconnected.
  view.selected = 0;
  // Row 0 is T; its record goes from the state and from trusted_devices.json, which
  // load_trusted_devices then reads back as empty.
  core->remove_selected_trust();
  settle();
  EXPECT_EQ(t.disconnect_reasons(), std::vector<std::string>{"TRUST_REVOKED"});
  EXPECT_FALSE(st->trusted_device("T"));
  auto stored = state::load_trusted_devices(st->trusted_devices_path());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
}

TEST_F(ControlCenterTest, RemoveSelectedTrustOnTheNoDevicesOrLoadingRowDoesNothing) {
  make_state();
  // start() renders the loading row, which has no device id behind it.
  core->start();  // loading row
  view.selected = 0;
  core->cells().refresh_requested->store(false);
  core->remove_selected_trust();
  EXPECT_FALSE(core->cells().refresh_requested->load());
  // Setting the flag before the second settle makes it take a snapshot whatever the refresh task
  // did, so the tick below renders the state rather than the loading row.
  settle();
  core->cells().refresh_requested->store(true);
  settle();
  core->timer_refresh();
  // "No devices" is a row with no device id behind it, so selecting it removes nothing either.
  ASSERT_EQ(view.status.rows, std::vector<std::string>{"No devices"});
  view.selected = 0;
  core->cells().refresh_requested->store(false);
  core->remove_selected_trust();
  EXPECT_FALSE(core->cells().refresh_requested->load());
}

TEST_F(ControlCenterTest, SelectionFollowsItsDeviceAcrossRenders) {
  make_state();
  ASSERT_TRUE(st->trust_device("B", "b", "fp"));
  settle();
  core->timer_refresh();
  // Only B is listed at this point, so row 0 is B.
  view.selected = 0;  // B
  auto a = connect("sa", "A");  // an active untrusted device is listed before B
  settle();
  core->timer_refresh();
  ASSERT_EQ(view.status.row_device_ids, (std::vector<std::string>{"A", "B"}));
  // The render looked B up by id and moved the selection to its new row, and FakeView followed.
  EXPECT_EQ(view.selected, 1u);
  core->remove_selected_trust();  // B, found through the row ids of the last render
  settle();
  core->timer_refresh();
  EXPECT_EQ(view.status.row_device_ids, std::vector<std::string>{"A"});
  // Once B has lost its trust and is not online, the render finds no row for the selected id and
  // clears the selection.
  EXPECT_FALSE(view.selected) << "the selected device left the list";
}

TEST_F(ControlCenterTest, RegeneratePairCode) {
  make_state();
  core->cells().refresh_requested->store(false);
  core->regenerate_pair_code();
  // regenerate_pair_code only posts a task; the flag is set by that task once it has run, which
  // the poll below does.
  EXPECT_FALSE(core->cells().refresh_requested->load()) << "the task asks for the snapshot when it is done";
  io.restart();
  io.poll();
  EXPECT_TRUE(core->cells().refresh_requested->load());
  // The new code differs from the old one and is written to agent_settings.json too.
  EXPECT_NE(st->pair_code(), "123456");
  auto settings = state::load_settings(st->settings_path());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->pair_code, st->pair_code());
}

TEST_F(ControlCenterTest, RegenerateWithALockedCodeLeavesItAndDisablesTheItem) {
  // A code that cannot be regenerated is reported as locked by KESTRIN_PAIR_CODE in the note
  // label.
  make_state({.pair_code_regenerable = false});
  settle();
  core->timer_refresh();
  EXPECT_FALSE(view.status.regenerate_enabled);
  EXPECT_EQ(view.status.note_label, "Pair code is locked by KESTRIN_PAIR_CODE and cannot be regenerated in UI");
  core->cells().refresh_requested->store(false);
  core->regenerate_pair_code();
  io.restart();
  io.poll();
  EXPECT_EQ(st->pair_code(), "123456");
  // Even a refused regeneration asks for a snapshot, so the view is redrawn.
  EXPECT_TRUE(core->cells().refresh_requested->load());
}

TEST_F(ControlCenterTest, LanguageSwitchAppliesAtOnceAndPersists) {
  make_state({.ui_language = UiLanguage::chinese});
  settle();
  core->timer_refresh();
  view.texts.clear();
  // switch_language replaces the static texts at once, while the rows still come from the last
  // snapshot, which holds Chinese.
  core->switch_language(UiLanguage::english);
  ASSERT_EQ(view.texts.size(), 1u);
  EXPECT_EQ(view.texts[0].window_title, "Kestrin Control Center");
  EXPECT_TRUE(view.texts[0].english_checked);
  EXPECT_EQ(view.status.pair_code_label, "配对码：123456") << "the rows wait for a snapshot of the changed state";
  settle();
  core->timer_refresh();
  EXPECT_EQ(view.status.pair_code_label, "Pair code: 123456");
  EXPECT_EQ(view.texts.back().window_title, "Kestrin Control Center");
  EXPECT_EQ(st->ui_language(), UiLanguage::english);
  auto settings = state::load_settings(st->settings_path());
  ASSERT_TRUE(settings);
  // The language is stored in the settings file as "en".
  EXPECT_EQ(settings->ui_language, "en");
}

TEST_F(ControlCenterTest, ALanguageTheStateRefusesFallsBackWithinOneTick) {
  // The settings file's folder is a file, so the language cannot be stored.
  std::filesystem::create_directories(dir.path());
  { std::ofstream(dir / "blocker") << "x"; }
  make_state({.settings_path = dir / "blocker" / "agent_settings.json", .ui_language = UiLanguage::chinese});
  settle();
  core->timer_refresh();
  core->switch_language(UiLanguage::english);
  // The window texts switch at once even though the state will refuse.
  EXPECT_EQ(view.texts.back().window_title, "Kestrin Control Center");
  settle();
  EXPECT_EQ(st->ui_language(), UiLanguage::chinese);
  core->timer_refresh();  // texts from the cell (English), then the render writes the state's language back
  // After that render the cell holds the state's language again, so the next tick's texts are
  // Chinese.
  EXPECT_EQ(core->cells().language->read(), UiLanguage::chinese);
  EXPECT_EQ(view.status.pair_code_label, "配对码：123456");
  core->timer_refresh();
  EXPECT_EQ(view.texts.back().window_title, "Kestrin 控制中心");
}

// starts_hidden(env, arg): an unset variable leaves the choice to the argument; a set one decides
// alone, hiding only for "TRUE", "True" or "1" here, so "0", "yes", " true" and even "" keep the
// window shown though arg asks to hide.
TEST(ControlCenterVisibility, EnvironmentOverridesTheArgument) {
  struct Case {
    std::optional<std::string> env;
    bool arg;
    bool hidden;
  };
  const Case cases[] = {
      {std::nullopt, false, false}, {std::nullopt, true, true},  {"TRUE", false, true}, {"True", false, true},
      {"1", false, true},           {"0", true, false},          {"yes", true, false},  {" true", true, false},
      {"", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(starts_hidden(c.env, c.arg), c.hidden) << (c.env ? "\"" + *c.env + "\"" : "unset") << " arg=" << c.arg;
  }
}

}  // namespace
}  // namespace kestrin::ui

#include "ui/icon.hpp"

namespace kestrin::ui {
namespace {

// An ICO file holds a six-byte header and then one directory entry per image; each image here is
// PNG-compressed, and a PNG signature has 'P' as its second byte.
TEST(AppIcon, SevenPngImagesFrom16To256) {
  auto images = ico_images(app_icon_bytes());
  ASSERT_EQ(images.size(), 7u);
  std::vector<int> sizes;
  for (const auto& im : images) {
    sizes.push_back(im.width);
    EXPECT_EQ(im.width, im.height);
    ASSERT_GE(im.data.size(), 8u);
    EXPECT_EQ(im.data[1], 'P') << "PNG-compressed";
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  // pick_ico_image takes the smallest image at least as wide as asked, or the largest when none
  // is: 20 gives 24, 300 gives 256.
  EXPECT_EQ(pick_ico_image(images, 16)->width, 16);
  EXPECT_EQ(pick_ico_image(images, 20)->width, 24);
  EXPECT_EQ(pick_ico_image(images, 300)->width, 256);
}

TEST(AppIcon, MalformedIconFilesGiveNoImages) {
  auto good = app_icon_bytes();
  std::vector<std::uint8_t> bytes(good.begin(), good.end());
  // Five bytes cannot hold the six-byte header.
  EXPECT_TRUE(ico_images(std::span(bytes).first(5)).empty());
  EXPECT_TRUE(ico_images(std::span(bytes).first(bytes.size() - 1)).empty()) << "the last image is cut short";
  auto bad_type = bytes;
  // Bytes 2 and 3 of the header give the resource type, 1 for an icon.
  bad_type[2] = 2;  // a cursor file
  EXPECT_TRUE(ico_images(bad_type).empty());
  auto far_offset = bytes;
  // Offset 6 + 12 is the first directory entry's 32-bit little-endian image offset, so +3 is its
  // top byte; 0x7f there makes the offset at least 0x7f000000.
  far_offset[6 + 12 + 3] = 0x7f;  // first image's offset far past the end
  EXPECT_TRUE(ico_images(far_offset).empty());
  // An empty list has no image to pick.
  EXPECT_FALSE(pick_ico_image({}, 16));
}

}  // namespace
}  // namespace kestrin::ui
