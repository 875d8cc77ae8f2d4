/*
 * Supports audio tests with scratch folders, child processes, raw PCM files and a comparison of
 * recordings by their loudness over time. The fixture makers are thin command lines over
 * run_process and succeed when the program exits with 0. To compare two recordings, read_pcm loads
 * the samples, energy_envelope reduces them to one value per frame, and best_envelope_correlation
 * matches the two envelopes. A pid from start_process has to be passed to wait_process, while
 * run_process does its own waiting.
 */
#include "audio/testing/audio_fixtures.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

extern char** environ;

namespace kiv::testing {

// mkdtemp replaces the XXXXXX in place and so needs a writable buffer. On failure the path stays
// empty, and the destructor then removes nothing.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kiv-audio-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  path_ = made ? std::filesystem::path(made) : std::filesystem::path();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

namespace {
// The pointers lead into argv's own strings, so argv must outlive the result. The closing null
// marks the end of the list for posix_spawnp.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads until end of file, which arrives only once every write end of the pipe is closed;
// run_process therefore closes its own copies before draining. An interrupted read is retried, and
// another error ends the text early.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}
}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv) {
  ProcessResult r;
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 makes on
  // descriptors 1 and 2 do not inherit the flag, so the child still writes to them.
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  auto args = c_argv(argv);
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  std::string err_text;
  // Both streams are drained at the same time: reading one to its end first could hang forever if
  // the child filled the other pipe and blocked.
  std::thread err_reader([&] { err_text = drain(err[0]); });
  r.out = drain(out[0]);
  err_reader.join();
  r.err = std::move(err_text);
  ::close(out[0]);
  ::close(err[0]);
  // The wait comes after draining, because a child blocked on a full pipe would not exit.
  r.exit_code = wait_process(pid);
  return r;
}

int start_process(const std::vector<std::string>& argv) {
  pid_t pid = -1;
  auto args = c_argv(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output is discarded; the child's error text still goes wherever the test's does.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Interrupted waits are retried. A child ended by a signal has no exit code and gives -1, as does
// a pid that cannot be waited for.
int wait_process(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  std::size_t start = 0;
  // For "/a:/b" the pieces are cut at 2 and at the end, 5; start then becomes 6 and the loop
  // stops. Empty entries are skipped.
  while (start <= p.size()) {
    auto end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    auto dir = p.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool make_speech_wav(const std::filesystem::path& wav, const std::string& text) {
  return run_process({"espeak-ng", "-v", "en-us", "-s", "160", "-w", wav.string(), text}).exit_code == 0;
}

bool convert_to_pcm16k(const std::filesystem::path& in, const std::filesystem::path& raw) {
  return run_process({"sox", in.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw",
                      raw.string()})
             .exit_code == 0;
}

bool make_silence_wav(const std::filesystem::path& wav, double seconds, int rate, int channels) {
  return run_process({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16", wav.string(),
                      "trim", "0", std::to_string(seconds)})
             .exit_code == 0;
}

std::vector<std::int16_t> read_pcm(const std::filesystem::path& raw) {
  std::ifstream f(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  // A trailing odd byte is dropped, and a file that cannot be opened gives no samples.
  std::vector<std::int16_t> s(bytes.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto lo = static_cast<unsigned char>(bytes[2 * i]);
    auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    // Assembling the bytes by hand fixes little-endian order on any host: FF FF becomes 65535 and
    // then -1.
    s[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return s;
}

void write_pcm(const std::filesystem::path& raw, const std::vector<std::int16_t>& samples) {
  std::ofstream f(raw, std::ios::binary);
  for (auto v : samples) {
    // Going through unsigned makes the shift and mask well defined for negatives: -2 is 0xFFFE,
    // written as FE, FF.
    auto u = static_cast<std::uint16_t>(v);
    f.put(static_cast<char>(u & 0xFF));
    f.put(static_cast<char>(u >> 8));
  }
}

void write_bytes(const std::filesystem::path& file, std::size_t count, unsigned char fill) {
  std::ofstream f(file, std::ios::binary);
  // One 64 KiB block is reused, so large files need little memory: 70000 bytes are written as
  // 65536 + 4464.
  std::string block(65536, static_cast<char>(fill));
  while (count > 0) {
    auto n = std::min(count, block.size());
    f.write(block.data(), static_cast<std::streamsize>(n));
    count -= n;
  }
}

std::vector<double> energy_envelope(const std::vector<std::int16_t>& samples) {
  std::vector<double> env;
  // An incomplete last frame is left out: 700 samples give two values.
  for (std::size_t start = 0; start + 320 <= samples.size(); start += 320) {
    double sum = 0;
    for (std::size_t i = start; i < start + 320; ++i) sum += double(samples[i]) * samples[i];
    env.push_back(std::sqrt(sum / 320.0));
  }
  return env;
}

double best_envelope_correlation(const std::vector<double>& a, const std::vector<double>& b, int max_shift) {
  double best = -1.0;
  for (int shift = -max_shift; shift <= max_shift; ++shift) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    int n = 0;
    for (int i = 0; i < static_cast<int>(b.size()); ++i) {
      // At shift 2, b[0] is compared with a[2]; frames without a partner are skipped and not
      // counted in n.
      int j = i + shift;
      if (j < 0 || j >= static_cast<int>(a.size())) continue;
      double x = a[static_cast<std::size_t>(j)], y = b[static_cast<std::size_t>(i)];
      sa += x;
      sb += y;
      saa += x * x;
      sbb += y * y;
      sab += x * y;
      ++n;
    }
    // Shifts that pair fewer than half of b's frames are ignored, since a short overlap can
    // correlate well by chance.
    if (n < static_cast<int>(b.size()) / 2) continue;
    double cov = sab - sa * sb / n;
    double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
    // A constant stretch has no variance and would divide by zero. If every shift is skipped, the
    // answer stays at -1.
    if (va <= 0 || vb <= 0) continue;
    best = std::max(best, cov / std::sqrt(va * vb));
  }
  return best;
}

}  // namespace kiv::testing
