#pragma once
// Small records that cross the program's edge: a connection under test, the
// report of a connection test, and a published release.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace kiv {

// Read from the writing self-test's connection file; it can never carry a
// credential (every other key is refused).
struct TestConnection {
  std::string base;
  std::string model;
  std::string protocol;
  bool operator==(const TestConnection&) const = default;
};

struct ConnectionTestReport {
  std::string input;
  std::string output;
  std::uint64_t latency_ms = 0;
  std::string model;
  std::string protocol;
  bool operator==(const ConnectionTestReport&) const = default;
};

struct Release {
  std::uint8_t schema = 0;
  std::string version;
  std::string build;
  std::string notes;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string minimum_windows;
  std::string architecture;
  std::string bundle;
  std::string installer;
  bool operator==(const Release&) const = default;
};

// Strict readers: exactly one object, every key required, unknown and
// repeated keys refused (naming the key), null refused.
Result<TestConnection> parse_test_connection(std::string_view text);
Result<Release> parse_release(std::string_view text);

// The report as a JSON value (keys in ascending byte order).
json::Value connection_test_report_to_json(ConnectionTestReport report);

// Whole milliseconds of an elapsed time, never below 0, saturating at the
// largest unsigned 64-bit value.
std::uint64_t latency_ms(std::chrono::nanoseconds elapsed);

}  // namespace kiv
