// The model client's costs against a loopback fake service that answers at
// once: a refinement with review and the client's own transport, each
// against a bare libcurl request with the same body and answer; how fast a
// stopped request returns; and the peak resident growth over many 512 KiB and
// endless answers.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "models/model_client.hpp"
#include "models/refinement.hpp"
#include "models/testing/fake_model_server.hpp"

namespace kiv {
namespace {

using testing::FakeModelServer;
using testing::ScriptedAnswer;

FakeModelServer& server() {
  static FakeModelServer s;
  return s;
}

ClientSettings settings() {
  ClientSettings s;
  s.trial_base = "https://trial.kiv.invalid/v1";
  return s;
}

// A plain 2,000-character dictation that passes every check as it is.
std::string transcript() {
  std::string t;
  const std::string sentence = "明天下午三点在三楼会议室讨论项目进度，请大家提前准备材料。";  // 29 characters
  while (t.size() < 2000 * 3) t += sentence;
  return std::string(t.data(), 2000 * 3 - (2000 * 3) % 3);
}

RefinementRequest request() {
  RefinementRequest r;
  r.transcript = transcript();
  return r;
}

const ConnectionConfig& connection() {
  static const ConnectionConfig c{server().base_url(), "gpt", "openai_chat"};
  return c;
}

// The body refine_with_review sends, as the fake recorded it.
const std::string& recorded_body() {
  static const std::string body = [] {
    server().always("/v1/chat/completions", testing::chat_answer(transcript()));
    (void)refine_with_review(settings(), {}, connection(), "sk-bench", request(), 2);
    return server().requests().back().body;
  }();
  return body;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_RefineWithReview(benchmark::State& state) {
  (void)recorded_body();
  for (auto _ : state) {
    auto a = refine_with_review(settings(), {}, connection(), "sk-bench", request(), 2);
    auto* outcome = std::get_if<RefinementOutcome>(&a);
    if (!outcome || outcome->diagnostic.generation_attempts != 1) state.SkipWithError("not one clean request");
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_RefineWithReview)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ClientTransport(benchmark::State& state) {
  HttpRequest r;
  r.url = server().base_url() + "/chat/completions";
  r.json_body = recorded_body();
  r.bearer = "sk-bench";
  for (auto _ : state) {
    HttpResult answer = perform_http(settings(), r, {});
    if (answer.status != 200) state.SkipWithError("transport failed");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ClientTransport)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareLibcurl(benchmark::State& state) {
  const std::string url = server().base_url() + "/chat/completions";
  const std::string& body = recorded_body();
  for (auto _ : state) {
    CURL* e = curl_easy_init();
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    h = curl_slist_append(h, "Authorization: Bearer sk-bench");
    h = curl_slist_append(h, "Expect:");
    std::string answer;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
    if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("bare request failed");
    curl_slist_free_all(h);
    curl_easy_cleanup(e);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_BareLibcurl)->Unit(benchmark::kMicrosecond)->UseRealTime();

// From the stop request to the call's return, for a service that never
// answers; median and max in milliseconds.
void BM_StopToReturn(benchmark::State& state) {
  FakeModelServer silent;
  silent.always("/v1/chat/completions", testing::ending_answer(ScriptedAnswer::Ending::no_answer));
  std::vector<double> ms;
  for (auto _ : state) {
    std::stop_source stop;
    std::chrono::steady_clock::time_point returned;
    const std::size_t before = silent.request_count();
    std::thread worker([&] {
      (void)refine_text(settings(), stop.get_token(), {silent.base_url(), "m", "openai_chat"}, "", "t", "p", {}, {},
                        {});
      returned = std::chrono::steady_clock::now();
    });
    if (!silent.wait_for_requests(before + 1)) state.SkipWithError("no request");
    const auto stopped = std::chrono::steady_clock::now();
    stop.request_stop();
    worker.join();
    ms.push_back(std::chrono::duration<double, std::milli>(returned - stopped).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_StopToReturn)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The service of large answers runs in a child process, so that only the
// client's memory counts: 512 KiB answers and endless bodies.
std::string g_big_base;

void start_big_answer_service() {
  int to_parent[2], keep_alive[2];
  if (::pipe(to_parent) != 0 || ::pipe(keep_alive) != 0) return;
  if (::fork() == 0) {
    ::close(to_parent[0]);
    ::close(keep_alive[1]);
    {
      FakeModelServer big;
      const std::string text(kAnswerSizeLimit - 11, 'a');
      big.always("/v1/audio/transcriptions", testing::json_answer("{\"text\":\"" + text + "\"}"));
      big.always("/v1/models", testing::ending_answer(ScriptedAnswer::Ending::endless_body));
      const std::string base = big.base_url();
      (void)!::write(to_parent[1], base.data(), base.size());
      ::close(to_parent[1]);
      char byte;
      while (::read(keep_alive[0], &byte, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(keep_alive[0]);  // the write end stays open until this process ends
  char buffer[256];
  ssize_t n = ::read(to_parent[0], buffer, sizeof buffer);
  if (n > 0) g_big_base.assign(buffer, static_cast<std::size_t>(n));
  ::close(to_parent[0]);
}

// Peak resident growth over `count` answers of 512 KiB and `count` endless
// bodies (each stopped at the size limit).
void BM_PeakResidentGrowth(benchmark::State& state) {
  if (g_big_base.empty()) {
    state.SkipWithError("no service");
    return;
  }
  const std::vector<std::uint8_t> wav(44, 0);
  const ConnectionConfig c{g_big_base, "m", "openai_audio"};
  HttpRequest endless;
  endless.post = false;
  endless.url = g_big_base + "/models";
  const long before = peak_resident_kib();
  for (auto _ : state) {
    for (long i = 0; i < state.range(0); ++i) {
      auto a = transcribe_audio(settings(), {}, wav, c, "", "auto", {});
      if (!std::holds_alternative<std::string>(a)) state.SkipWithError("512 KiB answer refused");
      auto e = perform_http(settings(), endless, {});
      if (e.outcome != HttpOutcome::too_large) state.SkipWithError("endless answer not cut");
    }
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_resident_kib() - before) / 1024.0;
}
BENCHMARK(BM_PeakResidentGrowth)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  kiv::start_big_answer_service();  // before any thread of this process
  kiv::init_http_client();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
