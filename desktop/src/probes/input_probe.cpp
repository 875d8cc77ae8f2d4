/*
 * Answers the input self-test's commands, one action name per call. probe_windows_input first
 * checks the calling window, the command-line flag and the native handle of the main window, then
 * picks the action. Window work goes to the main thread, while captures, deliveries and fixture
 * operations run on the blocking pool with the caller waiting for the result. Those steps reach
 * the desktop through InputProbeTargets, which DeliveryProbeTargets implements over the desktop
 * adapter and the input fixtures.
 */
#include "probes/input_probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>

#include "base/files.hpp"
#include "context/events.hpp"
#include "context/services.hpp"
#include "delivery/desktop_adapter.hpp"
#include "ports/linux/x11_opaque_host.hpp"
#include "probes/input_fixtures.hpp"

namespace kiv {
namespace {

// The window that show_cover builds has to carry this label, because the label is used both to
// find an existing cover and to focus it.
constexpr std::string_view kCoverLabel = "input-cover";
constexpr std::string_view kCoverPage = "windows-input-cover.html";

json::Value ok_object() {
  json::Value v = json::Value::object();
  v["ok"] = true;
  return v;
}

// Runs `step` on the blocking pool and waits for it; a step that cannot be
// started or ends without an answer gives `interrupted`.
Result<json::Value> on_blocking_pool(App& app, std::function<Result<json::Value>()> step,
                                     std::string_view interrupted) {
  auto* services = app.try_state<Services>();
  if (!services || !services->blocking) return fail(std::string(interrupted));
  // The posted job shares the promise with this function, so the promise lives until the last of
  // the two lets go of it.
  auto answer = std::make_shared<std::promise<Result<json::Value>>>();
  auto future = answer->get_future();
  const bool posted = services->blocking->post([answer, step = std::move(step)] {
    try {
      answer->set_value(step());
    } catch (...) {
      // An exception must not escape into the pool's worker; it travels through the future and
      // becomes `interrupted` below.
      answer->set_exception(std::current_exception());
    }
  });
  // Leaves the job as the only owner. If the pool drops the job without running it, the promise is
  // destroyed unanswered and future.get() throws instead of waiting for ever.
  answer.reset();
  if (!posted) return fail(std::string(interrupted));
  try {
    return future.get();
  } catch (...) {
    return fail(std::string(interrupted));
  }
}

// Writes the report as indented JSON (keys in byte order, no final line
// feed), replacing the file.
Status write_report(const std::string& path, const json::Value& report) {
  const std::string text = json::write_pretty(report);
  // O_TRUNC empties an existing file at once, so a write that fails afterwards does not leave the
  // old report behind.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const auto os_error = [](int e) { return fmt::format("{} (os error {})", std::strerror(e), e); };
  if (fd < 0) return fail(os_error(errno));
  const bool written = write_all(fd, text);
  // Saved before close, which may set errno itself.
  const int write_errno = errno;
  // A failed close is reported only when the write went well; otherwise the write error, being the
  // earlier one, is returned.
  if (::close(fd) != 0 && written) return fail(os_error(errno));
  // EIO stands in when the write failed without setting errno, so the message never reads "os
  // error 0".
  if (!written) return fail(os_error(write_errno ? write_errno : EIO));
  return {};
}

Result<json::Value> show_cover(App& app) {
  ports::Shell& shell = app.shell();
  // Looking for the cover and creating it happen in one step on the main thread, so a repeated
  // call focuses the existing window and does not build a second one.
  return ports::run_on_main(shell, [&]() -> Result<json::Value> {
    if (!shell.has_window(kCoverLabel)) {
      auto built =
          shell.create_window(synthetic_window_title(input_cover_window_builder(app, std::string(kCoverPage))));
      if (!built) return fail(std::string(kCoverUnavailable));
    }
    if (!shell.focus_window(kCoverLabel)) return fail(std::string(kCoverFocusUnavailable));
    return ok_object();
  });
}

// The report goes to the path that follows --smoke-test. Its content is not inspected beyond
// refusing null.
Result<json::Value> report(App& app, const json::Value& request) {
  auto path = value_after(app.arguments(), "--smoke-test");
  if (!path) return fail(std::string(kMissingFixtureOutput));
  if (request.is_null()) return fail(std::string(kMissingSyntheticReport));
  if (auto written = write_report(*path, request); !written) return fail(written.error());
  return ok_object();
}

}  // namespace

// The checks run in order of cost: caller and flag first, then the trip to the main thread for the
// handle. The handle is required for every action, even for "mode", which does not use it.
Result<json::Value> probe_windows_input(App& app, std::string_view window, std::string_view action,
                                        const json::Value& request) {
  if (window != kMainLabel || !has_argument(app.arguments(), "--windows-input-probe"))
    return fail(std::string(kInputFixtureDisabled));
  ports::Shell& shell = app.shell();
  auto handle = ports::run_on_main(shell, [&]() -> Result<json::Value> {
    // A missing window and a window without a native handle both come out as 0 and give the same
    // error.
    const std::uint64_t h = shell.has_window(kMainLabel) ? shell.native_handle(kMainLabel) : 0;
    if (h == 0) return fail(std::string(kMainHandleUnavailable));
    return json::Value(h);
  });
  if (!handle) return fail(handle.error());
  const std::uint64_t main_window = handle->get<std::uint64_t>();

  if (action == "mode") {
    const auto& args = app.arguments();
    const bool paste = has_argument(args, "--windows-paste-preview");
    json::Value v = json::Value::object();
    v["paste_preview"] = paste;
    // Paste preview implies unicode preview: with only --windows-paste-preview both values are
    // true, with only --windows-unicode-preview just this one is.
    v["unicode_preview"] = paste || has_argument(args, "--windows-unicode-preview");
    return v;
  }
  if (action == "cover") return show_cover(app);
  if (action == "report") return report(app, request);

  // Without the delivery layer's targets no blocking step can run.
  InputProbeTargets* targets = app.try_state<InputProbeTargets>();
  const std::uint32_t own = static_cast<std::uint32_t>(::getpid());

  if (action == "capture" || action == "deliver" || action == "restore") {
    // Deliver and restore act on the request, so null is refused before any work is queued; a
    // capture takes none.
    if (action != "capture" && request.is_null()) return fail(std::string(kMissingSyntheticRequest));
    if (!targets) return fail(std::string(kInputFixtureInterrupted));
    // Deliver and restore share dispatch_to_target and differ only in this flag, true for deliver
    // and false for restore.
    const bool insert = action == "deliver";
    const bool capture = action == "capture";
    return on_blocking_pool(
        app,
        [targets, request, insert, capture, main_window, own]() {
          if (capture) return targets->capture_input_target(main_window, own);
          return targets->dispatch_to_target(request, insert);
        },
        kInputFixtureInterrupted);
  }
  if (action == "invalidate") {
    // Succeeds without targets as well, since there is then nothing to drop.
    if (targets) {
      targets->clear_paste_target();
      targets->invalidate_uia_captures();
    }
    return ok_object();
  }
  // Three variants of one capture: the first allows the program's own process as target, the
  // second forbids it, and the third passes a generation read before the target was cleared.
  if (action == "current_capture" || action == "current_refuse_self" || action == "current_stale_capture") {
    if (!targets) return fail(std::string(kCurrentFocusInterrupted));
    const std::string which(action);
    return on_blocking_pool(
        app,
        [targets, which]() {
          // Has to be read before the clear below; read afterwards, it would be the current number
          // and the stale case would not be exercised.
          const std::uint64_t generation = targets->paste_target_generation();
          if (which == "current_stale_capture") {
            targets->clear_paste_target();
            return targets->capture_paste_target(generation, true);
          }
          return targets->capture_paste_target(generation, which == "current_capture");
        },
        kCurrentFocusInterrupted);
  }
  if (action.starts_with("opaque_")) {
    if (!targets) return fail(std::string(kOpaqueHostInterrupted));
    // Cuts off the seven characters of "opaque_", so "opaque_capture" becomes "capture".
    const std::string name(action.substr(7));
    auto answer = on_blocking_pool(
        app, [targets, name]() { return targets->opaque_operation(name); }, kOpaqueHostInterrupted);
    // Focus goes back to the main window whether or not the hide succeeded, and a failure to focus
    // replaces the answer of the hide.
    if (name == "hide") {
      auto focused = ports::run_on_main_status(shell, [&]() { return shell.focus_window(kMainLabel); });
      if (!focused) return fail(std::string(kFocusRestoreUnavailable));
    }
    return answer;
  }
  if (action.starts_with("clipboard_")) {
    if (!targets) return fail(std::string(kClipboardFixtureInterrupted));
    // "clipboard_" has ten characters, so "clipboard_race" becomes "race".
    const std::string name(action.substr(10));
    return on_blocking_pool(
        app, [targets, name]() { return targets->clipboard_operation(name); }, kClipboardFixtureInterrupted);
  }
  return fail(std::string(kUnknownInputFixtureOperation));
}

namespace {

// Forwards each call to the part of the adapter that handles it, or to the fixtures. It holds the
// adapter twice, as a shared owner and as a reference to the concrete type.
class DeliveryProbeTargets final : public InputProbeTargets {
 public:
  DeliveryProbeTargets(std::shared_ptr<ports::PlatformAdapter> owner, delivery::DesktopAdapter& platform)
      : owner_(std::move(owner)), platform_(platform), fixtures_(platform, ports::make_x11_opaque_host) {}

