/*
 * Serves and reads the X11 CLIPBOARD and PRIMARY selections over xcb. One worker thread keeps a
 * long-lived connection and answers other clients' requests; public calls that need that
 * connection are queued as commands, wake the thread through an eventfd and wait for a result.
 * Reading a selection, even one we own, uses a short-lived second connection on the caller's
 * thread, so the worker stays free to serve it. The state of each selection is shared under one
 * mutex, while increment transfers belong to the worker alone. An ownership is told apart by its
 * epoch: owner window and server time.
 */
#include "ports/linux/x11_clipboard.hpp"
#include "ports/linux/handles.hpp"
#include "ports/linux/x_display.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace kiv::ports {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The most targets a backup accepts; it also bounds the length of a MULTIPLE list.
constexpr std::size_t kMaxTargets = 64;
// The limit for a whole backup, all its targets together, not for each one.
constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
// Both the size of one property read and the largest data sent in a single property; anything
// above it goes out in increments. It is a multiple of 4, so a full chunk never splits a 16 or 32
// bit element.
constexpr std::size_t kChunk = 256 * 1024;
// How long a paste we sent may still be read late.
constexpr auto kKeptPasteLife = std::chrono::seconds(60);
// An increment transfer whose requestor asked for no chunk for this long is
// dropped.
constexpr auto kTransferQuiet = 10s;

// Creates the atom when the server does not have it yet. A failed request gives XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto r = reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Empty when the server does not know the atom, which backup takes as an unreadable target. Names
// are cut at 4096 bytes.
std::string atom_name(xcb_connection_t* c, xcb_atom_t a) {
  auto r = reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr));
  if (!r) return {};
  const int n = std::min(xcb_get_atom_name_name_length(r.get()), 4096);
  return std::string(xcb_get_atom_name_name(r.get()), static_cast<std::size_t>(n));
}

// Decides which conversions count as a text fetch. The prefix test also takes forms with
// parameters, such as "text/plain;charset=utf-8".
bool is_text_target(std::string_view t) {
  return t == "UTF8_STRING" || t == "STRING" || t == "TEXT" || t.starts_with("text/plain");
}

// Targets that ask about the selection or have an effect on its owner, so a backup must not
// convert them: DELETE, for one, asks the owner to delete the selected content.
bool is_meta_target(std::string_view t) {
  return t == "TARGETS" || t == "TIMESTAMP" || t == "MULTIPLE" || t == "SAVE_TARGETS" || t == "DELETE" ||
         t == "INSERT_SELECTION" || t == "INSERT_PROPERTY";
}

// Types whose value is the id of a server resource. Copying the bytes would save only the id,
// which means nothing once its owner frees the resource.
bool is_resource_type(std::string_view t) {
  return t == "PIXMAP" || t == "BITMAP" || t == "DRAWABLE" || t == "WINDOW" || t == "COLORMAP";
}

// The process behind a window as the X-Resource extension tells it; 0 when the server gives no
// answer or no process id.
std::uint32_t requestor_pid(xcb_connection_t* c, xcb_window_t w) {
  xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto r = reply(xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
  if (!r) return 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem; xcb_res_client_id_value_next(&it))
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
        xcb_res_client_id_value_value_length(it.data) >= 1)
      return *xcb_res_client_id_value_value(it.data);
  return 0;
}

// The X client that created `w` (its resource base); 0 when unknown.
std::uint32_t client_of(xcb_connection_t* c, xcb_window_t w) {
  xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_CLIENT_XID};
  auto r = reply(xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
  if (!r) return 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem; xcb_res_client_id_value_next(&it))
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_CLIENT_XID) && it.data->spec.client) return it.data->spec.client;
  return 0;
}

// A connection with one window for reading a selection, for one call.
class Reader {
 public:
  // On a failed connection ok_ stays false and no window is made, so callers must test ok() before
  // they read.
  Reader() {
    c_ = connect_x_display();
    if (xcb_connection_has_error(c_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    window_ = xcb_generate_id(c_);
    // Property events on our window announce the chunks of an increment transfer; without this
    // mask convert would wait for them in vain.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    property_ = intern(c_, "KIV_SELECTION");
    incr_ = intern(c_, "INCR");
    ok_ = property_ != XCB_ATOM_NONE;
  }
  ~Reader() { xcb_disconnect(c_); }
  bool ok() const { return ok_ && !xcb_connection_has_error(c_); }
  xcb_connection_t* connection() { return c_; }

  xcb_window_t owner(xcb_atom_t selection) {
    auto r = reply(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection), nullptr));
    return r ? r->owner : 0;
  }

