/*
 * Runs the trial client's enrolment, status, test and fixture calls against a scripted server and
 * a fake credential store. A test fills the store and scripts the routes, makes a call, then
 * checks the result or message, the recorded requests and what the store holds. A request count of
 * zero shows that a refusal came before any network use. googletest builds a new fixture object
 * for each test, so recorded requests and stored entries do not carry over from one test to the
 * next.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "models/routes.hpp"
#include "models/testing/fake_model_server.hpp"
#include "models/trial_service.hpp"
#include "ports/fake/fake_credential_store.hpp"
#include "testing/test_dir.hpp"

namespace kiv {
namespace {

using testing::FakeModelServer;
using testing::ScriptedAnswer;

// 11 bytes of prefix and 40 more make 51, inside the accepted 40 to 160.
const std::string kToken = "kiv-device-" + std::string(40, 'a');

class Trial : public ::testing::Test {
 protected:
  ClientSettings settings() const { return testing::test_client_settings(server.base_url()); }
  // With `with_max` false the answer has no max_audio_seconds member at all, which the client must
  // accept too.
  void answer_enrolment(std::string token = kToken, bool with_max = true) {
    json::Value v = {{"token", token}, {"device", {{"daily_limit", 20}, {"used_today", 0}}}};
    if (with_max) v["max_audio_seconds"] = 60;
    server.always("/v1/enroll", testing::json_answer(json::write(v)));
  }
  Result<json::Value> enroll(bool consent = true) { return enroll_trial_device(settings(), store, consent); }

  FakeModelServer server;
  ports::FakeCredentialStore store;
};

TEST_F(Trial, InstallationKeyIs64HexDigitsAndFresh) {
  const std::string a = new_installation_key(), b = new_installation_key();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST_F(Trial, FirstEnrolmentStoresBothCredentials) {
  answer_enrolment();
  auto r = enroll();
  ASSERT_TRUE(r) << r.error();
  // The token is absent from the answer; it goes to the store only.
  EXPECT_EQ(json::write(*r), R"({"device":{"daily_limit":20,"used_today":0},"enrolled":true,"max_audio_seconds":60})");
  EXPECT_EQ(store.entries["trial_device"], kToken);
  const std::string installation = store.entries["trial_installation"];
  ASSERT_EQ(installation.size(), 64u);
  auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/v1/enroll");
  // No device credential exists yet, so enrolment goes out without one and is identified by the
  // installation key in its body.
  EXPECT_FALSE(request.header("Authorization"));
  EXPECT_EQ(request.body, R"({"consent_version":"2026-10-18","installation_key":")" + installation + "\"}");
}

TEST_F(Trial, CredentialsOfTheShortestAndLongestLengthAreStored) {
  for (std::size_t length : {40u, 160u}) {
    // The length counts the 11-byte prefix: 40 gives 29 filler bytes, 160 gives 149.
    const std::string token = "kiv-device-" + std::string(length - 11, 'b');
    // Without this the second round would find the first token and ask for the status instead of
    // enrolling.
    store.entries.erase("trial_device");
    answer_enrolment(token);
    auto r = enroll();
    ASSERT_TRUE(r) << length << ": " << r.error();
    EXPECT_EQ(store.entries["trial_device"], token) << length;
  }
}

// Each bad token breaks one rule. The 39 and 161 byte tokens (11 + 28 and 11 + 150) lie just
// outside the length range, and the one with another prefix has a valid length. In the token with
// \r\n, JSON parsing turns the escapes into a real line break; at 48 bytes only its characters are
// wrong. The 429 body of 600,000 bytes shows that the status picks the message whatever the body
// holds. A good token with a device that is not an object is not stored either.
TEST_F(Trial, RefusedEnrolmentsKeepTheInstallationKeyAndStoreNoDevice) {
  struct Case {
    ScriptedAnswer answer;
    std::string message;
  } cases[] = {
      {testing::json_answer("{}", 403),
       "此安装的服务凭据已停用，请配置自有模型 / Service credential disabled; connect your models"},
      {testing::json_answer(std::string(600'000, 'x'), 429),
       "共享服务繁忙，请稍后再试，或配置自有模型 / Shared service busy; retry later or connect your models"},
      {testing::json_answer("{}", 500), "体验开通失败（HTTP 500），请稍后重试 / Enrollment failed"},
      {testing::ending_answer(ScriptedAnswer::Ending::close_before_head),
       "开通连接失败，请稍后重试；也可配置自有模型 / Enrollment connection failed"},
      {testing::json_answer(R"({"token":"kiv-device-short","device":{}})"), "开通凭据无效 / Invalid device credential"},
      {testing::json_answer(R"({"token":")" + std::string(39 - 11, 'a').insert(0, "kiv-device-") + R"(","device":{}})"),
       "开通凭据无效 / Invalid device credential"},
      {testing::json_answer(R"({"token":")" + std::string(161 - 11, 'a').insert(0, "kiv-device-") +
                            R"(","device":{}})"),
       "开通凭据无效 / Invalid device credential"},
      {testing::json_answer(R"({"token":"other-prefix)" + std::string(40, 'a') + R"(","device":{}})"),
       "开通凭据无效 / Invalid device credential"},
      {testing::json_answer(R"({"token":"kiv-device-)" + std::string(30, 'a') + R"( \r\nX: y","device":{}})"),
       "开通凭据无效 / Invalid device credential"},
      {testing::json_answer(R"({"token":")" + kToken + R"(","device":[]})"),
       "开通响应缺少设备状态 / Missing enrollment status"},
      {testing::json_answer("not json"), "服务未返回有效JSON；请检查协议设置"},
  };
  std::string installation;
  for (auto& c : cases) {
    server.always("/v1/enroll", c.answer);
    auto r = enroll();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_FALSE(store.entries.contains("trial_device")) << c.message;
    // The first refusal fixes the expected key; every later attempt must reuse it, so retries
    // count as the same installation.
    if (installation.empty()) installation = store.entries["trial_installation"];
    EXPECT_EQ(store.entries["trial_installation"], installation);
  }
  // A later success presents the same installation.
  answer_enrolment(kToken, false);
  auto r = enroll();
  ASSERT_TRUE(r) << r.error();
  // A missing limit reads as null and does not fail the enrolment.
  EXPECT_EQ((*r)["max_audio_seconds"], nullptr);
  EXPECT_NE(server.requests().back().body.find(installation), std::string::npos);
}

TEST_F(Trial, ConsentAndAnEnrolledDevice) {
  EXPECT_EQ(enroll(false).error(), "请先同意体验服务的数据处理说明 / Confirm the trial privacy notice first");
  // Consent is checked before anything is sent.
  EXPECT_EQ(server.request_count(), 0u);
  store.entries["trial_device"] = kToken;
  server.always("/v1/experience", testing::json_answer(R"({"device":{"unlimited":true}})"));
  auto r = enroll();
  ASSERT_TRUE(r) << r.error();
  // This is the status answer as the server gave it, without the "enrolled" member that a new
  // enrolment adds.
  EXPECT_EQ(json::write(*r), R"({"device":{"unlimited":true}})");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v1/experience");
  // The store began empty, so neither the call without consent nor the one for an enrolled device
  // made an installation key.
  EXPECT_FALSE(store.entries.contains("trial_installation"));
}

// A build whose trial base is the reserved default sends nothing and says
// that it has no trial service, rather than asking to try again later.
TEST_F(Trial, ABuildWithoutTrialServiceSendsNothing) {
  // Token and consent are both in place below, so the missing service is the only reason left for
  // the three calls to fail.
  ClientSettings none = settings();
  none.trial_base = "https://trial.kiv.invalid/v1";
  store.entries["trial_device"] = kToken;
  Settings s = default_settings();
  s.trial_consent_version = std::string(kTrialConsentVersion);
  EXPECT_EQ(fetch_trial_status(none, store).error(), kNoTrialService);
  EXPECT_EQ(enroll_trial_device(none, store, true).error(), kNoTrialService);
  EXPECT_EQ(run_trial_test(none, store, s).error(), kNoTrialService);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Trial, StatusRequest) {
  EXPECT_EQ(fetch_trial_status(settings(), store).error(), "设备尚未开通体验服务 / Device is not provisioned");
  EXPECT_EQ(server.request_count(), 0u);
  store.entries["trial_device"] = kToken;
  // The 299 case shows that success is not limited to 200, and its array that the answer is passed
  // on without a check of its shape.
  struct Case {
    ScriptedAnswer answer;
    std::string expected;  // the answer's JSON or the error
  } cases[] = {
      {testing::json_answer(R"({"device":{"used_today":3}})"), R"({"device":{"used_today":3}})"},
      {testing::json_answer(R"([1])", 299), "[1]"},
      {testing::json_answer("{}", 500), "体验服务 HTTP 500，请检查开通状态或稍后重试 / Trial unavailable"},
      {testing::ending_answer(ScriptedAnswer::Ending::close_before_head), "体验服务连接失败 / Trial connection failed"},
  };
  for (auto& c : cases) {
    server.always("/v1/experience", c.answer);
    auto r = fetch_trial_status(settings(), store);
    EXPECT_EQ(r ? json::write(*r) : r.error(), c.expected);
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(server.requests().back().method, "GET");
  }
  // A line break inside the token would end the Authorization header early and start another one,
  // so the call must fail on the credential itself.
  store.entries["trial_device"] = "kiv-device-\nX-Forged: 1";
  EXPECT_EQ(fetch_trial_status(settings(), store).error(), "invalid credential");
}

// Each step removes one obstacle and meets the next, which fixes the order of the checks: enabled,
// consent, enrolled device.
TEST_F(Trial, TrialTest) {
  Settings s = default_settings();
  s.trial_enabled = false;
  EXPECT_EQ(run_trial_test(settings(), store, s).error(), "体验服务已关闭 / Trial is disabled");
  s.trial_enabled = true;
  EXPECT_EQ(run_trial_test(settings(), store, s).error(), "请先同意体验服务说明 / Confirm the trial privacy notice");
  s.trial_consent_version = "2026-10-18";
  EXPECT_EQ(run_trial_test(settings(), store, s).error(), "此设备尚未开通 / Not provisioned");
  store.entries["trial_device"] = kToken;
  server.always("/v1/chat/completions", testing::chat_answer("后天下午四点开会。"));
  auto r = run_trial_test(settings(), store, s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "后天下午四点开会。");
  auto body = json::parse(server.requests().back().body);
  EXPECT_EQ((*body)["model"], "kiv-refine");
  EXPECT_EQ((*body)["messages"][0]["content"], "你是语音整理器。只保留明确改口的最终内容，不添加事实。");
}

// The same fixture under a second suite name, so a test filter can select the threaded test alone.
class TrialConcurrent : public Trial {};

TEST_F(TrialConcurrent, TwoEnrolmentsMakeOneInstallationKeyAndOneDevice) {
  ScriptedAnswer slow =
      testing::json_answer(json::write(json::Value{{"token", kToken}, {"device", json::Value::object()}}));
  // The delay holds the first enrolment open while the other thread arrives; without serialisation
  // both would post to /v1/enroll.
  slow.head_delay = std::chrono::milliseconds(100);
  server.always("/v1/enroll", slow);
  server.always("/v1/experience", testing::json_answer(R"({"device":{}})"));
  // Each thread writes its own result, and they are read only after both joins, so they need no
  // lock.
  Result<json::Value> a, b;
  std::thread t1([&] { a = enroll(); });
  std::thread t2([&] { b = enroll(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  std::size_t enrolments = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& r : server.requests()) enrolments += r.target == "/v1/enroll";
  EXPECT_EQ(enrolments, 1u);
  EXPECT_EQ(server.request_count(), 2u);  // the second saw the device and asked for its status
}

class TrialFixture : public Trial {
 protected:
  // Starts from an enrolled device with all three routes answering well, so a test changes only
  // the part it is about.
  void SetUp() override {
    dir = kiv::testing::fresh_test_dir();
    store.entries["trial_device"] = kToken;
    server.always("/v1/audio/transcriptions", testing::json_answer(R"({"text":"明天下午四点见。"})"));
    server.always("/v1/chat/completions", testing::chat_answer("好的"));
    server.always("/v1/experience", testing::json_answer(R"({"device":{"used_today":5}})"));
  }
  std::string write_file(const std::string& name, const std::string& bytes) {
    auto path = (dir / name).string();
    // Binary mode keeps the bytes and the size exact. The temporary stream closes at the end of
    // this statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir;
};

TEST_F(TrialFixture, RunsTheFiveRequestsAndReports) {
  // The zeros are not real audio: the file check accepts the tag and size, and the transcript is
  // scripted.
  auto r = verify_trial_fixture(settings(), store, write_file("a.wav", "RIFF" + std::string(100, '\0')));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["transcript"], "明天下午四点见。");
  EXPECT_EQ((*r)["text"], "好的");
  EXPECT_EQ((*r)["status"], (json::Value{{"device", {{"used_today", 5}}}}));
  EXPECT_EQ((*r)["kind"], "installed client adapters over HTTPS with public audio fixture; no microphone or delivery");
  // Dictation time includes the transcription; equal values are allowed because both are whole
  // milliseconds.
  EXPECT_GE((*r)["dictation_ms"].get<std::uint64_t>(), (*r)["asr_ms"].get<std::uint64_t>());
  auto reqs = server.requests();
  // One transcription, four text requests and the status: indexes 0, 1 to 4, and 5.
  ASSERT_EQ(reqs.size(), 6u);
  auto parts = testing::form_parts(reqs[0]);
  EXPECT_EQ(parts[3].name, "language");
  EXPECT_EQ(parts[3].data, "zh");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kToken);
  // The selection request goes straight to the hosted service: no pre-check.
  EXPECT_NE(reqs[4].body.find("selection_action"), std::string::npos);
  EXPECT_EQ(reqs[5].target, "/v1/experience");
}

// The sizes sit on the limit: 4 tag bytes plus the maximum less 3 is one byte too many, while less
// 4 is exactly the maximum. A missing file gets the read error, but a directory is refused like a
// wrong format.
TEST_F(TrialFixture, RefusedFixtures) {
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {write_file("short.wav", "RIF"), "Expected a WAV fixture under 12 MiB"},
      {write_file("other.wav", "RIFX" + std::string(10, 'x')), "Expected a WAV fixture under 12 MiB"},
      {write_file("big.wav", "RIFF" + std::string(kMaxTrialFixtureBytes - 3, 'x')),
       "Expected a WAV fixture under 12 MiB"},
      {(dir / "missing.wav").string(), "Could not read fixture"},
      {dir.string(), "Expected a WAV fixture under 12 MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_trial_fixture(settings(), store, c.path).error(), c.message) << c.path;
  const std::string fifo = (dir / "pipe").string();
  // Opening a pipe for reading normally blocks until a writer appears, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(verify_trial_fixture(settings(), store, fifo).error(), "Expected a WAV fixture under 12 MiB");
  EXPECT_EQ(server.request_count(), 0u);
  // Exactly 12 MiB passes the check.
  EXPECT_TRUE(verify_trial_fixture(settings(), store,
                                   write_file("max.wav", "RIFF" + std::string(kMaxTrialFixtureBytes - 4, 'x'))));
}

TEST_F(TrialFixture, FailuresEndTheRun) {
  store.entries.erase("trial_device");
  EXPECT_EQ(verify_trial_fixture(settings(), store, write_file("a.wav", "RIFF....")).error(),
            "此设备尚未开通体验服务，请配置自有模型 / Trial not provisioned on this device");
  EXPECT_EQ(server.request_count(), 0u);
  store.entries["trial_device"] = kToken;
  server.always("/v1/experience", testing::json_answer("{}", 503));
  EXPECT_EQ(verify_trial_fixture(settings(), store, write_file("a.wav", "RIFF....")).error(),
            "体验服务 HTTP 503，请检查开通状态或稍后重试 / Trial unavailable");
  // All six requests went out, so a failure in the last one still fails the whole run and no
  // partial report comes back.
  EXPECT_EQ(server.request_count(), 6u);
}

}  // namespace
}  // namespace kiv
