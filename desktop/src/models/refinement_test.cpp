/*
 * Runs refine_with_review against a scripted model server and checks both the returned outcome and
 * the requests that reached the server. A test queues its answers, calls through the fixture, then
 * reads the recorded requests by index: 0 is the first text request, and 1 is the repair or the
 * completion check where the budget allows one. Scenarios that need a fresh request count or
 * answer queue build their own FakeModelServer instead of using the fixture's.
 */
#include <gtest/gtest.h>

#include "core/base/utf8.hpp"
#include "core/completion/semantic.hpp"
#include "core/writing/writing.hpp"
#include "models/refinement.hpp"
#include "models/request_policy.hpp"
#include "models/testing/fake_model_server.hpp"

namespace kiv {
namespace {

using testing::FakeModelServer;

// The description is the transcript without its first three characters. Keep it a verbatim part of
// the transcript, because the annotation instruction demands that a description appear literally
// in both the transcript and the text.
constexpr std::string_view kWorkTranscript = "我想看那部讲地球流浪的电影";
constexpr std::string_view kWorkDescription = "那部讲地球流浪的电影";

// Pastes its arguments into the JSON unescaped, so the text must hold no quote, backslash or
// control character.
std::string annotated(std::string_view text, bool with_proposal) {
  std::string list = with_proposal ? std::string(R"({"description":")") + std::string(kWorkDescription) +
                                         R"(","name":"星海","kind":"work"})"
                                   : "";
  return std::string(R"({"text":")") + std::string(text) + R"(","annotations":[)" + list + "]}";
}

// Keep the description, the name and the kind in step with what annotated proposes; together with
// the three true flags they make up the verdict that ends as "agreed" below.
std::string verdict_agreeing() {
  return std::string(R"({"resolutions":[{"description":")") + std::string(kWorkDescription) +
         R"(","names":["星海"],"kind":"work","unique":true,"identifying_only":true,"matches_all_clues":true}]})";
}

class Refinement : public ::testing::Test {
 protected:
  // The default-constructed stop token can never be stopped, so runs through here end only by an
  // answer or an error.
  ServiceAnswer<RefinementOutcome> run(RefinementRequest request, std::uint32_t budget,
                                       std::string protocol = "openai_chat") {
    return refine_with_review(settings, {}, {server.base_url(), "gpt", protocol}, "k", request, budget);
  }
  // ADD_FAILURE records the service message but does not end the test; the std::get after it does,
  // by throwing when the answer is not an outcome.
  RefinementOutcome ok(RefinementRequest request, std::uint32_t budget, std::string protocol = "openai_chat") {
    auto a = run(std::move(request), budget, protocol);
    if (auto* e = std::get_if<ServiceError>(&a)) ADD_FAILURE() << e->message;
    return std::get<RefinementOutcome>(a);
  }
  // Throws when fewer than i + 1 requests arrived, so tests that index a second request mostly
  // assert the count first.
  json::Value body(std::size_t i) { return *json::parse(server.requests().at(i).body); }
  // The user message, at index 1 after the system prompt, is itself JSON text, hence the second
  // parse. This works for chat bodies only; the refine route is read through its preferences
  // instead.
  json::Value contract(std::size_t i) { return *json::parse(body(i)["messages"][1]["content"].get<std::string>()); }

  FakeModelServer server;
  // Built anew for each test, so a test may change trial_base without affecting the next one.
  ClientSettings settings = testing::test_client_settings();
};

RefinementRequest dictation(std::string transcript, bool completion = false) {
  RefinementRequest r;
  r.transcript = std::move(transcript);
  r.completion_requested = completion;
  return r;
}

