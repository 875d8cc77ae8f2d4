/*
 * Drives synthetic paste and clipboard checks for the input self-test. A test window lives on its
 * own thread with its own X connection, counts the keys it receives and compares the text it is
 * given; opaque_operation starts it on first use, then reads its counters, hides it or captures it
 * as a paste target. The window thread and the callers share counters_, and the window id passes
 * once through a promise. clipboard_operation needs no window: it writes known texts through the
 * clipboard layer and reports what it finds.
 */
#include "delivery/input_fixtures.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "delivery/utf16_text.hpp"
#include "ports/linux/x_display.hpp"

namespace kiv::delivery {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kBaseline = "Kiv synthetic clipboard baseline";
constexpr std::string_view kPending = "Kiv synthetic pending paste";
constexpr std::string_view kLaterCopy = "Kiv synthetic later user copy";
constexpr std::string_view kDelayedReceipt = "未确认🙂";
// Five UTF-16 units: three characters of one unit each and an emoji that takes a surrogate pair.
// The match in host_thread counts in these units, not in bytes or characters.
constexpr std::u16string_view kOpaquePasteText = u"不透明🙂";

// XCB replies come from malloc and belong to the caller, so they are freed with free, not delete.
// A null reply is fine, as unique_ptr then skips the deleter.
template <class T>
std::unique_ptr<T, decltype(&std::free)> reply(T* r) {
  return std::unique_ptr<T, decltype(&std::free)>(r, &std::free);
}

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto r = reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

// The thread works on this object's members, so it has to end before they are destroyed. Its event
// loop sees the stop within one 100 ms poll, but the wait for the window to become viewable does
// not look at it.
InputFixtures::~InputFixtures() {
  if (host_thread_.joinable()) {
    host_thread_.request_stop();
    host_thread_.join();
  }
}

std::uint64_t InputFixtures::start_opaque_host() {
  // A start that fails or times out still counts as done, so later calls return the stored host_
  // and never start a second thread.
  std::call_once(host_once_, [this] {
    std::promise<std::uint64_t> ready;
    auto window = ready.get_future();
    try {
      host_thread_ =
          std::jthread([this, r = std::move(ready)](std::stop_token stop) mutable { host_thread(std::move(r), stop); });
    } catch (const std::system_error&) {
      return;
    }
    // The thread can sleep 200 times 10 ms, about 2 s, before it reports the window, so the limit
    // here has to stay above that.
    if (window.wait_for(3s) == std::future_status::ready) host_ = window.get();
  });
  return host_;
}

void InputFixtures::host_thread(std::promise<std::uint64_t> ready, std::stop_token stop) {
  xcb_connection_t* c = ports::connect_x_display();
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    // Zero is the failure value: opaque_operation turns it into kOpaqueHostUnavailable.
    ready.set_value(0);
    return;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  // The values must follow the order of the mask bits, back pixel before event mask, because the
  // server matches them by position.
  const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 80, 80, 420, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  const std::string_view title = "KivSyntheticOpaqueHost";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  const std::string wm_class = "KivSyntheticOpaqueHost\0KivSyntheticOpaqueHost\0";
  // WM_CLASS is two names, each ended by a zero byte: (22 + 1) * 2 = 46 bytes. The length is given
  // in full because a view made from the bare literal would stop at the first zero.
  xcb_change_property(
      c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
      static_cast<std::uint32_t>(std::string_view("KivSyntheticOpaqueHost\0KivSyntheticOpaqueHost\0", 46).size()),
      "KivSyntheticOpaqueHost\0KivSyntheticOpaqueHost\0");
  (void)wm_class;
  const xcb_atom_t clipboard = intern(c, "CLIPBOARD");
  const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
  const xcb_atom_t property = intern(c, "KIV_OPAQUE_PASTE");
  xcb_map_window(c, window);
  xcb_flush(c);
  // The keyboard map, to tell which keys are v and Return.
  auto setup = xcb_get_setup(c);
  const auto first = setup->min_keycode;
  // X keycodes run from 8 to 255 at most, so the count is no more than 248 and fits in eight bits.
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto mapping = reply(xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr));
  // Takes the first symbol of the key's row, the one without modifiers. With 7 symbols per key,
  // the key at first + 2 starts at index 14. Keys outside the map give 0, which matches no test
  // below.
  const auto symbol_of = [&](xcb_keycode_t key) -> xcb_keysym_t {
    if (!mapping || key < first || key - first >= count) return 0;
    return xcb_get_keyboard_mapping_keysyms(mapping.get())[(key - first) * mapping->keysyms_per_keycode];
  };
  // Wait until it is viewable, then take the focus.
  for (int i = 0; i < 200; ++i) {
    // X refuses the input focus to a window that is not viewable, so activation waits for the map
    // to take effect. After 200 tries it goes on regardless.
    auto attrs = reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE) break;
    std::this_thread::sleep_for(10ms);
  }
  platform_.environment().windows.request_activation(window);
  ready.set_value(window);
  while (!stop.stop_requested() && !xcb_connection_has_error(c)) {
    // The timeout lets the loop notice a stop request while no events arrive. The inner loop then
    // empties the queue, since one read may bring in several events that poll would not signal
    // again.
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&fd, 1, 100);
    while (auto* e = xcb_poll_for_event(c)) {
      // The top bit marks events sent by another client, as selection answers usually are. Left
      // in, SelectionNotify would read as 159 instead of 31 and be missed.
      const auto type = e->response_type & 0x7F;
      if (type == XCB_KEY_PRESS) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        const auto sym = symbol_of(k->detail);
        if ((sym == 'v' || sym == 'V') && (k->state & XCB_MOD_MASK_CONTROL)) {
          counters_.pastes.fetch_add(1);
          // This only asks for the text; it arrives later as a SelectionNotify event. The key's
          // own time is passed so that the request refers to the moment of the paste.
          xcb_convert_selection(c, window, clipboard, utf8, property, k->time);
          xcb_flush(c);
        } else if (sym == 0xff0d) {  // Return
          counters_.enters.fetch_add(1);
        }
      } else if (type == XCB_SELECTION_NOTIFY) {
        auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
        // No property means that the conversion was refused or the selection has no owner, so the
        // flag stays as it was.
        if (n->property != XCB_ATOM_NONE) {
          // The 1 deletes the property once it is read to its end. The length counts 4-byte units,
          // so 1024 reads at most 4096 bytes.
          auto p = reply(xcb_get_property_reply(c, xcb_get_property(c, 1, window, property, utf8, 0, 1024), nullptr));
          if (p) {
            const std::string_view text(static_cast<const char*>(xcb_get_property_value(p.get())),
                                        static_cast<std::size_t>(xcb_get_property_value_length(p.get())));
            // For the five-unit text, four units leave the flag alone, the exact five set it and
            // six clear it.
            auto units = to_utf16(text);
            // A text as long as the expected one sets or clears the flag:
            // only the expected text itself, nothing after it, is a match.
            if (units && units->size() >= kOpaquePasteText.size())
              counters_.text_matches.store(*units == kOpaquePasteText);
          }
        }
      }
      std::free(e);
    }
  }
  xcb_destroy_window(c, window);
  xcb_disconnect(c);
}

