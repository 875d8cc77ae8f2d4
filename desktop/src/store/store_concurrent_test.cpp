/*
 * Runs four threads that insert and update results, change the settings and write another key over
 * one shared connection. The calls that do not lock for themselves run under a mutex held by the
 * thread, while save_settings is handed that mutex and takes it itself. After the threads are
 * joined, the test checks that no call failed, that ids are unique and without gaps, and that the
 * history was pruned to its limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "store/kv.hpp"
#include "store/results.hpp"
#include "store/settings.hpp"
#include "store/settings_save.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv {
namespace {

// Several threads share the one connection under one mutex, as the
// application's commands and tasks do.
TEST(StoreConcurrent, WritersUnderTheDatabaseMutexNeverCollide) {
  testing::TempFolder folder;
  auto opened = open_store(folder.path());
  ASSERT_TRUE(opened) << opened.error();
  Database db = std::move(*opened);
  std::mutex db_mutex;

  constexpr int kThreads = 4;
  constexpr int kRounds = 60;
  // Sized before the threads start, and each thread touches only its own slot, so these need no
  // lock of their own.
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    // The inner scope ends the threads: a jthread joins when destroyed, so the checks below read
    // finished results.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // Six of a thread's 60 rounds save settings and 54 insert, 216 inserts in all when
          // nothing fails. This branch must come before the lock below, because locking a
          // std::mutex twice in one thread is undefined.
          if (i % 10 == 5) {  // the settings page's save takes the mutex itself
            Settings s = default_settings();
            s.theme = "t" + std::to_string(t);
            if (auto r = save_settings(db_mutex, db, s); !r) errors[t] = r.error();
            continue;
          }
          // Held to the end of the round, so no other thread can store settings between this
          // thread's load and its store.
          std::lock_guard lock(db_mutex);
          ResultRecord r;
          r.created =
              std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
          r.text = "thread " + std::to_string(t);
          auto stored = insert_result(db, r);
          if (!stored) {
            errors[t] = stored.error();
            return;
          }
          ids[t].push_back(stored->id);
          stored->delivery = "paste_sent";
          if (auto u = update_result(db, *stored); !u) errors[t] = u.error();
          Settings s = load_settings(db);
          s.dictionary.push_back(std::to_string(t));
          if (auto w = store_settings(db, s); !w) errors[t] = w.error();
          if (auto k = write_kv(db, "profile", std::to_string(t)); !k) errors[t] = k.error();
        }
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  std::set<std::int64_t> all;
  std::size_t inserted = 0;
  for (const auto& v : ids) {
    all.insert(v.begin(), v.end());
    inserted += v.size();
  }
  EXPECT_EQ(all.size(), inserted);  // every id given out once
  // Ids start at 1, so the highest equals the number of inserts only if none was skipped.
  EXPECT_EQ(*all.rbegin(), static_cast<std::int64_t>(inserted));
  auto rows = testing::query_int(db, "SELECT count(*) FROM results");
  ASSERT_TRUE(rows);
  // With 216 inserts only 200 rows remain, which shows that pruning also ran.
  EXPECT_EQ(*rows, std::min<std::int64_t>(static_cast<std::int64_t>(inserted), 200));
  auto listed = list_recent_results(db);
  ASSERT_TRUE(listed);
  for (const auto& r : *listed) EXPECT_EQ(r.delivery, "paste_sent");
  EXPECT_FALSE(db.in_transaction());
}

}  // namespace
}  // namespace kiv
