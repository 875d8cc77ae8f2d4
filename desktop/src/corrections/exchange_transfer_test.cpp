// The exchange file as written, the export, and the preview / commit /
// cancel life cycle on a real store.
#include "corrections/exchange_transfer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "corrections/book_store.hpp"
#include "corrections/result_corrections.hpp"
#include "corrections/testing/corrections_fixture.hpp"
#include "testing/file_size_limit.hpp"

namespace kiv::correction_io {
namespace {

using corrections::Book;
using corrections::Group;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// The cases need a clock that counts nanoseconds; a coarser one would lose digits in this cast.
system_clock::time_point at(std::int64_t s, std::int64_t ns = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(seconds(s) + nanoseconds(ns)));
}

// The fractions cover none, one digit, a trimmed tail and leading zeros. The last two times lie
// 86,401 seconds apart, from the end of 28 February 2000 to the start of 1 March, so the leap day
// must be counted between them.
TEST(ExchangeFile, ExportTimeCarriesOnlyTheDigitsItNeeds) {
  struct Case {
    std::int64_t s, ns;
    const char* text;
  };
  const Case cases[] = {
      {1'800'000'000, 0, "2027-01-15T08:00:00Z"},
      {1'800'000'000, 500'000'000, "2027-01-15T08:00:00.5Z"},
      {1'800'000'000, 123'456'700, "2027-01-15T08:00:00.1234567Z"},
      {1'800'000'000, 1, "2027-01-15T08:00:00.000000001Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {951'782'399, 999'999'999, "2000-02-28T23:59:59.999999999Z"},
      {951'868'800, 0, "2000-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const auto text = format_exported_at(at(c.s, c.ns));
    EXPECT_EQ(text, c.text);
    // The written time must also pass the date check of the corrections library, not just look
    // right.
    EXPECT_TRUE(corrections::is_rfc3339_date_time(text)) << text;
  }
}

TEST(ExchangeFile, DocumentBytesAreAsDrawn) {
  // The quotation mark must come out escaped and the Chinese characters as they are. The second
  // group has no aliases, which prints as a bare pair of brackets.
  const std::vector<Group> groups = {{"GitHub", true, {{"git hub", true}, {"吉特\"哈布", false}}}, {"Kiv", false, {}}};
  EXPECT_EQ(exchange_document_text(groups, "2027-01-15T08:00:00Z"),
            "{\n"
            "  \"format\": \"kiv-personal-corrections\",\n"
            "  \"schema_version\": 1,\n"
            "  \"exported_at\": \"2027-01-15T08:00:00Z\",\n"
            "  \"groups\": [\n"
            "    {\n"
            "      \"correct\": \"GitHub\",\n"
            "      \"enabled\": true,\n"
            "      \"aliases\": [\n"
            "        {\n"
            "          \"wrong\": \"git hub\",\n"
            "          \"enabled\": true\n"
            "        },\n"
            "        {\n"
            "          \"wrong\": \"吉特\\\"哈布\",\n"
            "          \"enabled\": false\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"correct\": \"Kiv\",\n"
            "      \"enabled\": false,\n"
            "      \"aliases\": []\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(exchange_document_text({}, "2027-01-15T08:00:00Z"),
            "{\n  \"format\": \"kiv-personal-corrections\",\n  \"schema_version\": 1,\n"
            "  \"exported_at\": \"2027-01-15T08:00:00Z\",\n  \"groups\": []\n}");
}

// No list gives both groups and an empty list gives none. "github" differs in case and " Kiv" by a
// space, so neither matches, and the unknown "none" is ignored without an error.
TEST(ExchangeFile, SelectionMatchesPhrasesByteForByte) {
  const Book book{3, true, {{"GitHub", true, {{"git hub", true}}}, {"Kiv", true, {{"kiv app", true}}}}};
  EXPECT_EQ(select_export_groups(book, std::nullopt).size(), 2u);
  EXPECT_TRUE(select_export_groups(book, std::vector<std::string>{}).empty());
  auto picked = select_export_groups(book, std::vector<std::string>{"github", " Kiv", "Kiv", "none"});
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].correct, "Kiv");
}

// The 0 is not used as the expected revision: `store` passes the one it has just read. "kiv app"
// is switched off, so tests also see a disabled alias.
Book two_groups() {
  return Book{0, true, {{"GitHub", true, {{"git hub", true}}}, {"Kiv", true, {{"kiv app", false}}}}};
}

// Runs the commands by name with JSON arguments on a real store. The dialog's answer has to be set
// before the command that asks for it.
class ExchangeCommands : public testing::CorrectionsFixture {
 protected:
  // Saves over whatever revision is current, so a test can call it again to stand for a change
  // from elsewhere. A failed assertion leaves only this helper, not the calling test.
  void store(Book book) {
    auto current = corrections::load_correction_book(db_unlocked().handle());
    ASSERT_TRUE(current);
    auto stored = save_book_in_transaction(db_unlocked(), std::move(book), current->revision);
    ASSERT_TRUE(stored) << stored.error();
  }
  Book book() { return *corrections::load_correction_book(db_unlocked().handle()); }
  // Tests that need two files at once pass different names, otherwise the second would overwrite
  // the first.
  Result<json::Value> preview_file(std::string_view text, const std::string& name = "import.json") {
    file_dialog_.answer_path(write_file(name, text).string());
    return call("preview_correction_import", json::Value::object());
  }
  Result<json::Value> commit(std::uint64_t token, json::Value choices = json::Value::object()) {
    return call("commit_correction_import", {{"token", token}, {"choices", std::move(choices)}});
  }
  std::string exchange(std::vector<Group> groups) { return exchange_document_text(groups, "2027-01-15T08:00:00Z"); }
};

// Reading the export back through the importer shows that phrases, aliases and switches survive
// the round trip. The second export goes to the same path with an empty list, so it also shows an
// existing file being replaced and no temporary file left over.
TEST_F(ExchangeCommands, ExportWritesTheBookAndAnswersTheCount) {
  store(two_groups());
  const auto target = dir_ / "Kiv-personal-corrections.json";
  file_dialog_.answer_path(target.string());
  auto all = call("export_corrections", {{"selected", nullptr}});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, (json::Value{{"groups", 2}}));
  auto read = corrections::import_corrections_file(read_file(target));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->groups, two_groups().groups);
  EXPECT_EQ(file_dialog_.requests().at(0), transfer_dialog_request(true, true));

  file_dialog_.answer_path(target.string());
  auto none = call("export_corrections", {{"selected", json::Value::array()}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (json::Value{{"groups", 0}}));
  EXPECT_NE(read_file(target).find("\"groups\": []"), std::string::npos);
  EXPECT_TRUE(files_starting_with(".tmp").empty());

  file_dialog_.answer_cancel();
  auto cancelled = call("export_corrections", json::Value::object());
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, (json::Value{{"cancelled", true}}));
}

// Calls the function directly to hand in the fake clock. The same second is exported with and
// without a fraction, so the half second can only come from the precise reading.
TEST_F(ExchangeCommands, ExportTimeComesFromThePreciseClock) {
  store(two_groups());
  FakeClock clock;
  for (std::int64_t ns : {std::int64_t{0}, std::int64_t{500'000'000}}) {
    clock.set_precise(1'800'000'000, ns);
    const auto target = dir_ / "out.json";
    file_dialog_.answer_path(target.string());
    auto r = write_corrections_export(state(), dialogs(), std::nullopt, clock);
    ASSERT_TRUE(r) << r.error();
    auto read = corrections::import_corrections_file(read_file(target));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->exported_at, ns ? "2027-01-15T08:00:00.5Z" : "2027-01-15T08:00:00Z");
  }
}

// Each block makes a later step fail: no folder in the path, a folder that does not exist, a
// target that cannot be replaced, and a write cut short. The last one checks an error of the
// dialog itself, which is passed on unchanged.
TEST_F(ExchangeCommands, ExportFailuresKeepTheOldFile) {
  store(two_groups());
  file_dialog_.answer_path("no-folder.json");
  auto relative = call("export_corrections", json::Value::object());
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "无效导出目录");

  file_dialog_.answer_path((dir_ / "missing" / "x.json").string());
  auto nowhere = call("export_corrections", json::Value::object());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "无法写入导出目录 / Could not write export directory");

