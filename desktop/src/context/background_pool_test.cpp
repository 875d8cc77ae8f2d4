/*
 * Posts 1000 counting tasks to four workers, then checks that join() returns only after all have
 * run and that a later post is refused.
 */
#include "context/background_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace kiv {
namespace {

TEST(BackgroundPoolConcurrent, RunsEveryQueuedTaskBeforeJoining) {
  std::atomic<int> ran{0};
  BackgroundPool pool(4);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(pool.post([&ran] { ran.fetch_add(1); }));
  pool.join();
  EXPECT_EQ(ran.load(), 1000);
  EXPECT_FALSE(pool.post([&ran] { ran.fetch_add(1); }));
  EXPECT_EQ(ran.load(), 1000);
}

}  // namespace
}  // namespace kiv
