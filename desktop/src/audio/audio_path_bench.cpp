// The whole capture path on one core: 48 kHz stereo float buffers of 10 ms
// through conversion, down-mix, resampling to 16 kHz 16-bit mono, the chunk
// queue and voice-activity detection, reported as a multiple of real time
// ("x_realtime"). Beside it, sox resampling the same input file, timed as a
// whole process run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/microphone.hpp"
#include "audio/voice_activity.hpp"

// Builds one minute of synthetic stereo sound and feeds it to the in-process capture path with and
// without detection, to detection alone, and to a sox child process. run_path plays both ends of
// the chunk queue on a single thread, taking each chunk out right after its buffer went in. The
// samples and their raw copy on disk are function-local statics, made on first use and shared from
// then on. main removes the disk copy once the benchmarks have run.
extern char** environ;

namespace {

using namespace kiv::audio;

constexpr int kRate = 48000;
constexpr int kSeconds = 60;
constexpr int kBufferFrames = 480;  // 10 ms

// Deterministic speech-like input: voiced bursts (harmonics with a moving
// pitch) separated by pauses, with a little noise, different per channel.
const std::vector<float>& input() {
  static const std::vector<float> samples = [] {
    std::vector<float> s(static_cast<std::size_t>(kRate) * kSeconds * 2);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < s.size() / 2; ++i) {
      const double t = double(i) / kRate;
      // Each 1.5 s cycle is one second of voice and half a second of pause, so the minute holds 40
      // bursts.
      const bool voiced = std::fmod(t, 1.5) < 1.0;
      const double pitch = 120.0 + 30.0 * std::sin(t * 2.0);
      double v = 0;
      if (voiced) {
        for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * pitch * h * t) / h;
        // The half sine is 0 at both ends of the one-second burst and 1 in its middle, so the
        // voice fades in and out without clicks.
        v *= 0.2 * std::sin(M_PI * std::fmod(t, 1.5));
      }
      // Unsigned arithmetic wraps modulo 2^32, and the fixed seed yields the same noise on every
      // run.
      noise = noise * 1664525u + 1013904223u;
      // The upper 24 bits become a value from 0 up to but not including 1, which is then centred
      // and scaled to within 0.001 of zero.
      const double n = (double(noise >> 8) / double(1u << 24) - 0.5) * 0.002;
      s[2 * i] = static_cast<float>(v + n);
      // The noise has the opposite sign here, so averaging both channels leaves about 0.95 * v.
      s[2 * i + 1] = static_cast<float>(v * 0.9 - n);
    }
    return s;
  }();
  return samples;
}

void run_path(benchmark::State& state, bool with_vad) {
  const auto& in = input();
  const auto bytes = std::as_bytes(std::span(in));
  const std::size_t buffer_bytes = kBufferFrames * 2 * sizeof(float);
  for (auto _ : state) {
    // Queue, resampler and tracker start fresh in every iteration, so no state carries over; their
    // setup is part of the measured time.
    auto [tx, rx] = make_chunk_queue();
    InputCallbackState cb(std::move(tx), std::make_shared<LevelMeter>(0), std::make_shared<ErrorSlot>(), 2, kRate);
    auto tracker = vad_new();
    std::size_t out = 0;
    for (std::size_t off = 0; off < bytes.size(); off += buffer_bytes) {
      on_audio_samples<float>(cb, bytes.subspan(off, std::min(buffer_bytes, bytes.size() - off)));
      // Receiving after every buffer keeps at most one chunk queued. If the queue filled up, the
      // callback would stop forwarding, and this call would wait forever because cb keeps the
      // sending end alive.
      auto chunk = rx.receive();
      out += chunk->size();
      if (with_vad) benchmark::DoNotOptimize(vad_push(tracker, *chunk));
    }
    benchmark::DoNotOptimize(out);
  }
  // kIsRate divides by the elapsed time: 60 s of sound handled in 0.03 s gives 2000.
  state.counters["x_realtime"] =
      benchmark::Counter(double(kSeconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CapturePathWithVad(benchmark::State& state) { run_path(state, true); }
void BM_CaptureConversionOnly(benchmark::State& state) { run_path(state, false); }

void BM_VadOnly(benchmark::State& state) {
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(16000) * kSeconds);
  const auto& in = input();
  // Six floats are three stereo frames, the step from 48 kHz to 16 kHz. This picks left-channel
  // samples without averaging, and the last index, 5759994, stays inside the 5760000 floats.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = quantize(in[i * 6]);
  for (auto _ : state) {
    auto tracker = vad_new();
    benchmark::DoNotOptimize(vad_push(tracker, pcm));
  }
  state.counters["x_realtime"] =
      benchmark::Counter(double(kSeconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}

std::filesystem::path input_file() {
  static const std::filesystem::path path = [] {
    // The process id keeps benchmark runs going on at the same time from sharing a file.
    auto p = std::filesystem::temp_directory_path() / ("kiv-bench-input-" + std::to_string(::getpid()) + ".f32");
    std::ofstream f(p, std::ios::binary);
    const auto& in = input();
    f.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size() * sizeof(float)));
    return p;
  }();
  return path;
}

// Starts the program found through PATH and waits for it. Returns its exit code, or -1 when it
// could not be started or was ended by a signal.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// sox on the same input; `quality` is sox's rate option ("-h" is its default).
void BM_SoxResample(benchmark::State& state, const char* quality) {
  // Fetched before the loop so that writing the input is not timed.
  const auto in = input_file();
  const auto out = std::filesystem::temp_directory_path() / ("kiv-bench-output-" + std::to_string(::getpid()) + ".s16");
  for (auto _ : state) {
    int rc = run({"sox",        "-t",   "raw",  "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32",
                  in.string(),  "-t",   "raw",  "-r", "16000", "-c", "1", "-e", "signed-integer", "-b", "16",
                  out.string(), "rate", quality});
    if (rc != 0) {
      state.SkipWithError("sox failed or is missing");
      break;
    }
  }
  std::filesystem::remove(out);
  state.counters["x_realtime"] =
      benchmark::Counter(double(kSeconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_CapturePathWithVad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureConversionOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VadOnly)->Unit(benchmark::kMillisecond);
// The work happens in a child process, whose CPU time is not charged to this one, so the rate has
// to rest on wall-clock time.
BENCHMARK_CAPTURE(BM_SoxResample, default_high, "-h")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SoxResample, quick, "-q")->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove(input_file(), ec);
  return 0;
}
