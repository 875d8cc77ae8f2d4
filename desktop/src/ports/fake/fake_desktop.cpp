/*
 * Simulates windows, elements, keyboard and clipboard for tests, all in one `State` that the port
 * objects share with `FakeDesktop`. The test sets up state and faults through `FakeDesktop`, the
 * code under test acts through the ports, and accepted keys or pastes change the focused element's
 * text as an application would. One recursive mutex guards everything. Hooks run at checkpoints
 * with that mutex held, so on the same thread they can call back into the desktop and change it
 * mid-operation. Time is virtual and no call here really sleeps.
 */
#include "ports/fake/fake_desktop.hpp"

#include <algorithm>

namespace kiv::ports {

using namespace std::chrono_literals;

// Kept alive by each port object, but `mutex` points into the `FakeDesktop`, so the ports must not
// be used after that object is gone. The helper methods take no lock; their callers hold it.
struct FakeDesktop::State {
  std::recursive_mutex* mutex = nullptr;
  std::map<std::uint32_t, Process> processes;
  std::map<WindowId, Window> windows;
  std::map<int, FakeElement> elements;
  int next_element = 1;
  WindowId foreground = 0;
  Activation activation = Activation::grant;
  bool keys_held = false;
  // Key events still to be accepted: negative means no limit, 0 refuses every further event.
  int accept_events = -1;
  std::size_t round_size = 19;
  std::function<void(const std::string&)> hook;
  std::vector<std::string> key_log;
  std::u16string typed;
  int pastes = 0;
  MonotonicTime now{std::chrono::hours(1)};
  struct Held {
    std::vector<ClipboardItem> items;
    ClipboardEpoch epoch;
    std::optional<ClipboardFetch> fetch;
    // A copy of the items with the key interval and window they belong to. It survives later
    // changes of the selection, which is how `read_paste` can still serve an earlier paste.
    std::optional<std::pair<PasteKeys, std::vector<ClipboardItem>>> kept;
  };
  // Index 0 is the clipboard, index 1 the other selection.
  Held selections[2];
  // Shared by both selections, so no two takings get the same number.
  std::uint64_t next_epoch = 1;
  std::string backup_failure;
  std::optional<OwnFailure> own_failure;
  bool paste_fetches = true;
  int info_timeouts = 0;
  bool window_elements_lost = false;

  // The display server's clock in milliseconds.
  std::uint32_t server_time() const {
    // The clock starts at one hour, so the first answer is 3600000. The cast keeps the low 32
    // bits, so the value wraps after about 49.7 days of virtual time.
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  }
  void checkpoint(const std::string& name) {
    if (hook) hook(name);
  }
  // The element with the focus in `window`, or 0.
  int focused_in(WindowId window) {
    for (auto& [id, e] : elements)
      if (e.window == window && e.info.focused) return id;
    return 0;
  }
  // An application taking text at its caret.
  void insert_at_focus(std::u16string text) {
    // Replaces the first selection and puts the caret behind the new text: "hello" with the range
    // 1 to 3 and "XY" becomes "hXYlo" with the caret at 3. Without a focused, editable element the
    // text is dropped.
    int id = focused_in(foreground);
    if (!id) return;
    auto& e = elements[id];
    if (!e.info.editable) return;
    // Runs before the caret is computed, so the caret follows the length of the rewritten text.
    if (e.rewrite) text = e.rewrite(text);
    auto sel = e.selections.empty() ? TextRange{} : e.selections[0];
    e.text = e.text.substr(0, sel.start) + text + e.text.substr(std::min(sel.end, e.text.size()));
    e.selections = {TextRange{sel.start + text.size(), sel.start + text.size()}};
  }
  bool take_event() {
    if (accept_events == 0) return false;
    if (accept_events > 0) --accept_events;
    return true;
  }
};

namespace {

// Expects valid UTF-8, since lead and continuation bytes are not checked. Code points from 0x10000
// up become a surrogate pair: F0 9F 98 80 decodes to 0x1F600, less 0x10000 is 0xF600, which gives
// D83D DE00.
std::u16string utf8_to_u16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      n = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      n = 3;
    } else {
      cp = c & 0x07;
      n = 4;
    }
    // The bound on `i + k` keeps a sequence cut off at the end of the string from reading past it.
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

class FakeWindowSystem final : public WindowSystem {
 public:
  explicit FakeWindowSystem(std::shared_ptr<FakeDesktop::State> s) : s_(std::move(s)) {}
  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(*s_->mutex); }

