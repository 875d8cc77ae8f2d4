/*
 * Runs the real request functions against scripted local servers and checks both ends: the value
 * or error handed to the caller, and the requests the server recorded. The ModelClient fixture
 * supplies a server, settings and two short helpers, transcribe and chat; tests that need another
 * kind of server, or a fresh one per case, start their own. Several tests finish by counting
 * requests, which is how they show that a refused call sent nothing. Expected messages are spelled
 * out in full, so changing a user-facing text means changing it here too.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/base/json.hpp"
#include "models/model_client.hpp"
#include "models/testing/fake_model_server.hpp"

namespace kiv {
namespace {

using testing::FakeModelServer;
using testing::ScriptedAnswer;
using E = ScriptedAnswer::Ending;

// Flattens the three kinds of answer into one string. The "<text ...>" wrapping keeps a success
// from being mistaken for an error with the same words.
std::string error_of(const ServiceAnswer<std::string>& a) {
  if (auto* e = std::get_if<ServiceError>(&a)) return e->message;
  if (std::holds_alternative<Cancelled>(a)) return "<cancelled>";
  return "<text " + std::get<std::string>(a) + ">";
}

// Not playable audio; the client does not inspect it. The zero byte shows that the upload is
// handled by length and not as a C string.
const std::vector<std::uint8_t> kWav = {'R', 'I', 'F', 'F', 0, 1, 2, 3};

// GoogleTest builds a new fixture for each test, so request counts start at zero and changed
// settings do not carry over.
class ModelClient : public ::testing::Test {
 protected:
  ServiceAnswer<std::string> transcribe(std::string_view key = "", std::string_view language = "auto",
                                        std::vector<std::string> words = {}, std::string model = "whisper-1") {
    return transcribe_audio(settings, {}, kWav, {server.base_url(), model, "openai_audio"}, key, language, words);
  }
  // By default a plain dictation without selection or writing contract. The preference is passed
  // each time so that tests can see which protocol sends it.
  ServiceAnswer<std::string> chat(std::optional<std::string> selection = {}, std::optional<json::Value> writing = {},
                                  std::string protocol = "openai_chat", std::string_view key = "sk-1") {
    return refine_text(settings, {}, {server.base_url(), "gpt", protocol}, key, "明天开会", "系统提示", {"偏好"},
                       selection, writing);
  }
  FakeModelServer server;
  ClientSettings settings = testing::test_client_settings();
};

TEST_F(ModelClient, TransportEdges) {
  // The wrapping {"text":" and "} takes 9 + 2 = 11 bytes, so the body is exactly 524,288 bytes, or
  // 512 KiB. The next one is a single byte longer, which pins the limit as inclusive.
  const std::string at_limit = "{\"text\":\"" + std::string(524'288 - 11, 'a') + "\"}";
  const std::string over_limit = "{\"text\":\"" + std::string(524'289 - 11, 'a') + "\"}";
  ScriptedAnswer trickled = testing::json_answer(R"({"text":"慢慢来"})");
  // The body arrives in three-byte pieces with pauses, so the client has to join many reads before
  // parsing.
  trickled.trickle_bytes = 3;
  trickled.trickle_pause = std::chrono::milliseconds(5);
  // An interim 100 head comes before the real one and must not be taken for the final status.
  ScriptedAnswer continued = testing::json_answer(R"({"text":"继续"})");
  continued.informational = "HTTP/1.1 100 Continue\r\n\r\n";
  ScriptedAnswer redirect = testing::json_answer(R"({"text":"moved"})", 301);
  // Nothing is expected to listen on port 1. A client that followed the redirect would report a
  // failed connection instead of HTTP 301.
  redirect.headers.push_back({"Location", "http://127.0.0.1:1/v1/audio/transcriptions"});
  ScriptedAnswer before_head;
  before_head.ending = E::close_before_head;
  ScriptedAnswer mid_body = testing::json_answer(R"({"text":"cut off somewhere in here"})");
  mid_body.ending = E::close_mid_body;
  ScriptedAnswer silent;
  silent.ending = E::no_answer;
  ScriptedAnswer endless;
  endless.ending = E::endless_body;
  // Both faults at once: the expected size message shows that the limit outranks the 500 status.
  ScriptedAnswer big_error = testing::json_answer(over_limit, 500);

  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string expected;
  } cases[] = {
      {"exactly the limit", testing::json_answer(at_limit), "<text " + std::string(524'288 - 11, 'a') + ">"},
      {"one byte over", testing::json_answer(over_limit), "服务响应超过限制"},
      {"over the limit on an error", big_error, "服务响应超过限制"},
      {"endless body", endless, "服务响应超过限制"},
      {"trickled", trickled, "<text 慢慢来>"},
      {"100 before the head", continued, "<text 继续>"},
      {"redirect not followed", redirect, "模型服务返回错误，请检查连接或稍后重试 / Model service error（HTTP 301）"},
      {"204", testing::json_answer("", 204), "服务未返回有效JSON；请检查协议设置"},
      {"bad json", testing::json_answer("{\"text\":"), "服务未返回有效JSON；请检查协议设置"},
      {"closed before the head", before_head, "模型连接失败或超时，请检查地址与网络 / Connection failed or timed out"},
      {"closed mid-body", mid_body, "读取服务响应失败"},
      {"no answer within the total time", silent,
       "模型连接失败或超时，请检查地址与网络 / Connection failed or timed out"},
  };
  // `always` replaces the answer for the path, so one server serves all rows in turn.
  for (auto& c : cases) {
    server.always("/v1/audio/transcriptions", c.answer);
    // Only the silent service waits for the total time-out.
    settings.total_timeout = c.answer.ending == E::no_answer ? std::chrono::milliseconds(300)
                                                             : testing::test_client_settings().total_timeout;
    // Going through error_of lets texts and errors share one column of the table.
    EXPECT_EQ(error_of(transcribe()), c.expected) << c.name;
  }
  // Only the redirect's own request reached a path: nothing followed it.
  for (const auto& r : server.requests()) EXPECT_EQ(r.target, "/v1/audio/transcriptions");
}

TEST_F(ModelClient, ErrorKindsCarryTheirMarks) {
  server.always("/v1/audio/transcriptions", testing::ending_answer(E::close_before_head));
  // Compares the whole error and not just its message, so the flags are pinned as well.
  auto failed = transcribe();
  EXPECT_EQ(
      std::get<ServiceError>(failed),
      (ServiceError{
          std::string("模型连接失败或超时，请检查地址与网络 / Connection failed or timed out"), true, false, {}}));
  ScriptedAnswer mid = testing::json_answer(R"({"text":"0123456789"})");
  mid.ending = E::close_mid_body;
  server.always("/v1/audio/transcriptions", mid);
  // A reply that breaks off has another message than a failed connection, yet it is retryable too.
  EXPECT_TRUE(std::get<ServiceError>(transcribe()).retryable);
}

TEST_F(ModelClient, ClosedPortIsAConnectionFailure) {
  ClientSettings s = testing::test_client_settings();
  // The port is borrowed from a server that is destroyed at the end of the block, which leaves a
  // real port number with nobody listening.
  int port;
  {
    FakeModelServer gone;
    port = gone.port();
  }
  auto a = transcribe_audio(s, {}, kWav, {"http://127.0.0.1:" + std::to_string(port) + "/v1", "m", "openai_audio"}, "",
                            "auto", {});
  EXPECT_EQ(error_of(a), "模型连接失败或超时，请检查地址与网络 / Connection failed or timed out");
}

TEST_F(ModelClient, KeysTravelAsBearerAndControlCharactersAreRefused) {
  server.always("/v1/audio/transcriptions", testing::json_answer(R"({"text":"ok"})"));
  ASSERT_EQ(error_of(transcribe("")), "<text ok>");
  ASSERT_EQ(error_of(transcribe("sk-abc")), "<text ok>");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // An empty key must leave the header out altogether, not send "Bearer" with nothing after it.
  EXPECT_FALSE(reqs[0].header("Authorization"));
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer sk-abc");
  // libcurl can add "Expect: 100-continue" to larger uploads, which may cost a wait on servers
  // that ignore it; the client must suppress it.
  EXPECT_FALSE(reqs[1].header("Expect"));
  // The explicit length 4 keeps the NUL inside the key. Built from the literal alone, the string
  // would end at "sk" and be a valid key.
  for (std::string bad : std::vector<std::string>{"sk\r\nX-Evil: 1", std::string("sk\0x", 4), "sk\x7f", "sk\tx"}) {
    auto a = transcribe(bad);
    EXPECT_EQ(std::get<ServiceError>(a), plain_service_error("invalid credential"));
  }
  // Still the two requests from above: the four refused keys never reached the server.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(ModelClient, SpeechFormPartsInOrder) {
  // Padding and an unknown field in the reply: the first must be trimmed and the second ignored.
  server.always("/v1/audio/transcriptions", testing::json_answer(R"({"text":"  你好。 \n","extra":1})"));
  // The rows cover both optional parts. "auto" without words sends neither, and "Auto" shows that
  // the language test is case-sensitive.
  struct Case {
    std::string language;
    std::vector<std::string> words;
    std::vector<std::string> names;
  } cases[] = {
      {"auto", {}, {"file", "model", "response_format"}},
      {"zh", {"张三", "Kubernetes"}, {"file", "model", "response_format", "language", "prompt"}},
      {"Auto", {"x"}, {"file", "model", "response_format", "language", "prompt"}},
  };
  // The server's record grows over the whole test, so `n` picks the request that belongs to the
  // current row.
  std::size_t n = 0;
  for (const auto& c : cases) {
    // The padded model name passes the blank check and, as asserted below, travels unchanged.
    ASSERT_EQ(error_of(transcribe("", c.language, c.words, " whisper-1 ")), "<text 你好。>");
    auto parts = testing::form_parts(server.requests().at(n++));
    std::vector<std::string> names;
    for (const auto& p : parts) names.push_back(p.name);
    EXPECT_EQ(names, c.names) << c.language;
    EXPECT_EQ(parts[0].file_name, "voice.wav");
    EXPECT_EQ(parts[0].content_type, "audio/wav");
    EXPECT_EQ(parts[0].data, std::string(kWav.begin(), kWav.end()));
    EXPECT_EQ(parts[1].data, " whisper-1 ");
    // Starts at 1 because the file part alone has a content type.
    for (std::size_t i = 1; i < parts.size(); ++i) EXPECT_FALSE(parts[i].content_type) << parts[i].name;
    EXPECT_EQ(parts[2].data, "json");
    // Index 3 is the language in every row that has more than three parts, because the language
    // part is added before the prompt.
    if (parts.size() > 3) {
      EXPECT_EQ(parts[3].data, c.language);
    }
    if (c.words.size() == 2) {
      EXPECT_EQ(parts[4].data, "张三, Kubernetes");
    }
  }
}

// Separates a blank transcript, which asks for a new recording, from replies without a usable text
// field, where null and a non-object count as missing.
TEST_F(ModelClient, SpeechAnswers) {
  struct Case {
    std::string body;
    ServiceAnswer<std::string> expected;
  } cases[] = {
      {R"({"text":"   "})", ServiceError{"未识别到语音，请重新录音", false, true, {}}},
      {R"({"text":null})", plain_service_error("语音服务缺少text字段")},
      {R"({"transcript":"x"})", plain_service_error("语音服务缺少text字段")},
      {R"(["text"])", plain_service_error("语音服务缺少text字段")},
      {"not json", plain_service_error("服务未返回有效JSON；请检查协议设置")},
  };
  for (const auto& c : cases) {
    server.always("/v1/audio/transcriptions", testing::json_answer(c.body));
    EXPECT_EQ(transcribe(), c.expected) << c.body;
  }
  // A blank model and a plain-HTTP address on a remote host are both refused before sending.
  EXPECT_EQ(transcribe("", "auto", {}, "  "), ServiceAnswer<std::string>(plain_service_error("请先选择语音模型")));
  auto bad_url = transcribe_audio(settings, {}, kWav, {"http://example.com/v1", "m", "openai_audio"}, "", "auto", {});
  EXPECT_EQ(error_of(bad_url), "远程服务必须使用HTTPS；HTTP仅限本机");
  // One request for each of the five bodies and none for the two refusals.
  EXPECT_EQ(server.request_count(), 5u);
}

TEST_F(ModelClient, ChatRequestBodyAndContract) {
  server.always("/v1/chat/completions", testing::chat_answer("  整理好了。 "));
  ASSERT_EQ(error_of(chat()), "<text 整理好了。>");
  auto r = server.requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Compared byte for byte, which fixes the key order and the double encoding: the contract is
  // JSON inside a JSON string, hence the escaped quotes. The preference "偏好" is absent, as the
  // chat route does not send it.
  EXPECT_EQ(
      r.body,
      R"({"messages":[{"content":"系统提示","role":"system"},{"content":"{\"operation\":\"dictation_cleanup\",\"transcript\":\"明天开会\"}","role":"user"}],"model":"gpt","stream":false})");

  // Shows which key decides the operation: null turns translation off, while a null "descriptions"
  // still selects the review. A writing value that is no object changes nothing, and an unknown
  // protocol name falls through to the chat route.
  struct Case {
    std::optional<std::string> selection;
    std::optional<json::Value> writing;
    std::string protocol;
    std::string operation;
  } cases[] = {
      {{}, json::Value{{"translation", "English"}}, "openai_chat", "translation"},
      {{}, json::Value{{"translation", nullptr}}, "openai_chat", "dictation_cleanup"},
      {{}, json::Value{{"translation", "English"}, {"descriptions", nullptr}}, "openai_chat", "completion_review"},
      {{}, json::Value("plain"), "openai_chat", "dictation_cleanup"},
      {{}, {}, "something_else", "dictation_cleanup"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(error_of(chat(c.selection, c.writing, c.protocol)), "<text 整理好了。>");
    auto body = json::parse(server.requests().back().body);
    // The second parse is needed because the user message holds the contract as text.
    auto contract = json::parse((*body)["messages"][1]["content"].get<std::string>());
    EXPECT_EQ((*contract)["operation"], c.operation);
    // The writing value must arrive as given, even the bare string "plain".
    if (c.writing) {
      EXPECT_EQ((*contract)["writing"], *c.writing);
    }
  }
}

TEST_F(ModelClient, SpellingEvidenceOnlyForOpenAiChatCleanup) {
  server.always("/v1/chat/completions", testing::chat_answer("王方你好"));
  // The dictation spells out one of its own characters, saying that the 芳 before is the 方 of 方向,
  // which gives the extractor something to find. The text is the same for both calls, so the
  // protocol alone makes the difference.
  auto ask = [&](std::string protocol) {
    (void)refine_text(settings, {}, {server.base_url(), "gpt", protocol}, "", "王芳你好。前面的芳是方向的方", "p", {},
                      {}, {});
    auto body = json::parse(server.requests().back().body);
    return json::parse((*body)["messages"][1]["content"].get<std::string>())->contains("spelling_evidence");
  };
  EXPECT_TRUE(ask("openai_chat"));
  EXPECT_FALSE(ask("other"));
}

TEST_F(ModelClient, RefineRoute) {
  server.always("/v1/refine", testing::json_answer(R"({"text":" 好 "})"));
  ASSERT_EQ(error_of(chat({}, {}, "kiv_refine")), "<text 好>");
  // No model, system prompt or operation: this protocol's body has two keys.
  EXPECT_EQ(server.requests().back().body, R"({"preferences":["偏好"],"text":"明天开会"})");

  // Carries both a selection and a translation target. The translation message must win, and the
  // target sits second in the list, so the search cannot stop at the first preference.
  auto translated = refine_text(settings, {}, {server.base_url(), "m", "kiv_refine"}, "", "t", "p",
                                {"a", "翻译目标：English"}, std::string("选中"), {});
  EXPECT_TRUE(error_of(translated).starts_with("专用 /refine 接口不支持翻译"));
  EXPECT_TRUE(error_of(chat(std::string("选中"), {}, "kiv_refine")).starts_with("专用 /refine 接口不支持划词指令"));

  for (int status : {404, 405}) {
    // At 600,000 bytes the body exceeds the 524,288-byte limit. Getting the protocol advice
    // instead of the size error shows that the body is not read for these statuses.
    ScriptedAnswer a = testing::json_answer(std::string(600'000, 'x'), status);
    server.always("/v1/refine", a);
    EXPECT_EQ(error_of(chat({}, {}, "kiv_refine")),
              "服务不支持当前 /refine 请求（HTTP " + std::to_string(status) +
                  "）。普通自有文字模型请选择 OpenAI Chat Completions；此选项仅用于实现 /refine 的旧服务。 / The "
                  "service rejected /refine. For standard custom text models, choose OpenAI Chat Completions.");
  }
  // Valid JSON without a "text" field is a protocol mismatch and gets advice on the setting, not a
  // parse error.
  server.always("/v1/refine", testing::json_answer(R"({"result":"x"})"));
  EXPECT_TRUE(error_of(chat({}, {}, "kiv_refine")).starts_with("专用 /refine 接口须返回 JSON text 字段"));
  // Statuses other than 404 and 405 take the common error mapping, where the service's own error
  // code selects the message.
  server.always("/v1/refine", testing::error_answer(502, "service_busy"));
  EXPECT_EQ(error_of(chat({}, {}, "kiv_refine")), "体验服务当前繁忙，请稍后重试 / Trial service busy（HTTP 502）");
}

TEST_F(ModelClient, ChatAnswerShapes) {
  // The third row shows that a reply cut for length is accepted in the main request. The last row
  // holds the fixed refusal question, which is ordinary text when there is no selection.
  struct Case {
    std::string body;
    ServiceAnswer<std::string> expected;
  } cases[] = {
      {R"({"choices":[]})",
       plain_service_error(
           "文字服务缺少 choices[0].message.content，请检查 OpenAI Chat Completions 协议与模型 / Missing Chat Completions content; check the protocol and model")},
      {R"({"choices":[{"message":{"content":null}}]})",
       plain_service_error(
           "文字服务缺少 choices[0].message.content，请检查 OpenAI Chat Completions 协议与模型 / Missing Chat Completions content; check the protocol and model")},
      {R"({"choices":[{"finish_reason":"length","message":{"content":"半句"}}]})", std::string("半句")},
      {R"({"choices":[{"message":{"content":" \n "}}]})", plain_service_error("文字模型返回空内容")},
      {R"({"choices":[{"message":{"content":" 请围绕选中文字提出问题，或说明希望如何处理这段文字。 "}}]})",
       std::string("请围绕选中文字提出问题，或说明希望如何处理这段文字。")},
  };
  for (const auto& c : cases) {
    server.always("/v1/chat/completions", testing::json_answer(c.body));
    EXPECT_EQ(chat(), c.expected) << c.body;
  }
  // A blank model name is refused even when it is not empty.
  EXPECT_EQ(refine_text(settings, {}, {server.base_url(), " ", "openai_chat"}, "", "t", "p", {}, {}, {}),
            ServiceAnswer<std::string>(plain_service_error("请先选择文字模型")));
}

TEST_F(ModelClient, SelectionPrecheck) {
  const ServiceError unavailable{"暂时无法确认划词请求范围，请稍后重试。", false, false,
                                 NoticeCode::selection_scope_unavailable};
  const ServiceError out_of_scope{"请围绕选中文字提出问题，或说明希望如何处理这段文字。", false, false,
                                  NoticeCode::selection_out_of_scope};
  // Wraps a verdict in a Chat Completions reply. An empty `finish` leaves finish_reason out, which
  // is different from sending an empty string.
  auto verdict = [](std::string content, std::string finish = "stop") {
    json::Value choice = {{"message", {{"content", content}}}};
    if (!finish.empty()) choice["finish_reason"] = finish;
    return testing::json_answer(json::write(json::Value{{"choices", json::Value::array({choice})}}));
  };
  // The first three rows are the accepted spellings: bare, fenced with a language tag, and fenced
  // without one and without finish_reason. Of the rest, only a clear false counts as out of scope;
  // unclosed fences, extra fields, wrong types, cut replies and failures are unavailable.
  struct Case {
    ScriptedAnswer precheck;
    std::optional<ServiceError> error;  // none: the main request answers
  } cases[] = {
      {verdict(R"({"allowed":true})"), {}},
      {verdict("```json\n{\"allowed\": true}\n```"), {}},
      {verdict("```{\"allowed\":true}```", ""), {}},
      {verdict("```json\n{\"allowed\": true}"), unavailable},
      {verdict(R"({"allowed":true,"reason":"x"})"), unavailable},
      {verdict(R"({"allowed":"true"})"), unavailable},
      {verdict(R"({"allowed":true})", "length"), unavailable},
      {verdict(R"({"allowed":false})"), out_of_scope},
      {testing::error_answer(500, "service_busy"), unavailable},
      {testing::ending_answer(E::close_before_head), unavailable},
  };
  for (auto& c : cases) {
    // A new server per row, because a refused pre-check leaves the second scripted answer unused
    // and it would otherwise be served to the next row.
    FakeModelServer s;
    s.script("/v1/chat/completions", c.precheck);
    s.script("/v1/chat/completions", testing::chat_answer("改好了"));
    auto a = refine_text(settings, {}, {s.base_url(), "gpt", "openai_chat"}, "k", "把它缩短", "p", {},
                         std::string("一段选中的文字"), {});
    if (c.error) {
      EXPECT_EQ(a, ServiceAnswer<std::string>(*c.error)) << c.precheck.body;
      continue;
    }
    EXPECT_EQ(a, ServiceAnswer<std::string>(std::string("改好了"))) << c.precheck.body;
    // The recorded order matters: index 0 is the pre-check and index 1 the main request.
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 2u);
    auto pre = json::parse(reqs[0].body);
    EXPECT_EQ((*pre)["max_tokens"], 32);
    EXPECT_EQ((*pre)["temperature"], 0);
    // Both texts arrive as named JSON strings, and the pre-check carries the same key as the main
    // request.
    EXPECT_EQ((*pre)["messages"][1]["content"], R"({"selected_text":"一段选中的文字","voice_instruction":"把它缩短"})");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k");
  }
  // The main answer being the selection question is out of scope too.
  server.script("/v1/chat/completions", verdict(R"({"allowed":true})"));
  server.script("/v1/chat/completions",
                testing::chat_answer("\n请围绕选中文字提出问题，或说明希望如何处理这段文字。 "));
  // The pre-check says yes here, so the refusal comes from the main answer. The padding around the
  // question shows that it is trimmed before the comparison.
  EXPECT_EQ(chat(std::string("选中")), ServiceAnswer<std::string>(out_of_scope));
}

TEST_F(ModelClient, NoPrecheckOnTheHostedTrialEndpoint) {
  // Makes the local server play the trial service, so the endpoint test compares real addresses.
  settings.trial_base = server.base_url();
  server.always("/v1/chat/completions", testing::chat_answer("答"));
  // Four spellings of one endpoint: as it is, with a trailing slash, with the full path, and with
  // the last three characters, "/v1", cut off.
  for (std::string base : {server.base_url(), server.base_url() + "/", server.base_url() + "/chat/completions",
                           server.base_url().substr(0, server.base_url().size() - 3)}) {
    EXPECT_TRUE(is_trial_chat_endpoint(base, settings)) << base;
  }
  EXPECT_FALSE(is_trial_chat_endpoint("not a url", settings));
  ASSERT_EQ(error_of(chat(std::string("选中"))), "<text 答>");
  // One request means that no pre-check was made. Had there been one, "答" would not have parsed as
  // a verdict and the call would have failed.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ModelClient, CheckSpeechProtocol) {
  // Each refused connection has a single fault: the wrong protocol, a blank model, then an address
  // without a scheme. No server is involved.
  EXPECT_EQ(check_speech_protocol({"https://a.example/v1", "m", "openai_chat"}).error(),
            "请选择支持的语音协议 / Select a supported speech protocol");
  EXPECT_EQ(check_speech_protocol({"https://a.example/v1", " ", "openai_audio"}).error(),
            "请先选择语音模型 / Select a speech model first");
  EXPECT_EQ(check_speech_protocol({"a.example/v1", "m", "openai_audio"}).error(),
            "请输入完整服务地址 / Invalid service URL");
  EXPECT_TRUE(check_speech_protocol({"https://a.example/v1", "m", "openai_audio"}));
}

TEST_F(ModelClient, TlsWithATrustedAndAnUntrustedCertificate) {
  FakeModelServer tls({.tls = true});
  tls.always("/v1/audio/transcriptions", testing::json_answer(R"({"text":"secure"})"));
  const ConnectionConfig c{tls.base_url(), "m", "openai_audio"};
  // The certificate is not yet known to the client, so the handshake fails and is reported like
  // any other failed connection.
  auto untrusted = transcribe_audio(settings, {}, kWav, c, "k", "auto", {});
  EXPECT_EQ(error_of(untrusted), "模型连接失败或超时，请检查地址与网络 / Connection failed or timed out");
  // Naming the server's own certificate as the CA file is the one change between the two calls.
  settings.ca_file = tls.certificate_file();
  EXPECT_EQ(error_of(transcribe_audio(settings, {}, kWav, c, "k", "auto", {})), "<text secure>");
  // The first attempt must not have delivered a request, and so not the key either.
  EXPECT_EQ(tls.request_count(), 1u);
}

// Plain HTTP is allowed for this machine only, and the IPv6 loopback address has to count as this
// machine.
TEST_F(ModelClient, IpV6Loopback) {
  FakeModelServer v6({.ipv6 = true});
  v6.always("/v1/audio/transcriptions", testing::json_answer(R"({"text":"six"})"));
  EXPECT_EQ(error_of(transcribe_audio(settings, {}, kWav, {v6.base_url(), "m", "openai_audio"}, "", "auto", {})),
            "<text six>");
}

// Adds nothing to the fixture; its separate suite name lets the threaded tests be selected on
// their own.
class ModelClientConcurrent : public ModelClient {};

TEST_F(ModelClientConcurrent, AStopEndsTheTransferAndClosesTheConnection) {
  // At one byte every 20 ms, 100,000 bytes would take about 2,000 seconds, so the transfer is
  // certainly still running when the stop comes. The silent server covers the wait before any
  // reply.
  ScriptedAnswer trickling = testing::json_answer(std::string(100'000, ' '));
  trickling.trickle_bytes = 1;
  trickling.trickle_pause = std::chrono::milliseconds(20);
  for (const auto& a : {testing::ending_answer(E::no_answer), trickling}) {
    FakeModelServer s;
    s.always("/v1/chat/completions", a);
    ClientSettings slow = testing::test_client_settings();
    // Ten minutes, so that a prompt return can come from the stop and not from the time-out.
    slow.total_timeout = std::chrono::milliseconds(600'000);
    std::stop_source stop;
    ServiceAnswer<std::string> result;
    std::thread worker([&] {
      result = refine_text(slow, stop.get_token(), {s.base_url(), "m", "openai_chat"}, "", "t", "p", {}, {}, {});
    });
    // Stopping only after the request has arrived makes this a stop in mid-transfer rather than
    // one before sending.
    ASSERT_TRUE(s.wait_for_requests(1));
    stop.request_stop();
    // The worker writes `result`, so it may be read only after the join.
    worker.join();
    EXPECT_TRUE(std::holds_alternative<Cancelled>(result));
    // Returning early is not enough: the server must also see the connection closed.
    EXPECT_TRUE(s.wait_for_client_closes(1));
  }
}

TEST_F(ModelClientConcurrent, ManyRequestsSideBySide) {
  server.always("/v1/audio/transcriptions", testing::json_answer(R"({"text":"同时"})"));
  std::vector<std::thread> threads;
  // Atomic because the eight workers may count at the same time. They share the fixture's settings
  // and server and only read the settings.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (error_of(transcribe("k")) == "<text 同时>") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  // Checked after all joins, so no worker can still be counting.
  EXPECT_EQ(ok, 8);
}

}  // namespace
}  // namespace kiv
