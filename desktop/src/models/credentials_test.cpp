/*
 * Checks the credential functions against an in-memory fake store, whose entries the tests also
 * edit directly to plant records that the functions themselves would not write. Between them the
 * tests cover the plain round trip, the message for each kind of store failure, and the binding of
 * a key to its base URL.
 */
#include <gtest/gtest.h>

#include "models/credentials.hpp"
#include "ports/fake/fake_credential_store.hpp"

namespace kiv {
namespace {

// Walks one slot through absent, stored and deleted, so each step depends on the state left by the
// one before.
TEST(Credentials, PresenceReadAndStore) {
  ports::FakeCredentialStore store;
  EXPECT_EQ(credential_present(store, "trial_device"), false);
  EXPECT_EQ(read_credential(store, "trial_device"), "");
  ASSERT_TRUE(store_credential(store, "trial_device", "device-token"));
  EXPECT_EQ(credential_present(store, "trial_device"), true);
  EXPECT_EQ(read_credential(store, "trial_device"), "device-token");
  // An empty value deletes; deleting an absent entry succeeds too.
  ASSERT_TRUE(store_credential(store, "trial_device", ""));
  EXPECT_EQ(credential_present(store, "trial_device"), false);
  EXPECT_TRUE(store_credential(store, "never_stored", ""));
  // An entry that exists counts as present even when empty.
  store.entries["asr"] = "";
  EXPECT_EQ(credential_present(store, "asr"), true);
}

// Each row names a failure kind and the message expected from each operation. An unavailable store
// gives the same text everywhere, while a failed call names the operation that failed.
TEST(Credentials, StoreFailuresHaveTheirMessages) {
  struct Case {
    ports::CredentialFailure failure;
    std::string present, read, write, remove;
  } cases[] = {
      {ports::CredentialFailure::unavailable, "凭据服务初始化失败", "凭据服务初始化失败", "凭据服务初始化失败",
       "凭据服务初始化失败"},
      {ports::CredentialFailure::failed, "无法检查 Windows 凭据管理器 / Credential Manager unavailable",
       "无法读取Kiv的系统凭据 / System credential unavailable", "凭据保存失败", "凭据删除失败"},
  };
  for (const auto& c : cases) {
    ports::FakeCredentialStore store;
    // Every store call now fails, so no entry needs to be set up first.
    store.faults = ports::FaultPlan::always();
    store.failure = c.failure;
    EXPECT_EQ(credential_present(store, "llm").error(), c.present);
    EXPECT_EQ(read_credential(store, "llm").error(), c.read);
    EXPECT_EQ(store_credential(store, "llm", "k").error(), c.write);
    // The empty value takes the delete path, hence the separate message.
    EXPECT_EQ(store_credential(store, "llm", "").error(), c.remove);
    // The store's failure passes through unchanged, before any parsing or comparison of addresses.
    EXPECT_EQ(read_connection_key(store, "llm", "https://a").error(), c.read);
  }
}

// Covers what is written for a key and how each stored form reads back.
TEST(Credentials, ConnectionKeysAreBoundToTheirBaseUrl) {
  ports::FakeCredentialStore store;
  // Outer blanks go first, then the slashes; the blank after "///" would otherwise hide them from
  // the slash loop.
  EXPECT_EQ(normalize_key_base("  https://api.example.com/v1/// "), "https://api.example.com/v1");
  store.entries["llm"] = key_record(normalize_key_base("  https://api.example.com/v1/// "), "sk-1");
  EXPECT_EQ(store.entries["llm"], R"({"base":"https://api.example.com/v1","key":"sk-1"})");

  // The first row asks with a trailing slash and still matches, since the asked base is
  // normalized. The array row is valid JSON but no object, so it reports a changed address, not a
  // changed format.
  struct Case {
    std::string stored;
    std::string base;
    Result<std::string> expected;
  } cases[] = {
      {R"({"base":"https://api.example.com/v1","key":"sk-1"})", "https://api.example.com/v1/", "sk-1"},
      {R"({"base":"https://api.example.com/v1","key":"sk-1"})", "https://other.example.com/v1",
       fail("服务地址已变化，请重新填写此连接的API Key / Re-enter the key for the changed URL")},
      {"sk-plain-old-format", "https://api.example.com/v1", fail("凭据格式已变化，请重新填写")},
      {R"({"base":"https://api.example.com/v1"})", "https://api.example.com/v1", fail("凭据无效")},
      {R"({"base":"https://api.example.com/v1","key":5})", "https://api.example.com/v1", fail("凭据无效")},
      {R"(["https://api.example.com/v1"])", "https://api.example.com/v1",
       fail("服务地址已变化，请重新填写此连接的API Key / Re-enter the key for the changed URL")},
      {"", "https://api.example.com/v1", ""},
  };
  for (const auto& c : cases) {
    store.entries["llm"] = c.stored;
    // The stored text is printed on a mismatch to show which row failed.
    EXPECT_EQ(read_connection_key(store, "llm", c.base), c.expected) << c.stored;
  }
  // The last row held an empty entry; this covers a slot with no entry at all.
  store.entries.erase("llm");
  EXPECT_EQ(read_connection_key(store, "llm", "https://api.example.com/v1"), "");
}

}  // namespace
}  // namespace kiv
