// The adapter against real applications on the test screen: a GTK window
// with named fields (read back by the fixture itself), driven through the
// accessibility bus, XTest and the X clipboard.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base/utf8.hpp"
#include "delivery/delivery_texts.hpp"
#include "delivery/desktop_adapter.hpp"
#include "delivery/testing/child_process.hpp"
#include "delivery/testing/real_adapter.hpp"
#include "ports/linux/atspi_accessibility.hpp"
#include "ports/linux/x11_clipboard.hpp"
#include "ports/linux/x11_window_system.hpp"

// After everything else: the X headers define short macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace kiv::delivery {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::run;

bool caps_locked() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XkbStateRec state{};
  XkbGetState(d, XkbUseCoreKbd, &state);
  XCloseDisplay(d);
  return state.locked_mods & LockMask;
}

std::string visible_window_of(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string id;
  while (id.empty() && std::chrono::steady_clock::now() < deadline) {
    id = run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null | head -1");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    if (id.empty()) std::this_thread::sleep_for(20ms);
  }
  return id;
}

// The window the window manager calls active, as a decimal id.
std::string active_window() {
  auto id = run("xdotool getactivewindow 2>/dev/null");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// Activates a window with a window manager and without one.
void activate(const std::string& id) {
  run("xdotool windowactivate " + id + " >/dev/null 2>&1; xdotool windowfocus " + id + " >/dev/null 2>&1");
}

class DeliveryScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    fixture = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", std::string(KIV_SOURCE_DIR) + "/desktop/src/delivery/testing/gtk_fixture.py"});
    ASSERT_EQ(fixture->line(), "ready");
    platform = std::make_unique<DesktopAdapter>(real_parts(ports::make_x11_window_system()));
  }
  // The parts of this display's platform around `windows`; the delivery
  // details they report are kept for failure messages.
  PlatformParts real_parts(std::unique_ptr<ports::WindowSystem> windows) {
    PlatformParts parts;
    parts.accessibility = [w = windows.get()] { return ports::make_atspi_accessibility(*w); };
    parts.windows = std::move(windows);
    parts.clipboard = ports::make_x11_clipboard();
    parts.trace = [this](json::Value v) {
      std::lock_guard lock(details_mutex_);
      details_.push_back(json::write(v));
    };
    return parts;
  }
  // The last delivery details, one a line.
  std::string details() {
    std::lock_guard lock(details_mutex_);
    std::string out = "\ndelivery details:";
    for (std::size_t i = details_.size() > 30 ? details_.size() - 30 : 0; i < details_.size(); ++i) {
      out += "\n  " + details_[i];
    }
    return out;
  }
  void TearDown() override {
    platform.reset();
    if (fixture) fixture->send("quit");
    fixture.reset();
  }
  // Focuses a field of the fixture and waits until others see it: the window
  // active and, for a field that takes text, the field's own focus, which the
  // accessibility bus can report well after the window's on a busy machine.
  // Answers the capture that saw it: a capture taken again at once may not,
  // when the application is still busy with the keys of a round before.
  json::Value focus(const std::string& name) {
    fixture->send("focus " + name);
    if (!fixture->line()) {
      ADD_FAILURE() << "the fixture did not answer the focus of " << name;
      return {};
    }
    const bool takes_text = name == "entry" || name == "textview";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    json::Value last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto t = platform->capture_target(false);
      if (t) last = *t;
      if (t && t->contains("pid") && (*t)["pid"] == static_cast<std::uint32_t>(fixture->pid()) &&
          (!takes_text || (*t)["delivery_supported"] == true)) {
        return *t;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the fixture's " << name << " never had the focus for others; last capture: " << last.dump();
    return {};
  }
  std::string text(const std::string& name) {
    fixture->send("get " + name);
    auto l = fixture->line();
    if (!l) return "<no answer>";
    auto v = json::parse(*l);
    return v ? (*v)["text"].get<std::string>() : "<bad answer>";
  }
  json::Value capture() {
    auto t = platform->capture_target(false);
    return t ? *t : json::Value();
  }

  std::unique_ptr<Child> fixture;
  std::unique_ptr<ports::PlatformAdapter> platform;

 private:
  std::mutex details_mutex_;
  std::vector<std::string> details_;
};

