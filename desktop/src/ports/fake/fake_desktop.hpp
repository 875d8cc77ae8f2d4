#pragma once
// An in-memory desktop for the delivery tests: windows and processes, the
// accessible elements inside them, a key recorder that can accept only some
// events, a clipboard with epochs, an activation policy, hooks at named
// checkpoints, and a virtual monotonic clock that only sleeps move.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ports/accessibility.hpp"
#include "ports/clipboard.hpp"
#include "ports/window_system.hpp"

namespace kiv::ports {

class FakeDesktop {
 public:
  struct Process {
    std::uint64_t start_time = 1;
    std::string image;
    bool readable = true;
  };
  struct Window {
    std::uint32_t pid = 0;
    WindowId focus = 0;  // the focus window inside it; 0: the window itself
    bool enabled = true;
    bool iconic = false;
    PasteChord chord = PasteChord::ctrl_v;
  };
  struct FakeElement {
    WindowId window = 0;
    ElementInfo info;
    std::u16string text;
    std::u16string name;
    std::vector<TextRange> selections{TextRange{}};
    std::optional<bool> read_only_attribute = false;
    int parent = 0;  // element id; 0: the window's own element
    // What the application does with a typed or pasted text (upper-casing,
    // dropping, ...); identity when empty.
    std::function<std::u16string(std::u16string)> rewrite;
  };
  enum class Activation { grant, deny, ignore };

  FakeDesktop();

  std::recursive_mutex& mutex() { return mutex_; }

  // ---- setup ----
  void add_process(std::uint32_t pid, Process process);
  void add_window(WindowId id, Window window);
  void remove_window(WindowId id);
  int add_element(FakeElement element);  // answers its id
  FakeElement& element(int id);
  void focus_element(int id);  // also makes its window the foreground
  void set_foreground(WindowId id);
  void set_activation(Activation policy);
  void set_keys_held(bool held);
  // Key events accepted from now on (-1: all).
  void accept_only(int events);
  // The next `calls` element property reads each take the accessibility
  // call's bound (a second) and time out; -1: every one from now on.
  void time_out_element_info(int calls);
  // From now on no window's own element can be found from the window (as
  // when a page renames its window while the keys go out).
  void lose_window_elements();
  // Characters per typing round.
  void set_round_size(std::size_t chars);
  // A hook run at each named checkpoint: "sleep", "paste", "type_round",
  // "typed" (the whole text was typed), "own".
  void on_checkpoint(std::function<void(const std::string&)> hook);

  // ---- what happened ----
  std::vector<std::string> key_log();
  std::u16string typed();
  int pastes();
  // Forgets the keys, the typed text and the pastes recorded so far, and
  // the contents kept for pastes.
  void clear_records();
  ports::MonotonicTime now();
  void advance(std::chrono::milliseconds duration);

  // ---- clipboard as other programs see it ----
  void user_copy(Selection selection, std::vector<ClipboardItem> items);
  std::vector<ClipboardItem> clipboard_items(Selection selection);
  ClipboardEpoch clipboard_epoch(Selection selection);
  // What a paste request of `window`'s application made with `time` (on the
  // display server's clock, `server_time`) gets: the kept paste's content
  // when it is that paste's, else what the selection holds.
  std::vector<ClipboardItem> read_paste(Selection selection, WindowId window, std::uint32_t time);
  std::uint32_t server_time();
  // The focused application fetches the paste now (one it did not fetch
  // with the keys, see set_paste_fetches).
  void fetch_paste(Selection selection);
  // Makes the next backup fail with `message` (empty: no failure).
  void fail_backup(std::string message);
  // Makes the next taking of a selection fail so.
  void fail_own(OwnFailure failure);
  // Whether a paste makes the focused application fetch the text.
  void set_paste_fetches(bool fetches);

  std::unique_ptr<WindowSystem> window_system();
  std::unique_ptr<Clipboard> clipboard();
  std::unique_ptr<Accessibility> accessibility();

  // Used by the port objects.
  struct State;
  State& state() { return *state_; }

 private:
  std::recursive_mutex mutex_;
  std::shared_ptr<State> state_;
};

}  // namespace kiv::ports
