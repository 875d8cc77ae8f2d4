/*
 * These tests pin down which service each half of a dictation uses and which key goes with it. A
 * table drives resolve_model_routes through combinations of custom connections, trial switch,
 * device credential and consent, and the later tests cover the hosted values, saved keys and the
 * state object for the web UI. FakeCredentialStore stands in for the credential store, and tests
 * write its entries directly to set up a device. Expected messages are spelled out here instead of
 * taken from the code under test, so a changed text fails a test.
 */
#include <gtest/gtest.h>

#include "models/client_settings.hpp"
#include "models/credentials.hpp"
#include "models/routes.hpp"
#include "ports/fake/fake_credential_store.hpp"

namespace kiv {
namespace {

// Trial off is reported ahead of the other trial obstacles: the row with a blank base has no
// device and no consent either, and still expects this text.
constexpr const char* kTrialOff = "体验服务已关闭，请启用体验或配置自有模型 / Enable trial or connect your models";
constexpr const char* kNotProvisioned = "此设备尚未开通体验服务，请配置自有模型 / Trial not provisioned on this device";
constexpr const char* kNoConsent =
    "请先在模型连接页确认体验服务说明并开通，或配置自有模型 / Activate the trial or connect your models first";
constexpr const char* kConnectFirst =
    "请先在“模型连接”中连接语音识别和文字整理 / Connect speech recognition and text refinement in Model connections "
    "first";
constexpr const char* kIncomplete =
    "自有连接未填写完整，请补全或清空自有连接 / Complete or clear the custom connection";

// Two complete connections, with base and model both filled in. A slot with just one of the two is
// incomplete and gets kIncomplete.
const ConnectionConfig kCustomAsr{"https://asr.example.com/v1", "whisper-1", "openai_audio"};
const ConnectionConfig kCustomLlm{"https://llm.example.com/v1", "gpt-x", "openai_chat"};

// One row of the table: the stored settings, the state of the device, and either the expected
// error or the expected hosted flags.
struct RouteCase {
  const char* name;
  ConnectionConfig asr, llm;
  bool trial_enabled;
  // True puts a trial_device entry in the store, which is what makes the device count as
  // provisioned.
  bool device;
  // Compared with kTrialConsentVersion, so the rows that expect a hosted route must carry that
  // very version. When the constant changes, the literals in this file change with it.
  std::string consent;
  std::string error;  // empty: resolves
  // Checked just for rows that resolve. Rows with an error leave them false.
  bool speech_hosted = false, text_hosted = false;
  bool offered = true;  // the build has a trial service
};

// The rows also fix the order of the checks. An incomplete slot is reported even with the trial
// off or not offered, and an error in the speech slot wins over one in the text slot. One hosted
// slot is enough to require consent, while two custom slots resolve with neither device nor
// consent.
TEST(ModelRoutes, Resolution) {
  // The protocol is filled in, yet the slot counts as empty: base and model decide that.
  const ConnectionConfig empty{"", "", "openai_audio"};
  const RouteCase cases[] = {
      {"both empty, trial off", empty, empty, false, true, "2026-10-18", kTrialOff},
      {"both empty, no device", empty, empty, true, false, "2026-10-18", kNotProvisioned},
      {"both empty, old consent", empty, empty, true, true, "2025-01-01", kNoConsent},
      {"both empty, no consent", empty, empty, true, true, "", kNoConsent},
      {"both hosted", empty, empty, true, true, "2026-10-18", "", true, true},
      {"base without model",
       {"https://a.example.com", "", "openai_audio"},
       kCustomLlm,
       true,
       true,
       "2026-10-18",
       kIncomplete},
      {"model without base", kCustomAsr, {"", "m", "openai_chat"}, false, false, "", kIncomplete},
      {"blank base counts as empty", {"   ", "", "openai_audio"}, kCustomLlm, false, false, "", kTrialOff},
      {"custom speech, hosted text", kCustomAsr, empty, true, true, "", kNoConsent},
      {"custom speech, hosted text, consent", kCustomAsr, empty, true, true, "2026-10-18", "", false, true},
      {"both custom, trial on, no consent", kCustomAsr, kCustomLlm, true, false, "", ""},
      {"remote http refused",
       {"http://asr.example.com", "m", "openai_audio"},
       kCustomLlm,
       false,
       false,
       "",
       "远程服务必须使用HTTPS；HTTP仅限本机"},
      {"speech message wins", {"x", "", "openai_audio"}, empty, false, false, "", kIncomplete},
      // A build without a trial service: an empty slot asks for a connection,
      // whatever the stored trial switch, device and consent say.
      {"no service, both empty", empty, empty, true, true, "2026-10-18", kConnectFirst, false, false, false},
      {"no service, trial off", empty, empty, false, false, "", kConnectFirst, false, false, false},
      {"no service, custom speech", kCustomAsr, empty, true, true, "2026-10-18", kConnectFirst, false, false, false},
      {"no service, both custom", kCustomAsr, kCustomLlm, true, false, "", "", false, false, false},
      {"no service, incomplete", {"x", "", "openai_audio"}, empty, true, true, "", kIncomplete, false, false, false},
  };
  for (const auto& c : cases) {
    // A fresh store for each row, so a device entry from one row cannot provision the next.
    ports::FakeCredentialStore store;
    // Written straight into the entries because save_key refuses the slot trial_device.
    if (c.device) store.entries["trial_device"] = "device";
    Settings s;
    s.asr = c.asr;
    s.llm = c.llm;
    s.trial_enabled = c.trial_enabled;
    s.trial_consent_version = c.consent;
    auto routes = resolve_model_routes(s, store, c.offered);
    if (c.error.empty()) {
      // ASSERT leaves the whole test at the first failing row, since reading routes without a
      // value would be invalid. The row name in the message tells which one it was.
      ASSERT_TRUE(routes) << c.name << ": " << routes.error();
      EXPECT_EQ(routes->speech.hosted, c.speech_hosted) << c.name;
      EXPECT_EQ(routes->text.hosted, c.text_hosted) << c.name;
    } else {
      ASSERT_FALSE(routes) << c.name;
      EXPECT_EQ(routes.error(), c.error) << c.name;
    }
  }
}

// Follows the values from a resolved connection to its key, for the hosted route and for a custom
// one.
TEST(ModelRoutes, HostedValuesAndKeys) {
  // The flags are is_speech, trial_enabled and provisioned. There is no consent argument:
  // resolve_model_routes deals with consent, so this call succeeds without it.
  auto speech = resolve_connection({"", "", "x"}, true, true, true);
  ASSERT_TRUE(speech);
  // The configured protocol "x" is dropped: a hosted connection brings its own base, model and
  // protocol. The comparison covers all four fields.
  EXPECT_EQ(*speech, (ResolvedConnection{trial_service_base(), "kiv-asr", "openai_audio", true}));
  auto text = resolve_connection({"", "", "x"}, false, true, true);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, (ResolvedConnection{trial_service_base(), "kiv-refine", "openai_chat", true}));
  // Custom values are kept as configured, untrimmed.
  auto custom = resolve_connection({" https://a.example.com ", " m ", "kiv_refine"}, false, false, false);
  ASSERT_TRUE(custom);
  // Trimming serves to decide whether a slot is empty, not to change what is stored in the result.
  EXPECT_EQ(custom->base, " https://a.example.com ");
  EXPECT_EQ(custom->model, " m ");

