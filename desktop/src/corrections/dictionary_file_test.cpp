// Dictionary files: the accepted forms, the merge, both export forms, and the
// two commands on a real store with a scripted dialog.
#include "corrections/dictionary_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "corrections/testing/corrections_fixture.hpp"
#include "store/kv.hpp"
#include "store/settings.hpp"
#include "testing/file_size_limit.hpp"

namespace kiv::correction_io {
namespace {

using Words = std::vector<std::string>;

// Runs the parser over a table of inputs; `what` names the failing row in the output.
TEST(DictionaryFile, ReadsEachAcceptedForm) {
  struct Case {
    const char* what;
    std::string text;
    Result<Words> expected;
  };
  // This entry and the same text with one more byte sit on either side of the entry limit.
  const std::string entry160(160, 'a');
  const Case cases[] = {
      {"byte-order marks only", "\xEF\xBB\xBF\xEF\xBB\xBF", Words{}},
      {"white space only", " \n\t \r\n", Words{}},
      {"array", R"(["alpha", " beta "])", Words{"alpha", "beta"}},
      {"words member", R"({"format":"kiv-dictionary","words":["a"]})", Words{"a"}},
      {"words not a list, dictionary is", R"({"words":"x","dictionary":["only"]})", Words{"only"}},
      {"numbers", "[1, 2]", fail(std::string("词典包含非文字条目 / Dictionary contains non-text entries"))},
      {"object without a list", R"({"words":"x"})",
       fail(std::string("词典须为字符串数组或包含 words 的对象 / Expected a word list"))},
      {"a bare string", "\"x\"", Words{"\"x\""}},
      {"broken JSON", "[\"a\",", fail(std::string("词典 JSON 格式无效 / Invalid dictionary JSON"))},
      {"CRLF lines", "alpha\r\n beta \r\nalpha\r\n", Words{"alpha", "beta"}},
      {"CR-only lines", "alpha\rbeta", fail(std::string("词条过长或包含换行 / Invalid dictionary entry"))},
      {"160 bytes", entry160, Words{entry160}},
      {"161 bytes", entry160 + "b", fail(std::string("词条过长或包含换行 / Invalid dictionary entry"))},
      {"tab inside", "a\tb", Words{"a\tb"}},
      {"empty lines dropped", "a\n\n\nb", Words{"a", "b"}},
  };
  for (const auto& c : cases) {
    auto got = parse_dictionary_file(c.text);
    // Presence is compared first because the checks below read the value or the error on both
    // sides. A mismatch ends the test, so later rows do not run.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what << (got ? "" : ": " + got.error());
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.what;
    } else {
      EXPECT_EQ(got.error(), c.expected.error()) << c.what;
    }
  }
}

TEST(DictionaryFile, MergeKeepsStoredPlacesAndTheLimit) {
  Words stored;
  // w0 to w98, one entry short of the limit.
  for (int i = 0; i < 99; ++i) stored.push_back("w" + std::to_string(i));
  // 99 + 2 = 101, so the merge is refused as a whole instead of taking just the first new word.
  auto over = merge_dictionary(stored, {"new1", "new2"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "合并后超过 100 个词条，请精简后导入；已有词典未更改 / More than 100 merged entries; dictionary unchanged");
  // Both are known, the second once trimmed, so nothing is added.
  auto known = merge_dictionary(stored, {"w1", " w2 "});
  ASSERT_TRUE(known);
  EXPECT_EQ(known->size(), 99u);
  // Exactly 100 entries is within the limit.
  auto full = merge_dictionary(stored, {"new1", "w3"});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->size(), 100u);
  // "w3" is a duplicate and takes no place; the one new word lands after the stored ones.
  EXPECT_EQ(full->back(), "new1");
  // The stored side is cleaned too: " a" becomes "a", the second "a" is a duplicate and the empty
  // entry goes, leaving one stored word before "b".
  auto shrunk = merge_dictionary({" a", "a", ""}, {"b"});
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(*shrunk, (Words{"a", "b"}));
  // An entry with a line break is refused even when it comes from the stored list and nothing is
  // imported.
  EXPECT_FALSE(merge_dictionary({"bad\nentry"}, {}));
}

TEST(DictionaryFile, ExportFormFollowsTheExtension) {
  struct Case {
    const char* name;
    bool plain;
  };
  // The last dot decides, so "a.b.txt" is plain text, while "a." has an empty extension and ".txt"
  // is a name with a leading dot and no extension.
  const Case cases[] = {{"/d/list.txt", true}, {"/d/LIST.TXT", true}, {"/d/a.TxT", true}, {"/d/list.json", false},
                        {"/d/list", false},    {"/d/.txt", false},    {"/d/..", false},   {"/d/a.b.txt", true},
                        {"/d/a.txtx", false},  {"/d/a.", false}};
  for (const auto& c : cases) EXPECT_EQ(exports_plain_text(c.name), c.plain) << c.name;

  // The quote inside the second word must come out escaped, and the document ends without a line
  // break.
  EXPECT_EQ(
      dictionary_file_text({"a", "b\"c"}, false),
      "{\n  \"format\": \"kiv-dictionary\",\n  \"version\": 1,\n  \"words\": [\n    \"a\",\n    \"b\\\"c\"\n  ]\n}");
  EXPECT_EQ(dictionary_file_text({}, false),
            "{\n  \"format\": \"kiv-dictionary\",\n  \"version\": 1,\n  \"words\": []\n}");
  // Breaks stand between words only, so the last word has none after it.
  EXPECT_EQ(dictionary_file_text({"a", "b"}, true), "a\nb");
  EXPECT_EQ(dictionary_file_text({}, true), "");
}

// Puts settings into the store and reads them back without going through the commands, so a test
// sees what a command really left there.
class DictionaryCommands : public testing::CorrectionsFixture {
 protected:
  void store_words(Words words) {
    Settings s = default_settings();
    s.dictionary = std::move(words);
    // A setting outside the dictionary, which the import test looks for after the command has
    // rewritten the settings.
    s.theme = "dark";
    // A failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(store_settings(db_unlocked(), s));
  }
  Settings stored() { return load_settings(db_unlocked()); }
};

TEST_F(DictionaryCommands, ImportMergesAndKeepsTheOtherSettings) {
  store_words({"alpha"});
  // One file combines a leading mark, both kinds of line break and a word that is already stored.
  file_dialog_.answer_path(write_file("words.txt",
                                      "\xEF\xBB\xBF"
                                      "beta\r\nalpha\r\ngamma\n")
                               .string());
  auto r = call("import_dictionary", json::Value::object());
  ASSERT_TRUE(r) << r.error();
  // "beta" and "gamma" are new, "alpha" is not: the list grows from 1 to 3.
  EXPECT_EQ(*r, (json::Value{{"added", 2}, {"total", 3}}));
  EXPECT_EQ(stored().dictionary, (Words{"alpha", "beta", "gamma"}));
  EXPECT_EQ(stored().theme, "dark");
  ASSERT_EQ(file_dialog_.requests().size(), 1u);
  EXPECT_EQ(file_dialog_.requests()[0], transfer_dialog_request(false, false));
}

TEST_F(DictionaryCommands, ImportRefusalsLeaveTheStoredList) {
  store_words({"alpha"});
  const auto fifo = dir_ / "fifo";
  // Opening a FIFO that has no writer can block a reader, so this row also shows that the import
  // answers instead of waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string path;
    std::string error;
  };
  // As long as the file limit allows and without a line break, so it passes both size checks and
  // fails only as an entry. One more byte is refused by size.
  const std::string exact(kMaxDictionaryFileBytes, 'a');
  // Each row stops the import at a different input or check. The lone \xE9 is an unfinished UTF-8
  // sequence, and \xFF occurs nowhere in valid UTF-8; the explicit length 4 keeps the zero byte of
  // the UTF-16 text.
  const Case cases[] = {
      {"missing file", (dir_ / "missing.txt").string(), std::string("无法读取词典文件")},
      {"a folder", dir_.string(), std::string("无法读取词典文件")},
      {"a FIFO", fifo.string(), std::string("无法读取词典文件")},
      {"over 1 MiB", write_file("big.txt", exact + "a").string(),
       std::string("词典文件超过 1 MiB / Dictionary file too large")},
      // Exactly 1 MiB is read; its one entry is too long.
      {"exactly 1 MiB", write_file("exact.txt", exact).string(),
       std::string("词条过长或包含换行 / Invalid dictionary entry")},
      {"not UTF-8", write_file("latin1.txt", "caf\xE9").string(),
       std::string("请使用 UTF-8 文本或 JSON 词典 / Use a UTF-8 dictionary")},
      {"UTF-16",
       write_file("utf16.txt", std::string("\xFF\xFE"
                                           "a\0",
                                           4))
           .string(),
       std::string("请使用 UTF-8 文本或 JSON 词典 / Use a UTF-8 dictionary")},
  };
  for (const auto& c : cases) {
    file_dialog_.answer_path(c.path);
    auto r = call("import_dictionary", json::Value::object());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // Checked once after the loop, so it covers all the refusals together.
  EXPECT_EQ(stored().dictionary, Words{"alpha"});
}

TEST_F(DictionaryCommands, ImportDoesNotWriteOverUnreadableSettingsOrOnADatabaseError) {
  // Text that does not parse stands in for damaged settings. Falling back to defaults here would
  // let the import overwrite whatever the user had.
  ASSERT_TRUE(write_kv(db_unlocked(), "settings", "{not json"));
  file_dialog_.answer_path(write_file("w.txt", "alpha").string());
  auto r = call("import_dictionary", json::Value::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kStoredSettingsUnreadable);
  // Compares the raw stored text, since loading it as settings would not show whether it was left
  // alone.
  EXPECT_EQ(*read_kv(db_unlocked(), "settings"), "{not json");

  // With its table gone the store cannot be read at all, which is a different failure from
  // unreadable content.
  ASSERT_TRUE(db_unlocked().execute_batch("DROP TABLE kv"));
  file_dialog_.answer_path(write_file("w2.txt", "alpha").string());
  auto broken = call("import_dictionary", json::Value::object());
  ASSERT_FALSE(broken);
  // The database's own message reaches the caller instead of one of the dictionary texts.
  EXPECT_NE(broken.error().find("no such table"), std::string::npos) << broken.error();
}

TEST_F(DictionaryCommands, ExportWritesEitherFormAndCancelWritesNothing) {
  store_words({"alpha", "beta"});
  file_dialog_.answer_cancel();
  auto cancelled = call("export_dictionary", json::Value::object());
  ASSERT_TRUE(cancelled);
  // Cancelling counts as success with its own answer.
  EXPECT_EQ(*cancelled, (json::Value{{"cancelled", true}}));

  // The upper-case extension must still select plain text, here through the whole command.
  file_dialog_.answer_path((dir_ / "Words.TXT").string());
  auto text = call("export_dictionary", json::Value::object());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, (json::Value{{"count", 2}}));
  EXPECT_EQ(read_file(dir_ / "Words.TXT"), "alpha\nbeta");

