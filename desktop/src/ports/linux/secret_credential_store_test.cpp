#include <gtest/gtest.h>

#include <cstdlib>

#include "ports/linux/secret_credential_store.hpp"

namespace kiv::ports {
namespace {

// Talks to the session's Secret Service (the test desktop unlocks one).
TEST(SecretCredentialStore, RoundTripsThroughTheKeyring) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run under scripts/with-desktop.sh";
  SecretCredentialStore store("app.zenmar.windows.test");
  const std::string account = "round-trip";
  const std::string secret = "中文 key with \"quotes\"\nand a line break";
  ASSERT_TRUE(store.write(account, secret));
  auto read = store.read(account);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, secret);
  EXPECT_EQ(store.remove(account), true);
  auto gone = store.read(account);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(store.remove(account), false);
  // Another service name does not see the entries of this one.
  SecretCredentialStore other("app.zenmar.windows.other");
  ASSERT_TRUE(store.write(account, "x"));
  auto unseen = other.read(account);
  ASSERT_TRUE(unseen);
  EXPECT_FALSE(unseen->has_value());
  EXPECT_EQ(store.remove(account), true);
}

}  // namespace
}  // namespace kiv::ports
