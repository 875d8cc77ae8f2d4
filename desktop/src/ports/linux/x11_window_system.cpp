#include "ports/linux/x11_window_system.hpp"
#include "ports/linux/handles.hpp"
#include "ports/linux/x11_property_values.hpp"
#include "ports/linux/x_display.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kiv::ports {

namespace {

using namespace std::chrono_literals;

// One XCB connection (window queries, pings) and one Xlib display (XTest
// and the keyboard map) per thread.
struct Connections {
  xcb_connection_t* xcb = nullptr;
  xcb_window_t root = 0;
  Display* xlib = nullptr;
  xcb_window_t stamp_window = 0;
  std::map<std::string, xcb_atom_t> atoms;

  Connections() {
    xcb = connect_x_display();
    if (xcb_connection_has_error(xcb)) {
      xcb_disconnect(xcb);
      xcb = nullptr;
      return;
    }
    root = xcb_setup_roots_iterator(xcb_get_setup(xcb)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(xcb, root, XCB_CW_EVENT_MASK, &mask);
    xlib = open_x_display();
  }
  ~Connections() {
    if (xlib) XCloseDisplay(xlib);
    if (xcb) xcb_disconnect(xcb);
  }
  xcb_atom_t atom(const std::string& name) {
    if (auto it = atoms.find(name); it != atoms.end()) return it->second;
    auto r = reply(xcb_intern_atom_reply(
        xcb, xcb_intern_atom(xcb, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    atoms[name] = a;
    return a;
  }
  // A property read capped at `max_longs` 32-bit units and checked for type.
  std::vector<std::uint8_t> property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type, std::uint32_t max_longs,
                                     std::uint8_t* format = nullptr) {
    auto r = reply(xcb_get_property_reply(xcb, xcb_get_property(xcb, 0, w, name, type, 0, max_longs), nullptr));
    if (!r || (type != XCB_ATOM_ANY && r->type != type)) return {};
    if (format) *format = r->format;
    auto* data = static_cast<std::uint8_t*>(xcb_get_property_value(r.get()));
    return std::vector<std::uint8_t>(data, data + xcb_get_property_value_length(r.get()));
  }
  std::optional<std::uint32_t> cardinal(xcb_window_t w, const char* name, xcb_atom_t type) {
    std::uint8_t format = 0;
    auto bytes = property(w, atom(name), type, 1, &format);
    return linux_x11::cardinal_value(bytes, format);
  }
  bool has_wm() {
    auto check = cardinal(root, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW);
    return check && *check != 0 && exists(*check);
  }
  bool exists(xcb_window_t w) {
    auto r = reply(xcb_get_window_attributes_reply(xcb, xcb_get_window_attributes(xcb, w), nullptr));
    return r != nullptr;
  }
  std::optional<xcb_window_t> parent_of(xcb_window_t w) {
    auto r = reply(xcb_query_tree_reply(xcb, xcb_query_tree(xcb, w), nullptr));
    if (!r) return std::nullopt;
    return r->parent;
  }
  // The top-level client window holding `w`: the window with WM_STATE on its
  // way up, else the child of the root.
  xcb_window_t top_level(xcb_window_t w) {
    xcb_window_t last = w;
    for (int depth = 0; depth < 64 && w && w != root; ++depth) {
      if (!property(w, atom("WM_STATE"), XCB_ATOM_ANY, 2).empty()) return w;
      last = w;
      auto p = parent_of(w);
      if (!p) return 0;
      w = *p;
    }
    return last;
  }
  xcb_window_t input_focus() {
    auto r = reply(xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr));
    if (!r || r->focus == XCB_NONE || r->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return 0;
    return r->focus;
  }
  // The server's current time, from a property change on our own window.
  xcb_timestamp_t server_time() {
    if (!stamp_window) {
      stamp_window = xcb_generate_id(xcb);
      const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_create_window(xcb, XCB_COPY_FROM_PARENT, stamp_window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                        XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    }
    const xcb_atom_t prop = atom("KIV_TIMESTAMP");
    xcb_change_property(xcb, XCB_PROP_MODE_APPEND, stamp_window, prop, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(xcb);
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    wait_event(1s, [&](xcb_generic_event_t* e) {
      if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
      if (p->window != stamp_window) return false;
      time = p->time;
      return true;
    });
    return time;
  }
  template <class Match>
  bool wait_event(std::chrono::milliseconds limit, Match match) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XcbEvent e{xcb_poll_for_event(xcb)}) {
        if (match(e.get())) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || xcb_connection_has_error(xcb)) return false;
      pollfd fd{xcb_get_file_descriptor(xcb), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
    }
  }
};

Connections& connections() {
  thread_local Connections c;
  return c;
}

std::optional<std::uint32_t> client_pid(Connections& c, xcb_window_t w) {
  xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto r = reply(xcb_res_query_client_ids_reply(c.xcb, xcb_res_query_client_ids(c.xcb, 1, &spec), nullptr));
  if (r) {
    for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem; xcb_res_client_id_value_next(&it)) {
      if (it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID &&
          xcb_res_client_id_value_value_length(it.data) >= 1)
        return *xcb_res_client_id_value_value(it.data);
    }
  }
  if (!c.exists(w)) return std::nullopt;
  if (auto pid = c.cardinal(c.top_level(w), "_NET_WM_PID", XCB_ATOM_CARDINAL)) return *pid;
  return 0u;
}

// Characters per batch of keys sent under one focus check.
constexpr std::size_t kTypingBatch = 16;

// Keys of the current keyboard group that type a character, and the spare
// keycodes (no symbols at all) that can carry the others.
struct KeyboardPlan {
  struct Key {
    KeyCode code = 0;
    bool shift = false;
  };
  std::map<char32_t, Key> direct;
  std::vector<KeyCode> spares;
};

KeyboardPlan plan_keyboard(Display* d, unsigned group) {
  KeyboardPlan plan;
  XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return plan;
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
    const int groups = XkbKeyNumGroups(xkb, kc);
    if (groups == 0) {
      if (kc > 8) plan.spares.push_back(static_cast<KeyCode>(kc));
      continue;
    }
    const unsigned g = group < static_cast<unsigned>(groups) ? group : 0;
    XkbKeyTypePtr type = XkbKeyKeyType(xkb, kc, g);
    const int width = XkbKeyGroupsWidth(xkb, kc);
    for (int level = 0; level < 2 && level < type->num_levels; ++level) {
      if (level == 1) {
        // Level two only where Shift alone reaches it.
        bool shift_reaches = false;
        for (int m = 0; m < type->map_count; ++m)
          if (type->map[m].active && type->map[m].level == 1 && type->map[m].mods.mask == ShiftMask)
            shift_reaches = true;
        if (!shift_reaches) continue;
      } else if (type->mods.mask & ~ShiftMask & ~LockMask) {
        // Keys whose first level depends on other modifiers (keypad) are left out.
        continue;
      }
      KeySym sym = XkbKeySymsPtr(xkb, kc)[g * width + level];
      if (sym == NoSymbol) continue;
      const char32_t cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
      if (cp < 0x20 || cp == 0x7F) continue;
      if (!plan.direct.contains(cp) || (plan.direct[cp].shift && level == 0))
        plan.direct[cp] = {static_cast<KeyCode>(kc), level == 1};
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  return plan;
}

// Puts one symbol each on `keys` (or clears them) with one map change.
void map_spares(Display* d, const std::vector<std::pair<KeyCode, KeySym>>& keys) {
  if (keys.empty()) return;
  XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return;
  XkbMapChangesRec changes{};
  int lo = 255, hi = 0;
  for (auto [kc, sym] : keys) {
    int types[XkbNumKbdGroups] = {XkbOneLevelIndex};
    if (sym == NoSymbol) {
      XkbChangeTypesOfKey(xkb, kc, 0, XkbGroup1Mask, types, &changes);
    } else {
      XkbChangeTypesOfKey(xkb, kc, 1, XkbGroup1Mask, types, &changes);
      XkbResizeKeySyms(xkb, kc, 1)[0] = sym;
    }
    lo = std::min<int>(lo, kc);
    hi = std::max<int>(hi, kc);
  }
  changes.changed |= XkbKeySymsMask;
  changes.first_key_sym = static_cast<KeyCode>(lo);
  changes.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
  XkbChangeMap(d, xkb, &changes);
  XSync(d, False);
  XkbFreeKeyboard(xkb, 0, True);
}

class X11WindowSystem final : public WindowSystem {
 public:
  MonotonicTime now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

  WindowId foreground_window() override {
    auto& c = connections();
    if (!c.xcb) return 0;
    if (c.has_wm()) {
      if (auto active = c.cardinal(c.root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
          active && *active && c.exists(*active))
        return *active;
    }
    const auto focus = c.input_focus();
    if (!focus || focus == c.root) return 0;
    const auto top = c.top_level(focus);
    // Under a window manager the focus left on a window it does not manage
    // (its own fallback window once the active client has gone) is no
    // application's.
    if (c.has_wm() && top && c.property(top, c.atom("WM_STATE"), XCB_ATOM_ANY, 2).empty()) return 0;
    return top;
  }
  bool is_window(WindowId w) override {
    auto& c = connections();
    return c.xcb && w && c.exists(static_cast<xcb_window_t>(w));
  }
  std::optional<std::uint32_t> window_process(WindowId w) override {
    auto& c = connections();
    if (!c.xcb || !w) return std::nullopt;
    return client_pid(c, static_cast<xcb_window_t>(w));
  }
  std::optional<WindowId> focus_in_window(WindowId top) override {
    auto& c = connections();
    if (!c.xcb) return std::nullopt;
    return focus_within(c, c.input_focus(), top);
  }
  // `focus` when it lies inside the top-level `top`.
  static std::optional<WindowId> focus_within(Connections& c, xcb_window_t focus, WindowId top) {
    if (!focus) return std::nullopt;
    xcb_window_t w = focus;
    for (int depth = 0; depth < 64 && w && w != c.root; ++depth) {
      if (w == top) return focus;
      auto p = c.parent_of(w);
      if (!p) return std::nullopt;
      w = *p;
    }
    // With a window manager the focus may sit on the frame around the client.
    if (c.top_level(focus) == top) return focus;
    auto frame = c.parent_of(static_cast<xcb_window_t>(top));
    if (frame && (focus == *frame)) return top;
    return std::nullopt;
  }
  bool is_enabled(WindowId w) override { return is_window(w); }
  std::string window_title(WindowId w) override {
    auto& c = connections();
    if (!c.xcb || !w) return {};
    const xcb_window_t top = c.top_level(static_cast<xcb_window_t>(w));
    if (!top) return {};
    // At most 4 KiB of title.
    auto bytes = c.property(top, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"), 1024);
    return std::string(bytes.begin(), bytes.end());
  }
  Result<std::uint64_t> process_start_time(std::uint32_t pid) override {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!pid || !std::getline(in, line)) return fail("process gone");
    return linux_x11::stat_start_time(line);
  }
  std::string process_image_name(std::uint32_t pid) override {
    char buffer[4096];
    const auto path = "/proc/" + std::to_string(pid) + "/exe";
    const auto n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string image(buffer, static_cast<std::size_t>(n));
    const auto slash = image.rfind('/');
    return slash == std::string::npos ? image : image.substr(slash + 1);
  }
  std::uint32_t own_process_id() override { return static_cast<std::uint32_t>(::getpid()); }

  bool is_iconic(WindowId w) override {
    auto& c = connections();
    if (!c.xcb) return false;
    auto state = c.property(static_cast<xcb_window_t>(w), c.atom("WM_STATE"), XCB_ATOM_ANY, 2);
    if (linux_x11::iconic_state(state)) return true;
    auto attrs = reply(xcb_get_window_attributes_reply(
        c.xcb, xcb_get_window_attributes(c.xcb, static_cast<xcb_window_t>(w)), nullptr));
    return attrs && attrs->map_state == XCB_MAP_STATE_UNMAPPED;
  }
  void restore_window(WindowId w) override {
    auto& c = connections();
    if (!c.xcb) return;
    // An error changes nothing: the wait below tells.
    const XcbError ignored(xcb_request_check(c.xcb, xcb_map_window_checked(c.xcb, static_cast<xcb_window_t>(w))));
    // Wait until it is viewable (a window manager maps the frame first).
    const auto deadline = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < deadline) {
      auto attrs = reply(xcb_get_window_attributes_reply(
          c.xcb, xcb_get_window_attributes(c.xcb, static_cast<xcb_window_t>(w)), nullptr));
      if (!attrs || attrs->map_state == XCB_MAP_STATE_VIEWABLE) return;
      std::this_thread::sleep_for(5ms);
    }
  }
  bool request_activation(WindowId w) override {
    auto& c = connections();
    if (!c.xcb || !c.exists(static_cast<xcb_window_t>(w))) return false;
    if (c.has_wm()) {
      xcb_client_message_event_t e{};
      e.response_type = XCB_CLIENT_MESSAGE;
      e.format = 32;
      e.window = static_cast<xcb_window_t>(w);
      e.type = c.atom("_NET_ACTIVE_WINDOW");
      e.data.data32[0] = 2;
      e.data.data32[1] = c.server_time();
      XcbError err(xcb_request_check(
          c.xcb, xcb_send_event_checked(c.xcb, 0, c.root,
                                        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                        reinterpret_cast<const char*>(&e))));
      return !err;
    }
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    const XcbError ignored(xcb_request_check(
        c.xcb,
        xcb_configure_window_checked(c.xcb, static_cast<xcb_window_t>(w), XCB_CONFIG_WINDOW_STACK_MODE, &above)));
    XcbError err(xcb_request_check(c.xcb, xcb_set_input_focus_checked(c.xcb, XCB_INPUT_FOCUS_PARENT,
                                                                      static_cast<xcb_window_t>(w), XCB_CURRENT_TIME)));
    return !err;
  }

  bool keys_held() override {
    auto& c = connections();
    if (!c.xlib) return false;
    char keys[32];
    XQueryKeymap(c.xlib, keys);
    for (char k : keys)
      if (k) return true;
    Window root_return, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(c.xlib, DefaultRootWindow(c.xlib), &root_return, &child, &rx, &ry, &wx, &wy, &mask);
    return (mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) != 0;
  }

  PasteChord paste_chord(WindowId w) override {
    auto& c = connections();
    if (!c.xcb) return PasteChord::ctrl_v;
    auto bytes = c.property(static_cast<xcb_window_t>(w), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 1024);
    return linux_x11::paste_chord_for_class(bytes);
  }

  // The keys of a chord, each step pressing (or releasing) one or two keys.
  std::vector<std::vector<std::pair<KeyCode, bool>>> chord_steps(Display* d, PasteChord chord) {
    const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    const KeyCode v = XKeysymToKeycode(d, XK_v);
    const KeyCode insert = XKeysymToKeycode(d, XK_Insert);
    if (chord == PasteChord::ctrl_v && !v) chord = PasteChord::shift_insert_primary;
    if (chord == PasteChord::shift_insert_primary)
      return {{{shift, true}}, {{insert, true}}, {{insert, false}}, {{shift, false}}};
    if (chord == PasteChord::ctrl_shift_v)
      return {{{ctrl, true}, {shift, true}}, {{v, true}}, {{v, false}}, {{shift, false}, {ctrl, false}}};
    return {{{ctrl, true}}, {{v, true}}, {{v, false}}, {{ctrl, false}}};
  }

  ChordOutcome send_paste_chord(PasteChord chord, WindowId target) override {
    ChordOutcome out;
    auto& c = connections();
    if (!c.xlib || !c.xcb) return out;
    const auto steps = chord_steps(c.xlib, chord);
    out.keys_from = c.server_time();
    // All four steps under one grab with the focus confirmed in the target.
    if (!grab_focus_of(c, target)) return out;
    for (const auto& step : steps) {
      bool ok = true;
      for (auto [key, down] : step) ok = ok && key && XTestFakeKeyEvent(c.xlib, key, down, CurrentTime);
      if (!ok) break;
      ++out.accepted;
    }
    XUngrabServer(c.xlib);
    XSync(c.xlib, False);
    out.keys_to = c.server_time();
    return out;
  }
  void release_paste_chord(PasteChord chord, int accepted) override {
    auto& c = connections();
    if (!c.xlib || accepted <= 0 || accepted >= 4) return;
    auto steps = chord_steps(c.xlib, chord);
    if (accepted >= 2)
      for (auto [key, down] : steps[2]) XTestFakeKeyEvent(c.xlib, key, False, CurrentTime);
    for (auto [key, down] : steps[3]) XTestFakeKeyEvent(c.xlib, key, False, CurrentTime);
    XSync(c.xlib, False);
  }

  // Takes the server for the next batch of keys, with the focus inside
  // `target`; false (and no grab) when the focus lies elsewhere. The focus
  // is placed through our other connection before the grab and confirmed
  // unchanged under it, so the check never walks windows while the server
  // waits for us.
  bool grab_focus_of(Connections& c, WindowId target) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const xcb_window_t checked = c.input_focus();
      if (!focus_within(c, checked, target)) return false;
      XGrabServer(c.xlib);
      Window focus = None;
      int revert = 0;
      XGetInputFocus(c.xlib, &focus, &revert);
      if (focus == checked && checked != 0) return true;
      XUngrabServer(c.xlib);
      XFlush(c.xlib);
    }
    return false;
  }

  // Waits until the target has handled every key sent before: its answer
  // to a ping comes after them. Windows that do not answer pings get a
  // short settle.
  // `keys`: how many keys went out since the last barrier; a toolkit takes
  // a few milliseconds for each.
  void barrier(Connections& c, WindowId target, std::size_t keys) {
    XSync(c.xlib, False);
    const auto w = static_cast<xcb_window_t>(target);
    auto protocols = c.property(w, c.atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, 64);
    const xcb_atom_t ping = c.atom("_NET_WM_PING");
    if (!linux_x11::lists_atom(protocols, ping)) {
      std::this_thread::sleep_for(60ms);
      return;
    }
    const std::uint32_t stamp = ++ping_counter_;
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = w;
    e.type = c.atom("WM_PROTOCOLS");
    e.data.data32[0] = ping;
    e.data.data32[1] = stamp;
    e.data.data32[2] = w;
    XcbError err(xcb_request_check(
        c.xcb, xcb_send_event_checked(c.xcb, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e))));
    if (err) return;
    c.wait_event(3s + std::chrono::milliseconds(10 * keys), [&](xcb_generic_event_t* ev) {
      if ((ev->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
      auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
      return m->data.data32[0] == ping && m->data.data32[1] == stamp;
    });
  }

  TypingOutcome type_text(std::u16string_view text, WindowId target, const std::function<bool()>& between) override {
    TypingOutcome out;
    auto& c = connections();
    if (!c.xlib || !c.xcb) {
      out.refused_before_any = true;
      return out;
    }
    Display* d = c.xlib;
    // Code points with their UTF-16 widths.
    std::vector<std::pair<char32_t, std::size_t>> chars;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char32_t u = text[i];
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size()) {
        chars.push_back({0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00), 2});
        ++i;
      } else {
        chars.push_back({u, 1});
      }
    }
    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    KeyboardPlan plan = plan_keyboard(d, state.group);
    const bool needs_spares = std::any_of(chars.begin(), chars.end(), [&](auto& ch) {
      return !plan.direct.contains(ch.first) && ch.first != U'\n' && ch.first != U'\t';
    });
    if (needs_spares && plan.spares.empty()) {
      out.refused_before_any = true;
      return out;
    }
    // Keep one spare free of our symbols so nothing else depends on it.
    const std::size_t room = std::max<std::size_t>(1, plan.spares.size() > 1 ? plan.spares.size() - 1 : 1);
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    const KeyCode enter = XKeysymToKeycode(d, XK_Return);
    const KeyCode tab = XKeysymToKeycode(d, XK_Tab);
    const bool caps_locked = state.locked_mods & LockMask;
    if (caps_locked) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
    std::vector<KeyCode> mapped;
    std::size_t pending_keys = 0;
    const auto restore = [&] {
      barrier(c, target, pending_keys);
      std::vector<std::pair<KeyCode, KeySym>> clear;
      for (auto kc : mapped) clear.push_back({kc, NoSymbol});
      map_spares(d, clear);
      if (caps_locked) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
      XSync(d, False);
    };
    std::size_t i = 0;
    bool first = true;
    while (i < chars.size()) {
      // One round: the following characters whose extra symbols fit the spares.
      std::map<char32_t, KeyCode> round;
      std::size_t j = i;
      for (; j < chars.size(); ++j) {
        const char32_t cp = chars[j].first;
        if (plan.direct.contains(cp) || cp == U'\n' || cp == U'\t' || round.contains(cp)) continue;
        if (round.size() == room) break;
        round[cp] = plan.spares[round.size()];
      }
      if (!first) {
        // The target has handled every key so far; the check then holds for
        // the keys that follow at once.
        if (!round.empty()) {
          barrier(c, target, pending_keys);
          pending_keys = 0;
        }
        if (!between()) {
          restore();
          return out;
        }
      }
      if (!round.empty()) {
        std::vector<std::pair<KeyCode, KeySym>> keys;
        for (auto [cp, kc] : round) {
          keys.push_back({kc, static_cast<KeySym>(cp < 0x100 && cp >= 0x20 ? cp : (0x01000000 | cp))});
          if (std::find(mapped.begin(), mapped.end(), kc) == mapped.end()) mapped.push_back(kc);
        }
        map_spares(d, keys);
        // The target takes the new symbols before the keys that use them: a
        // browser that refreshes its keymap some time after the change's
        // notice read the first key after a change with the old symbol.
        barrier(c, target, 0);
      }
      first = false;
      // The round goes out in small batches. Each batch is sent under a
      // server grab that first confirms the focus is still where it was
      // checked: no other client can move the focus between that check and
      // the batch's keys, so no key of it reaches another window.
      for (std::size_t b = i; b < j; b += kTypingBatch) {
        const std::size_t batch_end = std::min(j, b + kTypingBatch);
        if (!grab_focus_of(c, target)) {
          restore();
          return out;
        }
        bool ok = true;
        for (std::size_t k = b; k < batch_end && ok; ++k) {
          const char32_t cp = chars[k].first;
          KeyCode key;
          bool shifted = false;
          if (cp == U'\n') {
            key = enter;
          } else if (cp == U'\t') {
            key = tab;
          } else if (auto it = plan.direct.find(cp); it != plan.direct.end()) {
            key = it->second.code;
            shifted = it->second.shift;
          } else {
            key = round.at(cp);
          }
          ok = key != 0;
          if (ok && shifted) ok = XTestFakeKeyEvent(d, shift, True, CurrentTime);
          ok = ok && XTestFakeKeyEvent(d, key, True, CurrentTime) && XTestFakeKeyEvent(d, key, False, CurrentTime);
          if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
          if (ok) {
            out.units_sent += chars[k].second;
            ++pending_keys;
          }
        }
        XUngrabServer(d);
        XFlush(d);
        if (!ok) {
          restore();
          return out;
        }
      }
      i = j;
    }
    restore();
    out.completed = true;
    return out;
  }

 private:
  std::atomic<std::uint32_t> ping_counter_{0};
};

}  // namespace

std::unique_ptr<WindowSystem> make_x11_window_system() { return std::make_unique<X11WindowSystem>(); }

}  // namespace kiv::ports