  MonotonicTime now() override {
    auto l = lock();
    return s_->now;
  }
  // Returns without waiting. The clock moves first, so a "sleep" hook already sees the later time.
  void sleep_for(std::chrono::milliseconds d) override {
    auto l = lock();
    s_->now += d;
    s_->checkpoint("sleep");
  }
  WindowId foreground_window() override {
    auto l = lock();
    return s_->foreground;
  }
  bool is_window(WindowId w) override {
    auto l = lock();
    // An inner focus window has no entry of its own; it exists only as the `focus` of a registered
    // window, and `window_process` answers with that window's pid.
    return s_->windows.contains(w) || owner_of(w) != nullptr;
  }
  std::optional<std::uint32_t> window_process(WindowId w) override {
    auto l = lock();
    if (auto it = s_->windows.find(w); it != s_->windows.end()) return it->second.pid;
    if (auto* top = owner_of(w)) return top->pid;
    return std::nullopt;
  }
  std::optional<WindowId> focus_in_window(WindowId w) override {
    auto l = lock();
    auto it = s_->windows.find(w);
    // Only the foreground window has a focus to report; a registered window in the background
    // answers nullopt.
    if (it == s_->windows.end() || s_->foreground != w) return std::nullopt;
    return it->second.focus ? it->second.focus : w;
  }
  bool is_enabled(WindowId w) override {
    auto l = lock();
    if (auto it = s_->windows.find(w); it != s_->windows.end()) return it->second.enabled;
    return owner_of(w) != nullptr;
  }
  // The fake's windows carry no titles.
  std::string window_title(WindowId) override { return {}; }
  Result<std::uint64_t> process_start_time(std::uint32_t pid) override {
    auto l = lock();
    auto it = s_->processes.find(pid);
    if (it == s_->processes.end()) return fail("no such process");
    return it->second.start_time;
  }
  std::string process_image_name(std::uint32_t pid) override {
    auto l = lock();
    auto it = s_->processes.find(pid);
    return it == s_->processes.end() || !it->second.readable ? std::string() : it->second.image;
  }
  // The same id `data_equals` records as the fetcher when the program reads its own text.
  std::uint32_t own_process_id() override { return 1; }
  bool is_iconic(WindowId w) override {
    auto l = lock();
    auto it = s_->windows.find(w);
    return it != s_->windows.end() && it->second.iconic;
  }
  void restore_window(WindowId w) override {
    auto l = lock();
    if (auto it = s_->windows.find(w); it != s_->windows.end()) it->second.iconic = false;
  }
  bool request_activation(WindowId w) override {
    auto l = lock();
    // The `ignore` policy falls through to true without moving the foreground, so callers must
    // check `foreground_window` instead of trusting the answer.
    if (s_->activation == FakeDesktop::Activation::deny) return false;
    if (s_->activation == FakeDesktop::Activation::grant && s_->windows.contains(w)) s_->foreground = w;
    return true;
  }
  bool keys_held() override {
    auto l = lock();
    return s_->keys_held;
  }
  PasteChord paste_chord(WindowId w) override {
    auto l = lock();
    auto it = s_->windows.find(w);
    return it == s_->windows.end() ? PasteChord::ctrl_v : it->second.chord;
  }
  ChordOutcome send_paste_chord(PasteChord chord, WindowId target) override {
    auto l = lock();
    ChordOutcome out;
    // Both ends are read before the keys go out, so time that a "paste" hook adds is not part of
    // the interval.
    out.keys_from = out.keys_to = s_->server_time();
    if (s_->foreground != target) return out;
    out.accepted = send_chord_keys(chord);
    return out;
  }
  // Sends modifier down, key down, key up, modifier up, stopping at the first refused event. The
  // application pastes on the key down, so after `accept_only(2)` the paste happens although both
  // keys are still down, while `accept_only(1)` logs the modifier alone and pastes nothing.
  int send_chord_keys(PasteChord chord) {
    const bool ctrl = chord == PasteChord::ctrl_v;
    const char* names[4] = {ctrl ? "Control_L down" : "Shift_L down", ctrl ? "v down" : "Insert down",
                            ctrl ? "v up" : "Insert up", ctrl ? "Control_L up" : "Shift_L up"};
    int accepted = 0;
    for (auto* name : names) {
      if (!s_->take_event()) break;
      s_->key_log.push_back(name);
      ++accepted;
    }
    if (accepted >= 2) {
      ++s_->pastes;
      // The hook runs before the application fetches, so a test can swap the clipboard or the
      // foreground here and the paste takes what it finds afterwards.
      s_->checkpoint("paste");
      auto& held = s_->selections[ctrl ? 0 : 1];
      if (s_->paste_fetches) {
        for (auto& item : held.items)
          if (item.target == "UTF8_STRING") {
            // The fetch is recorded even when no editable element takes the text; its pid is 0
            // when the foreground window is not registered.
            s_->insert_at_focus(utf8_to_u16(item.data));
            held.fetch =
                ClipboardFetch{s_->windows.contains(s_->foreground) ? s_->windows[s_->foreground].pid : 0, s_->now};
          }
      }
    }
    return accepted;
  }
  void release_paste_chord(PasteChord chord, int accepted) override {
    auto l = lock();
    const bool ctrl = chord == PasteChord::ctrl_v;
    // Lifts what a partly accepted chord left down. After 0 or 4 accepted events there is nothing
    // to lift. These releases bypass `take_event`, so they are logged even when the event budget
    // is used up.
    if (accepted == 1) s_->key_log.push_back(ctrl ? "Control_L up" : "Shift_L up");
    if (accepted == 2 || accepted == 3) {
      s_->key_log.push_back(ctrl ? "v up" : "Insert up");
      s_->key_log.push_back(ctrl ? "Control_L up" : "Shift_L up");
    }
  }
  // Types in rounds of `round_size` UTF-16 units, one key event per unit. Before each round but
  // the first it runs the "type_round" checkpoint and then asks `between`, whose false ends the
  // typing with the rounds sent so far.
  TypingOutcome type_text(std::u16string_view text, WindowId, const std::function<bool()>& between) override {
    TypingOutcome out;
    std::size_t i = 0;
    while (i < text.size()) {
      if (i > 0) {
        {
          auto l = lock();
          s_->checkpoint("type_round");
        }
        // Called with this function's lock released, so other threads can use the desktop
        // meanwhile.
        if (!between()) return out;
      }
      auto l = lock();
      std::size_t n = std::min(s_->round_size, text.size() - i);
      // Keeps a surrogate pair in one round: with 30 units and a round of 19, a high surrogate at
      // index 18 extends the round to 20.
      if (n < text.size() - i && text[i + n - 1] >= 0xD800 && text[i + n - 1] <= 0xDBFF) ++n;
      std::u16string chunk(text.substr(i, n));
      for (std::size_t k = 0; k < chunk.size(); ++k) {
        // A refusal drops the whole round, though its accepted events are spent. With 30 units,
        // rounds of 19 and `accept_only(25)`, the first round arrives, the second stops after 6
        // events, and `units_sent` stays 19.
        if (!s_->take_event()) {
          out.refused_before_any = out.units_sent == 0 && k == 0;
          return out;
        }
      }
      s_->typed += chunk;
      s_->insert_at_focus(chunk);
      out.units_sent += chunk.size();
      i += n;
    }
    {
      auto l = lock();
      s_->checkpoint("typed");
    }
    out.completed = true;
    return out;
  }

