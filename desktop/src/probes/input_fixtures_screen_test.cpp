// The input self-test's own targets on the test screen: the opaque host
// window and the synthetic clipboard, against the real desktop adapter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "delivery/testing/child_process.hpp"
#include "delivery/testing/real_adapter.hpp"
#include "ports/linux/x11_opaque_host.hpp"
#include "probes/input_fixtures.hpp"

namespace kiv::delivery {
namespace {

using namespace std::chrono_literals;
using testing::run;

// Plays the clipboard race first, then delivers twice to the opaque window: once with the exact
// expected text and once with a longer one. The counters add up over the whole test, so the later
// totals include the first paste.
TEST(InputFixturesScreen, OpaqueHostTakesOnePasteAndTheClipboardRaceHolds) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto adapter = make_platform_adapter();
  // The fixtures need the concrete adapter, and the cast is unchecked, so make_platform_adapter
  // has to return a DesktopAdapter here.
  auto& platform = static_cast<DesktopAdapter&>(*adapter);
  InputFixtures fixtures(platform, ports::make_x11_opaque_host);
  auto race = fixtures.clipboard_operation("race");
  ASSERT_TRUE(race) << race.error();
  EXPECT_EQ(*race, json::Value({{"restored", true}, {"later_copy_preserved", true}, {"wrong_marker_rejected", true}}));
  auto t = fixtures.opaque_operation("capture");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ((*t)["input_adapter"], "compat_paste");
  auto answer = adapter->perform({{"action", "deliver"}, {"target", *t}, {"text", "不透明🙂"}});
  ASSERT_TRUE(answer) << answer.error();
  // The paste is sent but unverified, since this window offers no text to read back.
  EXPECT_EQ(*answer, json::Value({{"ok", true}, {"verified", false}, {"input_adapter", "compat_paste"}}));
  json::Value status;
  // The paste is handled on the host's own thread, so the status is polled for up to 300 times 10
  // ms, about 3 s.
  for (int i = 0; i < 300; ++i) {
    status = *fixtures.opaque_operation("status");
    if (status["text_matches"] == true) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, json::Value({{"pastes", 1}, {"enters", 0}, {"text_matches", true}}));
  // A captured target serves one delivery. The second use is refused, and the total of 2 pastes
  // further down shows that "again" did not reach the window.
  EXPECT_FALSE(adapter->perform({{"action", "deliver"}, {"target", *t}, {"text", "again"}}));
  // The expected text with more after it is no match.
  auto next = fixtures.opaque_operation("capture");
  ASSERT_TRUE(next) << next.error();
  auto longer = adapter->perform({{"action", "deliver"}, {"target", *next}, {"text", "不透明🙂x"}});
  ASSERT_TRUE(longer) << longer.error();
  // The flag is still true from the first paste, so this loop waits for it to be cleared.
  for (int i = 0; i < 300; ++i) {
    status = *fixtures.opaque_operation("status");
    if (status["text_matches"] == false) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, json::Value({{"pastes", 2}, {"enters", 0}, {"text_matches", false}}));
  EXPECT_EQ(fixtures.opaque_operation("hide"), json::Value({{"ok", true}}));
  // The counters belong to the fixtures and not to the window, so they can still be read once it
  // is hidden.
  EXPECT_EQ((*fixtures.opaque_operation("status"))["pastes"], 2);
  EXPECT_EQ(fixtures.opaque_operation("other").error(), kUnknownOpaqueOperation);
}

// The host window starts once however many threads ask first, and every
// caller gets the same window while it serves pastes on its own thread.
TEST(InputFixturesScreenConcurrent, OpaqueHostStartsOnceFromManyThreads) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto adapter = make_platform_adapter();
  InputFixtures fixtures(static_cast<DesktopAdapter&>(*adapter), ports::make_x11_opaque_host);
  // Each thread writes only its own slot, so no lock is needed; a slot left at 0 would mean no
  // window.
  std::vector<std::uint64_t> hosts(6, 0);
  {
    // Leaving this block joins the threads, so all the slots are filled before they are read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < hosts.size(); ++i)
      threads.emplace_back([&, i] {
        hosts[i] = fixtures.start_opaque_host();
        (void)fixtures.counters().pastes.load();
      });
  }
  ASSERT_NE(hosts[0], 0u);
  for (auto h : hosts) EXPECT_EQ(h, hosts[0]);
  // Asks the X server itself, which would also reveal a second window that no caller was given.
  EXPECT_EQ(run("xdotool search --name '^KivSyntheticOpaqueHost$' 2>/dev/null | wc -l"), "1\n");
}

}  // namespace
}  // namespace kiv::delivery
