// The once-per-process thread starts: one thread for concurrent first
// callers, the bounded request channel, refused threads, a late host.
#include "app/worker_starts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Eight callers race for the first start. The worker answers with its own thread name and the
// request it got, so one string proves both the naming and the channel.
TEST(WorkerStartsConcurrent, ConcurrentFirstCallersStartOneNamedWorkerThatServesTheChannel) {
  std::atomic<int> starts = 0;
  // Shared with the worker, which is detached and still runs when the test has ended.
  auto served = std::make_shared<std::promise<std::string>>();
  WorkerStart<int> worker(
      std::string(kInputWorkerName),
      [served](std::shared_ptr<BoundedChannel<int>> requests) {
        // Room for the 15 characters of a Linux thread name and the terminating zero.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        int first = requests->receive();
        served->set_value(std::string(name) + ":" + std::to_string(first));
        while (true) (void)requests->receive();
      },
      [&starts](const std::string& name, std::size_t stack, std::function<void()> body) {
        ++starts;
        return start_detached_thread(name, stack, std::move(body));
      });
  std::vector<std::future<std::shared_ptr<BoundedChannel<int>>>> callers;
  // `std::launch::async` forces real threads; a deferred call would run one after the other inside
  // `get()`.
  for (int i = 0; i < 8; ++i) callers.push_back(std::async(std::launch::async, [&] { return worker.channel(); }));
  std::shared_ptr<BoundedChannel<int>> channel;
  for (auto& c : callers) {
    auto got = c.get();
    ASSERT_TRUE(got);
    if (channel) {
      EXPECT_EQ(got, channel);
    }
    channel = got;
  }
  EXPECT_EQ(starts.load(), 1);
  channel->send(5);
  auto answer = served->get_future();
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "kiv-input-uia:5");
}

TEST(WorkerStartsConcurrent, AFifthRequestWaitsForRoom) {
  BoundedChannel<int> channel(kWorkerChannelCapacity);
  for (int i = 0; i < 4; ++i) channel.send(i);
  auto fifth = std::async(std::launch::async, [&] { channel.send(4); });
  // The time-out shows the sender blocked at four items. Taking out 0 makes room, and with 1, 2, 3
  // and the new 4 the channel is full again.
  EXPECT_EQ(fifth.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(channel.receive(), 0);
  EXPECT_EQ(fifth.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(channel.size(), 4u);
}

// A refusal completes the once-only start just as a success does, so the second call answers from
// the first outcome.
TEST(WorkerStartsConcurrent, ARefusedThreadIsNeverRetried) {
  int attempts = 0;
  auto refuse = [&attempts](const std::string&, std::size_t, std::function<void()>) {
    ++attempts;
    return false;
  };
  WorkerStart<int> worker(
      "w", [](auto) {}, refuse);
  EXPECT_FALSE(worker.channel());
  EXPECT_FALSE(worker.channel());
  EXPECT_EQ(attempts, 1);
  HostStart host([](auto) {}, 3s, refuse);
  // Comes back at once: with no thread there is nothing to wait 3 s for.
  EXPECT_EQ(host.handle(), 0u);
}

TEST(WorkerStartsConcurrent, TheHostHandleArrivesInTimeOrIsZeroForGood) {
  HostStart quick([](auto report) { report(42); });
  EXPECT_EQ(quick.handle(), 42u);
  EXPECT_EQ(quick.handle(), 42u);
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  // The host reports 7 only after the 50 ms have passed. The first call has already settled on 0,
  // and the late report must not change it.
  HostStart late(
      [released](auto report) {
        released.wait();
        report(7);
      },
      50ms);
  EXPECT_EQ(late.handle(), 0u);
  release->set_value();
  EXPECT_EQ(late.handle(), 0u);
  // The body ends without a report, and its end wakes the caller before the default 3 s are over.
  HostStart silent([](auto) {});
  EXPECT_EQ(silent.handle(), 0u);
}

}  // namespace
}  // namespace kiv