 private:
  FakeDesktop::Window* owner_of(WindowId w) {
    for (auto& [id, win] : s_->windows)
      if (win.focus == w && w != 0) return &win;
    return nullptr;
  }
  std::shared_ptr<FakeDesktop::State> s_;
};

class FakeClipboard final : public Clipboard {
 public:
  explicit FakeClipboard(std::shared_ptr<FakeDesktop::State> s) : s_(std::move(s)) {}
  Result<std::vector<ClipboardItem>> backup(Selection sel) override {
    std::lock_guard l(*s_->mutex);
    // The exchange clears the message, so one `fail_backup` fails one backup only.
    if (!s_->backup_failure.empty()) return fail(std::exchange(s_->backup_failure, std::string()));
    return at(sel).items;
  }
  std::expected<ClipboardEpoch, OwnFailure> own(Selection sel, std::vector<ClipboardItem> items) override {
    std::lock_guard l(*s_->mutex);
    // Also used up by one call. A failed taking leaves items and epoch as they were.
    if (auto failure = std::exchange(s_->own_failure, std::nullopt)) return std::unexpected(*failure);
    auto& held = at(sel);
    held.items = std::move(items);
    // The second part changes with each taking, so an epoch remembered from before no longer
    // compares equal. The first part is 7, or 0 for empty contents, where `user_copy` puts 99.
    held.epoch = ClipboardEpoch{held.items.empty() ? 0u : 7u, s_->next_epoch++};
    held.fetch.reset();
    s_->checkpoint("own");
    return held.epoch;
  }
  ClipboardEpoch epoch(Selection sel) override {
    std::lock_guard l(*s_->mutex);
    return at(sel).epoch;
  }
  // A read of a text target is a fetch, by the program itself.
  bool data_equals(Selection sel, const std::string& target, const std::string& bytes) override {
    std::lock_guard l(*s_->mutex);
    auto& held = at(sel);
    for (auto& item : held.items)
      if (item.target == target) {
        if (target == "UTF8_STRING") held.fetch = ClipboardFetch{1, s_->now};
        // A prefix is enough: held data "abcdef" matches the bytes "abc".
        return item.data.starts_with(bytes);
      }
    return false;
  }
  std::optional<ClipboardFetch> last_text_fetch(Selection sel, ClipboardEpoch e) override {
    std::lock_guard l(*s_->mutex);
    auto& held = at(sel);
    // A fetch counts only for the contents the caller asks about; once the selection has changed
    // hands the answer is nullopt.
    if (held.epoch != e) return std::nullopt;
    return held.fetch;
  }
  void keep_for_paste(Selection sel, ClipboardEpoch e, PasteKeys keys) override {
    std::lock_guard l(*s_->mutex);
    auto& held = at(sel);
    // An earlier kept paste is forgotten even when the epoch is stale or the selection empty, so
    // at most one is kept per selection.
    held.kept.reset();
    if (held.epoch == e && !held.items.empty()) held.kept.emplace(keys, held.items);
  }
  void hand_over() override {}