Result<json::Value> InputFixtures::opaque_operation(std::string_view name) {
  const auto host = start_opaque_host();
  if (!host) return fail(std::string(kOpaqueHostUnavailable));
  auto& w = platform_.environment().windows;
  if (name == "hide") {
    xcb_connection_t* c = ports::connect_x_display();
    if (!xcb_connection_has_error(c)) {
      xcb_unmap_window(c, static_cast<xcb_window_t>(host));
      // The answer itself is not needed. Waiting for it makes sure the server has handled the
      // unmap before the connection closes.
      auto r = reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    xcb_disconnect(c);
    json::Value v = json::Value::object();
    v["ok"] = true;
    return v;
  }
  if (name == "status") {
    json::Value v = json::Value::object();
    v["pastes"] = counters_.pastes.load();
    v["enters"] = counters_.enters.load();
    v["text_matches"] = counters_.text_matches.load();
    return v;
  }
  if (name == "capture") {
    const auto own = w.own_process_id();
    const auto deadline = w.now() + 2s;
    for (;;) {
      // The window belongs to this process, hence its own process id. Both the foreground and the
      // focus must be the window itself before a target is taken.
      auto focus = platform_.paste().focus_of_window(host, own);
      if (w.foreground_window() == host && focus && *focus == host) {
        // Old state goes first, because report_compat_paste_target reads the current generations
        // on entry and a later clear would make its target stale.
        platform_.clear_paste_target();
        platform_.invalidate_uia_captures();
        return platform_.paste().report_compat_paste_target(host, own);
      }
      if (w.now() >= deadline) return fail(std::string(kOpaqueFocusUnavailable));
      w.sleep_for(10ms);
    }
  }
  return fail(std::string(kUnknownOpaqueOperation));
}

Result<json::Value> InputFixtures::clipboard_operation(std::string_view name) {
  auto& layer = platform_.clipboard();
  const auto selection = ports::Selection::clipboard;
  if (name == "seed") {
    if (auto ok = layer.seed_synthetic(kBaseline); !ok) return fail(ok.error());
    json::Value v = json::Value::object();
    v["ok"] = true;
    return v;
  }
  if (name == "status") {
    auto baseline = layer.check_synthetic(kBaseline, true);
    if (!baseline) return fail(baseline.error());
    // The value reported as pending is about kDelayedReceipt, not the kPending text that the race
    // operation writes.
    auto pending = layer.check_synthetic(kDelayedReceipt, false);
    if (!pending) return fail(pending.error());
    json::Value v = json::Value::object();
    v["baseline"] = *baseline;
    v["pending"] = *pending;
    return v;
  }
  // Three rounds of write and restore: an undisturbed one must bring the baseline back, one with a
  // newer copy in between must leave that copy, and one with an altered marker must be refused.
  if (name == "race") {
    if (auto ok = layer.seed_synthetic(kBaseline); !ok) return fail(ok.error());
    auto t1 = layer.write_transaction(selection, kPending, {});
    if (!t1) return fail(t1.error());
    bool restored = layer.restore(*t1);
    auto check = layer.check_synthetic(kBaseline, true);
    if (!check) return fail(check.error());
    restored = restored && *check;
    auto t2 = layer.write_transaction(selection, kPending, {});
    if (!t2) return fail(t2.error());
    if (auto ok = layer.seed_synthetic(kLaterCopy); !ok) return fail(ok.error());
    // Here a refused restore is the good outcome, hence the negation.
    bool preserved = !layer.restore(*t2);
    check = layer.check_synthetic(kLaterCopy, true);
    if (!check) return fail(check.error());
    preserved = preserved && *check;
    auto t3 = layer.write_transaction(selection, kPending, {});
    if (!t3) return fail(t3.error());
    // Flipping one bit changes the byte whatever its value, so the marker can no longer equal the
    // one written.
    t3->marker[0] ^= 1;
    const bool wrong_marker_rejected = !layer.restore(*t3);
    // A refused restore may leave the pending text in place, so the baseline is written again for
    // the next operation.
    if (auto ok = layer.seed_synthetic(kBaseline); !ok) return fail(ok.error());
    json::Value v = json::Value::object();
    v["restored"] = restored;
    v["later_copy_preserved"] = preserved;
    v["wrong_marker_rejected"] = wrong_marker_rejected;
    return v;
  }
  return fail(std::string(kUnknownClipboardOperation));
}

}  // namespace kiv::delivery
