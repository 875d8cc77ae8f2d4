#pragma once
// The fixed settings of every model-service request: time-outs, the hosted
// trial service, and (for tests only) the certificate authority to trust.
// Requests take them as one value so tests can shrink the limits to
// milliseconds and point the trial requests at a local fake.
#include <chrono>
#include <string>
#include <string_view>

namespace kiv {

// Model answers are read whole up to this many bytes.
inline constexpr std::size_t kAnswerSizeLimit = 524'288;

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{180'000};    // connect to the end of the body
  std::chrono::milliseconds precheck_timeout{60'000};  // the selection pre-check
  std::chrono::milliseconds speech_test_deadline{40'000};
  std::string trial_base;    // the hosted trial service's base URL
  std::string trial_prefix;  // the 11 characters every device credential starts with
  std::string ca_file;       // tests only: trust this PEM bundle instead of the system store
};

// The hosted trial service's base URL: the build's setting, or for tests of
// the real program KIV_TEST_TRIAL_BASE when it is exactly
// http://127.0.0.1:<port>/v1 or http://[::1]:<port>/v1. Read once.
const std::string& trial_service_base();
// The device-credential prefix of the build.
std::string_view trial_credential_prefix();

// The program's settings: the fixed limits and the trial values above.
ClientSettings default_client_settings();

// True for a KIV_TEST_TRIAL_BASE value the program honours.
bool is_loopback_trial_base(std::string_view value);

// Whether a service base URL (or a bare host) names a real service: false for
// hosts under the reserved "invalid" domain, which never resolve and which a
// build keeps unless a service is configured when it is built.
bool names_real_service(std::string_view base);
// Whether this build offers the hosted trial: a trial service was configured
// at build time (or a test of the real program points it at a loopback one).
bool trial_service_offered();

}  // namespace kiv