TEST_F(DeliveryScreen, TypesIntoGtkFieldsAndVerifiesTheReceipt) {
  struct Case {
    const char* field;
    std::string text;
  };
  const Case cases[] = {
      {"entry", "Hello, World! 中文，标点 ÄÖü é ß 😀 — “quotes” 한국어"},
      {"textview", "naïve café 日本語です"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto t = focus(c.field);
    ASSERT_EQ(t["delivery_supported"], true) << t.dump();
    EXPECT_EQ(t["input_adapter"], "uia_unicode");
    EXPECT_EQ(t["app"], "python3.11");
    auto answer = platform->perform({{"action", "deliver"}, {"target", t}, {"text", c.text}});
    ASSERT_TRUE(answer) << answer.error() << details();
    EXPECT_EQ((*answer)["verified"], true);
    EXPECT_EQ(text(c.field), c.text);
  }
}

TEST_F(DeliveryScreen, FieldsThatCannotTakeTextAreNotCaptured) {
  for (const char* name : {"password", "readonly"}) {
    focus(name);
    EXPECT_EQ(capture()["delivery_supported"], false) << name;
  }
}

TEST_F(DeliveryScreen, CapsLockDoesNotChangeTypedLettersAndStaysOn) {
  run("xdotool key Caps_Lock");
  auto t = focus("entry");
  auto answer = platform->perform({{"action", "deliver"}, {"target", t}, {"text", "Abc Ä"}});
  ASSERT_TRUE(answer) << answer.error() << details();
  EXPECT_EQ(text("entry"), "Abc Ä");
  EXPECT_TRUE(caps_locked());
  run("xdotool key Caps_Lock");
}

TEST_F(DeliveryScreen, PasteIntoTheFocusKeepsTheUsersClipboard) {
  run("printf 'user text' | xclip -selection clipboard -i -loops 0 >/dev/null 2>&1 &");
  for (int i = 0; i < 200 && run("xclip -selection clipboard -o 2>/dev/null") != "user text"; ++i)
    std::this_thread::sleep_for(10ms);
  focus("textview");
  auto answer = platform->perform({{"action", "deliver_current"},
                                   {"text", "pasted 中文\nline two"},
                                   {"generation", platform->paste_target_generation()}});
  ASSERT_TRUE(answer) << answer.error() << details();
  EXPECT_EQ(*answer, json::Value({{"ok", true}, {"verified", false}, {"input_adapter", "current_paste"}}));
  std::string got;
  for (int i = 0; i < 500 && (got = text("textview")) != "pasted 中文\nline two"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(got, "pasted 中文\nline two");
  std::string clip;
  for (int i = 0; i < 500 && (clip = run("xclip -selection clipboard -o 2>/dev/null")) != "user text"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clip, "user text");
}

// An application that reads its paste seconds after the keys (too busy to
// handle them, or reading later on its own) gets the dictated text, never
// the user's clipboard restored meanwhile, and the answer tells what
// happened: at the caret the paste is unverified; back in the captured field
// it is read back and verified.
TEST_F(DeliveryScreen, AnApplicationReadingThePasteLateGetsTheTextAndTheTruth) {
  struct Case {
    const char* name;
    const char* option;
    const char* seconds;
    bool to_the_captured_field;
  };
  const Case cases[] = {{"at the caret, busy for 6 s", "--paste-delay", "6", false},
                        {"in the captured field, busy for 3 s", "--paste-delay", "3", true},
                        {"in the captured field, reading 3 s later", "--paste-later", "3", true}};
  const std::string pasted = "late 听写\nline two";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture->send("quit");
    fixture = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", std::string(KIV_SOURCE_DIR) + "/desktop/src/delivery/testing/gtk_fixture.py", c.option,
        c.seconds});
    ASSERT_EQ(fixture->line(), "ready");
    run("printf 'user text' | xclip -selection clipboard -i -loops 0 >/dev/null 2>&1 &");
    for (int i = 0; i < 200 && run("xclip -selection clipboard -o 2>/dev/null") != "user text"; ++i)
      std::this_thread::sleep_for(10ms);
    focus("textview");
    Result<json::Value> answer = fail("not sent");
    if (c.to_the_captured_field) {
      auto t = capture();
      ASSERT_EQ(t["delivery_supported"], true) << t.dump();
      answer = platform->perform(
          {{"action", "deliver"}, {"target", t}, {"text", pasted}, {"paste", true}, {"return_to_target", true}});
      ASSERT_TRUE(answer) << answer.error() << details();
      EXPECT_EQ(*answer, json::Value({{"ok", true}, {"verified", true}, {"input_adapter", "uia_paste"}}));
    } else {
      answer = platform->perform(
          {{"action", "deliver_current"}, {"text", pasted}, {"generation", platform->paste_target_generation()}});
      ASSERT_TRUE(answer) << answer.error() << details();
      EXPECT_EQ((*answer)["verified"], false);
    }
    std::string got;
    for (int i = 0; i < 1500 && (got = text("textview")) != pasted; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(got, pasted);
    std::string clip;
    for (int i = 0; i < 500 && (clip = run("xclip -selection clipboard -o 2>/dev/null")) != "user text"; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(clip, "user text");
  }
}

TEST_F(DeliveryScreen, CopyPutsTextOnTheClipboard) {
  auto answer = platform->perform({{"action", "copy"}, {"text", "复制 copy"}});
  ASSERT_TRUE(answer) << answer.error() << details();
  EXPECT_EQ(run("xclip -selection clipboard -o 2>/dev/null"), "复制 copy");
}

struct KeyboardState {
  unsigned group = 0;
  unsigned locked = 0;
  std::string keymap;
};

KeyboardState keyboard_state() {
  KeyboardState k;
  if (Display* d = XOpenDisplay(nullptr)) {
    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    k.group = state.group;
    k.locked = state.locked_mods;
    XCloseDisplay(d);
  }
  k.keymap = run("xkbcomp -xkb \"$DISPLAY\" - 2>/dev/null");
  return k;
}

// What differs between two keyboard states, for a failure message; empty
// when they are equal.
std::string keyboard_change(const KeyboardState& before, const KeyboardState& after) {
  std::string change;
  if (before.group != after.group) {
    change += "group " + std::to_string(before.group) + " -> " + std::to_string(after.group) + "; ";
  }
  if (before.locked != after.locked) {
    change += "locked modifiers " + std::to_string(before.locked) + " -> " + std::to_string(after.locked) + "; ";
  }
  if (before.keymap != after.keymap) {
    change += "keymap changed (" + std::to_string(before.keymap.size()) + " -> " + std::to_string(after.keymap.size()) +
              " bytes)";
  }
  return change;
}

void lock_group(unsigned group) {
  if (Display* d = XOpenDisplay(nullptr)) {
    XkbLockGroup(d, XkbUseCoreKbd, group);
    XSync(d, False);
    XCloseDisplay(d);
  }
}

// Puts the display's keyboard map back as the test found it, in its first
// group, when a test that changed the layout ends, however it ends: a group
// left locked or a key gone from the map (the desktop's F13 to F24) would
// change what the tests after it see.
class KeyboardRestored {
 public:
  KeyboardRestored()
      : saved_(std::filesystem::temp_directory_path() / ("kiv-keymap-" + std::to_string(::getpid()) + ".xkb")) {
    run("xkbcomp -xkb \"$DISPLAY\" '" + saved_.string() + "' 2>/dev/null");
  }
  KeyboardRestored(const KeyboardRestored&) = delete;
  KeyboardRestored& operator=(const KeyboardRestored&) = delete;
  ~KeyboardRestored() {
    std::error_code ec;
    if (std::filesystem::file_size(saved_, ec) > 0 && !ec) {
      run("xkbcomp -w 0 '" + saved_.string() + "' \"$DISPLAY\" >/dev/null 2>&1");
    } else {
      run("setxkbmap -layout us");
    }
    std::filesystem::remove(saved_, ec);
    lock_group(0);
  }

 private:
  std::filesystem::path saved_;
};

TEST_F(DeliveryScreen, TypingUnderForeignLayoutsLeavesTheKeyboardAsItWas) {
  struct Case {
    const char* layout;
    unsigned group;
    std::string text;
  };
  const Case cases[] = {
      {"de", 0, "Hello Wörld yz ß @ 中文 ☃"},
      {"us,ru", 1, "Hello мир 中文 ÄÖ"},
  };
  KeyboardRestored restored;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    run(std::string("setxkbmap -layout ") + c.layout);
    lock_group(c.group);
    // The old fixture is gone before the new one starts: its window's end
    // would otherwise hand the new window's focus back to the root.
    fixture->send("quit");
    fixture.reset();
    fixture = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", std::string(KIV_SOURCE_DIR) + "/desktop/src/delivery/testing/gtk_fixture.py"});
    ASSERT_EQ(fixture->line(), "ready");
    focus("entry");
    const auto before = keyboard_state();
    ASSERT_EQ(before.group, c.group);
    auto t = capture();
    auto answer = platform->perform({{"action", "deliver"}, {"target", t}, {"text", c.text}});
    ASSERT_TRUE(answer) << answer.error() << details();
    EXPECT_EQ(text("entry"), c.text);
    EXPECT_EQ(keyboard_change(before, keyboard_state()), "");
  }
}

