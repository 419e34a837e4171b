// The Win32 layer for real: the clipboard, SendInput into a real EDIT control, the focus heuristic,
// dialogs answered by a helper thread, random bytes and environment variables.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "file_fallback/file_fallback.hpp"
#include "focus_watcher/focus.hpp"
#include <gtest/gtest.h>

#include "harness.hpp"
#include "util.hpp"
#include "image_clipboard/clipboard.hpp"
#include "injector/keyboard.hpp"
#include "main/fatal_error.hpp"
#include "pairing/prompter.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/private_dir_win32.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

#include "support/images.hpp"
#include "uia_test_server.hpp"

namespace {

using namespace kestrin;
using namespace kestrin::wintest;

// A top-level test window with one child control that has the keyboard focus.
struct TestWindow {
  HWND top = nullptr;
  HWND child = nullptr;

  TestWindow(const wchar_t* child_class, DWORD style, const wchar_t* title = L"Kestrin test window") {
    WNDCLASSW wc{};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KestrinTestTop";
    ::RegisterClassW(&wc);  // a second registration fails harmlessly
    top = ::CreateWindowExW(0, L"KestrinTestTop", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 500, 300, nullptr,
                            nullptr, wc.hInstance, nullptr);
    child = ::CreateWindowExW(0, child_class, L"", WS_CHILD | WS_VISIBLE | style, 10, 10, 400, 200, top, nullptr,
                              wc.hInstance, nullptr);
    ::SetForegroundWindow(top);
    ::SetFocus(child);
    pump(100);
  }
  ~TestWindow() {
    ::DestroyWindow(top);
    pump(20);
  }
};

// Waits for a top-level window with this caption and hands it to `answer` on a helper thread.
std::thread answer_window(const std::wstring& caption, std::function<void(HWND)> answer) {
  return std::thread([caption, answer] {
    for (int i = 0; i < 400; ++i) {
      if (HWND h = ::FindWindowW(nullptr, caption.c_str())) {
        ::Sleep(50);
        answer(h);
        return;
      }
      ::Sleep(10);
    }
  });
}

Bytes png_2x1() { return test::png(2, 1, {255, 0, 0, 255, 0, 255, 0, 255}); }

}  // namespace

TEST(Win32, clipboard_text_round_trip) {
  auto cb = image_clipboard::system_clipboard();
  ASSERT_TRUE(image_clipboard::set_clipboard_text(*cb, "a\xf0\x9f\x98\x80") == image_clipboard::ClipboardOutcome::ok);
  auto got = clipboard_block(CF_UNICODETEXT);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->size() >= 8);
  ASSERT_EQ(Bytes(got->begin(), got->begin() + 8), (Bytes{'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
}

TEST(Win32, clipboard_dib_from_png) {
  auto cb = image_clipboard::system_clipboard();
  ASSERT_TRUE(image_clipboard::set_clipboard_image(*cb, png_2x1()) == image_clipboard::ClipboardOutcome::ok);
  auto got = clipboard_block(CF_DIB);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->size() >= 48);
  ASSERT_EQ(got->at(0), 40);
  ASSERT_EQ(got->at(4), 2);
  ASSERT_EQ(got->at(8), 1);
  ASSERT_EQ(Bytes(got->begin() + 40, got->begin() + 48), (Bytes{0, 0, 0xFF, 0xFF, 0, 0xFF, 0, 0xFF}));
}

TEST(Win32, clipboard_file_drop) {
  auto cb = image_clipboard::system_clipboard();
  injector::RecordingKeyboard kb;
  const std::filesystem::path file = L"C:\\ProgramData\\Kestrin\\temp\\images\\a1.png";
  ASSERT_TRUE(file_fallback::paste_file_drop(*cb, kb, file).ok());
  ASSERT_EQ(kb.calls().size(), 1u);
  ASSERT_TRUE(::OpenClipboard(nullptr));
  HDROP drop = static_cast<HDROP>(::GetClipboardData(CF_HDROP));
  wchar_t name[MAX_PATH] = {};
  UINT count = drop ? ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0) : 0;
  if (drop) ::DragQueryFileW(drop, 0, name, MAX_PATH);
  ::CloseClipboard();
  ASSERT_EQ(count, 1u);
  ASSERT_TRUE(std::wstring(name) == file.wstring());
  auto block = clipboard_block(CF_HDROP);
  ASSERT_TRUE(block && block->size() >= 106);
  ASSERT_EQ(Bytes(block->begin(), block->begin() + 106), file_fallback::drop_block(file));
}

