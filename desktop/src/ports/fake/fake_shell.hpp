#pragma once
// An in-memory shell for tests: windows are records, main-thread actions
// queue until the test drains them, emitted events and evaluated scripts are
// recorded. The thread that creates it counts as the main thread.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ports/action_queue.hpp"
#include "ports/fake/fault_plan.hpp"
#include "ports/shell.hpp"

namespace kiv::ports {

class FakeShell final : public Shell {
 public:
  struct Window {
    WindowConfig config;
    std::string title;
    bool visible = false;
    bool focused = false;
    bool protected_overlay = false;
    OverlayTreatment treatment;  // what the server would read back
    WindowRect rect;
    std::vector<std::string> scripts;
  };
  struct Event {
    std::string name;
    json::Value payload;
  };

  FakeShell();

  Status create_window(const WindowConfig& config) override;
  bool has_window(std::string_view label) const override;
  Status set_title(std::string_view label, std::string_view title) override;
  Result<std::string> title(std::string_view label) const override;
  Status show_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  bool is_visible(std::string_view label) const override;
  Status evaluate_script(std::string_view label, std::string script) override;
  Status protect_overlay(std::string_view label) override;
  Result<DisplayInfo> display_info(std::string_view label, bool allow_pinned) override;
  std::vector<DisplayInfo> displays() override;
  Result<WindowRect> window_rect(std::string_view label) override;
  Status place_window(std::string_view label, WindowRect rect) override;
  Status show_without_activation(std::string_view label) override;
  bool await_on_screen(std::string_view label, std::chrono::milliseconds limit) override;
  void pin_display_of_focused_window(bool pin) override;
  std::optional<std::int64_t> focused_window_pid() override {
    auto pid = focused_pid.load();
    return pid < 0 ? std::nullopt : std::optional<std::int64_t>(pid);
  }
  Status move_window(std::string_view label, std::int32_t x, std::int32_t y) override;
  Result<OverlayTreatment> overlay_treatment(std::string_view label) override;
  Status unsettle_overlay(std::string_view label) override;
  Status click_window(std::string_view label, std::int32_t x, std::int32_t y) override;
  std::uint64_t active_window() override { return active; }
  Result<PointerState> pointer_state() override;
  std::uint64_t native_handle(std::string_view label) const override;
  Status show_notice(std::string_view title, std::string_view text) override;
  bool has_tray(std::string_view id) const override;
  Status create_tray(const TrayConfig& config, std::function<void(const std::string&)> on_item) override;
  Status update_tray(const std::vector<TrayItem>& items) override;
  void exit(int code) override;
  Status post(std::function<void()> action) override;
  Status emit(std::string_view event, const json::Value& payload) override;
  bool on_main_thread() const override;

  // Test controls.
  std::size_t drain() { return queue_.drain(); }
  void close_loop() { queue_.close(); }
  std::size_t pending() const { return queue_.pending(); }
  Window* window(std::string_view label);
  std::vector<Event> events() const;
  void choose_tray_item(const std::string& id) {
    if (tray_handler_) tray_handler_(id);
  }

  DisplayInfo display{0, 0, 1920, 1040, 1.0};
  DisplayInfo pinned_display{1920, 0, 3840, 1040, 1.0};
  // The connected displays; empty: `display` alone. When set, an unpinned
  // window is on the one that holds its top-left corner (else `display`).
  std::vector<DisplayInfo> connected;
  bool pinned = false;
  std::atomic<std::int64_t> focused_pid{-1};  // -1: none
  // The active window's handle; a click activates a window whose treatment
  // takes input.
  std::uint64_t active = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> clicks;
  // Whether a shown window reaches the screen (await_on_screen).
  bool reaches_screen = true;
  FaultPlan move_faults;       // move_window
  FaultPlan placement_faults;  // place_window
  FaultPlan tray_faults;       // create_tray
  // The pointer the next reads answer; a hook runs before each read (tests
  // script a drag with it). Unset: "no pointer".
  std::optional<PointerState> pointer;
  std::function<void()> before_pointer_read;
  std::size_t pointer_reads = 0;
  std::optional<TrayConfig> tray;
  struct Notice {
    std::string title;
    std::string text;
  };
  std::vector<Notice> notices;  // shown, in order
  // Runs for each evaluated script after it is recorded (main thread): a
  // test plays the page's part with it.
  std::function<void(std::string_view label, const std::string& script)> on_script;
  std::optional<int> exit_code;

 private:
  std::thread::id main_thread_;
  std::map<std::string, Window, std::less<>> windows_;
  mutable std::mutex events_mutex_;
  std::vector<Event> events_;
  ActionQueue queue_;
  std::function<void(const std::string&)> tray_handler_;
};

}  // namespace kiv::ports
