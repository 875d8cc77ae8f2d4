/*
 * Exercises the permission record, the microphone check, the reset attempt and the settings pages,
 * mostly against fake audio and launcher ports that record what was asked of them. The
 * microphone_verified flag is global to the process, so tests that depend on it put it back to
 * false around their work. Two further groups use real ports: one starts small system programs
 * through the GLib launcher, the other opens a microphone on a PulseAudio server and is skipped or
 * fails when none is reachable.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ports/executable.hpp"
#include "ports/fake/fake_audio.hpp"
#include "ports/fake/fake_launcher.hpp"
#include "ports/linux/launcher.hpp"
#include "ports/linux/pulse_audio.hpp"
#include "views/permissions.hpp"

namespace kiv {
namespace {

using ports::FakeAudioPort;
using ports::FakeLauncher;

// Resets the global flag on both sides of each test, so neither an earlier test nor a later one in
// the same process sees a leftover value. The audio fake starts with a working default device.
class Permissions : public ::testing::Test {
 protected:
  void SetUp() override { microphone_verified.store(false); }
  void TearDown() override { microphone_verified.store(false); }
  // Stands in for a real opening: it touches no audio port and returns the given outcome, so the
  // handling of each outcome can be tested alone.
  static MicrophoneOpener answering(MicrophoneAttempt a) {
    return [a] { return a; };
  }
  FakeAudioPort audio_;
  FakeLauncher launcher_;
};

TEST_F(Permissions, RecordHoldsTheFixedValues) {
  auto exe = ports::running_executable_path();
  ASSERT_TRUE(exe);
  json::Value expected = {{"accessibility", "not_supported"},
                          {"application", "Kiv Windows Preview"},
                          {"build", "20261024.3018"},
                          {"bundle", "app.zenmar.windows"},
                          {"delivery_supported", false},
                          {"executable", *exe},
                          {"input_monitoring", "not_required"},
                          {"microphone", "not_determined"},
                          {"microphone_status_source", "stream_probe"}};
  EXPECT_EQ(permission_status(audio_), expected);
  // The comparison above does not look at the written form. This one checks that the text begins
  // with the first two keys in byte order; rfind from position 0 gives 0 only for a prefix.
  EXPECT_EQ(json::write(permission_status(audio_)).rfind(R"({"accessibility":"not_supported","application":)", 0), 0u);
}

// The steps build on each other: the flag set by the first check must survive the unplugged device
// and the interrupted check, and falls only with the failed one.
TEST_F(Permissions, MicrophoneIsGrantedOnlyAfterASuccessfulOpening) {
  // Before any attempt: not determined, even with a working microphone.
  EXPECT_EQ(permission_status(audio_)["microphone"], "not_determined");

  auto checked = check_microphone_permission("microphone", answering(MicrophoneAttempt::opened), audio_);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["microphone"], "granted");
  EXPECT_TRUE(microphone_verified.load());

  // The only device unplugged: not determined without a new check.
  audio_.set(FakeAudioPort::Settings{.device = std::nullopt});
  // The flag is still true here; the missing device alone turns the answer back, and plugging it
  // in again restores "granted" without a new check.
  EXPECT_EQ(permission_status(audio_)["microphone"], "not_determined");
  audio_.set(FakeAudioPort::Settings{});
  EXPECT_EQ(permission_status(audio_)["microphone"], "granted");

  // An interrupted check changes nothing.
  auto interrupted = check_microphone_permission("microphone", answering(MicrophoneAttempt::interrupted), audio_);
  // The error is returned in place of a record, so the flag is read directly to show that it kept
  // its value.
  EXPECT_EQ(interrupted, Result<json::Value>(fail(kMicrophoneCheckInterrupted)));
  EXPECT_TRUE(microphone_verified.load());

  // A failed check clears the flag, whatever came before.
  auto failed = check_microphone_permission("microphone", answering(MicrophoneAttempt::failed), audio_);
  EXPECT_EQ(failed, Result<json::Value>(fail(kMicrophoneInaccessible)));
  EXPECT_FALSE(microphone_verified.load());
  EXPECT_EQ(permission_status(audio_)["microphone"], "not_determined");
}

// Case and trailing spaces count. The counter proves that a refused kind never reaches the opener,
// so no microphone would be opened for it.
TEST_F(Permissions, MicrophoneCheckServesOnlyTheExactKind) {
  int calls = 0;
  MicrophoneOpener counting = [&] {
    ++calls;
    return MicrophoneAttempt::opened;
  };
  for (const char* kind : {"Microphone", "keyboard", "accessibility", "", "microphone "}) {
    EXPECT_EQ(check_microphone_permission(kind, counting, audio_), Result<json::Value>(fail(kNotMacos))) << kind;
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(Permissions, DefaultOpenerOpensTheStreamAndLetsItGo) {
  auto opener = open_microphone_once(audio_);
  EXPECT_EQ(opener(), MicrophoneAttempt::opened);
  EXPECT_EQ(audio_.streams_built(), 1);
  // One stream was built and is already gone when the opener returns, so a check does not keep the
  // microphone occupied.
  EXPECT_FALSE(audio_.stream_alive());
  // The same opener is used again after the settings change, because it holds a reference to the
  // port and sees its present state. A stream that cannot play and a missing device both count as
  // failed, not interrupted.
  audio_.set(FakeAudioPort::Settings{.play_faults = ports::FaultPlan::always()});
  EXPECT_EQ(opener(), MicrophoneAttempt::failed);
  audio_.set(FakeAudioPort::Settings{.device = std::nullopt});
  EXPECT_EQ(opener(), MicrophoneAttempt::failed);
}

// Each row sets up the conditions and names the error that must win. Rows with several obstacles
// fix the order of the checks: "microphone" while busy reports the invalid kind, and --verify-ui
// while busy reports the disabled reset.
TEST_F(Permissions, RepairAttempt) {
  struct Case {
    const char* name;
    std::string kind;
    ArgumentList args;
    bool busy;
    bool tool_starts;
    bool tool_succeeds;
    std::string error;
    // Counts the attempt to launch, not its success: the "tool missing" row expects true because
    // the launcher was asked even though the program did not start.
    bool tool_ran;
  };
  const Case cases[] = {
      {"microphone is no reset kind", "microphone", {"kiv"}, true, true, true, kInvalidPermission, false},
      {"unknown kind", "keyboard", {"kiv"}, false, true, true, kInvalidPermission, false},
      {"isolated tests, even while busy",
       "accessibility",
       {"kiv", "--verify-ui"},
       true,
       true,
       true,
       kResetsDisabledInTests,
       false},
      {"busy dictation", "input_monitoring", {"kiv"}, true, true, true, kFinishRecordingFirst, false},
      {"tool missing", "accessibility", {"kiv"}, false, false, true, kCouldNotReset, true},
      {"tool failed", "input_monitoring", {"kiv"}, false, true, false, kReaddInSettings, true},
      {"tool succeeded", "accessibility", {"kiv"}, false, true, true, kNotMacos, true},
  };
  // A fresh launcher for each row keeps the count of launches from carrying over. The opener would
  // answer opened, yet a successful reset still ends in kNotMacos, because the microphone check
  // accepts only the kind "microphone".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLauncher launcher;
    launcher.run_starts = c.tool_starts;
    launcher.run_succeeds = c.tool_succeeds;
    auto r = repair_permission(
        c.kind, c.args, [&] { return c.busy; }, answering(MicrophoneAttempt::opened), launcher, audio_);
    EXPECT_EQ(r, Result<json::Value>(fail(c.error)));
    EXPECT_EQ(launcher.ran.size(), c.tool_ran ? 1u : 0u);
  }
  FakeLauncher launcher;
  (void)repair_permission(
      "input_monitoring", {"kiv"}, [] { return false; }, answering(MicrophoneAttempt::opened), launcher, audio_);
  ASSERT_EQ(launcher.ran.size(), 1u);
  // Pins the whole argument vector, including the translation of "input_monitoring" into the
  // service name "ListenEvent".
  EXPECT_EQ(launcher.ran[0],
            (std::vector<std::string>{"/usr/bin/tccutil", "reset", "ListenEvent", "app.zenmar.windows"}));
}

// The one-element vector for startupapps shows that the null second element of the table is left
// out, not passed as an empty argument.
TEST_F(Permissions, SettingsAddressesMapToFixedCommands) {
  struct Case {
    const char* uri;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"ms-settings:startupapps", {"/usr/bin/gnome-session-properties"}},
      {"ms-settings:privacy-microphone", {"/usr/bin/gnome-control-center", "microphone"}},
      {"ms-settings:easeofaccess-keyboard", {"/usr/bin/gnome-control-center", "universal-access"}},
  };
  for (const auto& c : cases) {
    FakeLauncher launcher;
    EXPECT_TRUE(open_settings_uri(c.uri, launcher)) << c.uri;
    ASSERT_EQ(launcher.started.size(), 1u);
    EXPECT_EQ(launcher.started[0], c.argv);
  }
  // Near misses in case, spacing and suffix are refused with nothing started, so text appended to
  // an accepted address cannot become part of a command.
  for (const char* bad : {"ms-settings:startupapps ", "MS-SETTINGS:STARTUPAPPS", "ms-settings:privacy-webcam", "",
                          "https://example.com", "ms-settings:startupapps; rm -rf /"}) {
    FakeLauncher launcher;
    EXPECT_EQ(open_settings_uri(bad, launcher), Status(fail(kInvalidSettingsUri))) << bad;
    EXPECT_TRUE(launcher.started.empty());
  }
  FakeLauncher broken;
  // With an accepted address the lookup succeeds, so the error must come from the launcher and
  // differ from the one for an unknown address.
  broken.start_works = false;
  EXPECT_EQ(open_settings_uri("ms-settings:startupapps", broken), Status(fail(kCouldNotOpenSettings)));
}

TEST_F(Permissions, PermissionKindsOpenTheirPages) {
  FakeLauncher launcher;
  EXPECT_TRUE(open_permission_settings("keyboard", launcher));
  EXPECT_TRUE(open_permission_settings("microphone", launcher));
  ASSERT_EQ(launcher.started.size(), 2u);
  // Index 1 is the argument after the program name, the part in which the two pages differ.
  EXPECT_EQ(launcher.started[0][1], "universal-access");
  EXPECT_EQ(launcher.started[1][1], "microphone");
  for (const char* kind : {"accessibility", "input_monitoring", "Keyboard", "startupapps"}) {
    EXPECT_EQ(open_permission_settings(kind, launcher), Status(fail(kNotMacos))) << kind;
  }
  // Still two, so none of the refused kinds started a program.
  EXPECT_EQ(launcher.started.size(), 2u);
}

// Uses the real launcher and needs no fixture, since the microphone flag plays no part. An empty
// vector is refused by both calls with the same message.
TEST(SystemLauncher, StartsArgumentVectorsWithoutAShell) {
  ports::GLibLauncher launcher;
  EXPECT_TRUE(launcher.start_detached({"/bin/true"}));
  EXPECT_FALSE(launcher.start_detached({"/nonexistent/kiv-program"}));
  EXPECT_EQ(launcher.start_detached({}), Status(fail("empty command")));
  EXPECT_EQ(launcher.run_and_wait({}), Result<bool>(fail("empty command")));
  EXPECT_EQ(launcher.run_and_wait({"/bin/true"}), Result<bool>(true));
  EXPECT_EQ(launcher.run_and_wait({"/bin/false"}), Result<bool>(false));
  // This tests whether the Result holds a value, so it expects the program not to run at all.
  // /bin/false above is the other case: it runs, and the Result holds false.
  EXPECT_FALSE(launcher.run_and_wait({"/usr/bin/tccutil", "reset", "Accessibility", "app.zenmar.windows"}));
  // An argument is one argument, whatever it holds.
  EXPECT_EQ(launcher.run_and_wait({"/usr/bin/test", "a b; exit 1", "=", "a b; exit 1"}), Result<bool>(true));
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// The check against the sound server of the test desktop.
TEST(PermissionsWithSoundServer, CheckOpensTheRealMicrophone) {
  ports::PulseAudioPort audio;
  // Without a device the outcome depends on the environment: with KIV_DESKTOP_ROOT set a
  // microphone is expected and its absence is a failure, otherwise the test is skipped.
  if (!audio.default_input_device()) {
    if (std::getenv("KIV_DESKTOP_ROOT")) FAIL() << "the test desktop's virtual microphone is missing";
    GTEST_SKIP() << "no PulseAudio server with a microphone reachable (run under scripts/with-desktop.sh)";
  }
  // This test has no fixture, so it clears the flag itself, here and at the end.
  microphone_verified.store(false);
  EXPECT_EQ(permission_status(audio)["microphone"], "not_determined");
  // The default opener is used with the same port that answers the record, so "granted" needs both
  // a real stream and a device that is still present afterwards.
  auto checked = check_microphone_permission("microphone", open_microphone_once(audio), audio);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["microphone"], "granted");
  microphone_verified.store(false);
}

}  // namespace
}  // namespace kiv
