/*
 * Feeds hand-made HttpResult values to map_service_error and compares the whole resulting error,
 * so a wrong retry flag, speech flag or notice fails as surely as a wrong text. The tests go from
 * successes through error answers by code and status to exchanges that could not be read. No
 * server or network is involved. The texts are written out again here, which ties the wording
 * users see to these tests.
 */
#include <gtest/gtest.h>

#include "models/service_errors.hpp"

namespace kiv {
namespace {

// An exchange that was read to its end, so that status and body alone decide the result.
HttpResult answered(long status, std::string body) {
  return HttpResult{HttpOutcome::answered, status, std::move(body), true};
}

// A success may carry JSON of another kind than an object. It is up to the caller, such as
// read_transcription_answer, to ask for a certain shape.
TEST(MapServiceError, SuccessAnswersTheValueOfAnyKind) {
  // Both ends of the success range and a value between them.
  for (long status : {200L, 201L, 299L}) {
    auto v = map_service_error(answered(status, "[1,2]"));
    ASSERT_TRUE(v) << status;
    EXPECT_EQ(*v, json::Value::array({1, 2}));
  }
  auto empty = map_service_error(answered(200, ""));
  ASSERT_FALSE(empty);
  // An empty body is not valid JSON, so a success status does not save it. The same holds for 204,
  // where an empty body is normal in HTTP.
  EXPECT_EQ(empty.error(), plain_service_error("服务未返回有效JSON；请检查协议设置"));
  EXPECT_EQ(map_service_error(answered(204, "")).error().message, "服务未返回有效JSON；请检查协议设置");
  // A UTF-8 byte order mark in front of valid JSON makes the parse fail.
  EXPECT_FALSE(map_service_error(answered(200, "\xEF\xBB\xBF{}")));
}

// The rows cover the choice of message and the retry rule together. 599 is retryable while 600 and
// 301 are not, which marks the edge of the server error range. A numeric code in "error" gives way
// to "detail", a valid one does not, and a code in different case is treated as unknown.
TEST(MapServiceError, ErrorAnswersByCodeAndStatus) {
  struct Case {
    long status;
    std::string body;
    std::string message;
    bool retryable;
    bool no_speech;
    // Set just for the two selection codes. The row with status 503 also shows that such an answer
    // is not retryable despite its status.
    std::optional<NoticeCode> notice;
  } cases[] = {
      {500,
       "upstream exploded",
       "模型服务返回错误，请检查连接或稍后重试 / Model service error（HTTP 500）",
       true,
       false,
       {}},
      {401, "", "凭据未通过验证，请检查模型连接 / Credential rejected（HTTP 401）", false, false, {}},
      {401,
       R"({"error":{"code":"unauthorized"}})",
       "模型凭据无效或已到期，请检查连接或设备开通状态 / Credential invalid or expired（HTTP 401）",
       false,
       false,
       {}},
      {429,
       R"({"error":{"code":"device_daily_limit","message":"x"}})",
       "本设备今日体验额度已用完，请明天重试或配置自有模型 / Device trial quota exhausted（HTTP 429）",
       true,
       false,
       {}},
      {503, R"({"detail":{"code":"selection_scope_unavailable"}})",
       "暂时无法确认划词请求范围，请稍后重试。（HTTP 503）", false, false, NoticeCode::selection_scope_unavailable},
      {400, R"({"error":{"code":"selection_out_of_scope"}})",
       "请围绕选中文字提出问题，或说明希望如何处理这段文字。（HTTP 400）", false, false,
       NoticeCode::selection_out_of_scope},
      {503,
       R"({"error":{"code":7},"detail":{"code":"service_busy"}})",
       "体验服务当前繁忙，请稍后重试 / Trial service busy（HTTP 503）",
       true,
       false,
       {}},
      {503,
       R"({"error":{"code":"context_limit"},"detail":{"code":"service_busy"}})",
       "文字超过体验模型的上下文限制，请分段输入 / Context limit exceeded（HTTP 503）",
       true,
       false,
       {}},
      {503,
       R"({"error":"service_busy"})",
       "模型服务返回错误，请检查连接或稍后重试 / Model service error（HTTP 503）",
       true,
       false,
       {}},
      {400,
       R"({"error":{"code":"Service_Busy"}})",
       "模型服务返回错误，请检查连接或稍后重试 / Model service error（HTTP 400）",
       false,
       false,
       {}},
      {400,
       R"({"error":{"code":"audio_too_short"}})",
       "语音太短，请说完一句话后再结束 / Audio too short（HTTP 400）",
       false,
       true,
       {}},
      {422,
       R"({"detail":{"code":"empty_transcript"}})",
       "未识别到有效语音，请检查麦克风输入后重新录音 / No speech recognized（HTTP 422）",
       false,
       true,
       {}},
      {301, "", "模型服务返回错误，请检查连接或稍后重试 / Model service error（HTTP 301）", false, false, {}},
      {599, "{}", "模型服务返回错误，请检查连接或稍后重试 / Model service error（HTTP 599）", true, false, {}},
      {600, "{}", "模型服务返回错误，请检查连接或稍后重试 / Model service error（HTTP 600）", false, false, {}},
  };
  for (const auto& c : cases) {
    auto v = map_service_error(answered(c.status, c.body));
    ASSERT_FALSE(v) << c.body;
    // Compares message, retry flag, speech flag and notice at once. Status and body are printed
    // because several rows share a status.
    EXPECT_EQ(v.error(), (ServiceError{c.message, c.retryable, c.no_speech, c.notice})) << c.status << " " << c.body;
  }
}

TEST(MapServiceError, EachServiceCodeHasItsOwnText) {
  // One row per code of the service: a misspelt code in the mapping falls
  // through to the generic text.
  struct Row {
    const char* code;
    const char* text;
    // True for the two codes that mean nothing usable was said, and false for the others.
    bool no_speech;
  } rows[] = {
      {"service_busy", "体验服务当前繁忙，请稍后重试 / Trial service busy", false},
      {"unauthorized", "模型凭据无效或已到期，请检查连接或设备开通状态 / Credential invalid or expired", false},
      {"invalid_audio", "服务无法解码本次音频，请重新录音 / Could not decode audio", false},
      {"context_limit", "文字超过体验模型的上下文限制，请分段输入 / Context limit exceeded", false},
      {"audio_too_long", "语音服务拒绝了本次音频片段，请检查接口的片段长度支持 / Audio slice exceeds provider capacity",
       false},
      {"audio_too_short", "语音太短，请说完一句话后再结束 / Audio too short", true},
      {"empty_transcript", "未识别到有效语音，请检查麦克风输入后重新录音 / No speech recognized", true},
      {"test_daily_limit", "今日共享体验额度已用完，请稍后重试或使用自有模型 / Shared trial quota exhausted", false},
      {"asr_context_limit",
       "词典提示超出语音模型的运行 token 预算，请精简词条或切换连接 / Vocabulary exceeds ASR runtime token budget",
       false},
      {"device_daily_limit", "本设备今日体验额度已用完，请明天重试或配置自有模型 / Device trial quota exhausted",
       false},
      {"unsupported_language", "体验语音当前支持中文、英文和自动识别 / Unsupported trial language", false},
  };
  for (const auto& r : rows) {
    // Each code is tried in both places where the service may put it, which gives two checks per
    // row.
    for (const char* member : {"error", "detail"}) {
      json::Value body = json::Value::object();
      body[member] = json::Value{{"code", r.code}};
      // Status 400 is not retryable and has no text of its own, so any difference comes from the
      // code.
      auto v = map_service_error(answered(400, body.dump()));
      ASSERT_FALSE(v) << r.code;
      EXPECT_EQ(v.error(), (ServiceError{std::string(r.text) + "（HTTP 400）", false, r.no_speech, {}}))
          << r.code << " in " << member;
    }
  }
}

// The status is 200 in both cases, so an exchange that broke off must be caught before the status
// is looked at.
TEST(MapServiceError, ReadingFailures) {
  auto big = map_service_error(HttpResult{HttpOutcome::too_large, 200, "", false});
  EXPECT_EQ(big.error(), plain_service_error("服务响应超过限制"));
  auto lost = map_service_error(HttpResult{HttpOutcome::read_failed, 200, "", false});
  // Losing the connection while reading may pass, so this one is retryable. The oversized answer
  // above is not.
  EXPECT_EQ(lost.error(), (ServiceError{"读取服务响应失败", true, false, {}}));
}

}  // namespace
}  // namespace kiv
