// The X11 registrar on the test desktop: presses typed with XTest from
// another connection, with Caps Lock or NumLock on, a chord another client
// holds, and keys the keyboard map lacks.
#include "ports/linux/x11_hotkey_registrar.hpp"

#include <gtest/gtest.h>
// after gtest: Xlib defines None
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

#include <chrono>
#include <vector>

#undef Status

namespace kiv::ports {
namespace {

// Handler calls in arrival order, each a hotkey id and whether it was the release.
struct Presses {
  std::vector<std::pair<std::uint32_t, bool>> seen;
};

// Serves the main loop until `done` or 20 s.
template <class F>
bool pump_until(F done) {
  // The steady clock keeps the limit true when the wall clock is set during the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE makes the turn non-blocking, so the deadline is checked even when no event arrives.
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

// Holds the modifiers, sends `repeats` presses of the key with no release between them, as a held
// key does, then one release, and lets the modifiers go in reverse order. XSync returns once the
// server has processed them all.
void tap(Display* d, std::vector<KeySym> held, KeySym key, int repeats = 1) {
  for (KeySym s : held) XTestFakeKeyEvent(d, XKeysymToKeycode(d, s), True, 0);
  for (int i = 0; i < repeats; ++i) XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, 0);
  for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, 0);
  XSync(d, False);
}

// Flips the lock, so a second call puts it back. The lock state belongs to the server, not to this
// connection.
void toggle_lock(Display* d, KeySym lock) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, lock), True, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, lock), False, 0);
  XSync(d, False);
}

TEST(X11HotkeyRegistrar, PressesArriveOnceWithLocksOnAndTakenChordsAreRefused) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto registrar = create_x11_hotkey_registrar();
  ASSERT_TRUE(registrar.has_value()) << registrar.error();
  Presses presses;
  (*registrar)->set_press_handler([&](std::uint32_t id, bool released) { presses.seen.emplace_back(id, released); });
  // The bits 2 | 4 stand for Control and Alt here, the two keys that tap() holds for this chord.
  const HotkeyChord chord{7, 2 | 4, "KeyT"};
  ASSERT_TRUE((*registrar)->register_hotkey(chord));

  Display* typist = XOpenDisplay(nullptr);
  ASSERT_NE(typist, nullptr);
  struct Case {
    KeySym lock;  // 0: no lock key toggled
    int repeats;
  };
  // The last case sends three presses and one release, yet expects the same two reports as a
  // single press.
  for (Case c : {Case{0, 1}, Case{XK_Num_Lock, 1}, Case{XK_Caps_Lock, 3}}) {
    presses.seen.clear();
    if (c.lock) toggle_lock(typist, c.lock);
    tap(typist, {XK_Control_L, XK_Alt_L}, XK_t, c.repeats);
    ASSERT_TRUE(pump_until([&] { return presses.seen.size() >= 2; })) << c.lock;
    // The wait ends at two reports. These extra turns let a surplus one arrive too, so that the
    // exact comparison below can catch it.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(presses.seen, (std::vector<std::pair<std::uint32_t, bool>>{{7, false}, {7, true}})) << c.lock;
    // Toggled back, so the next case runs with no lock but its own.
    if (c.lock) toggle_lock(typist, c.lock);
  }

  // Another client holds Control+Alt+KeyY: all or nothing.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_y), ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  // Xlib only queues the grab. Without this round trip the registrar, on its own connection, could
  // reach the server first and get the chord.
  XSync(other, False);
  auto taken = (*registrar)->register_hotkey(HotkeyChord{8, 2 | 4, "KeyY"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "the shortcut is held by another program");
  XCloseDisplay(other);
  // The other client's grab went with it: the chord is free now.
  EXPECT_TRUE((*registrar)->register_hotkey(HotkeyChord{8, 2 | 4, "KeyY"}));

  // Xvfb's keyboard map has no F24.
  if (XKeysymToKeycode(typist, XK_F24) == 0) {
    EXPECT_EQ((*registrar)->register_hotkey(HotkeyChord{9, 2, "F24"}).error(), "the keyboard map has no key for F24");
  }
  EXPECT_TRUE((*registrar)->unregister_hotkey(chord));
  // The first removal took the chord out, so a second one has nothing to remove and reports false.
  EXPECT_FALSE((*registrar)->unregister_hotkey(chord));
  XCloseDisplay(typist);
}

TEST(X11HotkeyRegistrar, KeyNamesMapToKeysyms) {
  EXPECT_EQ(keysym_of_key_name("KeyT"), static_cast<unsigned long>(XK_t));
  EXPECT_EQ(keysym_of_key_name("Digit7"), static_cast<unsigned long>(XK_7));
  EXPECT_EQ(keysym_of_key_name("Numpad3"), static_cast<unsigned long>(XK_KP_3));
  EXPECT_EQ(keysym_of_key_name("F13"), static_cast<unsigned long>(XK_F13));
  EXPECT_EQ(keysym_of_key_name("Space"), static_cast<unsigned long>(XK_space));
  // X does have a keysym for F25, but the mapping gives 0 for it, just as for a name it does not
  // know.
  EXPECT_EQ(keysym_of_key_name("F25"), 0ul);
  EXPECT_EQ(keysym_of_key_name("Nope"), 0ul);
}

}  // namespace
}  // namespace kiv::ports

namespace kiv::ports {
namespace {

// While a passive key grab is active, X sends the focused client focus events marked as caused by
// the grab. This test demands that none of them reaches the window as a loss of focus.
TEST(X11HotkeyRegistrar, HoldingAChordKeepsTheFocusedWindowFocused) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto registrar = create_x11_hotkey_registrar();
  ASSERT_TRUE(registrar.has_value());
  int presses = 0;
  (*registrar)->set_press_handler([&](std::uint32_t, bool released) { presses += released ? 0 : 1; });
  ASSERT_TRUE((*registrar)->register_hotkey(HotkeyChord{11, 2 | 4, "KeyG"}));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  // Focus must have settled before the counter is connected, or changes from showing the window
  // could be counted.
  ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)); }));
  int focus_outs = 0;
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
  // Returning FALSE lets GTK's other handlers for the event run.
  g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer n) -> gboolean {
                     ++*static_cast<int*>(n);
                     return FALSE;
                   }),
                   &focus_outs);
  Display* typist = XOpenDisplay(nullptr);
  ASSERT_NE(typist, nullptr);
  // Two presses and one release, which must count as one press below.
  tap(typist, {XK_Control_L, XK_Alt_L}, XK_g, 2);
  ASSERT_TRUE(pump_until([&] { return presses == 1; }));
  // A focus-out may be queued behind the press report, so these turns give it time to show before
  // the count is checked.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(focus_outs, 0);
  EXPECT_TRUE(gtk_window_has_toplevel_focus(GTK_WINDOW(window)));
  XCloseDisplay(typist);
  gtk_widget_destroy(window);
  EXPECT_TRUE((*registrar)->unregister_hotkey(HotkeyChord{11, 2 | 4, "KeyG"}));
}

}  // namespace
}  // namespace kiv::ports
