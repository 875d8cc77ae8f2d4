/*
 * Exercises the recording storage through its public functions: create a file, append chunks, then
 * read ranges back as floats or as a WAV image. Each test starts from files of its own, so sample
 * counts begin at zero and the order of the tests does not matter. Within a test, every chunk is
 * appended before the file is read.
 */
#include "audio/recording_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

namespace kiv::audio {
namespace {

// A failed creation is recorded as a test failure and answered as null, so callers follow up with
// ASSERT_TRUE to stop before dereferencing it.
std::shared_ptr<RecordingFile> fresh_file() {
  auto file = create_recording_file();
  EXPECT_TRUE(file.has_value());
  return file ? *file : nullptr;
}

TEST(RecordingFile, IsUnnamedOwnerOnlyAndCloseOnExec) {
  auto file = fresh_file();
  ASSERT_TRUE(file);
  struct stat st {};
  ASSERT_EQ(fstat(file->descriptor(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);  // no name in any folder
  EXPECT_TRUE(fcntl(file->descriptor(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(file->samples(), 0u);
  EXPECT_FALSE(file->has_audio());
}

TEST(RecordingFile, WritesAppendAndMarkAudioOnlyFromMagnitudeFour) {
  auto file = fresh_file();
  ASSERT_TRUE(file);
  ASSERT_TRUE(write_recording_chunk(*file, std::vector<std::int16_t>{}));
  ASSERT_TRUE(write_recording_chunk(*file, std::vector<std::int16_t>{3, -3, 0}));
  EXPECT_EQ(file->samples(), 3u);
  EXPECT_FALSE(file->has_audio());
  // Six samples are stored after this append, so index 3 below is the -4 and index 4 is 32767,
  // which divides to exactly 1.0.
  ASSERT_TRUE(write_recording_chunk(*file, std::vector<std::int16_t>{-4, 32767, -32768}));
  EXPECT_TRUE(file->has_audio());
  auto all = read_recording_range(*file, 0, 6);
  ASSERT_TRUE(all.has_value());
  EXPECT_FLOAT_EQ((*all)[3], -4.0f / 32767.0f);
  EXPECT_FLOAT_EQ((*all)[4], 1.0f);
}

TEST(RecordingFile, RangesOutsideTheWrittenSamplesOrTooLongAreRefused) {
  auto file = fresh_file();
  ASSERT_TRUE(file);
  // One sample more than the longest read, so that refusing 0 to kMaxReadSamples + 1 can only come
  // from the length limit and not from the end of the data.
  std::vector<std::int16_t> lots(kMaxReadSamples + 1, 100);
  ASSERT_TRUE(write_recording_chunk(*file, lots));
  const std::uint64_t n = file->samples();
  struct Case {
    std::uint64_t start, end;
    bool ok;
  };
  const Case cases[] = {
      {n, n, true}, {0, kMaxReadSamples, true}, {0, kMaxReadSamples + 1, false}, {5, 4, false}, {n, n + 1, false}};
  for (const auto& c : cases) {
    auto r = read_recording_range(*file, c.start, c.end);
    EXPECT_EQ(r.has_value(), c.ok) << c.start << ".." << c.end;
    if (!c.ok) {
      EXPECT_EQ(r.error(), kInvalidAudioRange);
    }
  }
}

TEST(RecordingFile, WavImageHasTheHeaderAndGivesTheSamplesBack) {
  auto file = fresh_file();
  ASSERT_TRUE(file);
  const std::vector<std::int16_t> samples{0, 1, -1, 12345, 32767, -32767, -32768};
  ASSERT_TRUE(write_recording_chunk(*file, samples));
  auto empty = read_recording_wav(*file, 0, 0);
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 44u);
  // The length 44 is given explicitly because the header contains zero bytes. With no data the
  // RIFF size is 0x24 = 36; 0x3e80 is the rate 16000 and 0x7d00 is 32000 bytes per second.
  EXPECT_EQ(
      std::memcmp(empty->data(),
                  "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44),
      0);
  auto wav = read_recording_wav(*file, 0, samples.size());
  ASSERT_TRUE(wav.has_value());
  ASSERT_EQ(wav->size(), 44 + 2 * samples.size());
  EXPECT_EQ((*wav)[40], 2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto v = static_cast<std::int16_t>((*wav)[44 + 2 * i] | ((*wav)[45 + 2 * i] << 8));
    // -32768 ÷ 32767 lies just below -1.0 and comes back as -32767; the other values survive the
    // trip through float unchanged.
    EXPECT_EQ(v, samples[i] == -32768 ? -32767 : samples[i]) << i;
  }
}

TEST(RecordingFile, TwoFilesAreSeparateAndLeaveNoNameInTheFolder) {
  // Two files at once get separate storage and leave no name in the folder.
  std::size_t before = 0, after = 0;
  // Counts matching names in the folder; one that cannot be opened counts as 0. Comparing before
  // with after tolerates names that were already there.
  auto count = [] {
    std::size_t n = 0;
    std::error_code ec;
    const char* t = std::getenv("TMPDIR");
    for (auto& e : std::filesystem::directory_iterator(t && *t ? t : "/tmp", ec)) {
      if (e.path().filename().string().starts_with(".kiv-audio-")) ++n;
    }
    return n;
  };
  before = count();
  auto a = fresh_file();
  auto b = fresh_file();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(write_recording_chunk(*a, std::vector<std::int16_t>{7}));
  EXPECT_EQ(b->samples(), 0u);
  after = count();
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace kiv::audio
