#pragma once
// Reading a model service's answer: the JSON value of a success, or a
// ServiceError with a fixed message chosen by the service's error code and
// the HTTP status, so the service's own texts never reach the user.
#include <expected>
#include <string_view>

#include "core/base/json.hpp"
#include "models/http_transport.hpp"
#include "models/model_service.hpp"

namespace kiv {

inline constexpr std::string_view kConnectionFailed =
    "模型连接失败或超时，请检查地址与网络 / Connection failed or timed out";
inline constexpr std::string_view kClientInitFailed = "网络初始化失败";
inline constexpr std::string_view kInvalidCredential = "invalid credential";
inline constexpr std::string_view kAnswerTooLarge = "服务响应超过限制";
inline constexpr std::string_view kAnswerReadFailed = "读取服务响应失败";
inline constexpr std::string_view kAnswerNotJson = "服务未返回有效JSON；请检查协议设置";

// The failure of a request that got no answer head.
ServiceError connection_failure_error();

// The JSON value of a success answer (status 200–299), or the mapped error.
// `answer` is an exchange whose head arrived: answered, read_failed or
// too_large.
std::expected<json::Value, ServiceError> map_service_error(const HttpResult& answer);

// The recognised text of a transcription answer (as map_service_error reads
// it, then its trimmed "text"), or the error the user sees.
ServiceAnswer<std::string> read_transcription_answer(const HttpResult& answer);

}  // namespace kiv
