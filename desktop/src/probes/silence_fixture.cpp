/*
 * Turns a raw PCM16 file into a one-line JSON report on when speech was first confirmed and when a
 * silence stop would first have fired. The mode function reads the arguments, loads the file
 * through a bounded read, decodes the bytes to samples, replays them frame by frame through a
 * fresh tracker and prints the result. Nothing is written to the output stream until every step
 * has succeeded. A refusal at any step writes one line to the error stream and returns the
 * bad-argument code.
 */
#include "probes/silence_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

namespace kiv::audio {

namespace {

constexpr const char* kExpectedPath = "Expected a PCM16 fixture path";
constexpr const char* kExpectedDelay = "Expected a silence delay of 2–30 seconds";
constexpr const char* kExpectedPcm = "Expected up to 120 seconds of mono 16 kHz signed PCM16";

// The description is null for a code the C library does not know, hence the fallback text.
std::string os_error(int code) {
  const char* text = ::strerrordesc_np(code);  // English, whatever the locale
  return fmt::format("{} (os error {})", text ? text : "Unknown error", code);
}

// Closes the descriptor on every way out of the read, early error returns included; -1 means
// nothing was opened.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Distinguishes the two kinds of refusal: the size rule and the system.
struct ReadFailure {
  bool size_rule = false;
  std::string text;
};

std::expected<std::vector<std::uint8_t>, ReadFailure> read_bounded(const std::string& path, std::size_t limit) {
  Fd f;
  do {
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (f.fd < 0 && errno == EINTR);
  // The error text is built before the descriptor's destructor runs, so its close cannot change
  // errno first.
  if (f.fd < 0) return std::unexpected(ReadFailure{false, os_error(errno)});
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(ReadFailure{false, os_error(errno)});
  // Refuses an oversized regular file before reading a byte. Other kinds of file skip this and
  // rely on the loop's own check.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::unexpected(ReadFailure{true, kExpectedPcm});
  }
  // Whatever the file claims, never take in more than one byte past the
  // limit (a file may grow, and special files report no size).
  std::vector<std::uint8_t> bytes;
  bytes.reserve(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0);
  std::uint8_t buffer[65536];
  for (;;) {
    // Room stays at least 1, because the loop returns once the limit is passed; a read of 0 bytes
    // therefore means end of file. With a limit of 3,840,000 and full reads, 58 buffers give
    // 3,801,088 bytes and the next read asks for only 38,913.
    const std::size_t room = limit + 1 - bytes.size();
    ssize_t n = ::read(f.fd, buffer, std::min(sizeof buffer, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{false, os_error(errno)});
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (bytes.size() > limit) return std::unexpected(ReadFailure{true, kExpectedPcm});
  }
  return bytes;
}

}  // namespace

json::Value silence_report_json(const SilenceReport& r) {
  json::Value v = json::Value::object();
  v["first_speech_ms"] = r.first_speech_ms ? json::Value(*r.first_speech_ms) : json::Value(nullptr);
  v["first_stop_ms"] = r.first_stop_ms ? json::Value(*r.first_stop_ms) : json::Value(nullptr);
  v["input_ms"] = r.input_ms;
  v["microphone"] = false;
  v["model_requests"] = 0;
  v["silence_seconds"] = r.silence_seconds;
  v["unavailable"] = r.unavailable;
  return v;
}

std::optional<std::uint8_t> parse_u8_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the value at 2559 or less (255 * 10 + 9), so a long digit
    // string cannot overflow, while leading zeros cost nothing.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

Result<std::vector<std::int16_t>> read_silence_fixture(const std::string& path) {
  auto bytes = read_bounded(path, kSilenceFixtureMaxBytes);
  if (!bytes) return fail(bytes.error().text);
  if (bytes->size() % 2 != 0) return fail(kExpectedPcm);
  std::vector<std::int16_t> samples(bytes->size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto lo = static_cast<std::uint16_t>((*bytes)[2 * i]);
    const auto hi = static_cast<std::uint16_t>((*bytes)[2 * i + 1]);
    // Low byte first, whatever the machine's byte order: 0x34 0x12 gives 4660, and 0x00 0x80 gives
    // -32768.
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return samples;
}

// The tracker comes by value, so the replay advances its own state. Samples after the last
// complete frame count in input_ms but are not fed.
SilenceReport replay_silence(std::span<const std::int16_t> samples, std::uint8_t silence_seconds,
                             VoiceActivityTracker tracker) {
  SilenceReport report;
  report.silence_seconds = silence_seconds;
  report.input_ms = samples.size() / 16;
  const std::uint64_t stop_after = std::uint64_t{silence_seconds} * 1000;
  const std::size_t frames = samples.size() / kVadFrameSamples;
  // Counting from 1 makes 20 * k the time at the end of frame k: the eighth frame reports 160 ms.
  for (std::size_t k = 1; k <= frames; ++k) {
    auto status = vad_push(tracker, samples.subspan((k - 1) * kVadFrameSamples, kVadFrameSamples));
    if (status.speech_seen && !report.first_speech_ms) report.first_speech_ms = 20 * k;
    if (status.speech_seen && !status.failed && status.silence_ms >= stop_after && !report.first_stop_ms) {
      report.first_stop_ms = 20 * k;
    }
    // Overwritten on each frame, so the report carries the state after the last one.
    report.unavailable = status.failed;
  }
  return report;
}

int run_silence_fixture_mode(const ArgumentList& args, ModeIo& io) {
  std::uint8_t delay = kDefaultSilenceSeconds;
  if (auto value = value_after(args, "--silence-seconds")) {
    // A value that does not parse, such as "300", leaves the default of 5; "31" does parse and is
    // refused by the range check below.
    if (auto parsed = parse_u8_decimal(*value)) delay = *parsed;
  }
  auto path = value_after(args, "--verify-silence-fixture");
  // The path is checked before the delay, so when both are wrong the path message is the one
  // printed.
  if (!path) {
    io.err << kExpectedPath << '\n';
    return kExitBadArgument;
  }
  if (delay < 2 || delay > 30) {
    io.err << kExpectedDelay << '\n';
    return kExitBadArgument;
  }
  auto samples = read_silence_fixture(*path);
  if (!samples) {
    io.err << samples.error() << '\n';
    return kExitBadArgument;
  }
  auto report = replay_silence(*samples, delay, vad_new());
  io.out << json::write(silence_report_json(report)) << '\n';
  io.out.flush();
  return kExitOk;
}

}  // namespace kiv::audio
