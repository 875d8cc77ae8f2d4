// The silence fixture: a file is taken only when it is an even number of
// bytes within the size limit; its samples are the file's little-endian
// pairs; the replay's times stay within the input.
#include <fstream>

#include "fuzz_check.hpp"
#include "probes/silence_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  const auto file = fuzz::scratch_dir() / "fixture.pcm";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fuzz::broken("cannot write the fixture");
  }
  auto samples = audio::read_silence_fixture(file.string());
  const bool fits = size % 2 == 0 && size <= audio::kSilenceFixtureMaxBytes;
  fuzz::check(samples.has_value() == fits, "taken exactly when even and within the limit");
  if (!samples) return 0;
  fuzz::check(samples->size() == size / 2, "one sample per byte pair");
  for (std::size_t i = 0; i < samples->size(); ++i) {
    const auto expected = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)));
    fuzz::check((*samples)[i] == expected, "samples are little-endian");
  }
  const std::uint8_t delay = size == 0 ? 2 : static_cast<std::uint8_t>(2 + data[0] % 29);
  const auto report = audio::replay_silence(*samples, delay, audio::vad_new());
  fuzz::check(report.input_ms == samples->size() / 16, "the input time is the sample count at 16 kHz");
  if (report.first_speech_ms) fuzz::check(*report.first_speech_ms <= report.input_ms, "speech within the input");
  if (report.first_stop_ms) {
    fuzz::check(report.first_speech_ms && *report.first_stop_ms >= *report.first_speech_ms + delay * 1000u - 20,
                "a stop only after speech and the delay");
  }
  (void)audio::silence_report_json(report);
  return 0;
}