// A pasted text with line breaks reaches a terminal's shell as one line and
// waits at the prompt, whether or not the shell holds pastes back (bash does,
// dash does not): nothing runs until the user presses Enter.
TEST_F(DeliveryScreen, TerminalsTakeThePasteAndRunNothing) {
  struct Case {
    const char* program;
    const char* shell;
  };
  const auto dir = std::filesystem::temp_directory_path() / ("kiv-terminal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string marker = (dir / "ran").string();
  const std::string ready = (dir / "ready").string();
  const Case cases[] = {{"xterm", "/bin/dash"},
                        {"xterm", "/bin/bash --norc --noprofile"},
                        {"sakura", "/bin/dash"},
                        {"sakura", "/bin/bash --norc --noprofile"}};
  auto& adapter = static_cast<DesktopAdapter&>(*platform);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " with " + c.shell);
    std::filesystem::remove(marker);
    std::filesystem::remove(ready);
    const std::string start = "touch " + ready + "; exec " + c.shell + " -i";
    Child terminal(std::string(c.program) == "xterm"
                       ? std::vector<std::string>{"/usr/bin/xterm", "-u8", "-e", "/bin/sh", "-c", start}
                       : std::vector<std::string>{"/usr/bin/sakura", "-e", "/bin/sh -c '" + start + "'"});
    // Without a window manager nobody gives a new window the focus.
    activate(visible_window_of(terminal.pid()));
    ports::WindowId window = 0;
    for (int i = 0; i < 1000 && !window; ++i) {
      auto t = platform->capture_target(false);
      if (t && t->contains("app") && (*t)["app"] == c.program && std::filesystem::exists(ready))
        window = (*t)["hwnd"];
      else
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(window, 0u);
    auto answer = platform->perform({{"action", "deliver_current"},
                                     {"text", "echo one > " + marker + "\necho two >> " + marker + "\n"},
                                     {"generation", platform->paste_target_generation()}});
    ASSERT_TRUE(answer) << answer.error() << details();
    EXPECT_EQ((*answer)["verified"], false);
    // The user's clipboard comes back once the terminal has fetched the text.
    for (int i = 0; i < 500 && adapter.clipboard().has_pending(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the paste ran a command";
    run("xdotool key Return");
    std::string ran;
    for (int i = 0; i < 1000 && !ran.ends_with("\n"); ++i) {
      ran = run("cat " + marker + " 2>/dev/null");
      if (!ran.ends_with("\n")) std::this_thread::sleep_for(20ms);
    }
    // One command, run by the user's Enter: both lines' words on one line.
    EXPECT_EQ(ran, "one echo two\n");
  }
  std::filesystem::remove_all(dir);
}

TEST_F(DeliveryScreen, UserClipboardComesBackByteForByteAfterAPaste) {
  struct Case {
    const char* target;
    std::size_t size;
  };
  const Case cases[] = {{"image/png", 5 * 1024 * 1024}, {"application/x-kiv-custom", 3000}, {"UTF8_STRING", 70000}};
  const auto dir = std::filesystem::temp_directory_path() / ("kiv-clip-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto file = (dir / "data").string();
    {
      std::string data(c.size, '\0');
      for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(c.target[0] == 'U' ? 'a' + i % 26 : (i * 7919) >> 3);
      std::FILE* f = std::fopen(file.c_str(), "wb");
      std::fwrite(data.data(), 1, data.size(), f);
      std::fclose(f);
    }
    const std::string read_back = std::string("xclip -selection clipboard -o -t ") + c.target +
                                  " 2>/dev/null | cmp -s - " + file + " && echo same";
    run(std::string("xclip -selection clipboard -t ") + c.target + " -i " + file + " >/dev/null 2>&1 &");
    for (int i = 0; i < 300 && run(read_back) != "same\n"; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(run(read_back), "same\n");
    focus("textview");
    auto answer = platform->perform({{"action", "deliver_current"},
                                     {"text", std::string("x")},
                                     {"generation", platform->paste_target_generation()}});
    ASSERT_TRUE(answer) << answer.error() << details();
    std::string got;
    for (int i = 0; i < 100 && (got = run(read_back)) != "same\n"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(got, "same\n");
  }
  std::filesystem::remove_all(dir);
}

TEST_F(DeliveryScreen, ReturnsToAMinimisedSourceAndTypesThere) {
  auto t = focus("entry");
  ASSERT_EQ(t["delivery_supported"], true);
  run("xdotool windowminimize " + std::to_string(t["hwnd"].get<std::uint64_t>()));
  auto answer = platform->perform({{"action", "deliver"}, {"target", t}, {"text", "back 回来"}});
  ASSERT_TRUE(answer) << answer.error() << details();
  EXPECT_EQ(text("entry"), "back 回来");
}

// The program is a GTK application too: its own accessibility bridge serves
// the bus from the main loop while the worker asks about other windows. The
// worker's answers must not be taken by that loop (each such loss costs a
// whole call time-out and fails the capture).
TEST_F(DeliveryScreen, CapturesHoldWhileTheMainLoopServesOurOwnAccessibility) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(own), gtk_entry_new());
  focus("entry");
  std::atomic<bool> done = false;
  std::vector<std::string> failures;
  std::thread asker([&] {
    for (int i = 0; i < 60; ++i) {
      auto t = capture();
      if (t["delivery_supported"] != true) failures.push_back(t.dump());
    }
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  asker.join();
  gtk_widget_destroy(own);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of 60 captures failed, first: " << failures.front();
}

// The window system of this display, with two hooks: `typing_starts` runs
// when the typing begins, `hook` once, right before the typing checks its
// target after the first round.
class TypingHooks final : public ports::WindowSystem {
 public:
  explicit TypingHooks(std::unique_ptr<ports::WindowSystem> inner) : inner_(std::move(inner)) {}
  std::function<void()> typing_starts;
  std::function<void()> hook;
  bool fired = false;

  ports::MonotonicTime now() override { return inner_->now(); }
  void sleep_for(std::chrono::milliseconds d) override { inner_->sleep_for(d); }
  ports::WindowId foreground_window() override { return inner_->foreground_window(); }
  bool is_window(ports::WindowId w) override { return inner_->is_window(w); }
  std::optional<std::uint32_t> window_process(ports::WindowId w) override { return inner_->window_process(w); }
  std::optional<ports::WindowId> focus_in_window(ports::WindowId w) override { return inner_->focus_in_window(w); }
  bool is_enabled(ports::WindowId w) override { return inner_->is_enabled(w); }
  Result<std::uint64_t> process_start_time(std::uint32_t pid) override { return inner_->process_start_time(pid); }
  std::string process_image_name(std::uint32_t pid) override { return inner_->process_image_name(pid); }
  std::string window_title(ports::WindowId w) override { return inner_->window_title(w); }
  std::uint32_t own_process_id() override { return inner_->own_process_id(); }
  bool is_iconic(ports::WindowId w) override { return inner_->is_iconic(w); }
  void restore_window(ports::WindowId w) override { inner_->restore_window(w); }
  bool request_activation(ports::WindowId w) override { return inner_->request_activation(w); }
  bool keys_held() override { return inner_->keys_held(); }
  ports::PasteChord paste_chord(ports::WindowId w) override { return inner_->paste_chord(w); }
  ports::ChordOutcome send_paste_chord(ports::PasteChord chord, ports::WindowId target) override {
    return inner_->send_paste_chord(chord, target);
  }
  void release_paste_chord(ports::PasteChord chord, int accepted) override {
    inner_->release_paste_chord(chord, accepted);
  }
  ports::TypingOutcome type_text(std::u16string_view text, ports::WindowId target,
                                 const std::function<bool()>& between_rounds) override {
    if (typing_starts) typing_starts();
    return inner_->type_text(text, target, [&] {
      if (!fired && hook) {
        fired = true;
        hook();
      }
      return between_rounds();
    });
  }

 private:
  std::unique_ptr<ports::WindowSystem> inner_;
};

TEST_F(DeliveryScreen, FocusMovedMidTypingStopsTheTypingAndTheOtherWindowGetsNothing) {
  Child bystander(std::vector<std::string>{
      "/usr/bin/python3", std::string(KIV_SOURCE_DIR) + "/desktop/src/delivery/testing/gtk_fixture.py"});
  ASSERT_EQ(bystander.line(), "ready");
  const auto bystander_window = visible_window_of(bystander.pid());
  const auto fixture_window = visible_window_of(fixture->pid());
  ASSERT_FALSE(bystander_window.empty() || fixture_window.empty());

  auto windows = std::make_unique<TypingHooks>(ports::make_x11_window_system());
  auto* hooked = windows.get();
  platform = std::make_unique<DesktopAdapter>(real_parts(std::move(windows)));

  activate(fixture_window);
  focus("entry");
  const auto before = keyboard_state();
  auto t = capture();
  ASSERT_EQ(t["delivery_supported"], true) << t.dump();
  bool moved = false;
  hooked->hook = [&] {
    activate(bystander_window);
    for (int i = 0; i < 1000 && !moved; ++i) {
      moved = std::to_string(hooked->foreground_window()) == bystander_window;
      if (!moved) std::this_thread::sleep_for(10ms);
    }
  };
  // More distinct characters than spare keys: the typing takes several rounds.
  std::string long_text;
  for (char32_t c = 0x4E00; c < 0x4E00 + 1000; ++c) long_text += utf8::encode(c);
  auto answer = platform->perform({{"action", "deliver"}, {"target", t}, {"text", long_text}});
  ASSERT_TRUE(hooked->fired) << "the typing never reached a second round: "
                             << (answer ? answer->dump() : answer.error());
  ASSERT_TRUE(moved) << "the other window never came to the front";
  ASSERT_FALSE(answer);
  EXPECT_EQ(
      answer.error(),
      "输入框未确认完整接收，请检查原文后复制，避免重复 / Receipt not confirmed; inspect the original field before copying to avoid duplication");
  bystander.send("get entry");
  EXPECT_EQ(bystander.line(), R"({"text": ""})");
  const auto typed = text("entry");
  EXPECT_FALSE(typed.empty());
  EXPECT_TRUE(long_text.starts_with(typed) && typed.size() < long_text.size()) << typed.size();
  EXPECT_EQ(keyboard_change(before, keyboard_state()), "");
  bystander.send("quit");
}

// `count` characters (2,000 by default) of mixed Chinese and English. The
// Chinese runs through hundreds of distinct characters, more than the spare
// keys carry at once: the keys go out in many rounds, each after the target
// has handled the round before, so the typing lasts as long as the target
// takes to type the text.
std::string long_mixed_text(std::size_t count = 2000) {
  const std::u32string english[] = {U"delivery ", U"Hello ", U"English", U", "};
  std::string text;
  char32_t chinese = 0x4E00;
  for (std::size_t i = 0, chars = 0; chars < count; ++i) {
    std::u32string piece;
    for (int k = 0; k < 4; ++k) piece += chinese++;
    piece += english[i % 4];
    for (char32_t c : piece)
      if (chars < count) {
        text += utf8::encode(c);
        ++chars;
      }
  }
  return text;
}

// Another window takes the focus at a random point of a long typing, fifty
// times over: the typing stops there, and not one character reaches the other
// window (the focus is confirmed before every batch of keys, not once a
// round of many characters). Each round ends as soon as the typing stopped;
// a round whose move came only after the last key does not count.
class DeliveryScreenFocusRace : public DeliveryScreen {};

TEST_F(DeliveryScreenFocusRace, FocusTakenAtRandomPointsOfALongTypingLeavesTheOtherWindowEmpty) {
  Child bystander(std::vector<std::string>{
      "/usr/bin/python3", std::string(KIV_SOURCE_DIR) + "/desktop/src/delivery/testing/gtk_fixture.py"});
  ASSERT_EQ(bystander.line(), "ready");
  const auto bystander_window = visible_window_of(bystander.pid());
  const auto fixture_window = visible_window_of(fixture->pid());
  ASSERT_FALSE(bystander_window.empty() || fixture_window.empty());
  auto windows = std::make_unique<TypingHooks>(ports::make_x11_window_system());
  auto* hooked = windows.get();
  platform = std::make_unique<DesktopAdapter>(real_parts(std::move(windows)));
  const std::string long_text = long_mixed_text();
  const auto seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 1500);
  const auto bystander_text = [&] {
    bystander.send("get entry");
    return bystander.line().value_or("<no answer>");
  };
  constexpr int kRounds = 50;
  int cut = 0;
  for (int attempt = 0; cut < kRounds && attempt < 2 * kRounds; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt) + ", seed " + std::to_string(seed));
    fixture->send("clear entry");
    ASSERT_TRUE(fixture->line());
    activate(fixture_window);
    auto t = focus("entry");
    ASSERT_EQ(t["delivery_supported"], true) << t.dump();
    // The move is timed from the first key, wherever the checks before it
    // leave the typing's start.
    const auto delay = std::chrono::milliseconds(delay_ms(random));
    // The round ends once the window manager has made the other window the
    // active one: an activation it handles only later would take the focus
    // from the next round's target.
    std::thread mover;
    bool moved = false;
    hooked->typing_starts = [&] {
      if (!mover.joinable())
        mover = std::thread([&, delay] {
          std::this_thread::sleep_for(delay);
          activate(bystander_window);
          const auto deadline = std::chrono::steady_clock::now() + 60s;
          while (!(moved = active_window() == bystander_window) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        });
    };
    auto answer = platform->perform({{"action", "deliver"}, {"target", t}, {"text", long_text}});
    ASSERT_TRUE(mover.joinable()) << "the typing never began: " << (answer ? answer->dump() : answer.error())
                                  << details();
    mover.join();
    ASSERT_TRUE(moved) << "the other window never became the active one";
    ASSERT_EQ(bystander_text(), R"({"text": ""})") << "focus moved " << delay.count() << " ms into the typing";
    const auto typed = text("entry");
    ASSERT_TRUE(long_text.starts_with(typed)) << typed.size() << " bytes typed";
    if (answer) {
      EXPECT_EQ(typed, long_text);
    } else {
      EXPECT_EQ(answer.error(), kReceiptNotConfirmed) << details();
    }
    if (typed.size() < long_text.size()) ++cut;
  }
  EXPECT_EQ(cut, kRounds) << "the typing ended before the focus moved too often";
  bystander.send("quit");
}

TEST_F(DeliveryScreen, AStalledApplicationStillReceivesEveryCharacter) {
  // The application stops for 400 ms shortly after the typing has begun
  // (not while the target is still being checked, which has its own limits).
  auto windows = std::make_unique<TypingHooks>(ports::make_x11_window_system());
  auto* hooked = windows.get();
  platform = std::make_unique<DesktopAdapter>(real_parts(std::move(windows)));

  auto t = focus("entry");
  std::string long_text;
  for (const char* piece :
       {"一二三四五六七八九十", "甲乙丙丁戊己庚辛壬癸", "子丑寅卯辰巳午未申酉", "春夏秋冬东南西北上下"})
    long_text += piece;
  std::thread stall;
  hooked->typing_starts = [&stall, pid = fixture->pid()] {
    if (stall.joinable()) return;
    stall = std::thread([pid] {
      std::this_thread::sleep_for(30ms);
      ::kill(pid, SIGSTOP);
      std::this_thread::sleep_for(400ms);
      ::kill(pid, SIGCONT);
    });
  };
  auto answer = platform->perform({{"action", "deliver"}, {"target", t}, {"text", long_text}});
  ASSERT_TRUE(stall.joinable()) << "the typing never began: " << (answer ? answer->dump() : answer.error());
  stall.join();
  ASSERT_TRUE(answer) << answer.error() << details();
  EXPECT_EQ(text("entry"), long_text);
}

}  // namespace
}  // namespace kiv::delivery