  // One converted value: the name of its type, the bits per element and the raw bytes.
  struct Data {
    std::string type;
    int format = 8;
    std::string bytes;
  };
  // busy means that no answer or next chunk came before the deadline; refused means that the owner
  // said no or its property could not be read.
  enum class Outcome { ok, busy, refused, too_large };

  // Converts `target`; `budget` is what the data may still add.
  Outcome convert(xcb_atom_t selection, xcb_atom_t target, Clock::time_point deadline, std::size_t budget, Data& out) {
    // Removes what an earlier conversion may have left, so the value read below cannot be a stale
    // one.
    xcb_delete_property(c_, window_, property_);
    xcb_convert_selection(c_, window_, selection, target, property_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    bool notified = false;
    bool refused = false;
    wait(deadline, [&](xcb_generic_event_t* e) {
      // The top bit only marks an event sent by another client. Selection answers are sent that
      // way, so it has to be masked off before comparing.
      if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
      if (n->requestor != window_ || n->selection != selection) return false;
      notified = true;
      refused = n->property == XCB_ATOM_NONE;
      return true;
    });
    if (!notified) return Outcome::busy;
    if (refused) return Outcome::refused;
    // Deleting the property while reading it is also the signal that makes an owner start an
    // increment transfer, so the INCR case needs no extra request.
    auto first = read_property(true);
    if (!first) return Outcome::refused;
    if (first->type_atom != incr_) {
      if (first->bytes.size() > budget) return Outcome::too_large;
      out = {atom_name(c_, first->type_atom), first->format, std::move(first->bytes)};
      return Outcome::ok;
    }
    // Increments: every new value is the next chunk, an empty one the end.
    out.bytes.clear();
    // The deadline covers the whole transfer and is not renewed for each chunk. The event for the
    // INCR property itself came before the selection answer, so the first wait has already taken
    // it from the queue.
    for (;;) {
      bool arrived = false;
      wait(deadline, [&](xcb_generic_event_t* e) {
        if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        // Our own deletions raise events for the same property too; only a new value is a chunk.
        if (p->window != window_ || p->atom != property_ || p->state != XCB_PROPERTY_NEW_VALUE) return false;
        arrived = true;
        return true;
      });
      if (!arrived) return Outcome::busy;
      auto chunk = read_property(true);
      if (!chunk) return Outcome::refused;
      if (chunk->bytes.empty()) {
        out.type = atom_name(c_, chunk->type_atom);
        out.format = chunk->format;
        return Outcome::ok;
      }
      // Checked before appending, so `out` never grows past the budget. With 10 MiB already backed
      // up the budget is 6 MiB, and the chunk that would pass it ends the conversion.
      if (out.bytes.size() + chunk->bytes.size() > budget) return Outcome::too_large;
      out.bytes += chunk->bytes;
    }
  }

 private:
  struct Raw {
    xcb_atom_t type_atom;
    int format;
    std::string bytes;
  };
  // Reads the whole property piece by piece and deletes it only after the last piece. A property
  // that does not exist gives empty bytes with type None, not nullopt.
  std::optional<Raw> read_property(bool remove) {
    Raw raw{XCB_ATOM_NONE, 8, {}};
    std::uint32_t offset = 0;
    for (;;) {
      auto r = reply(xcb_get_property_reply(
          c_, xcb_get_property(c_, 0, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, offset, kChunk / 4), nullptr));
      if (!r) return std::nullopt;
      raw.type_atom = r->type;
      raw.format = r->format ? r->format : 8;
      const auto n = xcb_get_property_value_length(r.get());
      raw.bytes.append(static_cast<const char*>(xcb_get_property_value(r.get())), static_cast<std::size_t>(n));
      if (raw.bytes.size() > kMaxBytes + kChunk) return std::nullopt;
      // The protocol counts offsets in units of 4 bytes. A 600 KiB property is read at offsets 0,
      // 65536 and 131072, giving 256, 256 and 88 KiB.
      offset += static_cast<std::uint32_t>(n / 4);
      if (r->bytes_after == 0) break;
    }
    if (remove) {
      xcb_delete_property(c_, window_, property_);
      xcb_flush(c_);
    }
    return raw;
  }
  template <class Match>
  void wait(Clock::time_point deadline, Match match) {
    for (;;) {
      // Events that do not match are thrown away. The queue is drained before the clock is looked
      // at, so an answer that has already arrived counts even at the deadline.
      while (XcbEvent e{xcb_poll_for_event(c_)}) {
        if (match(e.get())) return;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || xcb_connection_has_error(c_)) return;
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 50)));
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  xcb_atom_t property_ = 0;
  xcb_atom_t incr_ = 0;
  bool ok_ = false;
};

