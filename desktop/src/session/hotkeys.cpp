/*
 * Binds system-wide hotkeys to the record, translate and cancel actions and lets the user change
 * or capture the chords. Setup loads and validates the stored chords, registers record and
 * translate, then installs a press handler that turns an identifier into a slot and runs its
 * action on a worker. Registration belongs to the thread that ran the setup, so a change requested
 * elsewhere is posted to the main thread and waited for. The chord list and slots sit behind the
 * Hotkeys mutex, capture and suppression deadlines behind the NativeKeys mutex. Where locks nest,
 * session comes first, then Hotkeys, then the database or NativeKeys.
 */
#include "session/hotkeys.hpp"

#include <algorithm>
#include <future>

#include "context/app_state.hpp"
#include "context/services.hpp"
#include "session/dictation.hpp"
#include "store/settings_save.hpp"

namespace kiv {

namespace {

using namespace std::chrono_literals;

ports::HotkeyChord port_chord(const ShortcutChord& chord) {
  return ports::HotkeyChord{chord.identifier, chord.modifiers, std::string(shortcut_key_name(chord.key))};
}

bool contains(const std::vector<ShortcutChord>& list, const ShortcutChord& chord) {
  return std::find(list.begin(), list.end(), chord) != list.end();
}

void remove(std::vector<ShortcutChord>& list, const ShortcutChord& chord) {
  list.erase(std::remove(list.begin(), list.end(), chord), list.end());
}

// Deadlines are set and compared with this one clock, so a clock supplied in Services governs
// capture and suppression alike. The system clock serves when there are no Services or they carry
// no clock.
const MonotonicClock& clock_of(App& app) {
  auto* services = app.try_state<Services>();
  return services && services->clock ? *services->clock : system_monotonic_clock();
}

// Registers the wanted chords that are missing and removes the unwanted
// ones; `then` runs last (the settings write of a change). On a failure the
// old registrations are restored as far as the desktop allows.
Status swap_registrations(App& app, std::vector<ShortcutChord>& registered, const std::vector<ShortcutChord>& wanted,
                          const std::function<Status()>& then = nullptr) {
  // The snapshot is what the rollback aims for. Example: with {A, B} registered and {A, C} wanted,
  // C is registered, then B is removed. If `then` fails, C is unregistered and B registered again.
  const std::vector<ShortcutChord> old = registered;
  std::optional<std::string> error;
  // New chords come before removals, so a chord the desktop refuses leaves the old ones still
  // registered. The list is updated after each successful call and thus mirrors what is really
  // held, even when the loop stops halfway.
  for (const auto& chord : wanted) {
    if (contains(registered, chord)) continue;
    if (auto s = register_hotkey(app, chord); !s) {
      error = std::string(kShortcutUnavailable) + canonical_shortcut_text(chord) + ": " + s.error();
      break;
    }
    registered.push_back(chord);
  }
  if (!error) {
    for (const auto& chord : old) {
      if (contains(wanted, chord)) continue;
      if (auto s = unregister_hotkey(app, chord); !s) {
        error = s.error();
        break;
      }
      remove(registered, chord);
    }
  }
  if (!error && then) {
    if (auto s = then(); !s) error = s.error();
  }
  if (!error) return {};
  std::vector<std::string> rollback;
  // Iterates over a copy because remove() changes the list inside the loop.
  for (const auto& chord : std::vector<ShortcutChord>(registered)) {
    if (contains(old, chord)) continue;
    if (auto s = unregister_hotkey(app, chord); s) {
      remove(registered, chord);
    } else {
      // A chord that cannot be released stays in the list, since the desktop still holds it. The
      // rollback goes on with the rest and collects the messages.
      rollback.push_back(s.error());
    }
  }
  for (const auto& chord : old) {
    if (contains(registered, chord)) continue;
    if (auto s = register_hotkey(app, chord); s) {
      registered.push_back(chord);
    } else {
      rollback.push_back(s.error());
    }
  }
  if (rollback.empty()) return fail(*error);
  std::string text = *error + std::string(kRollbackIncomplete);
  for (std::size_t i = 0; i < rollback.size(); ++i) text += (i ? "; " : "") + rollback[i];
  return fail(text);
}

// Fills in the manager and checks that the caller is on its owner thread. The thread test comes
// before the registrar test, so a call from the wrong thread gets the thread error even when the
// registrar is null.
Status check_owner(App& app, HotkeyManager*& manager) {
  manager = app.try_state<HotkeyManager>();
  if (manager && manager->owner != std::this_thread::get_id()) return fail(std::string(kOwnerThreadOnly));
  if (!manager || !manager->registrar) return fail(std::string(kManagerUnavailable));
  return {};
}

}  // namespace

Status register_hotkey(App& app, const ShortcutChord& chord) {
  HotkeyManager* manager = nullptr;
  if (auto s = check_owner(app, manager); !s) return s;
  return manager->registrar->register_hotkey(port_chord(chord));
}

Status unregister_hotkey(App& app, const ShortcutChord& chord) {
  HotkeyManager* manager = nullptr;
  if (auto s = check_owner(app, manager); !s) return s;
  return manager->registrar->unregister_hotkey(port_chord(chord));
}

Status init_shortcut_manager(App& app, std::shared_ptr<ports::HotkeyRegistrar> registrar) {
  if (app.try_state<HotkeyManager>()) return fail(std::string(kManagerInitialized));
  auto manager = std::make_shared<HotkeyManager>();
  manager->owner = std::this_thread::get_id();
  manager->registrar = registrar;
  // The manager must be in the app before the swap below, because register_hotkey looks it up
  // there. If the stored texts fail validation, the manager remains but no Hotkeys is added.
  app.manage(manager);

  Shortcuts texts;
  {
    auto db = app.state<AppState>().database.lock();
    texts = load_settings(*db).shortcuts;
  }
  auto parsed = validate_shortcuts(texts);
  if (!parsed) return fail(parsed.error());

  auto hotkeys = std::make_shared<Hotkeys>();
  hotkeys->owner = manager->owner;
  hotkeys->record = parsed->record;
  hotkeys->translate = parsed->translate;
  hotkeys->cancel = parsed->cancel;
  // Cancel is left out here; sync_registered_hotkeys adds it while a session is active. If
  // translate is refused after record succeeded, record is released too and the list ends up
  // empty.
  Status swapped = swap_registrations(app, hotkeys->registered, {parsed->record, parsed->translate});
  {
    auto& keys = app.state<NativeKeys>();
    std::lock_guard lock(keys.mutex);
    keys.native_texts = {};
    keys.captured.clear();
  }
  // A failed swap does not stop the setup: the slots and the handler are still installed, so a
  // later shortcut update can register working chords. The error goes back to the caller.
  if (!app.try_state<Hotkeys>()) app.manage(hotkeys);
  registrar->set_press_handler([&app](std::uint32_t id, bool released) { route_hotkey_press(app, id, released); });
  return swapped;
}

// Holds the cancel chord only while active, leaving that key to other programs otherwise. Call it
// on the owner thread: elsewhere a needed registration fails and its message lands in the session
// error.
void sync_registered_hotkeys(App& app, bool active) {
  auto* hotkeys = app.try_state<Hotkeys>();
  if (!hotkeys) return;
  Status swapped;
  {
    std::lock_guard lock(hotkeys->mutex);
    std::vector<ShortcutChord> wanted{hotkeys->record, hotkeys->translate};
    if (active) wanted.push_back(hotkeys->cancel);
    swapped = swap_registrations(app, hotkeys->registered, wanted);
  }
  if (!swapped) {
    // The Hotkeys lock must be released by now. apply_shortcuts takes session before Hotkeys, so
    // nesting them the other way round here could deadlock.
    auto s = app.state<AppState>().session.lock();
    s->error = swapped.error();
  }
}

void route_hotkey_press(App& app, std::uint32_t identifier, bool released) {
  if (released) return;
  auto* hotkeys = app.try_state<Hotkeys>();
  if (!hotkeys) return;
  std::optional<HotkeySlot> slot;
  std::string text;
  {
    std::lock_guard lock(hotkeys->mutex);
    auto registered = std::find_if(hotkeys->registered.begin(), hotkeys->registered.end(),
                                   [&](const ShortcutChord& c) { return c.identifier == identifier; });
    // A press queued before its chord was unregistered is dropped here.
    if (registered == hotkeys->registered.end()) return;
    if (hotkeys->record.identifier == identifier) {
      slot = HotkeySlot::record;
      text = canonical_shortcut_text(hotkeys->record);
    } else if (hotkeys->translate.identifier == identifier) {
      slot = HotkeySlot::translate;
      text = canonical_shortcut_text(hotkeys->translate);
    } else if (hotkeys->cancel.identifier == identifier) {
      slot = HotkeySlot::cancel;
      text = canonical_shortcut_text(hotkeys->cancel);
    }
  }
  // A chord can be registered yet belong to no slot, for instance one that a failed rollback could
  // not release.
  if (!slot) return;
  // Capture is tried before suppression because the capture command switches on both; the other
  // order would swallow the very press being waited for. It takes the NativeKeys mutex itself, so
  // that must not be held here.
  if (deliver_captured_chord(app, text)) return;
  auto& keys = app.state<NativeKeys>();
  const auto now = clock_of(app).now();
  {
    std::lock_guard lock(keys.mutex);
    if (keys.suppress_until && now < *keys.suppress_until) return;
  }
  const HotkeySlot chosen = *slot;
  // A cancel never waits behind slow work: presses run on the blocking pool.
  auto* services = app.try_state<Services>();
  auto action = [&app, chosen] { run_hotkey_action(app, chosen); };
  // Without a pool, or when the pool refuses the task, the action is spawned on the app so the
  // press is not lost.
  if (!services || !services->blocking || !services->blocking->post(action)) app.spawn(action);
}

// Returns true if the press was used up as a captured chord, in which case no action may run for
// it.
bool deliver_captured_chord(App& app, const std::string& text) {
  auto* keys = app.try_state<NativeKeys>();
  if (!keys) return false;
  const auto now = clock_of(app).now();
  {
    std::lock_guard lock(keys->mutex);
    if (!keys->capture_deadline || now >= *keys->capture_deadline) return false;
    // Clearing the deadline makes a capture take one chord only. Armed at 0 s, it accepts a press
    // at 5 s and then suppresses actions until 65 s; a press at exactly 12 s is too late.
    keys->capture_deadline.reset();
    keys->suppress_until = now + 60s;
  }
  (void)app.shell().emit("shortcut-captured", json::Value(text));
  return true;
}

void arm_shortcut_capture(App& app, bool enabled) {
  auto& keys = app.state<NativeKeys>();
  auto now = clock_of(app).now();
  std::lock_guard lock(keys.mutex);
  keys.capture_deadline = enabled ? std::optional(now + 12s) : std::nullopt;
  keys.captured.clear();
}

void set_capture_suppression(App& app, bool enabled) {
  auto& keys = app.state<NativeKeys>();
  auto now = clock_of(app).now();
  std::lock_guard lock(keys.mutex);
  keys.suppress_until = enabled ? std::optional(now + 60s) : std::nullopt;
}

// Resets the half-typed state on arming and on disarming, so keys from an earlier capture cannot
// leak into the next. This state has its own mutex, apart from the one in NativeKeys.
void arm_local_capture(App& app, bool enabled) {
  auto& local = app.state<NativeKeys>().local;
  auto now = clock_of(app).now();
  std::lock_guard lock(local.mutex);
  local.deadline = enabled ? std::optional(now + 12s) : std::nullopt;
  local.buffer.clear();
  local.pending_key = 0;
  local.modifiers = 0;
}

// The three calls take their locks one after another, never nested. Clearing the suppression makes
// hotkeys act again at once instead of after the 60 s.
void end_shortcut_capture(App& app) {
  if (!app.try_state<NativeKeys>()) return;
  arm_local_capture(app, false);
  arm_shortcut_capture(app, false);
  set_capture_suppression(app, false);
}

namespace {

// On the main thread; the session data, Hotkeys and the database stay
// locked to the end.
Result<json::Value> apply_shortcuts(App& app, const Shortcuts& texts, const ParsedShortcuts& chords) {
  AppState& st = app.state<AppState>();
  auto session = st.session.lock();
  if (is_busy_phase(session->session.phase)) return fail(std::string(kFinishSessionFirst));
  auto* hotkeys = app.try_state<Hotkeys>();
  if (!hotkeys) return fail(std::string(kRestartRequired));
  std::lock_guard lock(hotkeys->mutex);
  // Cancel is not part of the swap below, so it is tried out here: registered and released again.
  // A chord the desktop refuses is thus reported before anything is saved.
  if (!contains(hotkeys->registered, chords.cancel)) {
    if (auto s = register_hotkey(app, chords.cancel); !s) return fail(std::string(kCancelUnavailable) + s.error());
    hotkeys->registered.push_back(chords.cancel);
    if (auto s = unregister_hotkey(app, chords.cancel); !s) return fail(s.error());
    remove(hotkeys->registered, chords.cancel);
  }
  // A record that could not be read is answered, never written back as the
  // defaults with the new shortcuts in them.
  auto db = st.database.lock();
  auto settings = load_settings_checked(*db);
  if (!settings) return fail(settings.error());
  settings->shortcuts = texts;
  // The write runs as the last step of the swap, so a failed save also brings back the old
  // registrations. The database lock spans load and store, so no other holder of it can change the
  // settings in between.
  Status swapped = swap_registrations(app, hotkeys->registered, {chords.record, chords.translate},
                                      [&] { return store_settings(*db, *settings); });
  if (!swapped) {
    // The slots still hold the old chords here, so this tells whether the rollback left both of
    // them working.
    session->shortcuts_ready =
        contains(hotkeys->registered, hotkeys->record) && contains(hotkeys->registered, hotkeys->translate);
    return fail(swapped.error());
  }
  {
    auto& keys = app.state<NativeKeys>();
    std::lock_guard keys_lock(keys.mutex);
    keys.native_texts = {};
    keys.captured.clear();
  }
  // The slots change only after registration and save have both succeeded; until then presses and
  // status keep to the old chords.
  hotkeys->record = chords.record;
  hotkeys->translate = chords.translate;
  hotkeys->cancel = chords.cancel;
  session->shortcuts_ready = true;
  session->error.clear();
  json::Value reply = json::Value::object();
  reply["saved"] = true;
  reply["active"] = session->shortcuts_ready;
  return reply;
}

}  // namespace

// Blocks until the main thread has answered, so it must not be called there: the wait would hold
// up the loop that has to run the task. Invalid chords are turned down before anything is posted.
Result<json::Value> request_shortcut_update(App& app, const Shortcuts& shortcuts) {
  auto chords = validate_shortcuts(shortcuts);
  if (!chords) return fail(chords.error());
  // A promise cannot be copied; the shared pointer keeps the posted lambda copyable.
  auto reply = std::make_shared<std::promise<Result<json::Value>>>();
  auto answer = reply->get_future();
  // The main thread's task holds the only reference to the promise: a loop
  // that ends before running it drops the promise, and the wait below ends.
  auto posted = app.shell().post([&app, shortcuts, chords = *chords, reply = std::move(reply)] {
    reply->set_value(apply_shortcuts(app, shortcuts, chords));
  });
  if (!posted) return fail(posted.error());
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // A promise destroyed without a value makes get() throw future_error, which becomes an
    // ordinary failure here.
    return fail(std::string(kUpdateInterrupted));
  }
}