 private:
  FakeDesktop::State::Held& at(Selection sel) { return s_->selections[sel == Selection::clipboard ? 0 : 1]; }
  std::shared_ptr<FakeDesktop::State> s_;
};

// A handle that stores an id and looks the element up on each call, so it sees later changes. Id 0
// stands for the window's own element, which has no entry in `elements`: it answers `info`,
// `parent` and `same_as`, while text, name and selections give error 3.
class FakeElementRef final : public Element {
 public:
  FakeElementRef(std::shared_ptr<FakeDesktop::State> s, int id, WindowId window)
      : s_(std::move(s)), id_(id), window_(window) {}
  Access<ElementInfo> info() override {
    std::lock_guard l(*s_->mutex);
    // A negative count never runs down. After `time_out_element_info(2)` two calls fail and move
    // the clock by two seconds in all, and the third answers.
    if (s_->info_timeouts != 0) {
      if (s_->info_timeouts > 0) --s_->info_timeouts;
      s_->now += std::chrono::seconds(1);
      return std::unexpected(kAccessTimedOut);
    }
    if (id_ == 0) {
      ElementInfo top;
      top.control_type = kControlWindow;
      auto it = s_->windows.find(window_);
      if (it == s_->windows.end()) return std::unexpected(3);
      top.pid = it->second.pid;
      top.enabled = true;
      return top;
    }
    auto* e = get();
    if (!e) return std::unexpected(3);
    return e->info;
  }
  Access<std::u16string> text(std::size_t limit) override {
    std::lock_guard l(*s_->mutex);
    auto* e = get();
    if (!e) return std::unexpected(3);
    return e->text.substr(0, limit);
  }
  Access<std::u16string> name() override {
    std::lock_guard l(*s_->mutex);
    auto* e = get();
    if (!e) return std::unexpected(3);
    return e->name;
  }
  Access<std::vector<TextRange>> selections() override {
    std::lock_guard l(*s_->mutex);
    auto* e = get();
    if (!e) return std::unexpected(3);
    return e->selections;
  }
  Access<std::optional<bool>> read_only_attribute() override {
    std::lock_guard l(*s_->mutex);
    auto* e = get();
    if (!e) return std::unexpected(3);
    return e->read_only_attribute;
  }
  Access<void> set_caret(std::size_t offset) override {
    std::lock_guard l(*s_->mutex);
    auto* e = get();
    if (!e) return std::unexpected(3);
    e->selections = {TextRange{offset, offset}};
    return {};
  }
  Access<void> set_text(const std::u16string& text) override {
    std::lock_guard l(*s_->mutex);
    auto* e = get();
    // Depends on `can_set_text`, not on `editable`. The text is replaced whole with the caret at
    // its end, and neither `typed` nor the key log records it.
    if (!e || !e->info.can_set_text) return std::unexpected(5);
    e->text = e->rewrite ? e->rewrite(text) : text;
    e->selections = {TextRange{e->text.size(), e->text.size()}};
    return {};
  }
  Access<std::shared_ptr<Element>> parent() override {
    std::lock_guard l(*s_->mutex);
    // The window's own element ends the chain with a null pointer, which is a success and not an
    // error. An element whose `parent` is 0 leads here one step earlier.
    if (id_ == 0) return std::shared_ptr<Element>();
    auto* e = get();
    if (!e) return std::unexpected(3);
    return std::make_shared<FakeElementRef>(s_, e->parent, window_);
  }
  WindowId window() const { return window_; }
  bool same_as(const Element& other) const override {
    auto* o = dynamic_cast<const FakeElementRef*>(&other);
    // Element ids are unique across windows, but every window's own element has id 0, so those are
    // told apart by window.
    return o && o->id_ == id_ && (id_ != 0 || o->window_ == window_);
  }

