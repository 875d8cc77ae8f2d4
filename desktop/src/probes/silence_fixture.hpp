#pragma once
// The silence check: replays a raw 16 kHz mono PCM16 file through the
// voice-activity tracker and reports when speech was first confirmed and
// when the silence auto-stop would first have fired.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/voice_activity.hpp"
#include "context/arguments.hpp"
#include "context/mode_io.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace kiv::audio {

inline constexpr std::size_t kSilenceFixtureMaxBytes = 3'840'000;  // 120 s
inline constexpr std::uint8_t kDefaultSilenceSeconds = 5;

struct SilenceReport {
  std::optional<std::uint64_t> first_speech_ms;
  std::optional<std::uint64_t> first_stop_ms;
  std::uint64_t input_ms = 0;
  std::uint8_t silence_seconds = kDefaultSilenceSeconds;
  bool unavailable = false;
};

// The report as the key-ordered JSON object the mode prints.
json::Value silence_report_json(const SilenceReport& report);

// A decimal number 0 to 255 with an optional leading '+'; nullopt otherwise.
std::optional<std::uint8_t> parse_u8_decimal(std::string_view text);

// Reads a fixture file, checking its size before reading anything: at most
// kSilenceFixtureMaxBytes and an even length. Errors carry the mode's
// message text.
Result<std::vector<std::int16_t>> read_silence_fixture(const std::string& path);

// Feeds the complete 20 ms frames of `samples` one by one.
SilenceReport replay_silence(std::span<const std::int16_t> samples, std::uint8_t silence_seconds,
                             VoiceActivityTracker tracker);

// "--verify-silence-fixture" PATH ["--silence-seconds" N].
int run_silence_fixture_mode(const ArgumentList& args, ModeIo& io);

}  // namespace kiv::audio
