#pragma once
// The application handle every command, hook and task receives: the shell
// (windows, main-thread actions, events), the fixed configuration, the
// command line, the shared states registered by type, and the background
// runtime on which asynchronous commands run.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "context/arguments.hpp"
#include "context/configuration.hpp"
#include "context/fatal.hpp"
#include "ports/audio.hpp"
#include "ports/credential_store.hpp"
#include "ports/launcher.hpp"
#include "ports/shell.hpp"

namespace kiv {

// The platform ports the application works through besides its shell. The
// program's start (app/application.cpp) hands in the real ones, tests fakes.
struct AppPorts {
  ports::CredentialStore& credentials;
  ports::AudioPort& audio;
  ports::ProgramLauncher& launcher;
};

class App {
 public:
  // Runs a task off the main thread.
  using Spawner = std::function<void(std::function<void()>)>;

  App(ports::Shell& shell, ApplicationContext context, ArgumentList args, Spawner spawner, AppPorts ports);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  ports::Shell& shell() { return shell_; }
  const AppPorts& ports() const { return ports_; }
  const ApplicationContext& context() const { return context_; }
  const ArgumentList& arguments() const { return args_; }

  // Runs `task` on the background runtime.
  void spawn(std::function<void()> task) { spawner_(std::move(task)); }

  // Shared states, one object per type for the whole run.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  template <class T>
  T* try_state() {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  // A look-up before registration is a programming error.
  template <class T>
  T& state() {
    if (T* s = try_state<T>()) return *s;
    fatal_error(std::string("shared state not registered: ") + typeid(T).name());
  }

  // Filled by the dictation session: cancels the running dictation (tray
  // items "cancel" and "quit"). Nothing happens while it is unset.
  void set_cancel_session(std::function<void(App&)> fn) { cancel_session_ = std::move(fn); }
  void cancel_session() {
    if (cancel_session_) cancel_session_(*this);
  }
  // Filled by the shortcut capture: the main window lost the focus.
  void set_main_focus_lost(std::function<void(App&)> fn) { main_focus_lost_ = std::move(fn); }
  void main_focus_lost() {
    if (main_focus_lost_) main_focus_lost_(*this);
  }

 private:
  ports::Shell& shell_;
  ApplicationContext context_;
  ArgumentList args_;
  Spawner spawner_;
  AppPorts ports_;
  std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::function<void(App&)> cancel_session_;
  std::function<void(App&)> main_focus_lost_;
};

}  // namespace kiv
