/*
 * Keeps windows as records in a map ordered by label, and the calls edit or read those records
 * directly. An unknown label gives a "not found" error, or false or 0 where the return type has no
 * room for one. Posted actions go into a queue and run when the test drains it, while events go to
 * a list with its own mutex. The window records have no lock. Fault plans are asked before a
 * record changes, so a refused call leaves the old state.
 */
#include "ports/fake/fake_shell.hpp"

#include <fmt/format.h>

namespace kiv::ports {

namespace {
std::unexpected<std::string> missing(std::string_view label) { return fail(fmt::format("window {} not found", label)); }
}  // namespace

FakeShell::FakeShell() : main_thread_(std::this_thread::get_id()) {}

Status FakeShell::create_window(const WindowConfig& config) {
  if (windows_.count(config.label)) return fail(fmt::format("a window labelled {} already exists", config.label));
  Window w;
  w.config = config;
  w.title = config.title;
  w.visible = config.visible;
  // A window created hidden never starts focused, even when its config asks for focus.
  w.focused = config.visible && config.focus;
  w.treatment.decorated = config.decorations;
  // Seeds the treatment from the config, so click_window can tell from the start whether this
  // window would become active.
  w.treatment.takes_input = config.focusable;
  w.rect = WindowRect{0, 0, static_cast<std::int32_t>(config.width), static_cast<std::int32_t>(config.height)};
  windows_.emplace(config.label, std::move(w));
  return {};
}

FakeShell::Window* FakeShell::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

bool FakeShell::has_window(std::string_view label) const { return windows_.find(label) != windows_.end(); }

Status FakeShell::set_title(std::string_view label, std::string_view title) {
  auto* w = window(label);
  if (!w) return missing(label);
  w->title = std::string(title);
  return {};
}

Result<std::string> FakeShell::title(std::string_view label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return missing(label);
  return it->second.title;
}

Status FakeShell::show_window(std::string_view label) {
  auto* w = window(label);
  if (!w) return missing(label);
  w->visible = true;
  return {};
}

Status FakeShell::focus_window(std::string_view label) {
  auto* w = window(label);
  if (!w) return missing(label);
  // Focus is cleared everywhere first, so at most one window holds it afterwards. The target is
  // also shown, since a hidden window cannot be focused here.
  for (auto& [k, other] : windows_) other.focused = false;
  w->visible = true;
  w->focused = true;
  return {};
}

Status FakeShell::hide_window(std::string_view label) {
  auto* w = window(label);
  if (!w) return missing(label);
  w->visible = false;
  w->focused = false;
  return {};
}

bool FakeShell::is_visible(std::string_view label) const {
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}

Status FakeShell::evaluate_script(std::string_view label, std::string script) {
  auto* w = window(label);
  if (!w) return missing(label);
  w->scripts.push_back(std::move(script));
  if (on_script) {
    const std::string copy = w->scripts.back();  // the hook may add scripts
    on_script(label, copy);
  }
  return {};
}

Status FakeShell::protect_overlay(std::string_view label) {
  auto* w = window(label);
  if (!w) return missing(label);
  w->protected_overlay = true;
  // Replaces the treatment that came from the window's config with the default one; from then on
  // unsettle_overlay leaves it alone.
  w->treatment = OverlayTreatment{};
  return {};
}

Result<DisplayInfo> FakeShell::display_info(std::string_view label, bool allow_pinned) {
  auto* w = window(label);
  if (!w) return missing(label);
  if (allow_pinned && pinned) return pinned_display;
  for (const auto& d : connected) {
    // Right and bottom edges are exclusive, so neighbouring displays never both match: with
    // displays spanning 0 to 1920 and 1920 to 3840, a window at x 1920 is on the second. Only the
    // top-left corner counts, however far the window reaches.
    if (w->rect.x >= d.left && w->rect.x < d.right && w->rect.y >= d.top && w->rect.y < d.bottom) return d;
  }
  return display;
}

std::vector<DisplayInfo> FakeShell::displays() {
  return connected.empty() ? std::vector<DisplayInfo>{display} : connected;
}

Result<WindowRect> FakeShell::window_rect(std::string_view label) {
  auto* w = window(label);
  if (!w) return missing(label);
  return w->rect;
}

Status FakeShell::place_window(std::string_view label, WindowRect rect) {
  auto* w = window(label);
  if (!w) return missing(label);
  // Asked after the label check, so a call for an unknown window does not use up a step of the
  // plan.
  if (placement_faults.fail_next()) return fail("placement refused");
  w->rect = rect;
  return {};
}

Status FakeShell::show_without_activation(std::string_view label) {
  auto* w = window(label);
  if (!w) return missing(label);
  // Unlike focus_window, this leaves every focus flag and the active handle as they were.
  w->visible = true;
  return {};
}

bool FakeShell::await_on_screen(std::string_view label, std::chrono::milliseconds) {
  auto* w = window(label);
  return w && w->visible && reaches_screen;
}

void FakeShell::pin_display_of_focused_window(bool pin) { pinned = pin; }

Status FakeShell::move_window(std::string_view label, std::int32_t x, std::int32_t y) {
  auto* w = window(label);
  if (!w) return missing(label);
  // A move counts against both plans, but the second is asked only if the first lets the call
  // through. A move refused by placement_faults therefore does not count in move_faults.
  if (placement_faults.fail_next() || move_faults.fail_next()) return fail("placement refused");
  w->rect.x = x;
  w->rect.y = y;
  return {};
}

Result<OverlayTreatment> FakeShell::overlay_treatment(std::string_view label) {
  auto* w = window(label);
  if (!w) return missing(label);
  return w->treatment;
}

Status FakeShell::unsettle_overlay(std::string_view label) {
  auto* w = window(label);
  if (!w) return missing(label);
  // A protected overlay's guard takes the treatment back at once.
  if (!w->protected_overlay) w->treatment = OverlayTreatment{true, true, 1, 4};
  return {};
}

Status FakeShell::click_window(std::string_view label, std::int32_t x, std::int32_t y) {
  auto* w = window(label);
  if (!w) return missing(label);
  // The click is logged even if the window takes no input; then only the active handle stays
  // unchanged. The coordinates are not checked against the window's rectangle.
  clicks.emplace_back(x, y);
  if (w->treatment.takes_input) active = native_handle(label);
  return {};
}

Result<PointerState> FakeShell::pointer_state() {
  ++pointer_reads;
  // Runs before the pointer is looked at, so the hook can set, move or remove it for this same
  // read. The read is already counted by then, even if it fails.
  if (before_pointer_read) before_pointer_read();
  if (!pointer) return fail("no pointer");
  return *pointer;
}

std::uint64_t FakeShell::native_handle(std::string_view label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return 0;
  // The handle is the window's place in label order plus one, which keeps 0 free for "no such
  // window". Windows "main" and "voicebar" get 1 and 2; adding "about" makes them 2 and 3, so a
  // handle holds only while the set of windows stays the same.
  return static_cast<std::uint64_t>(std::distance(windows_.begin(), it)) + 1;
}

Status FakeShell::show_notice(std::string_view title, std::string_view text) {
  notices.push_back(Notice{std::string(title), std::string(text)});
  return {};
}

bool FakeShell::has_tray(std::string_view id) const { return tray && tray->id == id; }

Status FakeShell::create_tray(const TrayConfig& config, std::function<void(const std::string&)> on_item) {
  // A refused creation leaves an earlier tray and its handler in place.
  if (tray_faults.fail_next()) return fail("tray unavailable: no session bus");
  tray = config;
  tray_handler_ = std::move(on_item);
  return {};
}

Status FakeShell::update_tray(const std::vector<TrayItem>& items) {
  if (!tray) return {};
  for (const auto& change : items) {
    for (auto& item : tray->items) {
      // The whole item is replaced, not merged, so a change must carry every field. Changes with
      // an unknown id are ignored.
      if (item.id == change.id) item = change;
    }
  }
  return {};
}

void FakeShell::exit(int code) { exit_code = code; }

Status FakeShell::post(std::function<void()> action) {
  // Once close_loop has closed the queue, the action is not accepted and the caller gets the event
  // loop's closed error.
  if (!queue_.push(std::move(action))) return fail(std::string(kEventLoopClosed));
  return {};
}

Status FakeShell::emit(std::string_view event, const json::Value& payload) {
  std::lock_guard lock(events_mutex_);
  events_.push_back(Event{std::string(event), payload});
  return {};
}

std::vector<FakeShell::Event> FakeShell::events() const {
  std::lock_guard lock(events_mutex_);
  return events_;
}

bool FakeShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

}  // namespace kiv::ports
