/*
 * Runs the three connection checks as blocking calls that turn each failure into a message for the
 * user. Each one refuses a wrong slot first, then finds the key, and only then talks to the
 * service. The speech test also writes its clip to a recording file and reads it back as WAV,
 * while a watcher thread cancels the request at the deadline. The two tests report the input, the
 * output and the time taken, with the model and protocol as they were passed in.
 */
#include "models/connection_checks.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/recording_file.hpp"
#include "core/base/endpoint.hpp"
#include "models/credentials.hpp"
#include "models/model_client.hpp"
#include "models/service_errors.hpp"
#include "models/speech_test_clip.hpp"

namespace kiv {

namespace {

// The sentence corrects itself, from tomorrow to the day after, and the prompt asks to keep only
// the final wording. A good answer is thus visibly different from the input.
constexpr std::string_view kSampleInput = "明天开会，不对，后天开会。";
constexpr std::string_view kSamplePrompt = "你是语音转写整理工具。保留最终改口，只输出整理文本。";

ConnectionConfig as_connection(const TestConnection& c) { return {c.base, c.model, c.protocol}; }

// An empty typed key still counts as typed: it is returned as it is and the store is not touched.
// Only nullopt leads to the stored key, which is looked up together with the base address so that
// a key saved for another address is refused.
Result<std::string> key_for(ports::CredentialStore& store, std::string_view slot, const TestConnection& config,
                            const std::optional<std::string>& key) {
  if (key) return *key;
  return read_connection_key(store, slot, config.base);
}

// Stops `source` when `deadline` passes before `finish` is called.
class DeadlineWatch {
 public:
  // The copied stop source shares its state with the caller's, so a stop requested here reaches
  // the caller's token.
  DeadlineWatch(std::stop_source source, std::chrono::steady_clock::time_point deadline)
      : thread_([this, source, deadline]() mutable {
          std::unique_lock lock(mutex_);
          // The predicate covers spurious wake-ups and a finish() that ran before the wait began.
          // False means the deadline passed with done_ still unset.
          if (!done_changed_.wait_until(lock, deadline, [this] { return done_; })) {
            expired_ = true;
            source.request_stop();
          }
        }) {}
  ~DeadlineWatch() { finish(); }
  // True when the deadline passed first.
  bool finish() {
    // The destructor calls finish() again after an explicit call; the thread is joined by then and
    // the recorded result is returned.
    if (!thread_.joinable()) return expired_;
    {
      // Setting the flag under the mutex keeps the notification from falling between the thread's
      // check of done_ and its sleep, which would delay the join until the deadline.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    // After the join no other thread writes expired_, so it is read without the lock.
    if (thread_.joinable()) thread_.join();
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  bool expired_ = false;
  // Must stay the last member: members are initialised in declaration order, and the thread uses
  // the others as soon as it starts.
  std::thread thread_;
};

}  // namespace

// The slot, the key and the URL are checked before the request is sent, so a failure there costs
// no network traffic.
Result<json::Value> fetch_models(const ClientSettings& settings, ports::CredentialStore& store, std::string_view slot,
                                 const TestConnection& config, const std::optional<std::string>& key) {
  if (slot != "asr" && slot != "llm" && slot != "backup") return fail("invalid slot");
  auto k = key_for(store, slot, config, key);
  if (!k) return fail(k.error());
  auto url = endpoint_url(config.base, "models");
  if (!url) return fail(url.error());
  if (auto s = build_model_client(); !s) return fail(s.error());
  HttpRequest request;
  request.post = false;
  request.url = std::move(*url);
  if (auto s = bearer_auth(request, *k); !s) return fail(s.error());
  HttpResult r = perform_http(settings, request, {});
  // These outcomes get fixed texts here; what remains goes to map_service_error, which yields the
  // parsed answer or an error.
  if (r.outcome == HttpOutcome::not_sent || r.outcome == HttpOutcome::cancelled)
    return fail(std::string(kConnectionFailed));
  if (r.outcome == HttpOutcome::init_failed) return fail(std::string(kClientInitFailed));
  auto value = map_service_error(r);
  if (!value) return fail(value.error().message);
  if (!value->is_object()) return fail("模型列表不符合OpenAI格式");
  auto data = value->find("data");
  if (data == value->end() || !data->is_array()) return fail("模型列表不符合OpenAI格式");
  std::vector<std::string> ids;
  for (const auto& e : *data) {
    // Entries that are no object or lack a string id are skipped, so one odd entry does not spoil
    // the list. An empty id is kept.
    if (!e.is_object()) continue;
    auto id = e.find("id");
    if (id != e.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  // std::unique removes only neighbouring repeats, so the sort has to come first: b, a, b becomes
  // a, b.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Tested after the filtering, so a list with entries but no usable id gets this message too.
  if (ids.empty()) return fail("服务未返回模型；可在高级设置手动填写");
  return json::Value(ids);
}

Result<ConnectionTestReport> test_llm(const ClientSettings& settings, ports::CredentialStore& store,
                                      std::string_view slot, const TestConnection& config,
                                      const std::optional<std::string>& key) {
  if (slot != "llm" && slot != "backup") return fail("invalid slot");
  auto k = key_for(store, slot, config, key);
  if (!k) return fail(k.error());
  const auto start = std::chrono::steady_clock::now();
  // The variant holds either the refined text or one of the failures, which answer_error_text puts
  // into words.
  auto answer = refine_text_task(settings, {}, as_connection(config), *k, kSampleInput, kSamplePrompt, {}, {});
  if (!std::holds_alternative<std::string>(answer)) return fail(answer_error_text(answer));
  return ConnectionTestReport{std::string(kSampleInput), std::get<std::string>(answer),
                              latency_ms(std::chrono::steady_clock::now() - start), config.model, config.protocol};
}

Result<ConnectionTestReport> test_asr(const ClientSettings& settings, ports::CredentialStore& store,
                                      std::string_view slot, const TestConnection& config,
                                      const std::optional<std::string>& key, std::string_view clip_document) {
  if (slot != "asr") return fail("invalid slot");
  const ConnectionConfig connection = as_connection(config);
  // Comes before the key lookup, so an unsupported protocol is reported even when the credential
  // store cannot be read.
  if (auto s = check_speech_protocol(connection); !s) return fail(s.error());
  auto k = key_for(store, slot, config, key);
  if (!k) return fail(k.error());
  auto clip = read_speech_test_clip(clip_document);
  if (!clip) return fail(clip.error());

  // The clip goes through the same kind of protected, self-deleting file as
  // a dictation.
  auto file = audio::create_recording_file();
  if (!file) return fail(file.error());
  if (auto s = audio::write_recording_chunk(**file, clip->samples); !s) return fail(s.error());

  // The deadline and the reported latency both count from here, so reading the WAV back is
  // included and writing the file is not.
  const auto start = std::chrono::steady_clock::now();
  std::stop_source stop;
  DeadlineWatch watch(stop, start + settings.speech_test_deadline);
  auto wav = audio::read_recording_wav(**file, 0, (*file)->samples());
  // On this early return the destructor of watch wakes and joins its thread at once instead of
  // waiting out the deadline.
  if (!wav) return fail(wav.error());
  auto answer = transcribe_audio(settings, stop.get_token(), *wav, connection, *k, "en", {});
  // Taken before finish(), so that joining the watcher does not add to the latency.
  const auto end = std::chrono::steady_clock::now();
  // Only the deadline stops this request.
  (void)watch.finish();
  // Cancellation is picked out first to give it the time-out text. An answer that arrived complete
  // is still used, even if the deadline passed just afterwards.
  if (std::holds_alternative<Cancelled>(answer)) return fail("语音测试超时，请检查服务状态 / Speech test timed out");
  if (!std::holds_alternative<std::string>(answer)) return fail(answer_error_text(answer));
  return ConnectionTestReport{clip->input, std::get<std::string>(answer), latency_ms(end - start), config.model,
                              config.protocol};
}

}  // namespace kiv