  // The target is a folder with something in it. The temporary file can be written beside it, but
  // a file cannot take its place, so only the replacement fails, and the temporary file must then
  // be gone.
  std::filesystem::create_directories(dir_ / "taken" / "inner");
  file_dialog_.answer_path((dir_ / "taken").string());
  auto replaced = call("export_corrections", json::Value::object());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "无法替换导出文件，旧文件已保留 / Export replacement failed; old file kept");
  EXPECT_TRUE(files_starting_with(".tmp").empty());

  // The write fails: the file-size limit below the document's size.
  const auto target = write_file("out.json", "old");
  file_dialog_.answer_path(target.string());
  // The lambda confines the limit to this one call; it is lifted again before the checks read the
  // file.
  auto unwritten = [&] {
    const testing::FileSizeLimit limit(16);
    return call("export_corrections", json::Value::object());
  }();
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error(), "导出写入失败 / Export failed");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(files_starting_with(".tmp").empty());

  file_dialog_.answer_error(std::string(ports::kFileDialogFailed));
  auto dialog = call("export_corrections", json::Value::object());
  ASSERT_FALSE(dialog);
  EXPECT_EQ(dialog.error(), ports::kFileDialogFailed);
}

// The expected errors also fix the order of the checks: opening, size, encoding, then content.
TEST_F(ExchangeCommands, PreviewRefusesFilesItCannotUse) {
  const auto fifo = dir_ / "fifo";
  // A plain open for reading waits on a FIFO until a writer appears, so this case also shows that
  // preview comes back without one.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The whole file is valid UTF-8, two bytes over the limit. Preview reads one byte over, so its
  // buffer ends in the first two bytes of a three-byte character. Were the encoding checked first,
  // the answer would wrongly ask for UTF-8.
  std::string over(corrections::kMaxExchangeBytes, ' ');
  over.back() = '\xE4';  // a character cut at the limit
  over += "\xBD\xA0";
  struct Case {
    const char* what;
    std::filesystem::path path;
    std::string_view error;
  };
  // The UTF-16 text is given with its length, as its zero bytes would otherwise end the string
  // early. Its first byte, 0xFF, never occurs in UTF-8.
  const Case cases[] = {
      {"missing", dir_ / "missing.json", "无法读取纠错文件 / Could not read correction file"},
      {"FIFO", fifo, "无法读取纠错文件 / Could not read correction file"},
      {"folder", dir_, "无法读取纠错文件 / Could not read correction file"},
      {"UTF-16", write_file("u16.json", std::string("\xFF\xFE{\0}\0", 6)), "请使用UTF-8 JSON / Use UTF-8 JSON"},
      {"over 16 MiB, cut inside a character", write_file("big.json", over), corrections::kFileTooLarge},
      {"not an exchange file", write_file("other.json", "{\"words\":[]}"), corrections::kInvalidFile},
  };
  for (const auto& c : cases) {
    file_dialog_.answer_path(c.path.string());
    auto r = call("preview_correction_import", json::Value::object());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // None of the refused files may have left a pending import.
  std::lock_guard lock(transfers().mutex);
  EXPECT_FALSE(transfers().pending);
}

// The boundary from the accepted side: reading may fetch one byte more but gets exactly the limit,
// which is not above it. Blanks after the closing brace are valid JSON, so padding does not change
// the document.
TEST_F(ExchangeCommands, AFileOfExactlySixteenMebibytesReachesTheReader) {
  std::string doc = exchange({});
  doc += std::string(corrections::kMaxExchangeBytes - doc.size(), ' ');
  auto r = preview_file(doc);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["added_groups"], 0);
}

