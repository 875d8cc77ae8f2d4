#include "app/application.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app/command_bodies.hpp"
#include "app/page_load.hpp"
#include "app/platform_adapters.hpp"
#include "app/restart.hpp"
#include "app/test_probe.hpp"
#include "commands/dispatcher.hpp"
#include "context/app.hpp"
#include "context/background_pool.hpp"
#include "context/build_info.hpp"
#include "context/configuration.hpp"
#include "context/fatal.hpp"
#include "context/services.hpp"
#include "context/session_links.hpp"
#include "corrections/correction_commands.hpp"
#include "corrections/correction_review.hpp"
#include "corrections/transfer_dialog.hpp"
#include "corrections/transfers.hpp"
#include "models/http_model_service.hpp"
#include "ports/linux/gtk_file_dialog.hpp"
#include "ports/linux/gtk_shell.hpp"
#include "ports/linux/launcher.hpp"
#include "ports/linux/pulse_audio.hpp"
#include "ports/linux/secret_credential_store.hpp"
#include "ports/linux/x11_hotkey_registrar.hpp"
#include "ports/program_image.hpp"
#include "ports/single_instance.hpp"
#include "probes/input_probe.hpp"
#include "session/dictation.hpp"
#include "session/hotkeys.hpp"
#include "updater/update_settings.hpp"
#include "updater/updates.hpp"
#include "views/setup.hpp"
#include "views/voicebar_checks.hpp"
#include "views/windows.hpp"