  file_dialog_.answer_path((dir_ / "Kiv-dictionary.json").string());
  ASSERT_TRUE(call("export_dictionary", json::Value::object()));
  EXPECT_EQ(
      read_file(dir_ / "Kiv-dictionary.json"),
      "{\n  \"format\": \"kiv-dictionary\",\n  \"version\": 1,\n  \"words\": [\n    \"alpha\",\n    \"beta\"\n  ]\n}");
  // After a successful export the temporary has taken the target's name, so none may remain.
  EXPECT_TRUE(files_starting_with(".kiv-dictionary-").empty());
  ASSERT_EQ(file_dialog_.requests().size(), 3u);
  // Request 1 is the second export. The offered name is the JSON one, although the scripted answer
  // then picks a .TXT file.
  EXPECT_EQ(file_dialog_.requests()[1].offered_name, "Kiv-dictionary.json");
}

TEST_F(DictionaryCommands, FailedExportsKeepTheOldFileAndLeaveNoTemporary) {
  Words many;
  // Each entry has at least 14 bytes, so the document is far above the 64-byte limit set below.
  for (int i = 0; i < 100; ++i) many.push_back("entry number " + std::to_string(i));
  store_words(many);
  const auto target = write_file("out.json", "old");

  // Write failure: the file-size limit below the document's size.
  file_dialog_.answer_path(target.string());
  // The lambda ends the limit as soon as the command returns, so it cannot disturb the file checks
  // and exports that follow.
  auto r = [&] {
    const testing::FileSizeLimit limit(64);
    return call("export_dictionary", json::Value::object());
  }();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法写入词典");
  // The text went to the temporary, so a failed write leaves the old content in place.
  EXPECT_EQ(read_file(target), "old");

  // Replacement failure: the chosen name is a folder that is not empty.
  std::filesystem::create_directories(dir_ / "taken" / "inner");
  // The temporary can be created and written next to the folder; only the last step fails, since a
  // file cannot take the place of a folder.
  file_dialog_.answer_path((dir_ / "taken").string());
  auto replaced = call("export_dictionary", json::Value::object());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "无法替换词典，旧文件已保留 / Dictionary replacement failed");

  // A folder that does not exist.
  file_dialog_.answer_path((dir_ / "no-such-folder" / "out.json").string());
  // Fails at the first step, because the temporary would have to be created in the missing folder.
  auto nowhere = call("export_dictionary", json::Value::object());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "无法创建词典文件");
  // Comes last so that it covers the leftovers of all three failures.
  EXPECT_TRUE(files_starting_with(".kiv-dictionary-").empty());
}

}  // namespace
}  // namespace kiv::correction_io