// The counts follow from the file: "git hub" and "kiv app" are known and make 2 duplicates,
// although "kiv app" is disabled in the book. "githab" is new for GitHub, and Codex is a new group
// with one alias, which gives 1 added group and 2 added aliases.
TEST_F(ExchangeCommands, PreviewThenCommitStoresTheMergedBook) {
  store(two_groups());
  auto preview = preview_file(exchange({{"GitHub", true, {{"git hub", true}, {"githab", true}}},
                                        {"Kiv", true, {{"kiv app", true}}},
                                        {"Codex", true, {{"code x", true}}}}));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["token"], 1);
  EXPECT_EQ((*preview)["revision"], 1);
  EXPECT_EQ((*preview)["added_groups"], 1);
  EXPECT_EQ((*preview)["added_aliases"], 2);
  EXPECT_EQ((*preview)["duplicates"], 2);
  EXPECT_EQ((*preview)["conflicts"], json::Value::array());
  EXPECT_EQ(book().revision, 1u);  // a preview writes nothing

  auto committed = commit(1);
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ(*committed, (json::Value{{"revision", 2}, {"added_groups", 1}, {"added_aliases", 2}}));
  EXPECT_EQ(book().groups.size(), 3u);
  // The first commit emptied the slot, so its token cannot be used twice.
  auto again = commit(1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "导入预览已过期 / Import preview expired");
  // The commit is a change like any other: undo takes it back.
  auto undone = call("undo_correction_book", {{"revision", 2u}});
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(book().groups, two_groups().groups);
}

