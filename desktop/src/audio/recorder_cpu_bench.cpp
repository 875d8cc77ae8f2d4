// CPU of the recorder while it records 20 s from the default microphone
// (the test desktop's virtual one, fed by a tone), as % of one core, beside
// `parec --latency-msec=20` on the same source for the same time.
//
//   recorder_cpu_bench   (inside scripts/with-desktop.sh)
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "audio/recorder.hpp"
#include "ports/linux/pulse_audio.hpp"

extern char** environ;

namespace {

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Voluntary context switches of all threads in the process. A thread makes one when it blocks, so
// their growth stands for the number of wake-ups.
long process_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

// User plus system time of all threads in this process. Child processes are not included, so the
// tone feed does not add to the recorder's figure.
double process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

pid_t spawn(std::vector<const char*> argv) {
  // The argument list must end with a null pointer.
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) return -1;
  return pid;
}

}  // namespace

int main() {
  constexpr int kSeconds = 20;
  // A tone into the virtual microphone for the whole run.
  pid_t feed = spawn({"sh", "-c", "sox -n -r 48000 -c 2 -t wav - synth 60 sine 440 vol 0.3 | paplay -d micfeed"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Taken before the port exists, so connecting counts towards the start.
  double before = process_cpu();
  kiv::ports::PulseAudioPort port;
  auto recorder = kiv::audio::start_recorder(true, 5, port);
  if (!recorder) {
    std::fprintf(stderr, "recorder: %s\n", recorder.error().c_str());
    return 1;
  }
  const double started = process_cpu() - before;
  const long switches_before = process_switches();
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  const long switches = process_switches() - switches_before;
  // Joins both recorder threads, so their last work is included in the CPU time read next.
  auto recording = kiv::audio::take_recording(std::move(*recorder));
  double recorder_cpu = process_cpu() - before;
  // 20 s at 16 kHz should come to about 320000; far fewer would mean that the figures describe an
  // idle recorder.
  unsigned long long samples = recording ? recording->file->samples() : 0;

  // exec replaces the shell, so this pid is parec itself: the signal reaches it and wait4 reports
  // its CPU time.
  pid_t parec = spawn({"sh", "-c", "exec parec --latency-msec=20 -d virtmic > /dev/null"});
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  kill(parec, SIGTERM);
  int status = 0;
  rusage u{};
  wait4(parec, &status, 0, &u);
  double parec_cpu = seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
  kill(feed, SIGTERM);
  waitpid(feed, &status, 0);

  std::printf("recorder: %.3f s CPU in %d s = %.2f %% of one core (%llu samples)\n", recorder_cpu, kSeconds,
              100.0 * recorder_cpu / kSeconds, samples);
  std::printf("  of which the start (connection and stream set-up): %.3f s; recording alone %.2f %% of one core\n",
              started, 100.0 * (recorder_cpu - started) / kSeconds);
  std::printf("  thread wake-ups while recording: %.1f per second\n", static_cast<double>(switches) / kSeconds);
  std::printf("parec --latency-msec=20: %.3f s CPU in %d s = %.2f %% of one core\n", parec_cpu, kSeconds,
              100.0 * parec_cpu / kSeconds);
  std::printf("ratio recorder/parec: %.2f\n", parec_cpu > 0 ? recorder_cpu / parec_cpu : 0.0);
  return 0;
}