TEST(Win32, typing_into_an_edit_control) {
  TestWindow w(L"EDIT", ES_AUTOHSCROLL);
  auto kb = injector::system_keyboard();
  const std::string text = "Kestrin \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80";
  ASSERT_TRUE(injector::inject_text(*kb, text).ok());
  pump(300);
  ASSERT_EQ(window_text(w.child), text);
}

TEST(Win32, typing_a_long_text_in_chunks) {
  TestWindow w(L"EDIT", ES_AUTOHSCROLL);
  ::SendMessageW(w.child, EM_SETLIMITTEXT, 0, 0);
  auto kb = injector::system_keyboard();
  std::string text;
  for (int i = 0; i < 500; ++i) text += "abc\xe4\xb8\xad";
  ASSERT_TRUE(injector::inject_text(*kb, text).ok());
  pump(1500);
  ASSERT_EQ(window_text(w.child), text);
}

TEST(Win32, enter_and_line_feed_in_a_multiline_edit) {
  TestWindow w(L"EDIT", ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL);
  auto kb = injector::system_keyboard();
  ASSERT_TRUE(injector::inject_text(*kb, "one").ok());
  ASSERT_TRUE(injector::press_enter(*kb).ok());
  ASSERT_TRUE(injector::inject_text(*kb, "two").ok());
  pump(300);
  ASSERT_EQ(window_text(w.child), std::string("one\r\ntwo"));
}

TEST(Win32, paste_shortcut_pastes_the_clipboard_text) {
  TestWindow w(L"EDIT", ES_AUTOHSCROLL);
  auto cb = image_clipboard::system_clipboard();
  ASSERT_TRUE(image_clipboard::set_clipboard_text(*cb, "pasted \xe4\xb8\xad") == image_clipboard::ClipboardOutcome::ok);
  auto kb = injector::system_keyboard();
  ASSERT_TRUE(injector::send_paste_shortcut(*kb).ok());
  pump(300);
  ASSERT_EQ(window_text(w.child), std::string("pasted \xe4\xb8\xad"));
}

TEST(Win32, focus_heuristic_sees_an_edit_and_a_button) {
  auto probe = focus_watcher::system_focus_probe();
  {
    TestWindow w(L"EDIT", ES_AUTOHSCROLL, L"Notes to self");
    auto s = probe->window_snapshot();
    ASSERT_TRUE(s.editable);
    ASSERT_EQ(s.control_type, std::string("Edit"));
    ASSERT_EQ(s.window_title, std::string("Notes to self"));
    ASSERT_EQ(s.app_name, std::string("kestrin_win32_tests"));
  }
  {
    TestWindow w(L"BUTTON", BS_PUSHBUTTON, L"A button");
    auto s = probe->window_snapshot();
    ASSERT_TRUE(!s.editable);
    ASSERT_EQ(s.control_type, std::string("Button"));
    ASSERT_EQ(s.window_title, std::string(""));
  }
}

TEST(Win32, task_dialog_answered_yes_and_no) {
  auto prompter = pairing::make_system_prompter();
  auto text = pairing::new_device_dialog(state::UiLanguage::english, "Pixel 8", "abc");
  for (int button : {IDYES, IDNO}) {
    auto helper = answer_window(wide(text.title), [button](HWND h) { ::SendMessageW(h, TDM_CLICK_BUTTON, button, 0); });
    auto answer = prompter->show_task_dialog(text.title, text.instruction, text.content, false);
    helper.join();
    ASSERT_TRUE(answer == (button == IDYES ? pairing::DialogAnswer::yes : pairing::DialogAnswer::no));
  }
}

TEST(Win32, message_box_answered_yes_and_no) {
  auto prompter = pairing::make_system_prompter();
  auto text = pairing::fingerprint_change_dialog(state::UiLanguage::chinese, "n", "i", "old", "new");
  for (int button : {IDYES, IDNO}) {
    auto helper =
        answer_window(wide(text.title), [button](HWND h) { ::PostMessageW(h, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0); });
    auto answer = prompter->show_message_box(text.title, text.instruction + "\n\n" + text.content);
    helper.join();
    ASSERT_TRUE(answer == (button == IDYES ? pairing::DialogAnswer::yes : pairing::DialogAnswer::no));
  }
}

