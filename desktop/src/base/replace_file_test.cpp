/*
 * Runs the file replacement helpers against real files in a fresh folder per test and checks both
 * the returned step and what is left on disk. Counting folder entries shows whether a temporary
 * was left behind, after success as well as failure. Failures are provoked through the system
 * itself: an occupied name, a folder as target and a file-size limit. Two further tests cover
 * opening and reading regular files and the random names.
 */
#include "base/replace_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "testing/file_size_limit.hpp"
#include "testing/test_dir.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

void write(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::size_t entries(const fs::path& dir) {
  // Counts direct children only, so a nested folder does not add to its parent's number.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

Result<TempFile> temp_in(const fs::path& dir) {
  return create_temp_file(
      dir, [] { return ".tmp" + random_alphanumeric(6); }, 16);
}

TEST(ReplaceFile, WritesANewFileAndReplacesAnOldOneKeepingItsPermissions) {
  const auto dir = testing::fresh_test_dir();
  const auto target = dir / "out.json";
  auto first = temp_in(dir);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(write_and_replace(std::move(*first), "one", target), ReplaceStep::done);
  EXPECT_EQ(read(target), "one");

  // Under the common umask 022 a new temporary would have 0644, so finding 0640 afterwards shows
  // that the bits were copied from the old target.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  auto second = temp_in(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(write_and_replace(std::move(*second), "two", target), ReplaceStep::done);
  EXPECT_EQ(read(target), "two");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(dir), 1u);  // no temporary left
}

TEST(ReplaceFile, TemporaryNamesAreExclusiveAndRetried) {
  const auto dir = testing::fresh_test_dir();
  write(dir / "taken", "x");
  int calls = 0;
  // The first two names collide and the third is free, so three of the five attempts are used.
  auto file = create_temp_file(
      dir, [&] { return ++calls < 3 ? std::string("taken") : std::string("free"); }, 5);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(file->path.filename(), "free");
  EXPECT_EQ(read(dir / "taken"), "x");
  // All four attempts meet the same existing file, so the call gives up with an error.
  auto exhausted = create_temp_file(
      dir, [] { return std::string("taken"); }, 4);
  EXPECT_FALSE(exhausted);
}

TEST(ReplaceFile, MoveToAFreeNameNeverReplacesATargetThatAppeared) {
  const auto dir = testing::fresh_test_dir();
  write(dir / "new", "new");
  write(dir / "target", "appeared meanwhile");
  EXPECT_FALSE(move_to_free_name(dir / "new", dir / "target"));
  EXPECT_EQ(read(dir / "target"), "appeared meanwhile");
  // A refused move must leave the source in place too, since the caller still has to remove or
  // retry it.
  EXPECT_EQ(read(dir / "new"), "new");
  EXPECT_TRUE(move_to_free_name(dir / "new", dir / "free"));
  EXPECT_EQ(read(dir / "free"), "new");
  EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST(ReplaceFile, AFailedReplacementKeepsTheOldTargetAndRemovesTheTemporary) {
  const auto dir = testing::fresh_test_dir();
  const auto target = dir / "folder-target";
  // A folder can be examined like a file, so replace_file takes the rename branch, and renaming a
  // file over a folder fails. Writing and flushing have succeeded by then, which makes `replace`
  // the reported step.
  fs::create_directories(target / "inside");
  auto file = temp_in(dir);
  ASSERT_TRUE(file);
  EXPECT_EQ(write_and_replace(std::move(*file), "text", target), ReplaceStep::replace);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(entries(dir), 1u);
}

// A real write failure: the file-size limit of the process is lowered below
// the text's size, with SIGXFSZ ignored so write() answers EFBIG.
TEST(ReplaceFile, AWriteBeyondTheFileSizeLimitFailsAndLeavesTheOldFile) {
  const auto dir = testing::fresh_test_dir();
  const auto target = dir / "out.txt";
  write(target, "old");
  auto file = temp_in(dir);
  ASSERT_TRUE(file);
  // The lambda ends the limit object's lifetime right after the write, before the checks below.
  const auto step = [&] {
    const testing::FileSizeLimit limit(16);
    // A first write may stop short at the limit; write_all then tries the rest, and that call
    // fails.
    return write_and_replace(std::move(*file), std::string(4096, 'x'), target);
  }();
  EXPECT_EQ(step, ReplaceStep::write);
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(dir), 1u);
}

TEST(ReadRegularFile, RefusesFifosFoldersAndMissingFilesWithoutBlocking) {
  const auto dir = testing::fresh_test_dir();
  // With no writer, an ordinary read-only open of a FIFO would hang the test here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(open_regular_file(dir / "fifo"));
  // A folder can be opened for reading, so it is the file type check that refuses it; the missing
  // file already fails in the open.
  EXPECT_FALSE(open_regular_file(dir));
  EXPECT_FALSE(open_regular_file(dir / "missing"));
  EXPECT_FALSE(open_regular_file("/dev/zero"));
  write(dir / "file", "abcdef");
  auto f = open_regular_file(dir / "file");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->size, 6u);
  // The limit of 4 cuts the six-byte file, which is a normal success and not an error.
  auto bytes = read_up_to(f->fd.get(), 4);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "abcd");
}

TEST(RandomNames, HaveTheirLengthAndAlphabet) {
  const auto hex = random_hex(16);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto name = random_alphanumeric(6);
  EXPECT_EQ(name.size(), 6u);
  // The cast matters because isalnum is undefined for negative char values.
  for (char c : name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  // Two draws of 128 random bits are equal with negligible probability, so a match would mean the
  // bytes are not random.
  EXPECT_NE(random_hex(16), hex);
}

}  // namespace
}  // namespace kiv
