/*
 * Turns the raw result of an HTTP exchange into a JSON value or a ServiceError with a fixed text.
 * map_service_error first sorts out exchanges that could not be read, then parses a success, and
 * otherwise picks the message by the service's error code and, failing that, by the status.
 * read_transcription_answer builds on it and takes the text out of the value. The service's own
 * message is never copied, just its code is compared.
 */
#include "models/service_errors.hpp"

#include <fmt/format.h>

#include "core/base/utf8.hpp"
#include "models/request_policy.hpp"

namespace kiv {

namespace {

struct CodeRow {
  std::string_view code;
  std::string_view message;
  // Set where the answer means that no usable speech was heard, as opposed to a failure of the
  // service.
  bool no_speech;
};

// Codes are matched exactly, including case. One that is not listed falls through to the generic
// text.
constexpr CodeRow kCodes[] = {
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
    {"device_daily_limit", "本设备今日体验额度已用完，请明天重试或配置自有模型 / Device trial quota exhausted", false},
    {"unsupported_language", "体验语音当前支持中文、英文和自动识别 / Unsupported trial language", false},
};

constexpr std::string_view kScopeUnavailable = "暂时无法确认划词请求范围，请稍后重试。";

// Returns a pointer into `v`, so `v` must outlive it. Null covers each mismatch alike: no object,
// no such member, or a code that is not a string, such as 7.
const std::string* code_member(const json::Value& v, const char* outer) {
  if (!v.is_object()) return nullptr;
  auto o = v.find(outer);
  if (o == v.end() || !o->is_object()) return nullptr;
  auto c = o->find("code");
  if (c == o->end() || !c->is_string()) return nullptr;
  return &c->get_ref<const std::string&>();
}

}  // namespace

ServiceError connection_failure_error() { return ServiceError{std::string(kConnectionFailed), true, false, {}}; }

std::expected<json::Value, ServiceError> map_service_error(const HttpResult& answer) {
  // An oversized answer is not marked retryable, whereas a broken read below is.
  if (answer.outcome == HttpOutcome::too_large)
    return std::unexpected(plain_service_error(std::string(kAnswerTooLarge)));
  if (answer.outcome != HttpOutcome::answered) {
    return std::unexpected(ServiceError{std::string(kAnswerReadFailed), true, false, {}});
  }
  const long status = answer.status;
  if (status >= 200 && status <= 299) {
    auto value = json::parse(answer.body);
    if (!value) return std::unexpected(plain_service_error(std::string(kAnswerNotJson)));
    return std::move(*value);
  }
  // Declared outside the parse so that `code` can point into it until the end. A body that is not
  // JSON leaves it null, and the status alone then decides.
  json::Value body = nullptr;
  if (auto parsed = json::parse(answer.body)) body = std::move(*parsed);
  const std::string* code = code_member(body, "error");
  // "detail" is consulted just when "error" holds no string code. An unknown code in "error" still
  // wins over a known one in "detail".
  if (!code) code = code_member(body, "detail");

  ServiceError error;
  std::string_view text;
  // The two selection codes set a notice and skip the retry rule below, so even with status 503
  // they are not retryable.
  if (code && *code == "selection_out_of_scope") {
    text = kSelectionQuestion;
    error.notice = NoticeCode::selection_out_of_scope;
  } else if (code && *code == "selection_scope_unavailable") {
    text = kScopeUnavailable;
    error.notice = NoticeCode::selection_scope_unavailable;
  } else {
    for (const auto& row : kCodes) {
      if (code && *code == row.code) {
        text = row.message;
        error.no_speech = row.no_speech;
        break;
      }
    }
    if (text.empty()) {
      // Reached without a known code. A 401 is worth its own text because it points to the
      // credential.
      text = status == 401 ? "凭据未通过验证，请检查模型连接 / Credential rejected"
                           : "模型服务返回错误，请检查连接或稍后重试 / Model service error";
    }
    // Depends on the status alone: a used-up device quota sent with 429 is retryable, the same
    // code with 400 is not.
    error.retryable = status == 429 || (status >= 500 && status <= 599);
  }
  error.message = fmt::format("{}（HTTP {}）", text, status);
  return std::unexpected(std::move(error));
}

ServiceAnswer<std::string> read_transcription_answer(const HttpResult& answer) {
  auto value = map_service_error(answer);
  if (!value) return value.error();
  if (value->is_object()) {
    auto t = value->find("text");
    if (t != value->end() && t->is_string()) {
      std::string text(utf8::trim(t->get_ref<const std::string&>()));
      // A text of nothing but blanks counts as no speech, not as a malformed answer. A missing or
      // non-string "text" gets the plain error at the end.
      if (text.empty()) return ServiceError{"未识别到语音，请重新录音", false, true, {}};
      return text;
    }
  }
  return plain_service_error("语音服务缺少text字段");
}

}  // namespace kiv