// Gives an empty object before setup has stored a Hotkeys. The registered list may differ from the
// three slots, as cancel is normally in it only during a session.
json::Value shortcut_status(App& app) {
  auto* hotkeys = app.try_state<Hotkeys>();
  if (!hotkeys) return json::Value::object();
  json::Value status = json::Value::object();
  {
    std::lock_guard lock(hotkeys->mutex);
    status["record"] = canonical_shortcut_text(hotkeys->record);
    status["translate"] = canonical_shortcut_text(hotkeys->translate);
    status["cancel"] = canonical_shortcut_text(hotkeys->cancel);
    json::Value registered = json::Value::array();
    for (const auto& chord : hotkeys->registered) registered.push_back(canonical_shortcut_text(chord));
    status["registered"] = std::move(registered);
  }
  auto* keys = app.try_state<NativeKeys>();
  status["native_ready"] = keys ? keys->native_ready.load() : false;
  return status;
}

void register_shortcut_commands(CommandDispatcher& d) {
  (void)d.register_body("save_shortcuts", [](CommandCall& c) -> Result<json::Value> {
    auto shortcuts = shortcuts_from_json_value(c.value("shortcuts"));
    if (!shortcuts) return fail(invalid_args("shortcuts", "save_shortcuts", shortcuts.error()));
    return request_shortcut_update(c.app, *shortcuts);
  });

  (void)d.register_body("shortcut_status",
                        [](CommandCall& c) -> Result<json::Value> { return shortcut_status(c.app); });

  (void)d.register_body("shortcut_capture", [](CommandCall& c) -> Result<json::Value> {
    const bool enabled = c.boolean("enabled");
    // Only switching on is refused during a busy session; switching off goes through in any phase.
    if (enabled) {
      auto s = c.app.state<AppState>().session.lock();
      if (is_busy_phase(s->session.phase)) return fail(std::string(kFinishRecordingBeforeCapture));
    }
    // Suppression outlasts the capture, 60 s against 12 s: a hotkey pressed at 20 s is no longer
    // captured, but it does not start an action either.
    set_capture_suppression(c.app, enabled);
    arm_shortcut_capture(c.app, enabled);
    // The local capture belongs to the main thread: posted, not waited for.
    App& app = c.app;
    if (auto posted = app.shell().post([&app, enabled] { arm_local_capture(app, enabled); }); !posted)
      return fail(posted.error());
    return json::Value(true);
  });
}

}  // namespace kiv
