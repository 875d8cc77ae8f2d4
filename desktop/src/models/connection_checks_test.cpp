/*
 * Runs the connection checks against a fake model server and a fake credential store. A test
 * scripts the answer for a path, calls the check and compares the exact message or report, then
 * often looks at the last request the server received. Switching the store to constant faults
 * proves that a path does not read it, and the request count proves that nothing was sent. The
 * last test needs neither fake and checks the embedded speech clip itself.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "models/connection_checks.hpp"
#include "models/credentials.hpp"
#include "models/routes.hpp"
#include "models/speech_test_clip.hpp"
#include "models/testing/fake_model_server.hpp"
#include "ports/fake/fake_credential_store.hpp"

namespace kiv {
namespace {

using testing::FakeModelServer;
using testing::ScriptedAnswer;

// The server and the store are members, so each test starts with fresh ones and leaves no scripted
// answer or stored key to the next.
class ConnectionChecks : public ::testing::Test {
 protected:
  ClientSettings settings() const { return testing::test_client_settings(); }
  TestConnection card(std::string protocol = "openai_chat") const { return {server.base_url(), "gpt", protocol}; }
  // Folds success and failure into one string, so that a table can list JSON lists and error
  // messages side by side. Without a second argument the typed key is "k"; nullopt asks for the
  // stored one.
  std::string models(std::string_view slot, std::optional<std::string> key = std::string("k")) {
    auto r = fetch_models(settings(), store, slot, card(), key);
    return r ? json::write(*r) : r.error();
  }

  FakeModelServer server;
  ports::FakeCredentialStore store;
};

// The first case mixes a repeat, a missing id, a number as id and a bare string, and only a and b
// survive. The second shows byte order: the empty id, then capitals before small letters, with
// names differing in case kept apart.
TEST_F(ConnectionChecks, ModelList) {
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"},{"object":"model"},{"id":5},"c"]})", R"(["a","b"])"},
      {R"({"data":[{"id":"gpt-4o"},{"id":"GPT-4o"},{"id":""}]})", R"(["","GPT-4o","gpt-4o"])"},
      {R"({"models":[]})", "模型列表不符合OpenAI格式"},
      {R"({"data":{"id":"a"}})", "模型列表不符合OpenAI格式"},
      {R"([{"id":"a"}])", "模型列表不符合OpenAI格式"},
      {R"({"data":[]})", "服务未返回模型；可在高级设置手动填写"},
      {R"({"data":[{"id":null}]})", "服务未返回模型；可在高级设置手动填写"},
  };
  for (const auto& c : cases) {
    server.always("/v1/models", testing::json_answer(c.body));
    EXPECT_EQ(models("llm"), c.expected) << c.body;
    EXPECT_EQ(server.requests().back().method, "GET");
    EXPECT_EQ(server.requests().back().target, "/v1/models");
  }
  server.always("/v1/models", testing::error_answer(401, "unauthorized"));
  EXPECT_EQ(models("asr"),
            "模型凭据无效或已到期，请检查连接或设备开通状态 / Credential invalid or expired（HTTP 401）");
  // A slot name outside the three accepted ones is refused before anything is sent.
  EXPECT_EQ(models("trial_device"), "invalid slot");
  (void)fetch_models(settings(), store, "llm", {server.base_url() + "/chat/completions", "", ""}, "");
  // The base given above ended in /chat/completions, yet the request goes to /v1/models: the
  // endpoint suffix is replaced and not extended.
  EXPECT_EQ(server.requests().back().target, "/v1/models");
}

TEST_F(ConnectionChecks, KeysTypedOrStored) {
  server.always("/v1/models", testing::json_answer(R"({"data":[{"id":"m"}]})"));
  // The record ties the key to the normalised base address, which is what the later mismatch case
  // depends on.
  store.entries["backup"] = key_record(normalize_key_base(server.base_url()), "stored-key");
  // A typed empty key sends nothing and reads nothing.
  store.faults = ports::FaultPlan::always();
  // With every store access failing, success shows that the empty key was taken as typed.
  EXPECT_EQ(models("backup", std::string("")), R"(["m"])");
  EXPECT_FALSE(server.requests().back().header("Authorization"));
  store.faults = ports::FaultPlan::never();
  // The same slot with no typed key now finds the stored one and sends it as a bearer token.
  EXPECT_EQ(models("backup", std::nullopt), R"(["m"])");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer stored-key");
  // The same key under another address must not go to this server: the call fails and the request
  // count stays where it was.
  store.entries["backup"] = key_record("https://elsewhere.example/v1", "stored-key");
  const std::size_t sent = server.request_count();
  EXPECT_EQ(models("backup", std::nullopt),
            "服务地址已变化，请重新填写此连接的API Key / Re-enter the key for the changed URL");
  EXPECT_EQ(server.request_count(), sent);
}

// The protocol is written in mixed case on purpose: it is accepted, and the report returns it with
// the same spelling. The input and the prompt are spelled out again here, so changing the sample
// means changing this test as well.
TEST_F(ConnectionChecks, TextTest) {
  server.always("/v1/chat/completions", testing::chat_answer("后天开会。"));
  auto r = test_llm(settings(), store, "backup", card("Openai_Chat"), std::string("k"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->input, "明天开会，不对，后天开会。");
  EXPECT_EQ(r->output, "后天开会。");
  EXPECT_EQ(r->model, "gpt");
  EXPECT_EQ(r->protocol, "Openai_Chat");
  auto body = json::parse(server.requests().back().body);
  EXPECT_EQ((*body)["messages"][0]["content"], "你是语音转写整理工具。保留最终改口，只输出整理文本。");
  // The speech slot is refused for the text test, although fetch_models accepts it.
  EXPECT_EQ(test_llm(settings(), store, "asr", card(), std::string("k")).error(), "invalid slot");
  server.always("/v1/chat/completions", testing::error_answer(500, ""));
  EXPECT_EQ(test_llm(settings(), store, "llm", card(), std::string("k")).error(),
            "模型服务返回错误，请检查连接或稍后重试 / Model service error（HTTP 500）");
  // The server still answers 500 at this point, so the different message shows that the empty
  // model name is caught on its own.
  EXPECT_EQ(test_llm(settings(), store, "llm", {server.base_url(), "", "openai_chat"}, std::string("k")).error(),
            "请先选择文字模型");
}

TEST_F(ConnectionChecks, SpeechTest) {
  server.always("/v1/audio/transcriptions", testing::json_answer(R"({"text":"This is a speech recognition test."})"));
  auto r = test_asr(settings(), store, "asr", card("openai_audio"), std::string(""), speech_test_clip_document());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->input, "This is a speech recognition test.");
  EXPECT_EQ(r->output, "This is a speech recognition test.");
  auto parts = testing::form_parts(server.requests().back());
  // The upload has four form parts, the audio first and the language last.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[3].data, "en");
  auto clip = read_speech_test_clip(speech_test_clip_document());
  ASSERT_TRUE(clip);
  // A 44-byte WAV header followed by two bytes for each 16-bit sample; the sizes agree only if the
  // whole clip survived the way through the recording file.
  EXPECT_EQ(parts[0].data.size(), 44 + 2 * clip->samples.size());
  EXPECT_EQ(parts[0].data.substr(0, 4), "RIFF");
  // The typed key was empty, so no Authorization header is sent.
  EXPECT_FALSE(server.requests().back().header("Authorization"));

  store.faults = ports::FaultPlan::always();  // no key is read before the protocol check
  EXPECT_EQ(test_asr(settings(), store, "asr", card("openai_chat"), std::nullopt, speech_test_clip_document()).error(),
            "请选择支持的语音协议 / Select a supported speech protocol");
  // The slot is checked before the key as well: the store still fails here, and the message is
  // about the slot.
  EXPECT_EQ(test_asr(settings(), store, "llm", card("openai_audio"), std::nullopt, speech_test_clip_document()).error(),
            "invalid slot");
  store.faults = ports::FaultPlan::never();
  // A transcript of blanks alone counts as no speech. This call also has no typed key and nothing
  // was stored, so a missing key does not by itself stop the test.
  server.always("/v1/audio/transcriptions", testing::json_answer(R"({"text":" "})"));
  EXPECT_EQ(test_asr(settings(), store, "asr", card("openai_audio"), std::nullopt, speech_test_clip_document()).error(),
            "未识别到语音，请重新录音");
}

// The server holds its answer for 60 seconds and the total time-out is 120, so the two-second
// deadline is the only limit that can end the request this early.
TEST_F(ConnectionChecks, SpeechTestDeadlineStopsTheTransfer) {
  ScriptedAnswer slow = testing::json_answer(R"({"text":"late"})");
  slow.head_delay = std::chrono::milliseconds(60'000);
  server.always("/v1/audio/transcriptions", slow);
  ClientSettings s = settings();
  s.total_timeout = std::chrono::milliseconds(120'000);
  // Long enough for the upload to reach the server on a busy machine, so
  // that the deadline cuts a transfer under way.
  s.speech_test_deadline = std::chrono::milliseconds(2000);
  auto r = test_asr(s, store, "asr", card("openai_audio"), std::string("k"), speech_test_clip_document());
  EXPECT_EQ(r.error(), "语音测试超时，请检查服务状态 / Speech test timed out");
  // The server must see the connection close, which shows that the transfer was really cut and not
  // left running behind the error message.
  EXPECT_TRUE(server.wait_for_client_closes(1));
}

// The first four documents cannot be read at all: broken JSON, trailing text, a character outside
// base64 and missing padding. The last three can be read but hold unusable audio: a wrong sample
// rate, no samples, and four unpadded base64 characters, which make three bytes and so no whole
// number of 16-bit samples.
TEST_F(ConnectionChecks, BadClipDocuments) {
  struct Case {
    std::string document;
    std::string message;
  } cases[] = {
      {"{", "内置测试音频无效 / Invalid test audio"},
      {R"({"sample_rate":16000,"pcm16_base64":"AAE="} x)", "内置测试音频无效 / Invalid test audio"},
      {R"({"sample_rate":16000,"pcm16_base64":"AA*="})", "内置测试音频无效 / Invalid test audio"},
      {R"({"sample_rate":16000,"pcm16_base64":"AAE"})", "内置测试音频无效 / Invalid test audio"},
      {R"({"sample_rate":8000,"pcm16_base64":"AAE="})", "内置测试音频格式无效 / Invalid test audio format"},
      {R"({"sample_rate":16000,"pcm16_base64":""})", "内置测试音频格式无效 / Invalid test audio format"},
      {R"({"sample_rate":16000,"pcm16_base64":"AAEC"})", "内置测试音频格式无效 / Invalid test audio format"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test_asr(settings(), store, "asr", card("openai_audio"), std::string(""), c.document).error(), c.message)
        << c.document;
  }
  // The clip is read before the request is made, so none of the cases reaches the server.
  EXPECT_EQ(server.request_count(), 0u);
}

// Guards the embedded clip against damage and against edits that leave its description behind.
TEST(SpeechTestClip, TheEmbeddedClipMatchesItsDigest) {
  auto doc = json::parse(speech_test_clip_document());
  ASSERT_TRUE(doc);
  auto clip = read_speech_test_clip(speech_test_clip_document());
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->input, "This is a speech recognition test.");
  EXPECT_EQ((*doc)["sample_rate"], 16000);
  EXPECT_EQ((*doc)["channels"], 1);
  EXPECT_EQ((*doc)["format"], "pcm_s16le");
  EXPECT_TRUE((*doc)["source"].get<std::string>().starts_with("Synthetic speech generated offline with eSpeak NG "));
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The hash covers the samples as they lie in memory, two bytes each. It matches the
  // little-endian format named in the document on a little-endian machine.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(clip->samples.data()), clip->samples.size() * 2);
  static const char* hex = "0123456789abcdef";
  std::string text;
  // Each byte gives two hex digits, the high half first: 175 is 10 * 16 + 15 and becomes "af".
  for (unsigned char b : digest) (text += hex[b >> 4]) += hex[b & 15];
  EXPECT_EQ((*doc)["pcm16_sha256"], text);
  EXPECT_TRUE(speech_test_clip_document().ends_with("}\n"));
}

}  // namespace
}  // namespace kiv
