// The hosted trial service's process modes, run as the real program against
// the fake service and the desktop's keyring (scripts/with-desktop.sh).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "context/build_info.hpp"
#include "core/base/json.hpp"
#include "models/testing/fake_model_server.hpp"
#include "ports/linux/secret_credential_store.hpp"
#include "testing/test_dir.hpp"

// The test program's own environment, which run() copies for the child. POSIX leaves the
// declaration to the program.
extern char** environ;

namespace kiv {
namespace {

// exit_code stays -1 when the program could not be started or was ended by a signal, so it matches
// no real exit code.
struct ProgramRun {
  int exit_code = -1;
  std::string out, err;
};

// A file that is missing or cannot be opened reads as an empty string, not as an error.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The fake service outlives the single run() calls, so its scripts and recorded requests carry
// over from one run to the next within a test. The keyring belongs to the session and outlives the
// test too.
class TrialModes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run under scripts/with-desktop.sh";
    dir = kiv::testing::fresh_test_dir();
  }

  ProgramRun run(std::vector<std::string> args, const std::string& input = "") {
    // Files stand in for pipes, so the child can write any amount without blocking while the
    // parent only waits for it.
    const auto in = dir / "in", out = dir / "out", err = dir / "err";
    std::ofstream(in, std::ios::binary) << input;
    std::vector<std::string> env_text = {"KIV_TEST_TRIAL_BASE=" + server.base_url()};
    for (char** e = environ; *e; ++e) {
      // The inherited value is dropped because the list already holds the fake service's; with two
      // entries of one name, which one the child sees would be uncertain.
      if (!std::string_view(*e).starts_with("KIV_TEST_TRIAL_BASE=")) env_text.emplace_back(*e);
    }
    const std::string program = std::string(KIV_BINARY_DIR) + "/desktop/kiv";
    args.insert(args.begin(), program);
    std::vector<char*> argv, envp;
    // argv and envp point into the strings of args and env_text, so neither vector may change from
    // here until posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ProgramRun r;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
      int status = 0;
      // A signal can interrupt the wait before the child has ended; only then is it repeated.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = read_all(out);
    r.err = read_all(err);
    return r;
  }

  testing::FakeModelServer server;
  std::filesystem::path dir;
};

// The steps build on each other: the token stored by the first activation serves the fixture check
// and the status queries, and provisioning replaces it at the end.
TEST_F(TrialModes, ActivateVerifyAndProvision) {
  ports::SecretCredentialStore keyring(kAppIdentifier);
  // A device credential left by an earlier run would turn the first activation into a status
  // query, and an old installation key would be used again.
  ASSERT_TRUE(keyring.remove("trial_device"));
  ASSERT_TRUE(keyring.remove("trial_installation"));

  // A first activation enrols the device.
  const std::string enrolled_token = "kiv-device-" + std::string(40, 'e');
  server.always(
      "/v1/enroll",
      testing::json_answer(json::write(json::Value{{"token", enrolled_token}, {"device", {{"daily_limit", 20}}}})));
  ProgramRun activated = run({"--activate-trial", "--accept-trial-privacy"});
  ASSERT_EQ(activated.exit_code, 0) << activated.err;
  // The scripted answer has no max_audio_seconds, which the program reports as null.
  EXPECT_EQ(activated.out, "{\"device\":{\"daily_limit\":20},\"enrolled\":true,\"max_audio_seconds\":null}\n");
  EXPECT_EQ(keyring.read("trial_device").value(), enrolled_token);
  // 32 random bytes written as hex make 64 characters.
  EXPECT_EQ(keyring.read("trial_installation").value().value_or("").size(), 64u);

  // The fixture check through the enrolled device.
  server.always("/v1/audio/transcriptions", testing::json_answer(R"({"text":"明天下午四点见。"})"));
  server.always("/v1/chat/completions", testing::chat_answer("好的"));
  server.always("/v1/experience", testing::json_answer(R"({"device":{"used_today":1}})"));
  const auto fixture = dir / "fixture.wav";
  // These 68 bytes are enough: the reader checks the size and the leading "RIFF", and the fake
  // service answers from its script whatever the audio holds.
  std::ofstream(fixture, std::ios::binary) << "RIFF" << std::string(64, '\0');
  ProgramRun checked = run({"--verify-trial-fixture", fixture.string()});
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  auto report = json::parse(checked.out);
  ASSERT_TRUE(report) << checked.out;
  EXPECT_EQ((*report)["transcript"], "明天下午四点见。");
  EXPECT_EQ((*report)["status"], (json::Value{{"device", {{"used_today", 1}}}}));
  // The status query closes the fixture check, so the last recorded request is the one that must
  // carry the device's token.
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer " + enrolled_token);
  ProgramRun refused = run({"--verify-trial-fixture", (dir / "nothing.wav").string()});
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.err, "Could not read fixture\n");

  // An enrolled device answers its status; a failing status fails the mode.
  ProgramRun again = run({"--activate-trial", "--accept-trial-privacy"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "{\"device\":{\"used_today\":1}}\n");
  server.always("/v1/experience", testing::json_answer("{}", 500));
  ProgramRun failing = run({"--activate-trial", "--accept-trial-privacy"});
  EXPECT_EQ(failing.exit_code, 3);
  EXPECT_EQ(failing.err, "体验服务 HTTP 500，请检查开通状态或稍后重试 / Trial unavailable\n");

  // Provisioning replaces the device credential and never prints it.
  ProgramRun refused_input = run({"--provision-trial"}, "kiv-devic");
  EXPECT_EQ(refused_input.exit_code, 2);
  EXPECT_EQ(refused_input.err, "Invalid device credential\n");
  const std::string token = "kiv-device-" + std::string(45, 'z');
  // The blanks and the line break around the token must be gone from what the keyring holds.
  ProgramRun provisioned = run({"--provision-trial"}, "  " + token + "\n");
  ASSERT_EQ(provisioned.exit_code, 0) << provisioned.err;
  EXPECT_EQ(provisioned.out, "Device trial credential installed\n");
  EXPECT_EQ(keyring.read("trial_device").value(), token);
}

}  // namespace
}  // namespace kiv
