#pragma once
// The web-view shell: native windows with one web view each, pages served
// from the embedded UI, the script bridge between the pages and the native
// side, main-thread actions, the tray icon and the voice bar's window
// treatment. The Linux implementation sits on GTK 3 + WebKitGTK 4.1
// (ports/linux/), the fake records what it is asked (ports/fake/).
//
// Threads: the methods marked "any thread" may be called from everywhere;
// all others only on the main thread (the thread that runs the event loop).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace kiv::ports {

// One window of the application configuration (sizes in logical pixels).
struct WindowConfig {
  std::string label;
  std::string url;  // page inside the embedded assets, e.g. "index.html?bar=1"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = false;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  // The page's clear pixels show what lies below. A screen that no
  // compositing manager draws shows them black: while none does, the page's
  // root element carries the class "opaque-window" (from the end of each
  // load, following a manager that starts or stops) and the page draws them.
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;
};

enum class PageLoadEvent { started, finished };
std::string_view word(PageLoadEvent event);  // "Started" / "Finished"

enum class WindowEvent { focus_gained, focus_lost, close_requested };

// The one answer of a page's call. Move-only; answering twice is a no-op, and
// a reply dropped unanswered answers "Command <name> was not answered".
class Reply {
 public:
  using Sink = std::function<void(Result<json::Value>)>;
  Reply() = default;
  Reply(std::string command, Sink sink);
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void answer(Result<json::Value> result);
  bool answered() const { return !sink_; }

 private:
  std::string command_;
  Sink sink_;
};

// A call of one of the program's own commands from a page.
struct Invocation {
  std::string name;
  json::Value args;    // the argument object as the page sent it
  std::string window;  // label of the calling window (from the calling view)
  Reply reply;
};

// The work area of a display (right and bottom exclusive) and its scale.
struct DisplayInfo {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  double scale = 1.0;
};

struct WindowRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

// The pointer on the screen (physical pixels) and whether the left button is
// held.
struct PointerState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool left_button = false;
};

// The voice bar's treatment as the display server holds it now.
struct OverlayTreatment {
  bool decorated = false;          // the window manager is asked for a frame
  bool takes_input = false;        // the window asks for the input focus
  std::int32_t border_width = 0;   // the window's own edge
  std::int32_t frame_extents = 0;  // the frame the window manager reports around it
};

struct TrayItem {
  std::string id;
  std::string text;
  bool enabled = true;  // a disabled item is shown greyed and cannot be chosen
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> items;
  bool with_icon = true;  // use the default window icon as the tray image
};

// Where a page's call comes from: one of the application's own pages, or any
// other page a view was led to.
enum class PageOrigin { local, remote };

// What becomes of a page's call.
enum class CallRoute {
  refused,        // answered with the setup's refusal text
  shell_command,  // a granted built-in command of the shell
  own_command,    // to the application (ShellHooks::invoke)
};

// The built-in commands a shell of this port answers, sorted: the event
// subscription and emission the pages' script layer uses, and three reads.
// A built-in command outside this list has nothing behind it.
inline constexpr std::string_view kServedShellCommands[] = {
    "plugin:app|name",       "plugin:event|emit",        "plugin:event|emit_to", "plugin:event|listen",
    "plugin:event|unlisten", "plugin:window|is_visible", "plugin:window|title",
};

// One page as served to a view.
struct PageAsset {
  std::string bytes;
  std::string media_type;
};

// What the application hands the shell once, before any window exists: the
// identity and policy of its pages, where they come from and how calls from
// them are routed. Pages are addressed as <page_scheme>://<page_host>/<path>.
struct ShellSetup {
  std::string product_name;
  std::string page_scheme;
  std::string page_host;
  std::string content_security_policy;  // sent with every page
  // The default window icon: icon_size x icon_size pixels, 8-bit RGBA, rows
  // from the top (empty: none).
  std::vector<std::uint8_t> icon_rgba;
  int icon_size = 0;
  // The page at an absolute path ("/app.js", query and fragment cut off).
  std::function<Result<PageAsset>(std::string_view path)> serve_page;
  // The route of a call by name from the window with that label.
  std::function<CallRoute(std::string_view name, std::string_view window_label, PageOrigin origin)> route_call;
  // The answer to a refused call.
  std::function<std::string(std::string_view name)> refusal_text;
  // How long a page load may go without any progress (no load event) before
  // the page is loaded again (its web process ended first when no page made
  // progress meanwhile). Each further attempt before the page finishes waits
  // twice as long (at most 16 times).
  std::chrono::milliseconds page_patience{std::chrono::seconds(30)};
  // A view whose web process crashes more than `crash_reloads` times in a
  // row is not loaded again (ShellHooks::page_lost); a crash that comes more
  // than `crash_row_gap` after the one before starts a new row.
  unsigned crash_reloads = 3;
  std::chrono::milliseconds crash_row_gap{std::chrono::minutes(2)};
};

