#pragma once
// Test helpers: temporary folders, child processes started without a shell,
// and speech and silence fixtures made with espeak-ng and sox.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kiv::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when it could not start or did not exit normally
  std::string out;
  std::string err;
};

// Runs argv (searched on PATH) and collects both output streams.
ProcessResult run_process(const std::vector<std::string>& argv);

// Starts argv without waiting; answers its pid, or -1.
int start_process(const std::vector<std::string>& argv);
// Waits for a process started by start_process; answers its exit code.
int wait_process(int pid);

bool have_program(const std::string& name);

// espeak-ng speech written as a WAV file (22,050 Hz mono).
bool make_speech_wav(const std::filesystem::path& wav, const std::string& text);
// Any audio file converted to raw 16 kHz mono signed 16-bit little-endian.
bool convert_to_pcm16k(const std::filesystem::path& in, const std::filesystem::path& raw);
// A WAV file of digital silence.
bool make_silence_wav(const std::filesystem::path& wav, double seconds, int rate, int channels);

std::vector<std::int16_t> read_pcm(const std::filesystem::path& raw);
void write_pcm(const std::filesystem::path& raw, const std::vector<std::int16_t>& samples);
void write_bytes(const std::filesystem::path& file, std::size_t count, unsigned char fill = 0);

// Root mean square energy of consecutive 20 ms frames (320 samples).
std::vector<double> energy_envelope(const std::vector<std::int16_t>& samples);
// The best Pearson correlation of `a` against `b` over shifts of `a` of
// up to `max_shift` frames either way, comparing `b`'s frames.
double best_envelope_correlation(const std::vector<double>& a, const std::vector<double>& b, int max_shift);

}  // namespace kiv::testing
