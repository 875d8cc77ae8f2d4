/*
 * Checks the snapshot against a store in a temporary folder with a fake clock, the platform reads
 * being replaced by callbacks. The fixture opens the store before each test; tests then write rows
 * or set startup_fails and take the snapshot. They cover the full set of keys, the pruning, order
 * and length limit of the history, and which failures end the snapshot.
 */
#include <gtest/gtest.h>

#include "app/bootstrap.hpp"
#include "corrections/book_store.hpp"
#include "corrections/result_corrections.hpp"
#include "store/kv.hpp"
#include "store/results.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv {
namespace {

// The expected ages hold only while unixepoch() in the store's statements answers this clock
// rather than the system's.
constexpr std::int64_t kNow = 1'800'000'000;

class Bootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = testing::open_store_with_clock(folder.path(), clock);
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    services.permission_status = [] {
      json::Value v = json::Value::object();
      v["microphone"] = "granted";
      return v;
    };
    services.read_login_startup = [this]() -> Result<LoginStartupStatus> {
      if (startup_fails) return fail("无法读取登录启动设置 / Could not read login startup settings");
      return LoginStartupStatus{true, true, false};
    };
    services.build_trial_state = [](const Settings& s) {
      json::Value v = json::Value::object();
      v["enabled"] = s.trial_enabled;
      return v;
    };
  }
  Result<json::Value> snapshot() { return bootstrap_snapshot(db, services); }

  // Members are destroyed in reverse order, so the database goes before the clock and the folder
  // it was opened with.
  testing::TempFolder folder;
  FakeClock clock{kNow};
  Database db;
  BootstrapServices services;
  bool startup_fails = false;
};

TEST_F(Bootstrap, AnEmptyDatabaseGivesACompleteSnapshot) {
  auto s = snapshot();
  ASSERT_TRUE(s) << s.error();
  std::vector<std::string> keys;
  // The expected list is alphabetical although the snapshot adds settings first: the object
  // iterates by key, not by insertion.
  for (auto it = s->begin(); it != s->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"build", "corrections", "history", "permissions", "platform", "profile",
                                            "settings", "startup", "trial", "version"}));
  EXPECT_EQ((*s)["history"], json::Value::array());
  EXPECT_EQ((*s)["settings"], settings_to_json_value(default_settings()));
  EXPECT_EQ(json::write((*s)["corrections"]), R"({"enabled":true,"groups":[],"revision":0})");
  EXPECT_EQ(
      json::write((*s)["profile"]),
      R"({"learned_revision":0,"learning":true,"personalization":true,"revision":0,"rules":[],"undo":[],"votes":[]})");
  // Version and build are literals here, so this test must change along with kAppVersion and
  // kAppBuild.
  EXPECT_EQ((*s)["version"], "0.2.6");
  EXPECT_EQ((*s)["build"], "20261024.3018");
  EXPECT_EQ((*s)["platform"], "windows");
  EXPECT_EQ(json::write((*s)["startup"]), R"({"available":true,"registered":true,"system_disabled":false})");
  EXPECT_EQ((*s)["trial"]["enabled"], true);
  EXPECT_EQ((*s)["permissions"]["microphone"], "granted");
  // Two snapshots in a row are equal.
  EXPECT_EQ(*snapshot(), *s);
}

// The text is pasted in unescaped, so it must hold no double quote or backslash; an apostrophe
// would end the SQL literal the record is put into.
std::string record_json(std::int64_t id, std::int64_t created, const std::string& text) {
  return "{\"id\":" + std::to_string(id) + ",\"created\":" + std::to_string(created) +
         ",\"scene\":\"chat\",\"layout\":\"paragraph\",\"revision\":0,\"original\":\"\",\"text\":\"" + text +
         "\",\"risks\":[],\"app\":\"\",\"delivery\":\"preview\",\"feedback\":false}";
}

TEST_F(Bootstrap, HistoryIsNewestFirstAndAgesOut) {
  // Rows written directly: an insert through the store would prune them itself.
  auto row = [&](std::int64_t id, std::int64_t created, const std::string& data) {
    // On failure ASSERT_TRUE leaves only this lambda, and the test body carries on.
    ASSERT_TRUE(execute(db, "INSERT INTO results(id,created,data) VALUES(" + std::to_string(id) + "," +
                                std::to_string(created) + ",'" + data + "')"));
  };
  // The limit is 1800000000 - 604800 = 1799395200. Row 1, created at 1799395199, is below it and
  // goes; row 2 equals it and stays.
  row(1, kNow - 604801, record_json(1, kNow - 604801, "old"));
  row(2, kNow - 604800, record_json(2, kNow - 604800, "edge"));
  row(3, kNow, record_json(3, kNow, "fresh"));
  row(4, kNow, "not a record");
  row(5, kNow, record_json(5, kNow, "newest"));
  ASSERT_TRUE(execute(db, "INSERT INTO correction_edits(result_id,revision,text,updated) VALUES(1,1,'x',0)"));
  ASSERT_TRUE(execute(db, "INSERT INTO correction_edits(result_id,revision,text,updated) VALUES(3,1,'fresh fixed',0)"));
  auto s = snapshot();
  ASSERT_TRUE(s) << s.error();
  std::vector<std::string> texts;
  for (const auto& e : (*s)["history"]) texts.push_back(e["effective_text"]);
  // Rows 5 and 3 share a creation time and come with the higher id first; row 3 shows its edited
  // text, and row 4 is passed over because its data is no record.
  EXPECT_EQ(texts, (std::vector<std::string>{"newest", "fresh fixed", "edge"}));
  // The aged-out result went, and its correction with it.
  EXPECT_EQ(*testing::query_int(db, "SELECT count(*) FROM correction_edits"), 1);
  EXPECT_EQ(*testing::query_int(db, "SELECT count(*) FROM results WHERE id=4"), 1);  // unreadable rows stay
}

TEST_F(Bootstrap, AtMost200Entries) {
  for (int i = 0; i < 205; ++i) {
    ASSERT_TRUE(execute(db, "INSERT INTO results(created,data) VALUES(" + std::to_string(kNow) +
                                ",'{\"id\":" + std::to_string(i + 1) +
                                ",\"created\":1800000000,\"scene\":\"chat\",\"layout\":\"paragraph\",\"revision\":0,"
                                "\"original\":\"\",\"text\":\"t\",\"risks\":[],\"app\":\"\",\"delivery\":\"preview\","
                                "\"feedback\":false}')"));
  }
  auto s = snapshot();
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ((*s)["history"].size(), 200u);
  // All 205 rows have the same age, so the order follows the ids: position 0 holds 205 and
  // position 199 holds 205 - 199 = 6, which leaves out ids 1 to 5.
  EXPECT_EQ((*s)["history"][0]["id"], 205);
  EXPECT_EQ((*s)["history"][199]["id"], 6);
}

TEST_F(Bootstrap, FailuresAndFallbacks) {
  startup_fails = true;
  auto s = snapshot();
  // A failed start-up read does not end the snapshot: the status stays at its all-false default
  // and the message is dropped.
  ASSERT_TRUE(s);
  EXPECT_EQ(json::write((*s)["startup"]), R"({"available":false,"registered":false,"system_disabled":false})");

  ASSERT_TRUE(write_kv(db, "personal_corrections", "{broken"));
  auto broken = snapshot();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), corrections::kInvalidStoredBook);
}

}  // namespace
}  // namespace kiv
