/*
 * Checks the fault plan's counting alone first, then through three fakes that each hold a plan.
 * The fake tests share a pattern: set a plan that lets one call through, make two or three calls,
 * and check which of them fail. They thereby fix what each fake counts as a call.
 */
#include "ports/fake/fault_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ports/fake/fake_audio.hpp"
#include "ports/fake/fake_credential_store.hpp"
#include "ports/fake/fake_shell.hpp"

namespace kiv::ports {
namespace {

// The calls of a plan as a string of '.' (succeeded) and 'x' (failed).
std::string run(FaultPlan plan, int calls) {
  // The plan comes in by value, so counting happens on a copy and the const table entries can be
  // used as they are.
  std::string out;
  for (int i = 0; i < calls; ++i) out += plan.fail_next() ? 'x' : '.';
  return out;
}

TEST(FaultPlan, FailsAfterTheGoodCallsOnceOrFromThenOn) {
  struct Case {
    const char* name;
    FaultPlan plan;
    std::string calls;
  } cases[] = {
      {"never", FaultPlan::never(), "......"},
      {"always", FaultPlan::always(), "xxxxxx"},
      {"from the third call", FaultPlan::after(2), "..xxxx"},
      {"the third call only", FaultPlan::after(2, FaultPlan::once), "..x..."},
      {"the first call only", FaultPlan::after(0, FaultPlan::once), "x....."},
      {"beyond the calls made", FaultPlan::after(6), "......"},
  };
  // Six calls have indexes 0 to 5. after(2) passes 0 and 1 and fails from 2 on, with once it fails
  // at 2 alone, and after(6) is never reached.
  for (const auto& c : cases) EXPECT_EQ(run(c.plan, 6), c.calls) << c.name;
}

TEST(FaultPlan, CountsEveryCall) {
  FaultPlan plan = FaultPlan::after(1, FaultPlan::once);
  EXPECT_EQ(plan.calls(), 0u);
  (void)plan.fail_next();
  (void)plan.fail_next();
  EXPECT_EQ(plan.calls(), 2u);
}

// Every call of the credential store counts, whatever its kind.
TEST(FaultPlan, CredentialStoreFailsTheCallThePlanNames) {
  FakeCredentialStore store;
  // The write is call 1, the read call 2 and the remove call 3. Only the read fails, and the
  // remove returns true because the written key is still there.
  store.faults = FaultPlan::after(1, FaultPlan::once);
  store.failure = CredentialFailure::unavailable;
  EXPECT_TRUE(store.write("llm", "k"));
  auto second = store.read("llm");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), CredentialFailure::unavailable);
  EXPECT_EQ(store.remove("llm"), CredentialResult<bool>(true));
}

TEST(FaultPlan, AudioRefusesTheStartThePlanNames) {
  FakeAudioPort audio(FakeAudioPort::Settings{.play_faults = FaultPlan::after(1, FaultPlan::once)});
  auto device = audio.default_input_device();
  ASSERT_TRUE(device);
  auto config = audio.default_input_config(*device);
  ASSERT_TRUE(config);
  std::vector<bool> started;
  // Each pass builds a new stream, so the failing second start shows that the count is shared by
  // the whole port. A count per stream would let all three succeed.
  for (int i = 0; i < 3; ++i) {
    auto stream = audio.build_input_stream(
        *device, *config, [](const InputBuffer&) {}, [](std::string_view) {});
    ASSERT_TRUE(stream);
    started.push_back((*stream)->play().has_value());
  }
  EXPECT_EQ(started, (std::vector<bool>{true, false, true}));
}

TEST(FaultPlan, ShellRefusesThePlacementThePlanNames) {
  FakeShell shell;
  WindowConfig bar;
  bar.label = "voicebar";
  ASSERT_TRUE(shell.create_window(bar));
  shell.placement_faults = FaultPlan::after(1);
  EXPECT_TRUE(shell.place_window("voicebar", WindowRect{1, 2, 3, 4}));
  auto refused = shell.place_window("voicebar", WindowRect{5, 6, 7, 8});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "placement refused");
  EXPECT_FALSE(shell.place_window("voicebar", WindowRect{5, 6, 7, 8}));
  // Both refused calls must leave the rectangle of the first, accepted placement.
  EXPECT_EQ(shell.window("voicebar")->rect, (WindowRect{1, 2, 3, 4}));
}

}  // namespace
}  // namespace kiv::ports
