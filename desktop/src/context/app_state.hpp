#pragma once
// The application's one shared state: the database connection under the
// database mutex and the session data under the session mutex. When both are
// needed the session mutex is taken first; the session mutex is never held
// across an event emission, a wait on another thread or a main-thread post.
//
//   auto& st = app.state<AppState>();
//   { auto s = st.session.lock(); s->error.clear(); }
//   { auto db = st.database.lock(); run(db->handle()); }
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/recorder.hpp"
#include "context/app_database.hpp"
#include "context/correction_prompt_types.hpp"
#include "core/base/json.hpp"
#include "core/corrections/corrections.hpp"
#include "core/profile/profile.hpp"
#include "core/session/notice.hpp"
#include "core/session/session_phase.hpp"
#include "store/results.hpp"
#include "store/settings.hpp"

namespace kiv {

// A value that is only reached while its mutex is held.
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    T* operator->() { return value_; }
    T& operator*() { return *value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Lock lock() { return Lock(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_{};
};

// The state of the current (or last) dictation and of the voice bar; every
// member is read and written under the session mutex only. Every task of a
// dictation carries the session id it was started for and writes only while
// `session.id` still equals it.
struct SessionData {
  SessionState session;                    // id, phase and the delivery claim
  Settings settings = default_settings();  // the copy read by the last start
  Profile profile;                         // the copy read by the last start
  corrections::Book book;                  // the copy read by the last start
  // From listening until the stop takes it over or a cancel drops it. It
  // is dropped only after the session mutex is released: dropping joins the
  // recorder's threads.
  std::unique_ptr<audio::Recorder> recorder;
  // 16 kHz sample positions at which translation was switched (at most 12).
  std::vector<std::uint64_t> translation_switches;
  bool translating = false;
  std::optional<std::chrono::steady_clock::time_point> listening_since;
  bool auto_stopped = false;
  json::Value target = json::Value::object();  // the delivery target captured at the start
  std::string error;
  std::string notice_text;  // the progress text of the current step
  std::optional<NoticeCode> notice;
  std::uint64_t notice_generation = 0;
  std::string answer;
  std::optional<ResultRecord> result;  // the current result (a preview while transcribing)
  std::optional<CorrectionPrompt> correction_prompt;
  std::optional<std::uint64_t> resolved_correction_session;  // the session whose review was confirmed
  bool shortcuts_ready = false;
  std::uint32_t overlay_clicks = 0;  // mouse events the overlay self-test caused
};

struct AppState {
  explicit AppState(AppConnection db) : database(std::move(db)) {}
  Guarded<AppConnection> database;
  Guarded<SessionData> session;
};

}  // namespace kiv