TEST(Win32, fatal_error_box_is_shown_and_dismissed) {
  std::atomic<bool> seen{false};
  auto helper = answer_window(L"Kestrin failed to start", [&](HWND h) {
    seen = true;
    ::PostMessageW(h, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  });
  app::show_fatal_error(Error("port in use").context("server stopped"));
  helper.join();
  ASSERT_TRUE(seen.load());
}

TEST(Win32, random_bytes_and_uuids) {
  auto a = platform::new_uuid_v4(), b = platform::new_uuid_v4();
  ASSERT_TRUE(a != b);
  ASSERT_EQ(a.size(), 36u);
  ASSERT_EQ(a[14], '4');
}

TEST(Win32, environment_variables) {
  ::SetEnvironmentVariableW(L"KESTRIN_TEST_VALUE", L"caf\u00e9");
  ASSERT_TRUE(platform::env_var("KESTRIN_TEST_VALUE") == std::optional<std::string>("caf\xc3\xa9"));
  ::SetEnvironmentVariableW(L"KESTRIN_TEST_EMPTY", L"");
  ASSERT_TRUE(platform::env_var("KESTRIN_TEST_EMPTY") == std::optional<std::string>(""));
  const wchar_t lone[] = {L'x', static_cast<wchar_t>(0xD800), 0};
  ::SetEnvironmentVariableW(L"KESTRIN_TEST_BROKEN", lone);
  ASSERT_TRUE(!platform::env_var("KESTRIN_TEST_BROKEN").has_value());
  ASSERT_TRUE(!platform::env_var("KESTRIN_TEST_ABSENT").has_value());
}

TEST(Win32, atomic_file_replacement) {
  wchar_t tmp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, tmp);
  auto dir = std::filesystem::path(tmp) / L"kestrin-win32-test";
  auto file = dir / L"settings.json";
  ASSERT_TRUE(platform::write_file_atomic(file, "first").ok());
  ASSERT_TRUE(platform::write_file_atomic(file, "second").ok());
  auto text = platform::read_file(file);
  ASSERT_TRUE(text.ok());
  ASSERT_EQ(*text, std::string("second"));
  // A read-only file is not replaced behind its owner's back.
  ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  auto refused = platform::write_file_atomic(file, "third");
  ASSERT_TRUE(!refused.ok());
  ASSERT_TRUE(refused.error().to_string().find("read-only") != std::string::npos);
  ASSERT_EQ(*platform::read_file(file), std::string("second"));
  ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  std::filesystem::remove_all(dir);
}

namespace {

// The descriptor of an SDDL text (freed with LocalFree).
PSECURITY_DESCRIPTOR descriptor(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr);
  return sd;
}

}  // namespace

TEST(Win32, private_data_folder_access_list) {
  auto user = platform::current_user_sid();
  ASSERT_TRUE(user.ok());
  ASSERT_TRUE(user->starts_with(L"S-1-5-"));
  const std::wstring me = *user;
  struct Case {
    std::wstring sddl;
    bool is_private;
  };
  const Case cases[] = {
      {platform::private_dir_sddl(me), true},
      {L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
      {L"D:P(D;OICI;FA;;;WD)(A;OICI;FA;;;" + me + L")", true},                       // denials are fine
      {L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + me + L")", false},        // inherits from the parent
      {L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", false},           // Users may read
      {L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)", false},    // ProgramData's own
      {L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)", false},                 // another user
      {L"D:P", true},                                                                  // nobody at all
      {L"D:NO_ACCESS_CONTROL", false},                                                 // no list: everyone
  };
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = descriptor(c.sddl);
    ASSERT_TRUE(sd != nullptr);
    const bool got = platform::is_private_descriptor(sd, me);
    ::LocalFree(sd);
    EXPECT_EQ(got, c.is_private) << narrow(c.sddl.c_str(), c.sddl.size());
  }

  // The real folder: made, written into, asked again. Wine keeps no access lists on its files
  // (it reads back a default list), so only real Windows shows the list itself.
  wchar_t tmp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, tmp);
  auto dir = std::filesystem::path(tmp) / L"kestrin-private-test" / L"Kestrin";
  std::filesystem::remove_all(dir.parent_path());
  auto made = platform::make_private_dir(dir);
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(*made == platform::PrivateDir::created);
  ASSERT_TRUE(platform::write_file_atomic(dir / L"data" / L"agent_settings.json", "{}").ok());
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                nullptr, &sd) == ERROR_SUCCESS);
  const bool kept = platform::is_private_descriptor(sd, me);
  ::LocalFree(sd);
  auto again = platform::make_private_dir(dir);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(*again == (kept ? platform::PrivateDir::unchanged : platform::PrivateDir::tightened));
  std::printf("  (the folder's access list %s)\n", kept ? "was read back as private" : "is not kept by this system");
  std::filesystem::remove_all(dir.parent_path());
}