// "Git Hub" in the file and "git hub" in the book count as the same alias despite the case, but
// point to different phrases, which is a conflict.
TEST_F(ExchangeCommands, ConflictChoicesAreCheckedAgainstTheReport) {
  store(two_groups());
  auto preview = preview_file(exchange({{"GitLab", true, {{"Git Hub", true}}}}));
  ASSERT_TRUE(preview) << preview.error();
  ASSERT_EQ((*preview)["conflicts"].size(), 1u);
  const auto conflict = (*preview)["conflicts"][0];
  EXPECT_EQ(conflict["existing"], "GitHub");
  EXPECT_EQ(conflict["incoming"], "GitLab");
  // The key is taken from the report, as a client would do, and not spelled out here.
  const std::string key = conflict["key"];
  const std::uint64_t token = (*preview)["token"];

  struct Case {
    const char* what;
    json::Value choices;
    std::string_view error;
  };
  // A choice under another key does not settle this conflict, and "Gitea" is neither the stored
  // nor the incoming phrase.
  const Case refusals[] = {
      {"no choices", json::Value::object(), "请确认每项导入冲突 / Resolve each import conflict"},
      {"other key only", {{"other", "GitHub"}}, "请确认每项导入冲突 / Resolve each import conflict"},
      {"phrase not offered", {{key, "Gitea"}}, "导入冲突选择无效 / Invalid conflict choice"},
  };
  for (const auto& c : refusals) {
    auto r = commit(token, c.choices);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // Every refusal kept the pending import: the incoming phrase wins now.
  auto taken = commit(token, {{key, "GitLab"}, {"ignored", "x"}});
  ASSERT_TRUE(taken) << taken.error();
  const auto groups = book().groups;
  // GitLab has joined and there are still two groups, so one of the two stored before is gone.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].correct, "GitLab");
}

// The empty string means skip. The merged book then equals the stored one, so the revision stays
// at 1 and does not move to 2.
TEST_F(ExchangeCommands, SkipChoiceKeepsTheLocalRecord) {
  store(two_groups());
  auto preview = preview_file(exchange({{"GitLab", true, {{"git hub", true}}}}));
  ASSERT_TRUE(preview);
  const std::string key = (*preview)["conflicts"][0]["key"];
  auto r = commit((*preview)["token"], {{key, ""}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["revision"], 1);  // nothing changed, nothing written
  EXPECT_EQ(book().groups, two_groups().groups);
}

// Only one import is pending at a time: the second preview replaces the first, and token 1 is
// refused from then on.
TEST_F(ExchangeCommands, TokensCancelAndBookChanges) {
  store(two_groups());
  auto first = preview_file(exchange({{"A", true, {{"a1", true}}}}), "1.json");
  auto second = preview_file(exchange({{"B", true, {{"b1", true}}}}), "2.json");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*second)["token"], 2);
  auto old = commit(1);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), "导入预览已过期 / Import preview expired");
  // Cancelling with the replaced token succeeds but has no effect, as the check below shows.
  ASSERT_TRUE(call("cancel_correction_import", {{"token", 1u}}));
  {
    // Locked just for this look. The commands below take the same mutex, and holding it across
    // them would deadlock.
    std::lock_guard lock(transfers().mutex);
    ASSERT_TRUE(transfers().pending);
    EXPECT_EQ(transfers().pending->token, 2u);
  }
  // A book change between preview and commit.
  store(Book{0, true, {{"C", true, {{"c1", true}}}}});
  // Token 2 is still the pending one, so this refusal comes from the book's revision alone.
  auto changed = commit(2);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "词库已变化，请重新选择文件预览 / Library changed; preview the file again");
  {
    std::lock_guard lock(transfers().mutex);
    // Kept even though the book has moved on; it goes only with a cancel, a later preview or a
    // successful commit.
    EXPECT_TRUE(transfers().pending);
  }
  // A failed preview leaves the pending import alone.
  file_dialog_.answer_path((dir_ / "missing.json").string());
  // This fails before the slot is touched, so the cancel below still finds token 2.
  ASSERT_FALSE(call("preview_correction_import", json::Value::object()));
  ASSERT_TRUE(call("cancel_correction_import", {{"token", 2u}}));
  std::lock_guard lock(transfers().mutex);
  EXPECT_FALSE(transfers().pending);
}