  ports::FakeCredentialStore store;
  store.entries["trial_device"] = "device-credential";
  // The slot is "llm", but hosted is true, so the device credential is returned and no "llm" entry
  // is needed.
  EXPECT_EQ(connection_key(*text, "llm", store), "device-credential");
  ASSERT_TRUE(save_key(store, "llm", "sk-1", "https://a.example.com"));
  // The key was saved for the base without a trailing slash and is found for the base with one,
  // because both sides are normalised before they are compared.
  EXPECT_EQ(connection_key({"https://a.example.com/", "m", "openai_chat", false}, "llm", store), "sk-1");
}

// A store that fails must lead to the same answer as a store without a device, not to an error of
// its own.
TEST(ModelRoutes, UnreachableCredentialStoreMeansNotProvisioned) {
  ports::FakeCredentialStore store;
  store.faults = ports::FaultPlan::always();
  store.failure = ports::CredentialFailure::failed;
  // trial_enabled keeps its default, which has to be on here: with the trial off the first
  // expectation would get kTrialOff instead.
  Settings s;
  s.trial_consent_version = "2026-10-18";
  EXPECT_EQ(resolve_model_routes(s, store, true).error(), kNotProvisioned);
  EXPECT_EQ(build_trial_state(s, store, true)["provisioned"], false);
}

// Covers the checks before a key is stored, the exact stored form, and removal.
TEST(SaveKey, SlotsSizesAndBinding) {
  ports::FakeCredentialStore store;
  // The device credential cannot be overwritten through this command, even with a valid value and
  // base.
  EXPECT_EQ(save_key(store, "trial_device", "x", "https://a.example.com").error(), "invalid credential");
  EXPECT_TRUE(store.entries.empty());
  // The limit is 4096 bytes inclusive: 4097 is refused and 4096 is stored.
  EXPECT_EQ(save_key(store, "llm", std::string(4097, 'k'), "https://a.example.com").error(), "invalid credential");
  EXPECT_TRUE(save_key(store, "llm", std::string(4096, 'k'), "https://a.example.com"));
  // A key goes into a request header: control characters are refused.
  for (std::string bad : std::vector<std::string>{"sk\r\nX-Injected: 1", "sk\x7f", "sk\tk", std::string("sk\0k", 4)}) {
    // The last sample is built with an explicit length of 4, since a plain C string would end at
    // its NUL and pass as "sk".
    EXPECT_EQ(save_key(store, "asr", bad, "https://a.example.com").error(), "invalid credential");
  }
  // A refused key must leave nothing behind, not even a partial entry.
  EXPECT_FALSE(store.entries.contains("asr"));
  EXPECT_EQ(save_key(store, "asr", "k", "not a url").error(), "请输入完整服务地址 / Invalid service URL");
  EXPECT_EQ(save_key(store, "asr", "k", "http://a.example.com").error(), "远程服务必须使用HTTPS；HTTP仅限本机");

  ASSERT_TRUE(save_key(store, "llm", "sk-2", "  https://a.example.com/v1///  "));
  // Outer blanks and all three trailing slashes are gone from the base. The entry is compared as
  // text, so the member order, base before key, is part of what is tested.
  EXPECT_EQ(store.entries["llm"], R"({"base":"https://a.example.com/v1","key":"sk-2"})");
  EXPECT_EQ(read_connection_key(store, "llm", "https://a.example.com/v1/"), "sk-2");
  // An empty value removes the key; removing an absent one succeeds.
  EXPECT_TRUE(save_key(store, "llm", "", "ignored"));
  // The base passed for the removal was no valid URL, so with an empty value the base is not
  // checked.
  EXPECT_FALSE(store.entries.contains("llm"));
  EXPECT_TRUE(save_key(store, "backup", "", ""));
}

// Walks one settings object through several states and watches "ready", which is true just when
// both slots would resolve.
TEST(TrialState, Members) {
  ports::FakeCredentialStore store;
  Settings s;
  s.trial_enabled = true;
  s.trial_consent_version = "2026-10-18";
  s.asr.base = "   ";  // blanks only: custom source, but an empty slot for the routes
  // Compared as written JSON, so a renamed, added or missing member fails too. No device is stored
  // yet, hence provisioned and ready are false.
  EXPECT_EQ(
      json::write(build_trial_state(s, store, true)),
      R"({"asr_source":"custom","consented":true,"enabled":true,"llm_source":"trial","provisioned":false,"ready":false,"service":true})");
  store.entries["trial_device"] = "d";
  // The device was the last thing lacking. The blank speech base counts as an empty slot for the
  // routes, so both slots are hosted.
  EXPECT_EQ(build_trial_state(s, store, true)["ready"], true);
  // Without a trial service the same settings and device make no route, and
  // the stored switch reads as off.
  EXPECT_EQ(
      json::write(build_trial_state(s, store, false)),
      R"({"asr_source":"custom","consented":true,"enabled":false,"llm_source":"trial","provisioned":true,"ready":false,"service":false})");
  // An outdated consent blocks the route again, although switch and device are unchanged.
  s.trial_consent_version = "old";
  EXPECT_EQ(build_trial_state(s, store, true)["ready"], false);
  s.asr = kCustomAsr;
  s.llm = kCustomLlm;
  EXPECT_EQ(build_trial_state(s, store, true)["ready"], true);  // no hosted route, no consent needed
  // Two custom connections are ready without a trial service as well, still with the outdated
  // consent in place.
  EXPECT_EQ(build_trial_state(s, store, false)["ready"], true);
}

}  // namespace
}  // namespace kiv