// Hooks the application installs before the windows are created.
struct ShellHooks {
  // Every page-load event of every view (main thread).
  std::function<void(const std::string& label, PageLoadEvent)> page_load;
  // A view's page did not load as it should and what the shell does about it,
  // e.g. "web process ended (crashed), loading the page again" (main thread).
  std::function<void(const std::string& label, const std::string& what)> page_trouble;
  // The view's web process crashed more times in a row than the setup
  // allows: its page is left unloaded (main thread).
  std::function<void(const std::string& label)> page_lost;
  // Every window event (main thread). For close_requested: true keeps the
  // window (the close is prevented).
  std::function<bool(const std::string& label, WindowEvent)> window_event;
  // Calls of the program's own commands (main thread); false: not handled.
  std::function<bool(Invocation&&)> invoke;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Creates a window with its web view and starts loading its page.
  virtual Status create_window(const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual Status set_title(std::string_view label, std::string_view title) = 0;
  virtual Result<std::string> title(std::string_view label) const = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual bool is_visible(std::string_view label) const = 0;
  // Runs a script in the window's page; the result is not waited for.
  virtual Status evaluate_script(std::string_view label, std::string script) = 0;

  // Voice bar treatment: never focusable or activated, no frame, no taskbar
  // or pager entry, kept above.
  virtual Status protect_overlay(std::string_view label) = 0;
  // The display of the window, or the pinned display when `allow_pinned` and
  // one is pinned.
  virtual Result<DisplayInfo> display_info(std::string_view label, bool allow_pinned) = 0;
  // Main thread. The work areas of the connected displays, in the display
  // server's order.
  virtual std::vector<DisplayInfo> displays() = 0;
  virtual Result<WindowRect> window_rect(std::string_view label) = 0;
  // Moves and sizes (physical pixels), kept above, without activating.
  virtual Status place_window(std::string_view label, WindowRect rect) = 0;
  // Shows the window without giving it the focus.
  virtual Status show_without_activation(std::string_view label) = 0;
  // Main thread. Waits until the display server shows the window (mapped
  // and viewable), at most `limit`; answers whether it does.
  virtual bool await_on_screen(std::string_view label, std::chrono::milliseconds limit) = 0;
  // Moves the window's top-left corner (physical pixels) without resizing,
  // raising or activating it.
  virtual Status move_window(std::string_view label, std::int32_t x, std::int32_t y) = 0;
  // The pointer as the display server reports it now.
  virtual Result<PointerState> pointer_state() = 0;
  // The native window handle as a number (the X window id); 0 when the
  // window has none yet.
  virtual std::uint64_t native_handle(std::string_view label) const = 0;
  // The window's treatment read back from the display server.
  virtual Result<OverlayTreatment> overlay_treatment(std::string_view label) = 0;
  // Asks for a frame, the input focus and an edge on the window, the way
  // any other program could; a protected overlay's guard takes them back.
  virtual Status unsettle_overlay(std::string_view label) = 0;
  // A left click at a point of the window (physical pixels from its top-left
  // corner) through the display server; the pointer goes back where it was.
  virtual Status click_window(std::string_view label, std::int32_t x, std::int32_t y) = 0;
  // The native handle of the window that is active system-wide (0: none).
  virtual std::uint64_t active_window() = 0;
  // Pins the display under the window that has the focus system-wide
  // (none: unpin). Any thread.
  virtual void pin_display_of_focused_window(bool pin) = 0;
  // The process id of the window that has the input focus system-wide, when
  // it can be told. Any thread.
  virtual std::optional<std::int64_t> focused_window_pid() { return std::nullopt; }

  // Main thread. Shows a message window of the platform's own (no page)
  // that the user closes; it has no label.
  virtual Status show_notice(std::string_view title, std::string_view text) = 0;

  // Builds the tray icon; `on_item` receives the chosen item's id.
  virtual Status create_tray(const TrayConfig& config, std::function<void(const std::string&)> on_item) = 0;
  // Whether the tray icon with this identifier exists.
  virtual bool has_tray(std::string_view id) const = 0;
  // Gives the tray's items of these ids their text and state; other items
  // stay as they are. Without a tray nothing happens.
  virtual Status update_tray(const std::vector<TrayItem>& items) = 0;

  // Ends the event loop; run() then answers `code`.
  virtual void exit(int code) = 0;

  // Any thread: queues an action for the main thread; fails only when the
  // event loop is gone (the action is then dropped unrun).
  virtual Status post(std::function<void()> action) = 0;
  // Any thread: delivers the event to every page.
  virtual Status emit(std::string_view event, const json::Value& payload) = 0;
  virtual bool on_main_thread() const = 0;
};

// Error text of a main-thread action whose event loop went away.
inline constexpr std::string_view kEventLoopClosed = "event loop closed";

// Runs `action` on the main thread and waits for its answer (on the main
// thread itself it runs at once). An action dropped because the event loop
// closed answers `closed_text`.
Result<json::Value> run_on_main(Shell& shell, std::function<Result<json::Value>()> action,
                                std::string closed_text = std::string(kEventLoopClosed));
Status run_on_main_status(Shell& shell, std::function<Status()> action,
                          std::string closed_text = std::string(kEventLoopClosed));

}  // namespace kiv::ports
