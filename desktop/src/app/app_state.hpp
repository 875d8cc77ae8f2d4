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
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_database.hpp"
#include "base/json.hpp"
#include "corrections.hpp"
#include "corrections/correction_prompt.hpp"
#include "lib.hpp"
#include "session/notice.hpp"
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

// The state of the current (or last) dictation and of the voice bar. The
// recorder and the pending correction prompt join these members with the
// dictation session and the correction prompt.
struct SessionData {
  std::optional<std::uint64_t> resolved_correction_session;
  std::vector<std::uint64_t> translation_switches;
  Settings settings = default_settings();
  Profile profile;
  std::string error;
  std::string notice_text;
  std::string answer;
  corrections::Book book;
  std::optional<ResultRecord> result;
  // The pending review of remembered corrections of `result`.
  std::optional<CorrectionPrompt> correction_prompt;
  std::optional<std::chrono::steady_clock::time_point> listening_since;
  SessionState session;
  json::Value target = json::Value::object();
  std::uint64_t notice_generation = 0;
  std::uint32_t overlay_clicks = 0;
  bool translating = false;
  bool shortcuts_ready = false;
  bool auto_stopped = false;
  std::optional<NoticeCode> notice;
};

struct AppState {
  explicit AppState(AppConnection db) : database(std::move(db)) {}
  Guarded<AppConnection> database;
  Guarded<SessionData> session;
};

}  // namespace kiv