TEST(Win32, ui_automation_falls_back_under_wine) {
  // Wine 8 has no UI Automation class: the snapshot reports "class not registered" and the
  // watcher then uses the window heuristic. On real Windows the same call succeeds.
  TestWindow w(L"EDIT", ES_AUTOHSCROLL, L"UIA test");
  auto probe = focus_watcher::system_focus_probe();
  auto uia = probe->uia_snapshot();
  if (uia) {
    ASSERT_TRUE(uia->editable);
    return;
  }
  ASSERT_TRUE(uia.error().to_string().find("CoCreateInstance failed: HRESULT(0x80040154)") != std::string::npos);
}

namespace kestrin::wintest {

int e2e_window(const char* done_file) {
  TestWindow w(L"EDIT", ES_AUTOHSCROLL, L"Kestrin e2e");
  std::printf("READY\n");
  // Until the driving script says the device is done (at most two minutes).
  auto done = std::filesystem::path(done_file);
  for (int i = 0; i < 1200 && !std::filesystem::exists(done); ++i) pump(100);
  pump(200);
  std::printf("EDIT:%s\n", window_text(w.child).c_str());
  auto clip = clipboard_block(CF_UNICODETEXT);
  std::string text;
  if (clip && clip->size() >= 2) {
    std::u16string units(clip->size() / 2, u'\0');
    std::memcpy(units.data(), clip->data(), units.size() * 2);
    units.resize(std::char_traits<char16_t>::length(units.c_str()));
    text = platform::utf16_to_utf8(units);
  }
  std::printf("CLIP:%s\n", text.c_str());
  return 0;
}

}  // namespace kestrin::wintest

namespace {

// The test automation server registered for this user while alive (an in-process server beside
// the test executable), and its controls.
class UiaTestServer {
 public:
  UiaTestServer() {
    wchar_t exe[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    const std::wstring path = (std::filesystem::path(std::wstring(exe, n)).parent_path() / L"kestrin_uia_test_server.dll").wstring();
    dll_ = ::LoadLibraryW(path.c_str());
    if (!dll_) return;
    configure_ = reinterpret_cast<ConfigureFn>(reinterpret_cast<void*>(::GetProcAddress(dll_, kConfigureExport)));
    live_ = reinterpret_cast<CountFn>(reinterpret_cast<void*>(::GetProcAddress(dll_, kLiveObjectsExport)));
    calls_ = reinterpret_cast<CountFn>(reinterpret_cast<void*>(::GetProcAddress(dll_, kCallsExport)));
    // For this user only. Wine's COM reads only the machine's classes: where the system has no
    // automation class at all (Wine), the class is registered there too; a real one is never touched.
    HKEY existing = nullptr;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, kClassName, 0, KEY_READ, &existing) == ERROR_SUCCESS) {
      ::RegCloseKey(existing);
    } else {
      machine_ = true;
    }
    registered_ = register_in(HKEY_CURRENT_USER, std::wstring(kUserClasses) + kClassName, path) &&
                  (!machine_ || register_in(HKEY_CLASSES_ROOT, kClassName, path));
  }
  ~UiaTestServer() {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(kUserClasses) + kClassName).c_str());
    if (machine_) ::RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassName);
    if (dll_) ::FreeLibrary(dll_);
  }
  bool ok() const { return registered_ && configure_ && live_ && calls_; }
  void configure(const UiaScenario& s) const { configure_(&s); }
  long live_objects() const { return live_(); }
  long calls() const { return calls_(); }

 private:
  static constexpr wchar_t kUserClasses[] = L"Software\\Classes\\";
  static constexpr wchar_t kClassName[] = L"CLSID\\{FF48DBA4-60EF-4201-AA87-54103EEF594E}";
  static bool register_in(HKEY root, const std::wstring& class_key, const std::wstring& dll) {
    const std::wstring key = class_key + L"\\InprocServer32";
    return ::RegSetKeyValueW(root, key.c_str(), nullptr, REG_SZ, dll.c_str(),
                             static_cast<DWORD>((dll.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS &&
           ::RegSetKeyValueW(root, key.c_str(), L"ThreadingModel", REG_SZ, L"Both", sizeof(L"Both")) == ERROR_SUCCESS;
  }
  bool machine_ = false;
  HMODULE dll_ = nullptr;
  ConfigureFn configure_ = nullptr;
  CountFn live_ = nullptr, calls_ = nullptr;
  bool registered_ = false;
};

}  // namespace

TEST(Win32, ui_automation_path_with_the_test_automation_server) {
  UiaTestServer server;
  ASSERT_TRUE(server.ok());
  auto probe = focus_watcher::system_focus_probe();
  const int me = static_cast<int>(::GetCurrentProcessId());

  // An edit control: editable, named after its process, every getter reached, nothing kept.
  const UiaScenario edit{.control_type = 50004, .class_name = L"Edit", .name = L"Notes \u4e2d",
                         .localized_control_type = L"edit", .process_id = me};
  server.configure(edit);
  auto got = probe->uia_snapshot();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_TRUE(got->editable);
  EXPECT_EQ(got->app_name, "kestrin_win32_tests");
  EXPECT_EQ(got->window_title, "Notes \xe4\xb8\xad");
  EXPECT_EQ(got->control_type, "Edit/edit");
  EXPECT_EQ(server.calls(), 9) << "GetFocusedElement and eight getters";
  EXPECT_EQ(server.live_objects(), 0);

  // A button has the focus: not editable, no title.
  server.configure({.control_type = 50000, .class_name = L"Button", .name = L"OK", .localized_control_type = L"button",
                    .process_id = me});
  got = probe->uia_snapshot();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_FALSE(got->editable);
  EXPECT_EQ(got->window_title, "");
  EXPECT_EQ(got->control_type, "Other/button");
  EXPECT_EQ(server.live_objects(), 0);

  // Each call failing in turn: the snapshot fails naming it (the watcher then asks the window
  // heuristic), and every object is released all the same.
  for (const char* call : {"GetFocusedElement", "get_CurrentControlType", "get_CurrentIsEnabled",
                           "get_CurrentHasKeyboardFocus", "get_CurrentIsOffscreen", "get_CurrentClassName",
                           "get_CurrentName", "get_CurrentLocalizedControlType"}) {
    UiaScenario failing = edit;
    failing.failing = call;
    server.configure(failing);
    auto r = probe->uia_snapshot();
    ASSERT_FALSE(r.ok()) << call;
    EXPECT_EQ(r.error().to_string(), std::string(call) + " failed: HRESULT(0x80004005)");
    EXPECT_EQ(server.live_objects(), 0) << call;
  }
  // Without the element's process the foreground window's stands in; that is no failure.
  UiaScenario no_pid = edit;
  no_pid.failing = "get_CurrentProcessId";
  server.configure(no_pid);
  got = probe->uia_snapshot();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_TRUE(got->editable);
  // A focused element that is not there.
  UiaScenario none = edit;
  none.no_element = true;
  server.configure(none);
  auto r = probe->uia_snapshot();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "GetFocusedElement returned no element");
  EXPECT_EQ(server.live_objects(), 0);
}