TEST_F(Refinement, BudgetOutsideOneOrTwoIsRefusedBeforeAnyRequest) {
  // The two values just outside the accepted range of one to two.
  for (std::uint32_t budget : {0u, 3u}) {
    EXPECT_EQ(std::get<ServiceError>(run(dictation("x"), budget)), plain_service_error("Invalid generation budget"));
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Refinement, TranslationOrSelectionTakesTheAnswerAsItIs) {
  server.always("/v1/chat/completions", testing::chat_answer("See you tomorrow at four."));
  // Completion is requested here on purpose: a translation must still report it as not effective
  // and not needed.
  RefinementRequest translated = dictation("明天下午四点见。", true);
  translated.translation = "English";
  RefinementRequest selected = dictation("把明天改成后天");
  selected.selection = "请明天发送报告。";
  server.script("/v1/chat/completions", testing::chat_answer(R"({"allowed":true})"));
  server.script("/v1/chat/completions", testing::chat_answer("See you tomorrow at four."));
  for (const auto& r : {translated, selected}) {
    auto o = ok(r, 2);
    EXPECT_EQ(o.text, "See you tomorrow at four.");
    EXPECT_EQ(o.diagnostic.generation_attempts, 1u);
    EXPECT_TRUE(o.diagnostic.first_issues.empty());
    EXPECT_EQ(o.diagnostic.completion_review, "not_needed");
    EXPECT_FALSE(o.diagnostic.semantic_effective);
    EXPECT_FALSE(o.diagnostic.completion_effective);
    EXPECT_EQ(o.diagnostic.route, "custom_chat");
    EXPECT_EQ(o.diagnostic.policy_version, "2026-10-23.intent.8");
  }
  EXPECT_EQ(contract(0)["operation"], "translation");
  EXPECT_EQ(contract(0)["writing"]["translation"], "English");
  // The selection action is the third recorded request although each outcome counts one generation
  // attempt, so generation_attempts is not the same as the number of requests.
  EXPECT_EQ(contract(2)["operation"], "selection_action");
}

TEST_F(Refinement, FailingChecksWithBudgetOneFallBackToTheTranscript) {
  const std::string transcript = "这家公司叫 OpenAI，明天发布";
  // The answer drops "OpenAI", which the transcript names explicitly; that omission is what raises
  // the issue. With the single request spent, no repair can follow and the first issues stay the
  // final ones.
  server.always("/v1/chat/completions", testing::chat_answer("这家公司明天发布"));
  auto o = ok(dictation(transcript), 1);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(o.diagnostic.first_issues, std::vector<std::string>{"explicit_entity_identifier_missing"});
  EXPECT_EQ(o.diagnostic.final_issues, o.diagnostic.first_issues);
  EXPECT_TRUE(o.diagnostic.used_original);
  EXPECT_FALSE(o.diagnostic.repair_attempted);
  // The fallback is the transcript reviewed against itself, not the raw string, so the expected
  // value goes through the same function. The rejected model answer stays readable in
  // first_output.
  EXPECT_EQ(o.text, review_refined_text(transcript, transcript));
  EXPECT_EQ(o.first_output, "这家公司明天发布");
  EXPECT_FALSE(o.repair_output);
}

TEST_F(Refinement, RepairThatPassesReplacesTheAnswer) {
  const std::string transcript = "这家公司叫 OpenAI，明天发布";
  server.script("/v1/chat/completions", testing::chat_answer("这家公司明天发布"));
  server.script("/v1/chat/completions", testing::chat_answer("这家公司叫 OpenAI，明天发布。"));
  auto o = ok(dictation(transcript), 2);
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(o.text, "这家公司叫 OpenAI，明天发布。");
  EXPECT_FALSE(o.diagnostic.used_original);
  EXPECT_TRUE(o.diagnostic.repair_attempted);
  EXPECT_EQ(o.diagnostic.generation_attempts, 2u);
  EXPECT_TRUE(o.diagnostic.final_issues.empty());
  EXPECT_EQ(o.repair_output, "这家公司叫 OpenAI，明天发布。");
  const std::string system = body(1)["messages"][0]["content"];
  // The repair prompt must name the issues found in the first answer as a JSON array, right after
  // the fixed instruction, so the model knows what to correct.
  EXPECT_NE(
      system.find("\n" + std::string(kRepairInstruction) +
                  "\n本轮检查发现：[\"explicit_entity_identifier_missing\"]。按原文及上述输出接口修正这些问题。\n"),
      std::string::npos);
  // The layout instructions have to remain the end of the system prompt; the repair text goes in
  // before them.
  EXPECT_TRUE(system.ends_with(layout_instructions(WritingPlan{})));
  EXPECT_EQ(contract(1)["writing"]["repair"], true);
  EXPECT_EQ(contract(0)["writing"]["repair"], false);
}

TEST_F(Refinement, ARepairThatFailsAgainFallsBackToTheTranscript) {
  struct Case {
    const char* what;
    std::string transcript;
    bool completion;
    std::string answer;  // given to the first request and to the repair
    std::string last_issue;
  };
  // The first case fails on content. The second asks for completion, so the answer must be
  // annotated JSON, and a plain sentence cannot be parsed.
  const Case cases[] = {
      {"both fail the checks", "这家公司叫 OpenAI，明天发布", false, "这家公司明天发布",
       "explicit_entity_identifier_missing"},
      {"both unparseable", std::string(kWorkTranscript), true, "我想看《流浪地球》", "invalid_annotation_output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A server per case keeps the expected count at two; a shared one would reach four in the
    // second case.
    FakeModelServer s;
    s.always("/v1/chat/completions", testing::chat_answer(c.answer));
    auto a = refine_with_review(settings, {}, {s.base_url(), "gpt", "openai_chat"}, "k",
                                dictation(c.transcript, c.completion), 2);
    ASSERT_TRUE(std::holds_alternative<RefinementOutcome>(a));
    const auto& o = std::get<RefinementOutcome>(a);
    EXPECT_EQ(s.request_count(), 2u);
    EXPECT_TRUE(o.diagnostic.repair_attempted);
    EXPECT_TRUE(o.diagnostic.used_original);
    ASSERT_FALSE(o.diagnostic.final_issues.empty());
    // Only the last issue is compared, since the list may hold others before it.
    EXPECT_EQ(o.diagnostic.final_issues.back(), c.last_issue);
    EXPECT_EQ(o.text, review_refined_text(c.transcript, c.transcript));
  }
}

TEST_F(Refinement, FirstOrRepairFailurePassesThrough) {
  server.always("/v1/chat/completions", testing::error_answer(503, "service_busy"));
  // A service error on the first request is returned at once as an error, not as a fallback to the
  // transcript, even though the budget has a request left.
  auto a = run(dictation("这家公司叫 OpenAI"), 2);
  EXPECT_EQ(std::get<ServiceError>(a).message, "体验服务当前繁忙，请稍后重试 / Trial service busy（HTTP 503）");
  EXPECT_TRUE(std::get<ServiceError>(a).retryable);

  FakeModelServer s;
  // Lacks "OpenAI", so the checks fail and a repair is sent. When that repair gets HTTP 500, the
  // error is the result and the first answer is not used.
  s.script("/v1/chat/completions", testing::chat_answer("这家公司"));
  s.script("/v1/chat/completions", testing::error_answer(500, ""));
  auto b =
      refine_with_review(settings, {}, {s.base_url(), "gpt", "openai_chat"}, "", dictation("这家公司叫 OpenAI"), 2);
  EXPECT_EQ(std::get<ServiceError>(b).message,
            "模型服务返回错误，请检查连接或稍后重试 / Model service error（HTTP 500）");
}

// This route has no system prompt to extend, so the repair instruction travels as one more entry
// at the end of the preferences.
TEST_F(Refinement, LegacyRefineRepairCutsTheInstructionIntoThePreferences) {
  const std::string transcript = "帮我记一下那本讲宇宙文明的小说";
  server.script("/v1/refine", testing::json_answer(R"({"text":"已记录。"})"));
  server.script("/v1/refine", testing::json_answer(R"({"text":"帮我记一下那本讲宇宙文明的小说。"})"));
  auto o = ok(dictation(transcript), 2, "kiv_refine");
  EXPECT_FALSE(o.diagnostic.semantic_effective);
  EXPECT_EQ(o.diagnostic.route, "legacy_refine");
  EXPECT_EQ(o.diagnostic.first_issues, std::vector<std::string>{"completion_description_missing"});
  auto first = body(0)["preferences"];
  auto second = body(1)["preferences"];
  ASSERT_EQ(second.size(), first.size() + 1);
  std::size_t used = 0;
  for (const auto& p : first) used += utf8::char_count(p.get<std::string>());
  // The entries share 800 characters, counted as characters and not bytes: with 790 used, the
  // instruction is cut to its first 10. The test for more than 800 keeps the unsigned subtraction
  // from wrapping; n is then 0 and the expected entry is empty.
  const std::size_t n = used > 800 ? 0 : 800 - used;
  EXPECT_EQ(second.back(), std::string(utf8::take_chars(kRepairInstruction, n)));
}

TEST_F(Refinement, CompletionVerifierAgreesOrIsUnavailable) {
  server.script("/v1/chat/completions", testing::chat_answer(annotated(kWorkTranscript, true)));
  server.script("/v1/chat/completions", testing::chat_answer(verdict_agreeing()));
  auto o = ok(dictation(std::string(kWorkTranscript), true), 2);
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(o.diagnostic.completion_effective);
  EXPECT_EQ(o.diagnostic.completion_review, "agreed");
  EXPECT_EQ(o.diagnostic.completion_applied, 1u);
  EXPECT_EQ(o.diagnostic.generation_attempts, 2u);
  EXPECT_NE(o.text.find("星海"), std::string::npos);
  EXPECT_EQ(contract(1)["operation"], "completion_review");
  // The comparison is exact: the writing part gives the verifier the descriptions and the policy
  // version, but not the name under review.
  EXPECT_EQ(contract(1)["writing"], (json::Value{{"descriptions", json::Value::array({std::string(kWorkDescription)})},
                                                 {"policy_version", "2026-10-23.intent.8"}}));
  EXPECT_EQ(body(1)["messages"][0]["content"], std::string(kVerifierSystemPrompt));

  FakeModelServer s;
  s.script("/v1/chat/completions", testing::chat_answer(annotated(kWorkTranscript, true)));
  // A failing verifier does not fail the dictation, unlike a failing first request or repair: the
  // outcome still arrives, with the review marked unavailable.
  s.script("/v1/chat/completions", testing::error_answer(500, ""));
  auto u = refine_with_review(settings, {}, {s.base_url(), "gpt", "openai_chat"}, "",
                              dictation(std::string(kWorkTranscript), true), 2);
  auto& d = std::get<RefinementOutcome>(u).diagnostic;
  EXPECT_EQ(d.completion_review, "unavailable");
  EXPECT_EQ(d.completion_issues, std::vector<std::string>{"completion_review_unavailable"});
}

TEST_F(Refinement, CompletionWithBudgetOneIsNotReviewed) {
  server.always("/v1/chat/completions", testing::chat_answer(annotated(kWorkTranscript, true)));
  auto o = ok(dictation(std::string(kWorkTranscript), true), 1);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(o.diagnostic.completion_review, "budget_exhausted");
  EXPECT_EQ(o.diagnostic.completion_issues, std::vector<std::string>{"completion_not_reviewed"});
  // The first request used up the budget, so the proposed name is unchecked and stays out of the
  // text, which equals the transcript.
  EXPECT_EQ(o.text, kWorkTranscript);
}

TEST_F(Refinement, UnparseableCompletionAnswerIsRepaired) {
  server.script("/v1/chat/completions", testing::chat_answer("我想看《流浪地球》"));
  server.script("/v1/chat/completions", testing::chat_answer(annotated(kWorkTranscript, true)));
  auto o = ok(dictation(std::string(kWorkTranscript), true), 2);
  ASSERT_EQ(server.request_count(), 2u);
  ASSERT_FALSE(o.diagnostic.first_issues.empty());
  EXPECT_EQ(o.diagnostic.first_issues.back(), "invalid_annotation_output");
  // The repair still carries a proposal: no request is left to check it.
  EXPECT_TRUE(o.diagnostic.used_original);
  EXPECT_EQ(o.diagnostic.completion_review, "budget_exhausted");
  EXPECT_EQ(o.diagnostic.completion_issues, std::vector<std::string>{"completion_not_reviewed"});
  const std::string system = body(1)["messages"][0]["content"];
  // Called with an empty prompt, the function yields the bare instruction; the repair prompt must
  // still end with it so that the second answer keeps the JSON form.
  EXPECT_TRUE(system.ends_with(append_annotation_instruction("")));
}

TEST_F(Refinement, TrialRouteWhateverTheProtocol) {
  // With the same protocol the legacy test above gets "legacy_refine"; making the trial base equal
  // to the connection's base is what turns the route into "trial".
  settings.trial_base = server.base_url();
  server.always("/v1/refine", testing::json_answer(R"({"text":"好的。"})"));
  EXPECT_EQ(ok(dictation("好的"), 2, "kiv_refine").diagnostic.route, "trial");
}

class RefinementConcurrent : public Refinement {};

TEST_F(RefinementConcurrent, StopAnswersCancelled) {
  testing::ScriptedAnswer silent;
  silent.ending = testing::ScriptedAnswer::Ending::no_answer;
  server.always("/v1/chat/completions", silent);
  std::stop_source stop;
  // Starts as an error, so a worker that never stored its answer cannot pass for a cancelled one.
  ServiceAnswer<RefinementOutcome> result = plain_service_error("not run");
  std::thread worker([&] {
    result = refine_with_review(settings, stop.get_token(), {server.base_url(), "gpt", "openai_chat"}, "",
                                dictation("明天开会"), 2);
  });
  // Waits until the request has reached the server; stopping earlier could cancel before anything
  // was sent and would not test a call in progress.
  ASSERT_TRUE(server.wait_for_requests(1));
  stop.request_stop();
  // Joining comes before reading result, which the worker writes without a lock.
  worker.join();
  EXPECT_TRUE(std::holds_alternative<Cancelled>(result));
  EXPECT_TRUE(server.wait_for_client_closes(1));
}

}  // namespace
}  // namespace kiv
