/*
 * Checks the rules for trial addresses with tables of inputs, then checks that the values of the
 * running build obey the same rules.
 */
#include <gtest/gtest.h>

#include "models/client_settings.hpp"

namespace kiv {
namespace {

TEST(TrialServiceBase, OnlyLoopbackTestBasesAreHonoured) {
  struct Case {
    std::string_view value;
    bool honoured;
  } cases[] = {
      {"http://127.0.0.1:8080/v1", true},   {"http://[::1]:1/v1", true},
      {"http://127.0.0.1:65535/v1", true},  {"http://127.0.0.1:65536/v1", false},
      {"http://127.0.0.1/v1", false},       {"http://127.0.0.1:080/v1", false},
      {"https://127.0.0.1:8080/v1", false}, {"http://localhost:8080/v1", false},
      {"http://127.0.0.1:8080/v1/", false}, {"http://127.0.0.1:8080/v2", false},
      {"http://10.0.0.1:8080/v1", false},   {"http://127.0.0.1:80@evil.example/v1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_trial_base(c.value), c.honoured) << c.value;
  // These two look at the build's own values, so a build configured with a prefix of another
  // length fails here.
  EXPECT_EQ(trial_credential_prefix().size(), 11u);
  EXPECT_TRUE(trial_service_base().ends_with("/v1"));
}

// A build keeps its trial base under the reserved "invalid" domain unless a
// service is configured: such a build offers no trial.
TEST(TrialServiceBase, ConfiguredOrReserved) {
  // "notinvalid" and "invalid.example.com" show that only a whole last label counts, and
  // "updates.kiv.invalid" that the scheme is optional.
  struct Case {
    std::string_view base;
    bool real;
  } cases[] = {
      {"https://trial.kiv.invalid/v1", false},
      {"https://TRIAL.KIV.INVALID/v1", false},
      {"https://trial.kiv.invalid.:443/v1", false},
      {"https://invalid/v1", false},
      {"updates.kiv.invalid", false},
      {"https:///v1", false},
      {"", false},
      {"https://trial.example.com/v1", true},
      {"https://invalid.example.com/v1", true},
      {"https://notinvalid/v1", true},
      {"https://trial.example.com:8443/v1", true},
      {"http://127.0.0.1:8080/v1", true},
      {"http://[::1]:1/v1", true},
      {"updates.example.org", true},
  };
  for (const auto& c : cases) EXPECT_EQ(names_real_service(c.base), c.real) << c.base;
  // Compared with the rule instead of a fixed answer, so the test holds for builds with and
  // without a service.
  EXPECT_EQ(trial_service_offered(), names_real_service(trial_service_base()));
}

}  // namespace
}  // namespace kiv