 private:
  FakeDesktop::FakeElement* get() {
    auto it = s_->elements.find(id_);
    return it == s_->elements.end() ? nullptr : &it->second;
  }
  std::shared_ptr<FakeDesktop::State> s_;
  int id_;
  WindowId window_;
};

class FakeAccessibility final : public Accessibility {
 public:
  explicit FakeAccessibility(std::shared_ptr<FakeDesktop::State> s) : s_(std::move(s)) {}
  Access<ElementPtr> focused_element(WindowId window, std::uint32_t) override {
    std::lock_guard l(*s_->mutex);
    if (!s_->windows.contains(window)) return std::unexpected(3);
    // When nothing in the window has the focus, `focused_in` gives 0 and the handle stands for the
    // window itself.
    return std::make_shared<FakeElementRef>(s_, s_->focused_in(window), window);
  }
  Access<ElementPtr> focused_element_in(const ElementPtr& top) override {
    auto* frame = dynamic_cast<const FakeElementRef*>(top.get());
    if (!frame) return std::unexpected(3);
    return focused_element(frame->window(), 0);
  }
  Access<ElementPtr> window_element(WindowId window, std::uint32_t) override {
    std::lock_guard l(*s_->mutex);
    if (!s_->windows.contains(window) || s_->window_elements_lost) return std::unexpected(3);
    return std::make_shared<FakeElementRef>(s_, 0, window);
  }