namespace kiv {

// The global shortcuts' start: the capture state, the cancel shortcut's
// switch for the dictation, and the registrar on the main thread.
ShortcutStarter shortcut_starter() {
  return [](App& app) -> Status {
    app.manage(std::make_shared<NativeKeys>());
    app.state<Services>().session_shortcuts = [&app](bool active) {
      {
        auto& keys = app.state<NativeKeys>();
        std::lock_guard lock(keys.mutex);
        keys.session_active = active;
      }
      (void)app.shell().post([&app, active] { sync_registered_hotkeys(app, active); });
    };
    auto registrar = ports::create_x11_hotkey_registrar();
    if (!registrar) return fail(registrar.error());
    return init_shortcut_manager(app, *registrar);
  };
}

namespace {

// Hooks of the dictation on the application: the tray's cancel and the
// main window's focus loss (which ends a shortcut capture).
void install_app_hooks(App& app) {
  app.set_cancel_session([](App& a) { cancel_session(a); });
  app.set_main_focus_lost([](App& a) { end_shortcut_capture(a); });
}

std::string current_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

int run_once(const ArgumentList& args, RestartRequest& restart) {
  // One instance per user: a later launch hands its command line over.
  auto runtime = ports::private_runtime_folder(kAppIdentifier);
  if (!runtime) fatal_error("Kiv startup failed: " + runtime.error());
  auto guard = ports::InstanceGuard::acquire(*runtime);
  if (!guard) fatal_error("Kiv startup failed: " + guard.error());
  if (!*guard) {
    auto handed =
        ports::hand_over_launch(*runtime, ports::LaunchRequest{current_directory(), args}, std::chrono::seconds(5));
    if (!handed) fatal_error("Kiv startup failed: " + handed.error());
    return 0;
  }

  ApplicationContext context = build_application_context_on_thread();
  apply_autostart(context, has_autostart_flag(args));
  std::vector<ports::WindowConfig> windows = context.windows;

  // The four command workers, and beside them the blocking pool and the
  // timer thread of the dictation.
  BackgroundPool runtime_pool(4);
  BlockingPool blocking_pool;
  TimerThread timers(system_monotonic_clock());
  App* app_ptr = nullptr;
  CommandDispatcher* dispatcher_ptr = nullptr;
  ports::ShellHooks hooks;
  hooks.page_load = [&app_ptr](const std::string& label, ports::PageLoadEvent e) {
    if (app_ptr) on_page_load(*app_ptr, label, e);
  };
  hooks.page_trouble = [&app_ptr](const std::string& label, const std::string& what) {
    if (app_ptr) on_page_trouble(*app_ptr, label, what);
  };
  hooks.window_event = [&app_ptr](const std::string& label, ports::WindowEvent e) {
    return app_ptr ? on_main_window_event(*app_ptr, label, e) : false;
  };
  hooks.invoke = [&dispatcher_ptr](ports::Invocation&& call) {
    return dispatcher_ptr ? dispatcher_ptr->dispatch(std::move(call)) : false;
  };

  auto shell = ports::GtkShell::create(shell_setup(context), std::move(hooks), *runtime);
  if (!shell) fatal_error("Kiv startup failed: " + shell.error());
  // The real platform: the Secret Service under the program's identifier,
  // PulseAudio's default source, programs started through GLib.
  ports::SecretCredentialStore credentials(kAppIdentifier);
  ports::PulseAudioPort audio;
  ports::GLibLauncher launcher;
  App app(
      **shell, std::move(context), args,
      [&runtime_pool](std::function<void()> task) { (void)runtime_pool.post(std::move(task)); },
      AppPorts{credentials, audio, launcher});
  auto updates = std::make_shared<updater::Updates>();
  app.manage(updates);
  app.manage(std::make_shared<updater::UpdaterSettings>(updater::build_updater_settings()));
  app.manage(std::shared_ptr<ports::ImageStarter>(&ports::system_image_starter(), [](ports::ImageStarter*) {}));
  app.manage(std::make_shared<correction_io::Transfers>());
  // The transfer files are chosen in the system's file dialog, one at a time.
  ports::GtkFileDialog file_dialog(**shell);
  correction_io::TransferFileChooser transfer_chooser(file_dialog);
  {
    auto services = std::make_shared<Services>();
    services->models = make_model_service();
    services->platform = make_platform_adapter(
        [&app] { return app.shell().on_main_thread(); },
        [&transfer_chooser](std::string_view action) { return transfer_chooser.choose_for_action(action); });
    services->audio = &audio;
    services->credentials = &credentials;
    services->clock = &system_monotonic_clock();
    services->blocking = &blocking_pool;
    services->timers = &timers;
    app.manage(make_input_probe_targets(services->platform));
    app.manage(std::move(services));
  }
  app.manage(std::shared_ptr<RestartRequest>(&restart, [](RestartRequest*) {}));
  auto links = std::make_shared<SessionLinks>();
  links->platform_action = [&app](json::Value request) {
    return app.state<Services>().platform->perform(std::move(request));
  };
  links->recorder_figures = [](SessionData& s) -> std::optional<RecorderFigures> {
    if (!s.recorder) return std::nullopt;
    RecorderFigures figures;
    figures.level_meter = s.recorder->level();
    if (auto status = s.recorder->status()) {
      figures.status =
          SilenceReading{status->silence_seconds, status->silence_ms, status->speech_seen, status->unavailable};
    }
    return figures;
  };
  links->session_updated = [](App& a, bool bar_visible) { emit_session_updated(a, bar_visible); };
  links->session_shortcuts = [](App& a, bool active) { set_session_shortcuts(a, active); };
  link_correction_review(*links);
  // The review is resolved by a synchronous command on the main thread; the
  // delivery that may follow takes seconds, so it runs on the blocking pool.
  links->finish_request = [&blocking_pool](App& a, std::uint64_t id, const json::Value& target,
                                           const ResultRecord& result, bool auto_input) {
    (void)blocking_pool.post(
        [&a, id, target, result, auto_input] { finish_selection_request(a, id, target, result, auto_input); });
  };
  links->overlay_checks = [](App& a) { return check_overlay_behaviour(a); };
  app.manage(links);
  // The transfer commands ask the platform adapter for their files; their
  // dialog tasks run on the blocking pool beside the command workers.
  {
    auto dialogs = std::make_shared<correction_io::TransferDialogs>();
    dialogs->perform = [&app](json::Value request) {
      return app.state<Services>().platform->perform(std::move(request));
    };
    dialogs->run_blocking = [&blocking_pool](std::function<void()> task) {
      return blocking_pool.post(std::move(task));
    };
    app.manage(std::move(dialogs));
  }
  CommandDispatcher dispatcher(app);
  register_command_bodies(dispatcher);
  register_correction_commands(dispatcher);
  install_app_hooks(app);
  app_ptr = &app;

  for (const auto& w : windows) {
    if (!w.create) continue;
    if (auto s = app.shell().create_window(w); !s) fatal_error("Kiv startup failed: " + s.error());
  }
  if (auto s = setup_app(app, shortcut_starter()); !s) fatal_error("Kiv startup failed: " + s.error());
  dispatcher_ptr = &dispatcher;

  auto listening = (*guard)->listen([&app](ports::LaunchRequest launch) {
    (void)app.shell().post([&app, launch = std::move(launch)] {
      test_probe_second_launch(app, launch.args, launch.cwd);
      on_second_instance(app, launch.args, launch.cwd);
    });
  });
  if (!listening) fatal_error("Kiv startup failed: " + listening.error());

  int code = (*shell)->run();
  file_dialog.close();  // a dialog still waiting answers that it is gone
  dispatcher_ptr = nullptr;
  timers.stop();  // pending notices are dropped
  // A running transfer stops now rather than hold the quit for its time-out.
  updates->quit.request_stop();
  runtime_pool.join();
  blocking_pool.join();
  guard->reset();
  return code;
}

}  // namespace

int run_application(const ArgumentList& args) {
  RestartRequest restart;
  int code = run_once(args, restart);
  if (code == kRestartExitCode && restart.requested.load()) {
    // Everything of this run is gone: windows, pool, instance lock and socket.
    auto s = exec_same_program(args);
    fatal_error("Kiv restart failed: " + s.error());
  }
  return code;
}

}  // namespace kiv