  Result<json::Value> capture_input_target(std::uint64_t window, std::uint32_t pid) override {
    return platform_.input().capture_input_target(window, pid);
  }
  Result<json::Value> dispatch_to_target(const json::Value& request, bool insert) override {
    return platform_.input().dispatch_to_target(request, insert);
  }
  void clear_paste_target() override { platform_.clear_paste_target(); }
  void invalidate_uia_captures() override { platform_.invalidate_uia_captures(); }
  std::uint64_t paste_target_generation() override { return platform_.paste_target_generation(); }
  Result<json::Value> capture_paste_target(std::uint64_t generation, bool allow_own_process) override {
    return platform_.paste().capture_paste_target(generation, allow_own_process);
  }
  Result<json::Value> opaque_operation(std::string_view name) override { return fixtures_.opaque_operation(name); }
  Result<json::Value> clipboard_operation(std::string_view name) override {
    return fixtures_.clipboard_operation(name);
  }

 private:
  // Declared first and so destroyed last: the destructor of fixtures_ joins a thread that still
  // uses the adapter, which this pointer keeps alive.
  std::shared_ptr<ports::PlatformAdapter> owner_;
  delivery::DesktopAdapter& platform_;
  delivery::InputFixtures fixtures_;
};

}  // namespace

std::shared_ptr<InputProbeTargets> make_input_probe_targets(std::shared_ptr<ports::PlatformAdapter> platform) {
  // Gives null for another kind of adapter and for an empty pointer alike, and the caller then
  // gets no targets.
  auto* windows = dynamic_cast<delivery::DesktopAdapter*>(platform.get());
  if (!windows) return nullptr;
  // The reference stays valid after the move, because the new object takes over ownership of the
  // same adapter.
  return std::make_shared<DeliveryProbeTargets>(std::move(platform), *windows);
}

void register_input_probe_command(CommandDispatcher& d) {
  (void)d.register_body("probe_windows_input", [](CommandCall& c) {
    // The name of the calling window is passed on, since probe_windows_input accepts calls from
    // the main window only.
    return probe_windows_input(c.app, c.window, c.text("action"), c.value("request"));
  });
}

}  // namespace kiv