 private:
  std::shared_ptr<FakeDesktop::State> s_;
};

}  // namespace

FakeDesktop::FakeDesktop() : state_(std::make_shared<State>()) { state_->mutex = &mutex_; }

void FakeDesktop::add_process(std::uint32_t pid, Process process) {
  std::lock_guard l(mutex_);
  state_->processes[pid] = std::move(process);
}
void FakeDesktop::add_window(WindowId id, Window window) {
  std::lock_guard l(mutex_);
  state_->windows[id] = window;
}
void FakeDesktop::remove_window(WindowId id) {
  std::lock_guard l(mutex_);
  state_->windows.erase(id);
  // The foreground must not keep naming a removed window. Its elements stay in the map.
  if (state_->foreground == id) state_->foreground = 0;
}
int FakeDesktop::add_element(FakeElement element) {
  std::lock_guard l(mutex_);
  // Ids start at 1 because 0 means the window's own element, and they are not reused.
  int id = state_->next_element++;
  state_->elements[id] = std::move(element);
  return id;
}
FakeDesktop::FakeElement& FakeDesktop::element(int id) {
  std::lock_guard l(mutex_);
  // Throws for an unknown id. The reference outlives the lock, so hold `mutex()` while using it if
  // another thread works on the desktop.
  return state_->elements.at(id);
}
void FakeDesktop::focus_element(int id) {
  std::lock_guard l(mutex_);
  auto& target = state_->elements.at(id);
  for (auto& [other, e] : state_->elements)
    if (e.window == target.window) e.info.focused = other == id;
  state_->foreground = target.window;
}
void FakeDesktop::set_foreground(WindowId id) {
  std::lock_guard l(mutex_);
  state_->foreground = id;
}
void FakeDesktop::set_activation(Activation policy) {
  std::lock_guard l(mutex_);
  state_->activation = policy;
}
void FakeDesktop::set_keys_held(bool held) {
  std::lock_guard l(mutex_);
  state_->keys_held = held;
}
void FakeDesktop::time_out_element_info(int calls) {
  std::lock_guard l(mutex_);
  state_->info_timeouts = calls;
}
void FakeDesktop::accept_only(int events) {
  std::lock_guard l(mutex_);
  state_->accept_events = events;
}
void FakeDesktop::set_round_size(std::size_t chars) {
  std::lock_guard l(mutex_);
  // Must be at least 1, because `type_text` advances by this amount.
  state_->round_size = chars;
}
void FakeDesktop::on_checkpoint(std::function<void(const std::string&)> hook) {
  std::lock_guard l(mutex_);
  state_->hook = std::move(hook);
}
std::vector<std::string> FakeDesktop::key_log() {
  std::lock_guard l(mutex_);
  return state_->key_log;
}
std::u16string FakeDesktop::typed() {
  std::lock_guard l(mutex_);
  return state_->typed;
}
int FakeDesktop::pastes() {
  std::lock_guard l(mutex_);
  return state_->pastes;
}
void FakeDesktop::clear_records() {
  std::lock_guard l(mutex_);
  state_->key_log.clear();
  state_->typed.clear();
  state_->pastes = 0;
  // Only the kept pastes go; the selections keep their items, epochs and last fetch.
  for (auto& held : state_->selections) held.kept.reset();
}
MonotonicTime FakeDesktop::now() {
  std::lock_guard l(mutex_);
  return state_->now;
}
void FakeDesktop::advance(std::chrono::milliseconds duration) {
  std::lock_guard l(mutex_);
  // Runs no checkpoint, unlike `sleep_for`, so a "sleep" hook can call it without starting itself
  // again.
  state_->now += duration;
}
void FakeDesktop::user_copy(Selection selection, std::vector<ClipboardItem> items) {
  std::lock_guard l(mutex_);
  auto& held = state_->selections[selection == Selection::clipboard ? 0 : 1];
  held.items = std::move(items);
  // The new epoch is how the program can notice that its own contents were replaced. A kept paste
  // is left in place.
  held.epoch = ClipboardEpoch{99, state_->next_epoch++};
  held.fetch.reset();
}
std::vector<ClipboardItem> FakeDesktop::clipboard_items(Selection selection) {
  std::lock_guard l(mutex_);
  return state_->selections[selection == Selection::clipboard ? 0 : 1].items;
}
ClipboardEpoch FakeDesktop::clipboard_epoch(Selection selection) {
  std::lock_guard l(mutex_);
  return state_->selections[selection == Selection::clipboard ? 0 : 1].epoch;
}
void FakeDesktop::fail_backup(std::string message) {
  std::lock_guard l(mutex_);
  state_->backup_failure = std::move(message);
}
void FakeDesktop::fail_own(OwnFailure failure) {
  std::lock_guard l(mutex_);
  state_->own_failure = failure;
}
void FakeDesktop::set_paste_fetches(bool fetches) {
  std::lock_guard l(mutex_);
  state_->paste_fetches = fetches;
}

