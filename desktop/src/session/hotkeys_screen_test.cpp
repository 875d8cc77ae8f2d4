// The program's shortcut start against the test desktop's X server: what the
// server holds for Kiv is probed from another connection, the way another
// program would find a chord taken.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "app/application.hpp"
#include "session/hotkeys.hpp"
#include "session/testing/session_fixture.hpp"
// after the project's headers: Xlib defines None and Status
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#undef Status

namespace kiv {
namespace {

// A client of its own on the display.
class OtherClient {
 public:
  OtherClient() : display_(gdk_display_open(std::getenv("DISPLAY"))) {}
  ~OtherClient() {
    if (display_) gdk_display_close(display_);
  }
  bool ready() const { return display_ != nullptr; }

  // Grabs the chord; false when another client holds it.
  bool grab(KeySym key, unsigned int modifiers) {
    Display* d = GDK_DISPLAY_XDISPLAY(display_);
    gdk_x11_display_error_trap_push(display_);
    XGrabKey(d, XKeysymToKeycode(d, key), modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    return gdk_x11_display_error_trap_pop(display_) == 0;
  }
  void ungrab(KeySym key, unsigned int modifiers) {
    Display* d = GDK_DISPLAY_XDISPLAY(display_);
    XUngrabKey(d, XKeysymToKeycode(d, key), modifiers, DefaultRootWindow(d));
    XSync(d, False);
  }
  // Whether some client (Kiv) holds the chord now; leaves it free.
  bool held_elsewhere(KeySym key, unsigned int modifiers) {
    if (!grab(key, modifiers)) return true;
    ungrab(key, modifiers);
    return false;
  }

 private:
  GdkDisplay* display_;
};

constexpr unsigned int kControlAlt = ControlMask | Mod1Mask;

class HotkeysScreen : public testing::SessionFixture {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    other = std::make_unique<OtherClient>();
    ASSERT_TRUE(other->ready());
    if (hold_translate) {
      ASSERT_TRUE(other->grab(XK_t, kControlAlt));
    }
    starter = shortcut_starter();
    SessionFixture::SetUp();
  }
  void TearDown() override {
    if (std::getenv("DISPLAY")) SessionFixture::TearDown();
  }
  std::size_t registered() {
    auto& hotkeys = app->state<Hotkeys>();
    std::lock_guard lock(hotkeys.mutex);
    return hotkeys.registered.size();
  }

  std::unique_ptr<OtherClient> other;
  bool hold_translate = false;
};

class HotkeysScreenTaken : public HotkeysScreen {
 protected:
  HotkeysScreenTaken() { hold_translate = true; }
};

TEST_F(HotkeysScreenTaken, AChordHeldByAnotherClientAtStartLeavesTheShortcutsInactiveUntilItIsFree) {
  // The set-up went on and says why the shortcuts are off.
  EXPECT_FALSE(read([](SessionData& s) { return s.shortcuts_ready; }));
  EXPECT_EQ(read([](SessionData& s) { return s.error; }),
            std::string(kShortcutsInactive) + std::string("快捷键被占用或系统拒绝 / Shortcut unavailable: ") +
                "control+alt+KeyT: the shortcut is held by another program");
  // All or nothing: record was given back to the server.
  EXPECT_EQ(registered(), 0u);
  EXPECT_FALSE(other->held_elsewhere(XK_space, kControlAlt));

  // Once the other client lets go, the next sync takes all three.
  other->ungrab(XK_t, kControlAlt);
  start_listening();
  ASSERT_TRUE(wait_until([&] { return registered() == 3; }));
  EXPECT_TRUE(other->held_elsewhere(XK_space, kControlAlt));
  EXPECT_TRUE(other->held_elsewhere(XK_t, kControlAlt));
  EXPECT_TRUE(other->held_elsewhere(XK_Escape, 0));
}

TEST_F(HotkeysScreen, TheCancelChordIsHeldOnlyWhileADictationRuns) {
  EXPECT_TRUE(read([](SessionData& s) { return s.shortcuts_ready; }));
  EXPECT_TRUE(other->held_elsewhere(XK_space, kControlAlt));
  EXPECT_TRUE(other->held_elsewhere(XK_t, kControlAlt));
  EXPECT_FALSE(other->held_elsewhere(XK_Escape, 0));

  for (bool by_cancel : {true, false}) {
    start_listening();
    ASSERT_TRUE(wait_until([&] { return registered() == 3; }));
    EXPECT_TRUE(other->held_elsewhere(XK_Escape, 0));
    EXPECT_TRUE(other->held_elsewhere(XK_Escape, LockMask));  // with Caps Lock on too
    if (by_cancel) {
      cancel_session(*app);
    } else {
      stop_and_wait();
    }
    ASSERT_TRUE(wait_until([&] { return registered() == 2; })) << by_cancel;
    EXPECT_FALSE(other->held_elsewhere(XK_Escape, 0)) << by_cancel;
    EXPECT_TRUE(other->held_elsewhere(XK_space, kControlAlt));
    ASSERT_TRUE(wait_until([&] { return phase() >= SessionPhase::completed; }));
  }
}

}  // namespace
}  // namespace kiv