TEST(Win32, typing_into_another_process) {
  // Wine's notepad: the events go to whatever window has the focus, in any process.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  wchar_t cmd[] = L"notepad.exe";
  ASSERT_TRUE(::CreateProcessW(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ::WaitForInputIdle(pi.hProcess, 5000);
  HWND notepad = nullptr;
  for (int i = 0; i < 300 && !notepad; ++i) {
    struct Find {
      DWORD pid;
      HWND found;
    } find{pi.dwProcessId, nullptr};
    ::EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
          auto* f = reinterpret_cast<Find*>(p);
          DWORD pid = 0;
          ::GetWindowThreadProcessId(h, &pid);
          if (pid == f->pid && ::IsWindowVisible(h)) {
            f->found = h;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&find));
    notepad = find.found;
    if (!notepad) ::Sleep(20);
  }
  HWND edit = notepad ? ::FindWindowExW(notepad, nullptr, L"Edit", nullptr) : nullptr;
  bool typed = false;
  std::string got;
  if (edit) {
    ::SetForegroundWindow(notepad);
    pump(300);
    auto kb = injector::system_keyboard();
    typed = injector::inject_text(*kb, "hello notepad \xe4\xb8\xad").ok();
    for (int i = 0; i < 100 && got.empty(); ++i) {
      pump(20);
      wchar_t buf[256] = {};
      auto n = ::SendMessageW(edit, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(buf));
      got = platform::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), static_cast<std::size_t>(n)));
      if (got != "hello notepad \xe4\xb8\xad") got.clear();
    }
  }
  ::TerminateProcess(pi.hProcess, 0);
  ::WaitForSingleObject(pi.hProcess, 5000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ASSERT_TRUE(edit != nullptr);
  ASSERT_TRUE(typed);
  ASSERT_EQ(got, std::string("hello notepad \xe4\xb8\xad"));
}