// The constructor and destructor run while no worker does; in between, only the worker touches
// `c_`. Public methods either send it a command, open a Reader or read the shared state under the
// mutex.
class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard() {
    // Nonblocking, so neither a wake-up nor its read can stall a thread.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c_ = connect_x_display();
    // Leaves ready_ false and starts no thread; the public methods then give their failure or
    // empty result at once.
    if (xcb_connection_has_error(c_) || wake_ < 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    window_ = xcb_generate_id(c_);
    // own_now learns the server time from a property event on this window.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    const std::string_view title = "Kiv Clipboard";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    // The order must agree with index(): CLIPBOARD at 0, PRIMARY at 1.
    selections_[0] = intern(c_, "CLIPBOARD");
    selections_[1] = XCB_ATOM_PRIMARY;
    for (auto name : {"TARGETS", "TIMESTAMP", "MULTIPLE", "ATOM_PAIR", "INCR", "ATOM", "KIV_TIMESTAMP",
                      "CLIPBOARD_MANAGER", "SAVE_TARGETS", "KIV_SAVE"})
      atoms_[name] = intern(c_, name);
    // XFixes wants its version negotiated before other requests. It reports ownership changes
    // between other clients, which the core protocol does not tell us.
    auto version = reply(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
    if (version) {
      for (auto s : selections_)
        xcb_xfixes_select_selection_input(c_, root_, s,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
      xfixes_event_ = xcb_get_extension_data(c_, &xcb_xfixes_id)->first_event;
    }
    // The epochs as they stand now.
    for (int i = 0; i < 2; ++i) {
      // This reply carries no time of ownership, so an owner found at the start has an epoch with
      // time 0.
      auto r = reply(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selections_[i]), nullptr));
      held_[i].current = ClipboardEpoch{r ? r->owner : 0u, 0};
    }
    xcb_flush(c_);
    ready_ = true;
    // Started last, since the thread uses the connection, the atoms and the held state without
    // waiting for the constructor.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  ~X11Clipboard() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      // With no transfer running the worker sleeps without a timeout, so a stop request alone
      // would not wake it and the join would hang.
      poke();
      thread_.join();
    }
    // Only after the join, because the worker uses both the connection and the descriptor until it
    // ends.
    if (c_) xcb_disconnect(c_);
    if (wake_ >= 0) ::close(wake_);
  }

  // Asks the owner for its targets, then converts them one after another. The result is complete
  // or an error: a single target that fails, is too large or cannot be copied fails the whole
  // backup. A selection without an owner gives an empty list.
  Result<std::vector<ClipboardItem>> backup(Selection selection) override {
    Reader reader;
    if (!reader.ok()) return fail(std::string(kClipboardOwnerUnavailable));
    xcb_connection_t* c = reader.connection();
    const xcb_atom_t sel = selection == Selection::clipboard ? intern(c, "CLIPBOARD") : xcb_atom_t{XCB_ATOM_PRIMARY};
    if (!reader.owner(sel)) return std::vector<ClipboardItem>{};
    const auto deadline = Clock::now() + 3s;
    Reader::Data targets;
    // The list of targets may take 1 of the 3 seconds, so a dead owner is noticed early. 4096
    // bytes hold 1024 atoms.
    auto outcome = reader.convert(sel, intern(c, "TARGETS"), std::min(deadline, Clock::now() + 1s), 4096, targets);
    if (outcome == Reader::Outcome::busy) return fail(std::string(kClipboardBusyRetained));
    if (outcome != Reader::Outcome::ok || targets.format != 32 || targets.bytes.size() % 4)
      return fail(std::string(kClipboardFormatUnreadable));
    std::vector<ClipboardItem> items;
    std::size_t total = 0;
    for (std::size_t i = 0; i < targets.bytes.size(); i += 4) {
      xcb_atom_t atom;
      // The bytes of a string need not be aligned for an atom, hence the copy.
      std::memcpy(&atom, targets.bytes.data() + i, 4);
      const std::string name = atom_name(c, atom);
      if (name.empty()) return fail(std::string(kClipboardFormatUnreadable));
      if (is_meta_target(name)) continue;
      if (items.size() == kMaxTargets) return fail(std::string(kClipboardFormatUnsupported));
      Reader::Data data;
      // `total` never exceeds kMaxBytes, since convert returns ok only within the budget, so this
      // subtraction cannot wrap around.
      auto got = reader.convert(sel, atom, deadline, kMaxBytes - total, data);
      if (got == Reader::Outcome::busy) return fail(std::string(kClipboardBusyRetained));
      if (got == Reader::Outcome::too_large) return fail(std::string(kClipboardBackupTooLarge));
      if (got == Reader::Outcome::refused) return fail(std::string(kClipboardFormatUnreadable));
      // The type of the answer is tested, not the target's name, because the owner chooses the
      // type.
      if (is_resource_type(data.type)) return fail(std::string(kClipboardFormatUnsupported));
      total += data.bytes.size();
      items.push_back({name, data.type, data.format, std::move(data.bytes)});
    }
    return items;
  }

  // Takes the selection with these items, or gives it up when the list is empty. A worker that
  // does not answer in time is reported as write_failed.
  std::expected<ClipboardEpoch, OwnFailure> own(Selection selection, std::vector<ClipboardItem> items) override {
    if (!ready_) return std::unexpected(OwnFailure::owner_unavailable);
    return command<std::expected<ClipboardEpoch, OwnFailure>>([this, selection, items = std::move(items)]() mutable {
             return own_now(index(selection), std::move(items));
           })
        .value_or(std::unexpected(OwnFailure::write_failed));
  }

  ClipboardEpoch epoch(Selection selection) override {
    if (!ready_) return {};
    return command<ClipboardEpoch>([this, selection] {
             // Takes in the ownership changes the server has already sent, so the epoch is not
             // behind what happened before this call.
             sync();
             std::lock_guard lock(mutex_);
             return held_[index(selection)].current;
           })
        .value_or(ClipboardEpoch{});
  }

  // A prefix test: "abc" matches data that reads "abc\n", and empty `bytes` match whatever can be
  // read. An owner that refuses or takes longer than a second gives false.
  bool data_equals(Selection selection, const std::string& target, const std::string& bytes) override {
    Reader reader;
    if (!reader.ok()) return false;
    xcb_connection_t* c = reader.connection();
    const xcb_atom_t sel = selection == Selection::clipboard ? intern(c, "CLIPBOARD") : xcb_atom_t{XCB_ATOM_PRIMARY};
    Reader::Data data;
    if (reader.convert(sel, intern(c, target), Clock::now() + 1s, kMaxBytes, data) != Reader::Outcome::ok) return false;
    return data.bytes.starts_with(bytes);
  }

  // Reads the record without asking the worker. A fetch made under another ownership than `e`
  // gives nullopt.
  std::optional<ClipboardFetch> last_text_fetch(Selection selection, ClipboardEpoch e) override {
    std::lock_guard lock(mutex_);
    auto& h = held_[index(selection)];
    if (!h.fetch || h.fetch_epoch != e) return std::nullopt;
    return h.fetch;
  }

  // Keeps the present items for a paste whose keys were sent, so the target can still read them
  // after own() has put others in their place. An earlier kept paste is dropped even when the new
  // one is not accepted.
  void keep_for_paste(Selection selection, ClipboardEpoch epoch, PasteKeys keys) override {
    if (!ready_) return;
    command<bool>([this, which = index(selection), epoch, keys] {
      // Looked up before locking, because it waits for the server.
      const auto client = client_of(c_, static_cast<xcb_window_t>(keys.window));
      std::lock_guard lock(mutex_);
      auto& h = held_[which];
      h.paste.reset();
      // If the selection has changed hands or been replaced since `epoch`, these are no longer the
      // items that the paste was meant to deliver.
      if (h.ours != epoch || !h.items || h.items->empty() || !client) return false;
      h.paste = KeptPaste{keys, client, h.items, epoch, Clock::now() + kKeptPasteLife};
      return true;
    });
  }

  // Asks a running clipboard manager to take over the CLIPBOARD items. PRIMARY is not handed over,
  // and nothing happens when we hold no items or no manager runs.
  void hand_over() override {
    if (!ready_) return;
    command<bool>([this] {
      {
        std::lock_guard lock(mutex_);
        if (!held_[0].items || held_[0].items->empty()) return false;
      }
      auto manager =
          reply(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_["CLIPBOARD_MANAGER"]), nullptr));
      if (!manager || !manager->owner) return false;
      xcb_convert_selection(c_, window_, atoms_["CLIPBOARD_MANAGER"], atoms_["SAVE_TARGETS"], atoms_["KIV_SAVE"],
                            XCB_CURRENT_TIME);
      xcb_flush(c_);
      bool saved = false;
      // The manager reads our items before it answers. pump_until serves those requests meanwhile;
      // a plain wait would leave both sides waiting for each other.
      pump_until(Clock::now() + 1s, [&](xcb_generic_event_t* e) {
        if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
        auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
        if (n->selection != atoms_["CLIPBOARD_MANAGER"]) return false;
        saved = true;
        return true;
      });
      return saved;
    });
  }

 private:
  // The items of one ownership, shared by every conversion and increment
  // transfer that serves them: a request copies none of the data.
  using Items = std::shared_ptr<const std::vector<ClipboardItem>>;
  // What a paste we sent was asked for with, and what it gets.
  struct KeptPaste {
    PasteKeys keys;
    // The X client of the paste's window. Requests are matched by client, as a program may ask
    // from another window than the one that got the keys.
    std::uint32_t client = 0;
    Items items;
    ClipboardEpoch epoch;
    Clock::time_point until;
  };
  // The state of one selection, guarded by mutex_.
  struct Held {
    std::optional<KeptPaste> paste;
    // Null once the selection is released or another client takes it.
    Items items;
    // Our latest ownership; it keeps its value after the selection is lost, while `current`
    // follows whoever owns it now.
    ClipboardEpoch ours;
    ClipboardEpoch current;
    std::optional<ClipboardFetch> fetch;
    ClipboardEpoch fetch_epoch;
  };
  struct Transfer {  // an increment transfer in progress
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    int format;
    Items items;            // keeps `data` alive
    std::string_view data;  // the item's bytes inside `items`
    // Counted in bytes, whatever the format.
    std::size_t sent = 0;
    Clock::time_point deadline;  // pushed on by every chunk asked for
  };

  static int index(Selection s) { return s == Selection::clipboard ? 0 : 1; }

  // Runs `work` on the worker and waits for its result; nullopt after 5 seconds. The command stays
  // queued after such a timeout and may still run, so `work` must hold its arguments by value and
  // not refer to the caller's stack.
  template <class T>
  std::optional<T> command(std::function<T()> work) {
    // The worker would otherwise wait for a command that only it can run.
    if (std::this_thread::get_id() == thread_.get_id()) return work();
    // A packaged_task cannot be copied but std::function needs a copyable target, so the task is
    // shared.
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    auto future = task->get_future();
    {
      std::lock_guard lock(commands_mutex_);
      commands_.push_back([task] { (*task)(); });
    }
    poke();
    if (future.wait_for(5s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
  // Several calls before the worker looks add up to one wake-up, which is enough because it then
  // takes the whole queue.
  void poke() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void run(std::stop_token stop) {
    // Linux allows 15 characters for a thread name; this one has 13.
    pthread_setname_np(pthread_self(), "kiv-clipboard");
    // Sleeps until the server sends an event, a command arrives (the wake-up
    // descriptor) or the quietest transfer's time is up: no ticks.
    while (!stop.stop_requested() && !xcb_connection_has_error(c_)) {
      pump_until(
          next_transfer_deadline(), [](xcb_generic_event_t*) { return false; }, Commands::end_the_wait);
      run_commands();
      drop_quiet_transfers();
    }
  }

  // With no transfers this is the largest time point, which pump_until turns into a wait without a
  // timeout.
  Clock::time_point next_transfer_deadline() const {
    auto at = Clock::time_point::max();
    for (const auto& t : transfers_) at = std::min(at, t.deadline);
    return at;
  }

  void run_commands() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(commands_mutex_);
      // Taking the queue out lets other threads add commands while these run; the new ones wait
      // for the next round.
      work.swap(commands_);
    }
    for (auto& w : work) w();
  }

  // Whether a queued command ends a wait. Waits inside a command leave the
  // queue for the loop: a command sent meanwhile must not cut them short.
  enum class Commands { end_the_wait, wait_their_turn };

  // Serves events until `done` matches one or the deadline passes.
  template <class Match>
  void pump_until(Clock::time_point deadline, Match done, Commands commands = Commands::wait_their_turn) {
    for (;;) {
      // xcb may have read events into its own queue while it waited for a reply. poll would not
      // report those, so the queue is emptied before each sleep.
      while (XcbEvent e{xcb_poll_for_event(c_)}) {
        if (done(e.get())) return;
        handle(e.get());
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || xcb_connection_has_error(c_)) return;
      pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_, POLLIN, 0}};
      // Inside a command the wake-up descriptor is not watched. Its counter stays set, so the
      // loop's next wait ends at once and nothing is lost.
      const nfds_t watched = commands == Commands::end_the_wait ? 2 : 1;
      // Before blocking: what is queued goes out, or nobody answers it.
      xcb_flush(c_);
      const int timeout = deadline == Clock::time_point::max()
                              ? -1
                              : static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
      ::poll(fds, watched, timeout);
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        // Reading sets the counter back to zero; otherwise the next poll would return immediately.
        [[maybe_unused]] auto r = ::read(wake_, &n, sizeof n);
        return;  // let the loop run the commands
      }
    }
  }

  void sync() {
    // The server answers in order, so once this reply is here, the events caused by earlier
    // requests are in the queue. The request itself is only a cheap one that has a reply.
    auto r = reply(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    (void)r;
    while (XcbEvent e{xcb_poll_for_event(c_)}) handle(e.get());
  }

  // Gets a server time, stores the items, changes the owner and checks that the change took. Runs
  // on the worker, since it handles events while it waits.
  std::expected<ClipboardEpoch, OwnFailure> own_now(int which, std::vector<ClipboardItem> items) {
    // A real server time, from a change of our own property.
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, atoms_["KIV_TIMESTAMP"], XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c_);
    xcb_timestamp_t time = 0;
    pump_until(Clock::now() + 1s, [&](xcb_generic_event_t* e) {
      if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
      if (p->window != window_ || p->atom != atoms_["KIV_TIMESTAMP"]) return false;
      time = p->time;
      return true;
    });
    // Zero stands for "now" in the protocol, so it can mark that no event came within the second.
    if (!time) return std::unexpected(OwnFailure::write_failed);
    const bool release = items.empty();
    {
      std::lock_guard lock(mutex_);
      // Stored before ownership changes, so the first request after the change finds its data.
      // Transfers and a kept paste hold their own reference to the old items.
      held_[which].items = release ? nullptr : std::make_shared<const std::vector<ClipboardItem>>(std::move(items));
      held_[which].fetch.reset();
    }
    xcb_set_selection_owner(c_, release ? XCB_NONE : window_, selections_[which], time);
    // Setting the owner has no reply, and the server ignores it without an error when the time is
    // older than the last change. Asking back is how a refusal is seen.
    auto owner = reply(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selections_[which]), nullptr));
    if (!release && (!owner || owner->owner != window_)) return std::unexpected(OwnFailure::write_failed);
    // Brings in the XFixes event of our own change, which updates `current`.
    sync();
    std::lock_guard lock(mutex_);
    held_[which].ours = ClipboardEpoch{release ? 0u : window_, time};
    if (release) held_[which].current = ClipboardEpoch{0, time};
    return held_[which].ours;
  }

  // Handles one event on the worker thread. Replies to errors and events of no interest match no
  // branch and are dropped.
  void handle(xcb_generic_event_t* e) {
    const auto type = e->response_type & 0x7F;
    // Extension events are numbered from a base given by the server; 0 means that XFixes is
    // absent.
    if (xfixes_event_ && type == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e);
      std::lock_guard lock(mutex_);
      for (int i = 0; i < 2; ++i)
        if (n->selection == selections_[i]) held_[i].current = ClipboardEpoch{n->owner, n->selection_timestamp};
      return;
    }
    if (type == XCB_SELECTION_CLEAR) {
      auto* n = reinterpret_cast<xcb_selection_clear_event_t*>(e);
      std::lock_guard lock(mutex_);
      for (int i = 0; i < 2; ++i)
        if (n->selection == selections_[i]) held_[i].items.reset();
      return;
    }
    if (type == XCB_SELECTION_REQUEST) {
      serve(*reinterpret_cast<xcb_selection_request_event_t*>(e));
      return;
    }
    if (type == XCB_PROPERTY_NOTIFY) {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
      // A requestor deletes the property when it has read it, which asks for the next chunk.
      // Deletions that belong to no transfer are ignored further down.
      if (p->state == XCB_PROPERTY_DELETE) continue_transfer(p->window, p->atom);
      return;
    }
    if (type == XCB_DESTROY_NOTIFY) {
      // A requestor gone mid-transfer asks for nothing more.
      const xcb_window_t gone = reinterpret_cast<xcb_destroy_notify_event_t*>(e)->window;
      std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == gone; });
    }
  }

  // Ends a conversion by telling the requestor where its data is; XCB_ATOM_NONE as the property
  // means refused.
  void notify(const xcb_selection_request_event_t& r, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r.time;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = property;
    xcb_send_event(c_, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c_);
  }

  // Answers each request exactly once, with data or a refusal, since the requestor would otherwise
  // wait for its own timeout.
  void serve(const xcb_selection_request_event_t& r) {
    int which = r.selection == selections_[0] ? 0 : (r.selection == selections_[1] ? 1 : -1);
    // Old clients may send no property; by convention the target's atom then names it.
    const xcb_atom_t property = r.property == XCB_ATOM_NONE ? r.target : r.property;
    Items items;
    ClipboardEpoch ours;
    if (which >= 0) {
      std::lock_guard lock(mutex_);
      items = held_[which].items;
      ours = held_[which].ours;
    }
    if (which >= 0 && items && !items->empty()) {
      // Say own() put new items in place at time 5000 and a request of time 4990 arrives. It would
      // be refused as older than the ownership; if it matches a paste kept from an epoch at 3000,
      // it gets those items and passes the time check.
      if (auto kept = kept_paste_for(r, which)) {
        items = std::move(kept->items);
        ours = kept->epoch;
      }
    }
    if (which < 0 || !items || items->empty() || (r.time != XCB_CURRENT_TIME && r.time < ours.time)) {
      notify(r, XCB_ATOM_NONE);
      return;
    }
    if (r.target == atoms_["MULTIPLE"]) {
      notify(r, serve_multiple(r, which, items, ours) ? r.property : xcb_atom_t{XCB_ATOM_NONE});
      return;
    }
    // The property is written before the notice goes out, as the requestor reads it on getting the
    // notice.
    notify(r, write_target(r.requestor, r.target, property, which, items, ours) ? property : xcb_atom_t{XCB_ATOM_NONE});
  }

  // The kept paste when `r` is its request: made by the client of the
  // paste's window, with a time within that of the keys.
  std::optional<KeptPaste> kept_paste_for(const xcb_selection_request_event_t& r, int which) {
    std::optional<KeptPaste> kept;
    {
      std::lock_guard lock(mutex_);
      auto& paste = held_[which].paste;
      if (paste && Clock::now() > paste->until) paste.reset();
      // A request without a real time cannot be tied to the keys, so it gets the present items.
      if (!paste || r.time == XCB_CURRENT_TIME || r.time < paste->keys.from || r.time > paste->keys.to) return {};
      kept = paste;
    }
    if (client_of(c_, r.requestor) != kept->client) return {};
    // The paste stays kept, because a program often asks for TARGETS first and for the text
    // afterwards.
    return kept;
  }

  // MULTIPLE: the requestor's property lists (target, property) pairs; each
  // is converted on its own and a failed one has its property set to None.
  // A list that is missing, of the wrong type or shape, or longer than the
  // targets we could ever offer is refused whole.
  bool serve_multiple(const xcb_selection_request_event_t& r, int which, const Items& items,
                      const ClipboardEpoch& ours) {
    if (r.property == XCB_ATOM_NONE) return false;
    // 64 items with TARGETS and TIMESTAMP make 66 pairs, or 132 atoms. The read asks for just that
    // many, so bytes left over mean that the list is too long.
    constexpr std::uint32_t kMaxPairs = kMaxTargets + 2;
    auto list = reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, r.requestor, r.property, XCB_GET_PROPERTY_TYPE_ANY, 0, 2 * kMaxPairs), nullptr));
    if (!list || list->format != 32 || list->bytes_after != 0 ||
        (list->type != atoms_["ATOM_PAIR"] && list->type != atoms_["ATOM"]))
      return false;
    const auto count = static_cast<std::size_t>(xcb_get_property_value_length(list.get())) / 4;
    if (count == 0 || count % 2 != 0) return false;
    std::vector<xcb_atom_t> pairs(count);
    std::memcpy(pairs.data(), xcb_get_property_value(list.get()), count * 4);
    for (std::size_t i = 0; i < count; i += 2) {
      // A MULTIPLE inside a MULTIPLE is turned down, so the requests cannot nest.
      const bool served = pairs[i + 1] != XCB_ATOM_NONE && pairs[i] != atoms_["MULTIPLE"] &&
                          write_target(r.requestor, pairs[i], pairs[i + 1], which, items, ours);
      if (!served) pairs[i + 1] = XCB_ATOM_NONE;
    }
    // The list is written back so the requestor can see which conversions failed.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, r.property, list->type, 32,
                        static_cast<std::uint32_t>(count), pairs.data());
    return true;
  }

  // Puts one target's data on the requestor's property; false when we do not
  // offer it.
  bool write_target(xcb_window_t requestor, xcb_atom_t target_atom, xcb_atom_t property, int which, const Items& items,
                    const ClipboardEpoch& ours) {
    if (target_atom == atoms_["TARGETS"]) {
      std::vector<xcb_atom_t> list{atoms_["TARGETS"], atoms_["TIMESTAMP"], atoms_["MULTIPLE"]};
      for (const auto& item : *items) list.push_back(intern(c_, item.target));
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_["ATOM"], 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
      return true;
    }
    if (target_atom == atoms_["TIMESTAMP"]) {
      const std::uint32_t t = static_cast<std::uint32_t>(ours.time);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &t);
      return true;
    }
    const std::string target = atom_name(c_, target_atom);
    // If two items have the same target, the first one is served.
    auto it = std::find_if(items->begin(), items->end(), [&](const ClipboardItem& i) { return i.target == target; });
    if (it == items->end()) return false;
    if (is_text_target(target)) {
      // Asked before locking, since it waits for the server. An unknown process is recorded as 0,
      // so the fetch itself still counts.
      const auto pid = requestor_pid(c_, requestor);
      std::lock_guard lock(mutex_);
      held_[which].fetch = ClipboardFetch{pid, Clock::now()};
      // For a kept paste this is its older epoch, so last_text_fetch finds the read under the
      // ownership it was sent from.
      held_[which].fetch_epoch = ours;
    }
    // An item without a type is sent under its target's name.
    const xcb_atom_t type = intern(c_, it->type.empty() ? it->target : it->type);
    const int format = it->format == 16 || it->format == 32 ? it->format : 8;
    if (it->data.size() <= kChunk) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, type, static_cast<std::uint8_t>(format),
                          static_cast<std::uint32_t>(it->data.size() / static_cast<std::size_t>(format / 8)),
                          it->data.data());
      return true;
    }
    // Large data goes in increments: the requestor deletes each chunk to ask
    // for the next. A new request on the same property replaces the old
    // transfer; beyond the transfers in flight a request is refused.
    std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    drop_quiet_transfers();
    if (transfers_.size() >= kMaxIncrTransfers) return false;
    // The requestor's deletions, and its window's end.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // Selected before the INCR property is written, so the first deletion cannot be missed. Event
    // masks are kept per client, so the requestor's own choice is left alone.
    xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &mask);
    const std::uint32_t size = static_cast<std::uint32_t>(it->data.size());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_["INCR"], 32, 1, &size);
    transfers_.push_back(
        Transfer{requestor, property, type, format, items, it->data, 0, Clock::now() + kTransferQuiet});
    return true;
  }

  // Drops the transfers whose requestor stopped asking for chunks.
  void drop_quiet_transfers() {
    const auto now = Clock::now();
    std::erase_if(transfers_, [&](const Transfer& t) { return t.deadline < now; });
  }

  // Sends the next chunk of the matching transfer. For 600 KiB, deleting the INCR property brings
  // 256 KiB, the next two deletions bring 256 and 88 KiB, and the fourth an empty value, which
  // marks the end.
  void continue_transfer(xcb_window_t requestor, xcb_atom_t property) {
    drop_quiet_transfers();
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != requestor || it->property != property) continue;
      const std::size_t n = std::min(kChunk, it->data.size() - it->sent);
      const auto unit = static_cast<std::size_t>(it->format / 8);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, it->type,
                          static_cast<std::uint8_t>(it->format), static_cast<std::uint32_t>(n / unit),
                          it->data.data() + it->sent);
      xcb_flush(c_);
      it->sent += n;
      it->deadline = Clock::now() + kTransferQuiet;
      // Dropped only after the empty value is written; without it the requestor would not know
      // that the data is complete. The iterator is not used again.
      if (n == 0) transfers_.erase(it);
      return;
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  int wake_ = -1;
  std::uint8_t xfixes_event_ = 0;
  bool ready_ = false;
  xcb_atom_t selections_[2] = {0, 0};
  // Filled before the worker starts and looked up only on the worker, so it needs no lock.
  std::map<std::string, xcb_atom_t> atoms_;
  // Guards held_ and is not kept while waiting for the server, so last_text_fetch is not held up
  // by a slow reply.
  std::mutex mutex_;
  Held held_[2];
  // Used only by the worker, hence without a lock.
  std::vector<Transfer> transfers_;
  std::mutex commands_mutex_;
  std::deque<std::function<void()>> commands_;
  std::jthread thread_;
};

}  // namespace

// Never null. Without a display the object still exists: own() reports owner_unavailable and
// epoch() gives an empty epoch.
std::unique_ptr<Clipboard> make_x11_clipboard() { return std::make_unique<X11Clipboard>(); }

}  // namespace kiv::ports