std::vector<ClipboardItem> FakeDesktop::read_paste(Selection selection, WindowId window, std::uint32_t time) {
  std::lock_guard l(mutex_);
  auto& held = state_->selections[selection == Selection::clipboard ? 0 : 1];
  // Both ends are inclusive. With keys from and to 3600000, a request at 3600000 gets the kept
  // items and one at 3600001 gets the current contents.
  if (held.kept && held.kept->first.window == window && time >= held.kept->first.from && time <= held.kept->first.to)
    return held.kept->second;
  return held.items;
}

void FakeDesktop::lose_window_elements() {
  std::lock_guard l(mutex_);
  state_->window_elements_lost = true;
}

void FakeDesktop::fetch_paste(Selection selection) {
  std::lock_guard l(mutex_);
  auto& s = *state_;
  auto& held = s.selections[selection == Selection::clipboard ? 0 : 1];
  // Takes the current contents, not the kept ones, and inserts them into the window that is in the
  // foreground now. `pastes` and the key log do not change.
  for (auto& item : held.items)
    if (item.target == "UTF8_STRING") {
      s.insert_at_focus(utf8_to_u16(item.data));
      held.fetch = ClipboardFetch{s.windows.contains(s.foreground) ? s.windows[s.foreground].pid : 0, s.now};
    }
}

std::uint32_t FakeDesktop::server_time() {
  std::lock_guard l(mutex_);
  return state_->server_time();
}

// Each call makes a new object over the same state, so several ports of one kind see each other's
// effects.
std::unique_ptr<WindowSystem> FakeDesktop::window_system() { return std::make_unique<FakeWindowSystem>(state_); }
std::unique_ptr<Clipboard> FakeDesktop::clipboard() { return std::make_unique<FakeClipboard>(state_); }
std::unique_ptr<Accessibility> FakeDesktop::accessibility() { return std::make_unique<FakeAccessibility>(state_); }

}  // namespace kiv::ports
