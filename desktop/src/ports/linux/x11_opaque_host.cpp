/*
 * Opens a window on an X connection of its own and calls back when Ctrl+V, Return or pasted text
 * reaches it. open() comes first: it creates the window and stores the atoms and the keyboard map
 * that serve() needs. On Ctrl+V, serve() asks the clipboard's owner for text, and the answer
 * arrives as a separate event, perhaps in a later call. hide() uses a second, short-lived
 * connection and takes only the window id from the object.
 */
#include "ports/linux/x11_opaque_host.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "ports/linux/handles.hpp"
#include "ports/linux/x_display.hpp"

namespace kiv::ports {

using namespace std::chrono_literals;

namespace {

// The 0 lets the server create an atom that does not exist yet. A failed request gives
// XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto r = reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

class X11OpaqueHost final : public OpaqueHost {
 public:
  ~X11OpaqueHost() override {
    // open() stores the connection even when it failed, and XCB wants such an object disconnected
    // too. Only an object never opened has null here.
    if (!c_) return;
    if (window_) xcb_destroy_window(c_, window_);
    xcb_disconnect(c_);
  }

  WindowId open() override {
    c_ = connect_x_display();
    if (xcb_connection_has_error(c_)) return 0;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    // XCB reads the values in rising order of their mask bits, so the background pixel must stand
    // before the event mask.
    const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 80, 80, 420, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    const std::string_view title = "KivSyntheticOpaqueHost";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    // The length is explicit because a view made from the literal alone would end at the first
    // NUL. Each name has 22 characters and a NUL: 2 × 23 = 46.
    const std::string_view wm_class("KivSyntheticOpaqueHost\0KivSyntheticOpaqueHost\0", 46);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
    clipboard_ = intern(c_, "CLIPBOARD");
    utf8_ = intern(c_, "UTF8_STRING");
    property_ = intern(c_, "KIV_OPAQUE_PASTE");
    xcb_map_window(c_, window_);
    xcb_flush(c_);
    // The keyboard map, to tell which keys are v and Return.
    auto setup = xcb_get_setup(c_);
    first_ = setup->min_keycode;
    // Both ends count: keycodes 8 to 255 give 248.
    count_ = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    mapping_.reset(xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, first_, count_), nullptr));
    // Wait until it is viewable.
    for (int i = 0; i < 200; ++i) {
      auto attrs = reply(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window_), nullptr));
      if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE) break;
      std::this_thread::sleep_for(10ms);
    }
    // The id is returned even if 200 rounds of 10 ms, about 2 s, pass without the window becoming
    // viewable.
    return window_;
  }

  bool serve(std::chrono::milliseconds slice, const OpaqueHostEvents& events) override {
    if (!c_ || xcb_connection_has_error(c_)) return false;
    pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(slice.count()));
    while (XcbEvent event{xcb_poll_for_event(c_)}) {
      auto* e = event.get();
      // The top bit marks events sent by another client. A selection's owner answers that way, so
      // its notice would go unrecognised with the bit left in.
      const auto type = e->response_type & 0x7F;
      if (type == XCB_KEY_PRESS) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        const auto sym = symbol_of(k->detail);
        if ((sym == 'v' || sym == 'V') && (k->state & XCB_MOD_MASK_CONTROL)) {
          if (events.paste) events.paste();
          // The owner writes the text into property_ on this window, then sends the selection
          // notice handled below.
          xcb_convert_selection(c_, window_, clipboard_, utf8_, property_, k->time);
          xcb_flush(c_);
        } else if (sym == 0xff0d) {  // Return
          if (events.enter) events.enter();
        }
      } else if (type == XCB_SELECTION_NOTIFY) {
        auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
        // No property means that the conversion was refused or the clipboard has no owner.
        if (n->property != XCB_ATOM_NONE) {
          auto p =
              reply(xcb_get_property_reply(c_, xcb_get_property(c_, 1, window_, property_, utf8_, 0, 1024), nullptr));
          // The read stops at 1024 units of 4 bytes, so longer text is cut at 4096 bytes. The view
          // points into the reply and is valid only during the callback.
          if (p && events.pasted_text)
            events.pasted_text(std::string_view(static_cast<const char*>(xcb_get_property_value(p.get())),
                                                static_cast<std::size_t>(xcb_get_property_value_length(p.get()))));
        }
      }
    }
    return !xcb_connection_has_error(c_);
  }

  void hide() override {
    const auto window = window_;
    xcb_connection_t* c = connect_x_display();
    if (!xcb_connection_has_error(c)) {
      xcb_unmap_window(c, window);
      // The answer is unused. Waiting for it ensures that the server has handled the unmap before
      // hide() returns.
      auto r = reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    xcb_disconnect(c);
  }

 private:
  // Takes the first symbol of the key, the one without Shift. With first_ 8 and 7 symbols per key,
  // keycode 55 reads index 47 × 7 = 329. A missing map or a key outside it gives 0.
  xcb_keysym_t symbol_of(xcb_keycode_t key) const {
    if (!mapping_ || key < first_ || key - first_ >= count_) return 0;
    return xcb_get_keyboard_mapping_keysyms(mapping_.get())[(key - first_) * mapping_->keysyms_per_keycode];
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = XCB_ATOM_NONE;
  xcb_atom_t utf8_ = XCB_ATOM_NONE;
  xcb_atom_t property_ = XCB_ATOM_NONE;
  xcb_keycode_t first_ = 0;
  std::uint8_t count_ = 0;
  XcbReply<xcb_get_keyboard_mapping_reply_t> mapping_;
};

}  // namespace

std::unique_ptr<OpaqueHost> make_x11_opaque_host() { return std::make_unique<X11OpaqueHost>(); }

}  // namespace kiv::ports
