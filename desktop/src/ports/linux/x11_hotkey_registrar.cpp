/*
 * Turns named key chords into passive key grabs on the X root window and reports their presses and
 * releases to one handler. Registering resolves the key name to a keysym, then to a keycode and
 * modifier mask under the current keyboard map, grabs that, and records it by identifier. Events
 * then come back through a GDK filter, which compares them with the recorded grabs and swallows
 * those that match. A keyboard map change makes the recorded codes stale, so every chord is
 * resolved and grabbed anew. The factory needs GDK's default display to be open already and to be
 * an X11 one.
 */
#include "ports/linux/x11_hotkey_registrar.hpp"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib names a type Status; this file means the program's own.
#undef Status

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ports/linux/handles.hpp"

namespace kiv::ports {

// Answers 0 for a name it does not know, which resolve() turns into an error. The table is
// searched first; letters, digits, keypad digits and function keys are computed from their
// position in consecutive keysyms.
unsigned long keysym_of_key_name(std::string_view name) {
  // The transparent comparator lets find() take the string_view without building a string.
  static const std::map<std::string, unsigned long, std::less<>> named = {
      {"Backquote", XK_grave},
      {"Backslash", XK_backslash},
      {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
      {"Comma", XK_comma},
      {"Equal", XK_equal},
      {"Minus", XK_minus},
      {"Period", XK_period},
      {"Quote", XK_apostrophe},
      {"Semicolon", XK_semicolon},
      {"Slash", XK_slash},
      {"Backspace", XK_BackSpace},
      {"CapsLock", XK_Caps_Lock},
      {"Enter", XK_Return},
      {"Space", XK_space},
      {"Tab", XK_Tab},
      {"Delete", XK_Delete},
      {"End", XK_End},
      {"Home", XK_Home},
      {"Insert", XK_Insert},
      {"PageDown", XK_Page_Down},
      {"PageUp", XK_Page_Up},
      {"NumLock", XK_Num_Lock},
      {"PrintScreen", XK_Print},
      {"ScrollLock", XK_Scroll_Lock},
      {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},
      {"ArrowUp", XK_Up},
      {"NumpadAdd", XK_KP_Add},
      {"NumpadDecimal", XK_KP_Decimal},
      {"NumpadDivide", XK_KP_Divide},
      {"NumpadEnter", XK_KP_Enter},
      {"NumpadEqual", XK_KP_Equal},
      {"NumpadMultiply", XK_KP_Multiply},
      {"NumpadSubtract", XK_KP_Subtract},
      {"Escape", XK_Escape},
      {"Pause", XK_Pause},
      {"MediaPlay", XF86XK_AudioPlay},
      {"MediaPause", XF86XK_AudioPause},
      {"MediaPlayPause", XF86XK_AudioPlay},
      {"MediaStop", XF86XK_AudioStop},
      {"MediaTrackNext", XF86XK_AudioNext},
      {"MediaTrackPrevious", XF86XK_AudioPrev},
      {"AudioVolumeDown", XF86XK_AudioLowerVolume},
      {"AudioVolumeMute", XF86XK_AudioMute},
      {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
  };
  if (auto it = named.find(name); it != named.end()) return it->second;
  // The lowercase keysym stands for the key itself, Shift being a separate modifier bit: "KeyC"
  // gives XK_a + 2, which is XK_c.
  if (name.size() == 4 && name.starts_with("Key") && name[3] >= 'A' && name[3] <= 'Z') {
    return XK_a + static_cast<unsigned long>(name[3] - 'A');
  }
  if (name.size() == 6 && name.starts_with("Digit") && name[5] >= '0' && name[5] <= '9') {
    return XK_0 + static_cast<unsigned long>(name[5] - '0');
  }
  if (name.size() == 7 && name.starts_with("Numpad") && name[6] >= '0' && name[6] <= '9') {
    return XK_KP_0 + static_cast<unsigned long>(name[6] - '0');
  }
  if (name.size() >= 2 && name[0] == 'F') {
    int n = 0;
    for (char c : name.substr(1)) {
      // Another name that begins with F ends here as unknown.
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    // "F12" gives XK_F1 + 11, which is XK_F12; "F0" and "F25" fall through to 0.
    if (n >= 1 && n <= 24) return XK_F1 + static_cast<unsigned long>(n - 1);
  }
  return 0;
}

namespace {

class X11HotkeyRegistrar final : public HotkeyRegistrar {
 public:
  explicit X11HotkeyRegistrar(GdkDisplay* display) : display_(display), dpy_(GDK_DISPLAY_XDISPLAY(display)) {
    root_ = DefaultRootWindow(dpy_);
    Bool supported = False;
    // With detectable repeat a held key sends presses only, without a release between them, so
    // down_ can tell a repeat from a new press.
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    XSelectInput(dpy_, root_, KeyPressMask | KeyReleaseMask);
    // A null window makes the filter see the events of all windows before GDK handles them.
    gdk_window_add_filter(nullptr, &X11HotkeyRegistrar::filter, this);
    int event = 0, error = 0;
    // No extension has the opcode -1, so without XInput no cookie passes the test in
    // filter_grab_focus().
    if (!XQueryExtension(dpy_, "XInputExtension", &xi_opcode_, &event, &error)) xi_opcode_ = -1;
    keymap_signal_ = g_signal_connect(gdk_keymap_get_for_display(display_), "keys-changed",
                                      G_CALLBACK(&X11HotkeyRegistrar::keys_changed), this);
  }
  ~X11HotkeyRegistrar() override {
    // The filter and the signal hold a raw pointer to this object, so both must go before it does.
    gdk_window_remove_filter(nullptr, &X11HotkeyRegistrar::filter, this);
    g_signal_handler_disconnect(gdk_keymap_get_for_display(display_), keymap_signal_);
    for (const auto& [id, grab] : grabs_) ungrab(grab);
    XFlush(dpy_);
  }

  Status register_hotkey(const HotkeyChord& chord) override {
    // Duplicates are judged by identifier alone, not by key and modifiers.
    if (grabs_.count(chord.identifier)) return fail("the shortcut is already registered");
    auto grab = resolve(chord);
    if (!grab) return fail(grab.error());
    gdk_x11_display_error_trap_push(display_);
    for (unsigned extra : lock_variants()) {
      XGrabKey(dpy_, grab->keycode, grab->mask | extra, root_, False, GrabModeAsync, GrabModeAsync);
    }
    // Grab errors arrive asynchronously; the round trip brings them in while the trap is still in
    // place.
    XSync(dpy_, False);
    int error = gdk_x11_display_error_trap_pop(display_);
    if (error != 0) {
      // Some of the lock variants may have been granted before one failed, so all are released and
      // no partial grab stays behind.
      ungrab(*grab);
      XSync(dpy_, False);
      return fail(error == BadAccess ? "the shortcut is held by another program"
                                     : "the X server refused the shortcut (error " + std::to_string(error) + ")");
    }
    grabs_[chord.identifier] = Grab{chord, grab->keycode, grab->mask};
    return {};
  }

  Status unregister_hotkey(const HotkeyChord& chord) override {
    auto it = grabs_.find(chord.identifier);
    if (it == grabs_.end()) return fail("the shortcut is not registered");
    gdk_x11_display_error_trap_push(display_);
    ungrab(it->second);
    XSync(dpy_, False);
    int error = gdk_x11_display_error_trap_pop(display_);
    // On an error the entry stays in grabs_, so the caller can try again.
    if (error != 0) return fail("the X server refused to release the shortcut (error " + std::to_string(error) + ")");
    // This comes before the erase from grabs_, because it->first lives in the node that erase
    // destroys.
    down_.erase(it->first);
    grabs_.erase(it);
    return {};
  }

  void set_press_handler(std::function<void(std::uint32_t, bool)> handler) override { handler_ = std::move(handler); }

 private:
  struct Grab {
    HotkeyChord chord;
    KeyCode keycode = 0;
    unsigned mask = 0;
  };

  // Finds which modifier bits a key drives under the current map, 0 if none. The map has eight
  // rows of max_keypermod keycodes, one row per bit: Num Lock found in row 4 gives 1 << 4, which
  // is Mod2Mask.
  unsigned mask_of_keysym(KeySym sym) const {
    unsigned mask = 0;
    const Owned<XModifierKeymap, XFreeModifiermap> map(XGetModifierMapping(dpy_));
    if (!map) return 0;
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    // Unused slots in the map hold 0, so a keysym without a keycode must not be searched for.
    for (int m = 0; m < 8 && code; ++m) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[m * map->max_keypermod + k] == code) mask |= 1u << m;
      }
    }
    return mask;
  }

  // A grab matches the modifier state exactly, so a chord needs one grab for each state of Caps
  // Lock and Num Lock. With Num Lock on Mod2 the extras are 0, 2, 16 and 18; with no Num Lock
  // modifier num is 0 and the list merely repeats itself.
  std::vector<unsigned> lock_variants() const {
    unsigned num = mask_of_keysym(XK_Num_Lock);
    return {0u, static_cast<unsigned>(LockMask), num, LockMask | num};
  }

  Result<Grab> resolve(const HotkeyChord& chord) const {
    KeySym sym = keysym_of_key_name(chord.key);
    if (sym == 0) return fail("unknown key " + chord.key);
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    if (code == 0) return fail("the keyboard map has no key for " + chord.key);
    // Modifier bits are 1 Shift, 2 Control, 4 Alt and 8 Super. Alt and Super follow the keyboard's
    // own map and fall back to Mod1 and Mod4 when it assigns them none: 6 usually gives
    // ControlMask | Mod1Mask, 4 + 8 = 12.
    unsigned mask = 0;
    if (chord.modifiers & 1) mask |= ShiftMask;
    if (chord.modifiers & 2) mask |= ControlMask;
    if (chord.modifiers & 4) mask |= mask_of_keysym(XK_Alt_L) ? mask_of_keysym(XK_Alt_L) : Mod1Mask;
    if (chord.modifiers & 8) mask |= mask_of_keysym(XK_Super_L) ? mask_of_keysym(XK_Super_L) : Mod4Mask;
    return Grab{chord, code, mask};
  }

  void ungrab(const Grab& grab) const {
    for (unsigned extra : lock_variants()) XUngrabKey(dpy_, grab.keycode, grab.mask | extra, root_);
  }

  // The keyboard map changed: grab every chord again with its new code.
  static void keys_changed(GdkKeymap*, gpointer self_ptr) {
    auto* self = static_cast<X11HotkeyRegistrar*>(self_ptr);
    for (auto& [id, grab] : self->grabs_) {
      gdk_x11_display_error_trap_push(self->display_);
      // The old code and mask are still in grab here; they must be released before the new ones
      // overwrite them.
      self->ungrab(grab);
      auto fresh = self->resolve(grab.chord);
      // A chord whose key is absent from the new map keeps its entry, so the next map change tries
      // it again.
      if (fresh) {
        for (unsigned extra : self->lock_variants()) {
          XGrabKey(self->dpy_, fresh->keycode, fresh->mask | extra, self->root_, False, GrabModeAsync, GrabModeAsync);
        }
        grab.keycode = fresh->keycode;
        grab.mask = fresh->mask;
      }
      XSync(self->dpy_, False);
      int ignored = gdk_x11_display_error_trap_pop(self->display_);
      (void)ignored;
    }
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<X11HotkeyRegistrar*>(self_ptr);
    auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type == GenericEvent) return self->filter_grab_focus(ev->xcookie);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const unsigned locks = LockMask | self->mask_of_keysym(XK_Num_Lock) | self->mask_of_keysym(XK_Scroll_Lock);
    // Drops the lock bits, then the mouse button and layout group bits above the low eight,
    // leaving what resolve() stored. Control and Alt with Num Lock on Mod2 arrive as 28 and become
    // 12.
    const unsigned state = ev->xkey.state & ~locks & 0xff;
    for (const auto& [id, grab] : self->grabs_) {
      if (grab.keycode != ev->xkey.keycode || grab.mask != state) continue;
      const bool released = ev->type == KeyRelease;
      if (released) {
        // insert() fails when the identifier is already held, so the handler hears one press per
        // hold.
        self->down_.erase(id);
      } else if (!self->down_.insert(id).second) {
        return GDK_FILTER_REMOVE;  // the held chord repeats its press
      }
      // The return follows at once, so the loop never steps on through grabs_ after a handler that
      // may have changed it.
      if (self->handler_) self->handler_(id, released);
      return GDK_FILTER_REMOVE;
    }
    // A release of the key after its modifiers went up still ends the hold.
    if (ev->type == KeyRelease) {
      for (const auto& [id, grab] : self->grabs_) {
        // An identifier left in down_ would make the next press look like a repeat and be
        // swallowed.
        if (grab.keycode == ev->xkey.keycode) self->down_.erase(id);
      }
    }
    return GDK_FILTER_CONTINUE;
  }

  // While a grabbed chord is held the server grabs the keyboard for this
  // program, and its focused window would hear a focus-out (and a focus-in
  // at the release) although the input focus never moved: a shortcut
  // capture armed in that window would end by the very press it waits for.
  // Those two grab modes are dropped; GDK has fetched the cookie's data.
  GdkFilterReturn filter_grab_focus(const XGenericEventCookie& cookie) const {
    if (cookie.extension != xi_opcode_ || !cookie.data) return GDK_FILTER_CONTINUE;
    if (cookie.evtype != XI_FocusIn && cookie.evtype != XI_FocusOut) return GDK_FILTER_CONTINUE;
    // Focus-in and focus-out events share one layout, so this cast serves both.
    const auto* focus = static_cast<const XIFocusOutEvent*>(cookie.data);
    if (focus->mode == XINotifyGrab || focus->mode == XINotifyUngrab) return GDK_FILTER_REMOVE;
    return GDK_FILTER_CONTINUE;
  }

  GdkDisplay* display_;
  Display* dpy_;
  int xi_opcode_ = -1;
  Window root_ = 0;
  gulong keymap_signal_ = 0;
  // Keyed by the chord's identifier; the masks are stored without lock bits.
  std::map<std::uint32_t, Grab> grabs_;
  // Identifiers of the chords now held down.
  std::set<std::uint32_t> down_;
  std::function<void(std::uint32_t, bool)> handler_;
};

}  // namespace

Result<std::shared_ptr<HotkeyRegistrar>> create_x11_hotkey_registrar() {
  GdkDisplay* display = gdk_display_get_default();
  // The type check must come before the constructor, which takes the Xlib display out of the GDK
  // one; a Wayland display is refused here.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return fail("global shortcuts need an X11 display");
  return std::shared_ptr<HotkeyRegistrar>(std::make_shared<X11HotkeyRegistrar>(display));
}

}  // namespace kiv::ports