namespace kiv::delivery {
namespace {

std::string a11y_enabled(const char* verb, const char* value = "") {
  return run(std::string("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
                         "org.freedesktop.DBus.Properties.") +
             verb + " org.a11y.Status IsEnabled " + value + " 2>/dev/null");
}

// A page's title as the browser shows it: runs of ASCII white space become
// one space, and none is left at either end.
std::string as_title(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// A browser's text field offers no direct write: the text is typed and the
// receipt read back through the page's accessible text. The page mirrors
// the field into its title, a second read-back through the window; the
// window is renamed while the keys go out, so its own element is not found
// again by its title until the two titles agree. Seven kinds of text, one
// after another into the same field, the last 600 characters long.
TEST(DeliveryScreenBrowser, TypesIntoAChromiumTextareaAndReadsItBack) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  // Chromium joins the accessibility bus only when it is switched on before it starts.
  const bool was_enabled = a11y_enabled("Get").find("true") != std::string::npos;
  a11y_enabled("Set", "'<true>'");
  const auto profile = std::filesystem::temp_directory_path() / ("kiv-chromium-" + std::to_string(::getpid()));
  std::filesystem::create_directories(profile);
  std::mutex details_mutex;
  std::vector<std::string> details;
  PlatformParts parts;
  auto windows = ports::make_x11_window_system();
  parts.accessibility = [w = windows.get()] { return ports::make_atspi_accessibility(*w); };
  parts.windows = std::move(windows);
  parts.clipboard = ports::make_x11_clipboard();
  parts.trace = [&](json::Value v) {
    std::lock_guard lock(details_mutex);
    details.push_back(json::write(v));
  };
  auto platform = std::make_unique<DesktopAdapter>(std::move(parts));
  const auto last_details = [&] {
    std::lock_guard lock(details_mutex);
    std::string out;
    for (std::size_t i = details.size() > 40 ? details.size() - 40 : 0; i < details.size(); ++i)
      out += "\n  " + details[i];
    return out;
  };
  {
    Child browser(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec /usr/bin/chromium --no-sandbox --force-renderer-accessibility --no-first-run "
                                 "--no-default-browser-check --password-store=basic --disable-gpu --user-data-dir=" +
                                     profile.string() +
                                     " 'data:text/html;charset=utf-8,<textarea autofocus "
                                     "oninput=\"document.title=this.value\"></textarea>' >" +
                                     (profile / "log").string() + " 2>&1"});
    const auto window = visible_window_of(browser.pid());
    ASSERT_FALSE(window.empty()) << "no browser window";
    const std::string texts[] = {"Hello 中文 é 😀",
                                 "Hello, World!",
                                 "naïve café 日本語です",
                                 "e\u0301 n\u0303 combining",
                                 "👨‍👩‍👧 family 🇩🇪",
                                 "한국어 텍스트",
                                 long_mixed_text(600)};
    std::string expected;
    for (const auto& text : texts) {
      SCOPED_TRACE(text.substr(0, 40));
      json::Value t;
      for (int i = 0; i < 600; ++i) {
        activate(window);
        auto got = platform->capture_target(false);
        if (got && got->contains("pid") && (*got)["pid"] == static_cast<std::uint32_t>(browser.pid()) &&
            (*got)["delivery_supported"] == true) {
          t = *got;
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_TRUE(t.is_object()) << "the text field never became a target";
      EXPECT_EQ(t["input_adapter"], "uia_unicode");
      auto answer = platform->perform({{"action", "deliver"}, {"target", t}, {"text", text}});
      expected += text;
      ASSERT_TRUE(answer) << answer.error() << last_details() << "\nwindow title (the page's copy of the field): "
                          << run("xdotool getwindowname " + window + " 2>/dev/null");
      EXPECT_EQ(*answer, json::Value({{"ok", true}, {"verified", true}, {"input_adapter", "uia_unicode"}}));
      const std::string shown = as_title(expected) + " - Chromium\n";
      std::string title;
      for (int i = 0; i < 500 && title != shown; ++i) {
        title = run("xdotool getwindowname " + window + " 2>/dev/null");
        if (title != shown) std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(title, shown);
    }
  }
  if (!was_enabled) a11y_enabled("Set", "'<false>'");
  std::filesystem::remove_all(profile);
}

}  // namespace
}  // namespace kiv::delivery