// A file without groups is a valid import that adds nothing, not an error.
TEST_F(ExchangeCommands, EmptyFilePreviewsWithZeroCounts) {
  auto r = preview_file(exchange({}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["added_groups"], 0);
  EXPECT_EQ((*r)["added_aliases"], 0);
  EXPECT_EQ((*r)["duplicates"], 0);
  EXPECT_EQ((*r)["skipped"], 0);
  EXPECT_EQ((*r)["conflicts"], json::Value::array());
}

// Two previews at once get different tokens; the later one to store wins.
// A commit racing a book save either lands first (the save is then stale)
// or is refused as changed.
class ExchangeCommandsConcurrent : public ExchangeCommands {};

TEST_F(ExchangeCommandsConcurrent, TwoPreviewsAndACommitAgainstABookSave) {
  store(two_groups());
  const auto a = write_file("a.json", exchange({{"A", true, {{"a1", true}}}}));
  const auto b = write_file("b.json", exchange({{"B", true, {{"b1", true}}}}));
  // Both answers are set before the threads start. Either thread may get either file, so the test
  // does not tie a token to a file.
  file_dialog_.answer_path(a.string());
  file_dialog_.answer_path(b.string());
  Result<json::Value> ra = json::Value(), rb = json::Value();
  // Each thread writes only its own result, and the results are read after the joins, so they need
  // no lock.
  std::thread ta([&] { ra = preview_correction_import(state(), transfers(), dialogs()); });
  std::thread tb([&] { rb = preview_correction_import(state(), transfers(), dialogs()); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra && rb);
  EXPECT_NE((*ra)["token"], (*rb)["token"]);
  // Which preview stored last is open, so the token to commit is read from the slot.
  std::uint64_t pending = 0;
  {
    std::lock_guard lock(transfers().mutex);
    ASSERT_TRUE(transfers().pending);
    pending = transfers().pending->token;
  }
  Result<json::Value> committed = json::Value();
  Result<corrections::Book> saved = corrections::Book();
  // No choices are needed, because neither "a1" nor "b1" is an alias in the stored book.
  std::thread tc([&] { committed = commit_correction_import(state(), transfers(), pending, {}); });
  std::thread ts([&] {
    auto db = state().database.lock();
    // The commit and this save both build on revision 1. Whichever takes the database lock first
    // moves the book to 2, and the other finds its revision outdated.
    saved = save_book_in_transaction(*db, Book{0, true, {{"S", true, {{"s1", true}}}}}, 1);
  });
  tc.join();
  ts.join();
  // Exactly one of the two may succeed; both would mean a lost update.
  EXPECT_NE(committed.has_value(), saved.has_value());
  if (committed) {
    EXPECT_EQ(saved.error(), "词库已变化，请刷新后重试 / Correction library changed; refresh first");
    EXPECT_EQ(book().revision, 2u);
  } else {
    EXPECT_EQ(committed.error(), "词库已变化，请重新选择文件预览 / Library changed; preview the file again");
    // The save replaced the whole book, so its single group comes first.
    EXPECT_EQ(book().groups[0].correct, "S");
  }
}

}  // namespace
}  // namespace kiv::correction_io
