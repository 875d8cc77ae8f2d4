/*
 * Stores a recording as bare 16-bit little-endian samples in a temporary file without a name, and
 * reads ranges of it back as floats or as a WAV image. Chunks are appended at the position given
 * by the sample count, which grows only after a whole chunk is written. Readers check their range
 * against that count, so they never reach a half-written chunk. Reads and writes name their own
 * offsets and take the file's mutex, and the storage is freed when the descriptor closes.
 */
#include "audio/recording_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kiv::audio {

namespace {

// An empty or relative TMPDIR is ignored, so the folder does not depend on the working directory.
std::string temporary_folder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir == '/' ? std::string(dir) : std::string("/tmp");
}

// For file systems without unnamed files: creates a file under a random name of 32 hex digits and
// removes the name at once, which leaves the descriptor as the only way to it.
int create_named(const std::string& folder) {
  if (sodium_init() < 0) return -1;
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  std::string path = folder + "/.kiv-audio-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    path += kHex[b >> 4];
    path += kHex[b & 15];
  }
  // O_EXCL makes an existing name an error instead of opening what is there, and 0600 keeps other
  // users out.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::unlink(path.c_str()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes the low byte first whatever the machine's own byte order: 16 becomes 10 00 00 00 in hex.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  for (char c : text) out.push_back(static_cast<std::uint8_t>(c));
}

}  // namespace

RecordingFile::~RecordingFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<RecordingFile>> create_recording_file() {
  std::string folder = temporary_folder();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  // These codes tell that the kernel or file system does not support O_TMPFILE. Other errors, such
  // as a missing permission, fail directly.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) fd = create_named(folder);
  if (fd < 0) return fail(kAudioStorageUnavailable);
  return std::make_shared<RecordingFile>(fd);
}

Status write_recording_chunk(RecordingFile& file, std::span<const std::int16_t> samples) {
  if (samples.empty()) return {};
  std::vector<std::uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  bool loud = false;
  for (std::int16_t s : samples) {
    auto u = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<std::uint8_t>(u));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    // Values from -3 to 3 count as silence. One louder sample marks the whole recording as having
    // audio, and the mark stays.
    if (s <= -4 || s >= 4) loud = true;
  }
  // Read before the lock is taken, so this relies on a single writing thread.
  std::uint64_t written = file.samples_.load();
  {
    std::lock_guard lock(file.mutex_);
    std::size_t done = 0;
    while (done < bytes.size()) {
      // Two bytes per sample: after 1600 samples the next chunk starts at byte 3200. A short write
      // continues from where it ended.
      ssize_t n = ::pwrite(file.fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(written * 2 + done));
      if (n < 0 && errno == EINTR) continue;
      // The count stays as it was, so bytes already written lie beyond it and no reader can reach
      // them.
      if (n <= 0) return fail(kAudioBufferWriteFailed);
      done += static_cast<std::size_t>(n);
    }
  }
  if (loud) file.has_audio_.store(true);
  // Comes last because it opens the chunk to readers; the audio mark is already set by then.
  file.samples_.fetch_add(samples.size());
  return {};
}

Result<std::vector<float>> read_recording_range(const RecordingFile& file, std::uint64_t start, std::uint64_t end) {
  // The order check comes first because end - start is unsigned and would wrap. Equal bounds are
  // allowed and give an empty result.
  if (end < start || end > file.samples() || end - start > kMaxReadSamples) return fail(kInvalidAudioRange);
  std::vector<std::uint8_t> bytes((end - start) * 2);
  {
    std::lock_guard lock(file.mutex_);
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pread(file.fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(start * 2 + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended early, which is an error here because the range lies within the
      // count.
      if (n <= 0) return fail(kRecordingUnreadable);
      done += static_cast<std::size_t>(n);
    }
  }
  std::vector<float> out(end - start);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto u = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    // Dividing by 32767 maps the largest sample to exactly 1. The lowest, -32768, lands just below
    // -1, and wav_image clamps it, so it comes out as -32767.
    out[i] = static_cast<float>(static_cast<std::int16_t>(u)) / 32767.0f;
  }
  return out;
}

Result<std::vector<float>> read_recording_range(const Recording& recording, std::uint64_t start, std::uint64_t end) {
  if (!recording.file) return fail(kRecordingUnreadable);
  return read_recording_range(*recording.file, start, end);
}

std::vector<std::uint8_t> wav_image(std::span<const float> samples) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_bytes);
  put_text(out, "RIFF");
  // The size leaves out its own field and the tag before it: 44 header bytes minus 8 is 36. One
  // sample gives 38 in a 46-byte image.
  put_u32(out, 36 + data_bytes);
  put_text(out, "WAVE");
  put_text(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, kRecordingRate);
  // Bytes per second: one channel of two-byte samples.
  put_u32(out, kRecordingRate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  put_text(out, "data");
  put_u32(out, data_bytes);
  for (float f : samples) {
    // NaN is clamped like a quiet sample.
    float c = std::isnan(f) ? 0.0f : std::clamp(f, -1.0f, 1.0f);
    float scaled = std::clamp(c * 32767.0f, -32768.0f, 32767.0f);
    // The cast drops the fraction, so 0.5 becomes 16383.5 and then 16383.
    put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled)));
  }
  return out;
}

Result<std::vector<std::uint8_t>> read_recording_wav(const RecordingFile& file, std::uint64_t start,
                                                     std::uint64_t end) {
  auto samples = read_recording_range(file, start, end);
  if (!samples) return fail(samples.error());
  return wav_image(*samples);
}

Result<std::vector<std::uint8_t>> read_recording_wav(const Recording& recording, std::uint64_t start,
                                                     std::uint64_t end) {
  // A recording may come without a file, which is answered as unreadable before the pointer is
  // used.
  if (!recording.file) return fail(kRecordingUnreadable);
  return read_recording_wav(*recording.file, start, end);
}

}  // namespace kiv::audio
