/*
 * Settles once per process which trial service address is in use and hands it out together with
 * the default limits. The build's value stands unless the environment names an accepted loopback
 * address. Whether a trial is offered and what the default settings hold both rest on that one
 * cached choice, so later changes to the environment have no effect.
 */
#include "models/client_settings.hpp"

#include <cstdlib>

#ifndef KIV_TRIAL_SERVICE_BASE
#error "KIV_TRIAL_SERVICE_BASE comes from the build"
#endif
#ifndef KIV_TRIAL_CREDENTIAL_PREFIX
#error "KIV_TRIAL_CREDENTIAL_PREFIX comes from the build"
#endif

namespace kiv {

namespace {

// Five digits at most keep the sum at or below 99999, so it cannot overflow. 65536 passes the
// length check and fails the final comparison; 080 fails on its leading zero.
bool is_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

bool is_loopback_trial_base(std::string_view value) {
  for (std::string_view host : {std::string_view("http://127.0.0.1:"), std::string_view("http://[::1]:")}) {
    if (!value.starts_with(host) || !value.ends_with("/v1")) continue;
    std::string_view port = value.substr(host.size(), value.size() - host.size() - 3);
    return is_port(port);
  }
  return false;
}

bool names_real_service(std::string_view base) {
  if (auto scheme = base.find("://"); scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
  std::string host;
  if (base.starts_with('[')) return true;  // an IP literal
  for (char c : base) {
    if (c == '/' || c == ':' || c == '?' || c == '#') break;
    host.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // A closing dot only marks a DNS name as complete, so "trial.kiv.invalid." must match the suffix
  // like the undotted form.
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return false;
  return host != "invalid" && !host.ends_with(".invalid");
}

bool trial_service_offered() {
  static const bool offered = names_real_service(trial_service_base());
  return offered;
}

const std::string& trial_service_base() {
  static const std::string base = [] {
    const char* test_base = std::getenv("KIV_TEST_TRIAL_BASE");
    if (test_base && is_loopback_trial_base(test_base)) return std::string(test_base);
    return std::string(KIV_TRIAL_SERVICE_BASE);
  }();
  return base;
}

std::string_view trial_credential_prefix() { return KIV_TRIAL_CREDENTIAL_PREFIX; }

ClientSettings default_client_settings() {
  ClientSettings s;
  s.trial_base = trial_service_base();
  s.trial_prefix = std::string(trial_credential_prefix());
  return s;
}

}  // namespace kiv
