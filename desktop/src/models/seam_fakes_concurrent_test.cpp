// The fakes and stand-ins of the model service and the platform adapter that
// the dictation is tested and built with.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "models/absent_model_service.hpp"
#include "models/fake_model_service.hpp"
#include "ports/fake/fake_platform_adapter.hpp"
#include "ports/unsupported_platform_adapter.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Scripted answers are used up first, then the fake falls back to fixed defaults. Calls are
// recorded whether they succeed or fail.
TEST(SeamFakesConcurrent, ModelFakeAnswersItsScriptThenTheDefaultsAndRecordsCalls) {
  FakeModelService models;
  // The flags after the message are retryable and no_speech. One answer is scripted, so it serves
  // the first call alone.
  models.script_transcription(ServiceError{"quota", true, false, {}});
  std::stop_source stop;
  // Distinct arguments let the checks below tell this call from the second one, which passes empty
  // values.
  auto first = models.transcribe_audio(stop.get_token(), {1, 2}, ConnectionConfig{"b", "m", "p"}, "k", "zh", {"w"});
  ASSERT_TRUE(std::holds_alternative<ServiceError>(first));
  EXPECT_EQ(std::get<ServiceError>(first).message, "quota");
  auto second = models.transcribe_audio(stop.get_token(), {}, {}, "", "auto", {});
  // The script is empty now, so this is the default transcription.
  EXPECT_EQ(std::get<std::string>(second), "hello world");
  RefinementRequest request;
  request.transcript = "raw";
  auto refined = models.refine_with_review(stop.get_token(), {}, "k2", request, 2);
  // The default refinement hands the transcript back unchanged, so "raw" goes in and comes out.
  EXPECT_EQ(std::get<RefinementOutcome>(refined).text, "raw");
  // The call that answered with an error is counted too: one failed and one successful call make
  // two.
  ASSERT_EQ(models.transcriptions().size(), 2u);
  EXPECT_EQ(models.transcriptions()[0].wav, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(models.transcriptions()[0].language, "zh");
  ASSERT_EQ(models.refinements().size(), 1u);
  // The last argument of refine_with_review arrives as the generation budget.
  EXPECT_EQ(models.refinements()[0].generation_budget, 2u);
}

// The same held gate is left in two ways: by the caller's stop token, which gives Cancelled, and
// by release, which gives the normal answer.
TEST(SeamFakesConcurrent, HeldModelCallEndsAsCancelledOnStopOrAnswersOnRelease) {
  FakeModelService models;
  models.transcription_gate.hold();
  std::stop_source stop;
  // The future is declared after models and stop, so it is destroyed first. Its destructor waits
  // for the thread, which keeps the references captured by the lambda valid.
  auto stopped =
      std::async(std::launch::async, [&] { return models.transcribe_audio(stop.get_token(), {}, {}, "", "auto", {}); });
  // Without this wait the stop could be requested before the call reaches the gate, and the test
  // would not show that a call already waiting is woken.
  ASSERT_TRUE(models.transcription_gate.wait_for_waiting(1));
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<Cancelled>(stopped.get()));

  // A new stop source is needed because a requested stop cannot be taken back. The gate is still
  // held, since stopping the first call did not release it.
  std::stop_source other;
  auto released = std::async(std::launch::async,
                             [&] { return models.transcribe_audio(other.get_token(), {}, {}, "", "auto", {}); });
  ASSERT_TRUE(models.transcription_gate.wait_for_waiting(1));
  models.transcription_gate.release();
  ASSERT_EQ(released.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(std::get<std::string>(released.get()), "hello world");
}

// Shows scripted answers, the record of requests, the generation counter and the gate of the
// platform fake.
TEST(SeamFakesConcurrent, AdapterFakeScriptsRecordsAndHolds) {
  ports::FakePlatformAdapter adapter;
  adapter.target = json::Value{{"pid", 42}};
  // Scripted by the action name. The first such request fails with this text and the next one gets
  // the default answer.
  adapter.script("deliver_current", fail("clipboard busy"));
  EXPECT_EQ(*adapter.capture_target(false), (json::Value{{"pid", 42}}));
  EXPECT_EQ(adapter.perform(json::Value{{"action", "deliver_current"}}).error(), "clipboard busy");
  EXPECT_EQ(*adapter.perform(json::Value{{"action", "deliver_current"}}), (json::Value{{"ok", true}}));
  // capture_target is recorded as a request under "target", with its argument as the member
  // "selection".
  ASSERT_EQ(adapter.requests_of("target").size(), 1u);
  EXPECT_EQ(adapter.requests_of("target")[0]["selection"], false);
  // Compared relative to a value read first, so the test does not depend on where the counter
  // starts. Clearing raises it by exactly one.
  auto generation = adapter.paste_target_generation();
  adapter.clear_paste_target();
  EXPECT_EQ(adapter.paste_target_generation(), generation + 1);

  adapter.gate.hold();
  auto held = std::async(std::launch::async, [&] { return adapter.perform(json::Value{{"action", "copy"}}); });
  // The request must be waiting at the gate before stop_held is called, as that is the case under
  // test.
  ASSERT_TRUE(adapter.gate.wait_for_waiting(1));
  adapter.stop_held();
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  // A held request that is stopped ends with an error and not with the default success.
  EXPECT_EQ(held.get().error(), "stopped");
}

TEST(SeamFakes, StandInsAnswerTheirFixedTexts) {
  AbsentModelService models;
  auto t = models.transcribe_audio({}, {}, {}, "", "auto", {});
  ASSERT_TRUE(std::holds_alternative<ServiceError>(t));
  EXPECT_EQ(std::get<ServiceError>(t), plain_service_error("the model client is not part of this build"));
  auto r = models.refine_with_review({}, {}, "", {}, 2);
  EXPECT_TRUE(std::holds_alternative<ServiceError>(r));

  ports::UnsupportedPlatformAdapter adapter;
  // Capturing succeeds with an empty object, so a caller has no error to handle here.
  EXPECT_EQ(*adapter.capture_target(true), json::Value::object());
  EXPECT_EQ(adapter.perform(json::Value{{"action", "deliver_current"}}).error(),
            "Windows adapter does not support this operation");
  // A request that is a bare string and not an object gets the same refusal.
  EXPECT_EQ(adapter.perform(json::Value("target")).error(), "Windows adapter does not support this operation");
}

}  // namespace
}  // namespace kiv
