/*
 * Tests the settings checks on plain records and the save on a real store in a temporary folder.
 * The check tests run tables of cases, where one change to an accepted record must give one exact
 * message or none. The save tests plant a row, save an argument read from JSON as a command would
 * pass it, and then look at both the raw stored text and the record loaded from it, since key
 * order and dropped members show only in the text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/base/endpoint.hpp"
#include "store/kv.hpp"
#include "store/settings_save.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv {
namespace {

// A record that passes every check, so a case fails only through its own change. Plain http is
// accepted here for localhost, while the table below has it refused for 192.168.1.2.
Settings valid() {
  Settings s = default_settings();
  s.asr.base = "https://api.example.com/v1";
  s.llm.base = "http://localhost:11434";
  return s;
}

// Limits are tested on both sides, the last accepted value and the first refused one. An empty
// expected error means the record must pass.
TEST(StoreSettingsCheck, RulesInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> change;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {"defaults", [](Settings&) {}, ""},
      {"pause 2", [](Settings& s) { s.silence_seconds = 2; }, ""},
      {"pause 30", [](Settings& s) { s.silence_seconds = 30; }, ""},
      {"pause 1", [](Settings& s) { s.silence_seconds = 1; }, kPauseDelayRange},
      {"pause 31", [](Settings& s) { s.silence_seconds = 31; }, kPauseDelayRange},
      {"pause first",
       [](Settings& s) {
         // Both members break a rule; getting the pause message shows that the pause is checked
         // before the language.
         s.silence_seconds = 40;
         s.language = "fr";
       },
       kPauseDelayRange},
      {"model 200", [](Settings& s) { s.asr.model = std::string(200, 'm'); }, ""},
      {"model 201", [](Settings& s) { s.llm.model = std::string(201, 'm'); }, kModelNameTooLong},
      {"chinese model 201 bytes",
       [](Settings& s) {
         // The character takes 3 bytes in UTF-8, so 67 of them make 201 bytes: over the limit of
         // 200 although there are far fewer than 200 characters.
         for (int i = 0; i < 67; ++i) s.backup.model += "模";
       },
       kModelNameTooLong},
      {"base one space", [](Settings& s) { s.backup.base = " "; }, kInvalidServiceUrl},
      {"base http remote", [](Settings& s) { s.asr.base = "http://192.168.1.2/v1"; }, kServiceUrlNeedsHttps},
      {"base with query", [](Settings& s) { s.llm.base = "https://x.test/v1?k=1"; }, kServiceUrlExtras},
      {"base before model",
       [](Settings& s) {
         // The model is too long as well, but within a connection the base is checked first.
         s.asr.base = "nonsense";
         s.asr.model = std::string(300, 'm');
       },
       kInvalidServiceUrl},
      {"dictionary 100", [](Settings& s) { s.dictionary.assign(100, "w"); }, ""},
      {"dictionary 101", [](Settings& s) { s.dictionary.assign(101, "w"); },
       "词典最多 100 个词条，第 101 个超出 / The dictionary holds at most 100 terms; term 101 is one too many"},
      {"word 160", [](Settings& s) { s.dictionary = {std::string(160, 'w')}; }, ""},
      {"word 161", [](Settings& s) { s.dictionary = {std::string(161, 'w')}; },
       "词典第 1 个词条超过 160 字节 / Dictionary term 1 is longer than 160 bytes"},
      {"third word 161",
       [](Settings& s) {
         // The word sits at index 2 and is reported as term 3, and the two short words before it
         // do not trip the check.
         s.dictionary = {"a", "b", std::string(161, 'w')};
       },
       "词典第 3 个词条超过 160 字节 / Dictionary term 3 is longer than 160 bytes"},
      {"translation 40", [](Settings& s) { s.translation_language = std::string(40, 'x'); }, ""},
      {"translation 41", [](Settings& s) { s.translation_language = std::string(41, 'x'); },
       kTranslationLanguageTooLong},
      {"language zh", [](Settings& s) { s.language = "zh"; }, ""},
      {"language en", [](Settings& s) { s.language = "en"; }, ""},
      {"language ZH", [](Settings& s) { s.language = "ZH"; }, kUnsupportedLanguage},
      {"language zh-CN", [](Settings& s) { s.language = "zh-CN"; }, kUnsupportedLanguage},
      {"language empty", [](Settings& s) { s.language = ""; }, kUnsupportedLanguage},
      {"asr chat", [](Settings& s) { s.asr.protocol = "openai_chat"; }, kUnsupportedProtocol},
      {"llm audio", [](Settings& s) { s.llm.protocol = "openai_audio"; }, kUnsupportedProtocol},
      {"backup refine", [](Settings& s) { s.backup.protocol = "kiv_refine"; }, ""},
      {"backup empty", [](Settings& s) { s.backup.protocol = ""; }, kUnsupportedProtocol},
      {"unchecked members",
       [](Settings& s) {
         // These shortcuts would not pass as chords, but validate_settings does not look at them,
         // nor at the theme or the extra members. Parsing chords is left to validate_shortcuts.
         s.shortcuts = {"x", "x", "x"};
         s.theme = std::string(1000, 't');
         s.extra["anything"] = json::Value::array();
       },
       ""},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so no change leaks into the next one.
    Settings s = valid();
    c.change(s);
    auto r = validate_settings(s);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      // Asserted rather than expected, because the next line reads the error, which a success does
      // not have.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST(StoreSettingsCheck, Shortcuts) {
  auto defaults = validate_shortcuts(default_shortcuts());
  ASSERT_TRUE(defaults) << defaults.error();
  // Compared in canonical form, which lowers the case of the modifiers but keeps the key names as
  // they are.
  EXPECT_EQ(canonical_shortcut_text(defaults->record), "control+alt+Space");
  EXPECT_EQ(canonical_shortcut_text(defaults->translate), "control+alt+KeyT");
  EXPECT_EQ(canonical_shortcut_text(defaults->cancel), "Escape");

  // The second and third cases hold one chord in two spellings: case and spaces do not count, and
  // T means KeyT. In the fourth, record equals cancel, yet the missing modifier is reported,
  // because parsing comes before the comparison. The last shows that cancel may be Escape alone
  // but not Shift+Escape.
  struct Case {
    Shortcuts shortcuts;
    std::string_view error;
  } cases[] = {
      {{"Control+Alt+Space", "Control+Alt+KeyT", "Control+Alt+Space"}, kShortcutsMustDiffer},
      {{"Control+Alt+Space", "control + alt + space", "Escape"}, kShortcutsMustDiffer},
      {{"Control+Alt+T", "Control+Alt+KeyT", "Escape"}, kShortcutsMustDiffer},
      {{"Escape", "Control+Alt+KeyT", "Escape"}, kShortcutNeedsModifier},
      {{"Control+Alt+Space", "Nope", "Fn"}, kShortcutInvalid},
      {{"Control+Alt+Space", "Control+Alt+KeyT", "Shift+Escape"}, kShortcutNeedsModifier},
  };
  for (const auto& c : cases) {
    auto r = validate_shortcuts(c.shortcuts);
    ASSERT_FALSE(r) << c.shortcuts.record << " " << c.shortcuts.translate << " " << c.shortcuts.cancel;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Gives each test its own empty store and a mutex to pass to save_settings.
class StoreSettingsSave : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(folder.path());
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
  }
  // The raw text of the row, or a marker that no JSON text can equal when nothing can be read.
  std::string stored() {
    auto t = read_kv(db, "settings");
    return t ? *t : "<none>";
  }
  // What the command layer hands over: the argument read as a record.
  Settings argument(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    auto s = settings_from_json_map(*v);
    EXPECT_TRUE(s) << text;
    return s ? *s : Settings{};
  }

  // Declared before db so that it is destroyed after it: the folder is removed once the connection
  // object is gone.
  testing::TempFolder folder;
  Database db;
  std::mutex mutex;
};

// The argument's F9 must not reach the store even though there is no row to take shortcuts from.
// The unknown member zz is stored like the known ones and sorts last.
TEST_F(StoreSettingsSave, WithoutARowTheArgumentIsStoredWithDefaultShortcutsInKeyOrder) {
  auto r = save_settings(mutex, db, argument(R"({"shortcuts":{"record":"F9"},"theme":"dark","zz":1})"));
  ASSERT_TRUE(r) << r.error();
  const std::string text = stored();
  EXPECT_TRUE(text.starts_with(R"({"asr":{"base":"","model":"","protocol":"openai_audio"},"auto_input":true,)"))
      << text;
  // Nested objects are sorted too, so cancel comes before record, unlike in the text that
  // store_settings writes.
  EXPECT_NE(text.find(R"("shortcuts":{"cancel":"Escape","record":"Control+Alt+Space","translate":"Control+Alt+KeyT"})"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(R"("windows_return_to_origin":false,"zz":1})")) << text;
  EXPECT_EQ(load_settings(db).theme, "dark");
}

TEST_F(StoreSettingsSave, KeepsStoredShortcutsAndStoredMembersTheArgumentLacks) {
  Settings before = default_settings();
  before.shortcuts.record = "Control+Shift+KeyR";
  before.theme = "dark";
  before.extra["kept"] = json::Value{{"b", 1}, {"a", 2}};
  before.extra["replaced"] = "old";
  ASSERT_TRUE(store_settings(db, before));
  // Swaps the closing brace for one more member and writes the text directly, since store_settings
  // would drop live_preview before it reached the row.
  ASSERT_TRUE(write_kv(db, "settings", stored().substr(0, stored().size() - 1) + R"(,"live_preview":true})"));

  // The argument names a shortcut, an unknown member that is already stored and an obsolete one.
  // "kept" and the theme are left out on purpose: the first must survive, the second must fall
  // back to its default.
  auto r = save_settings(mutex, db, argument(R"({"shortcuts":{"record":"F1"},"replaced":"new","live_preview":false})"));
  ASSERT_TRUE(r) << r.error();
  Settings after = load_settings(db);
  EXPECT_EQ(after.shortcuts.record, "Control+Shift+KeyR");
  EXPECT_EQ(after.theme, "system");  // the argument's default replaces the stored theme
  EXPECT_EQ(after.extra.at("kept"), (json::Value{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(after.extra.at("replaced"), "new");
  // Both the stored text and the argument carried live_preview, so the migration has to cover both
  // sides of the merge.
  EXPECT_EQ(stored().find("live_preview"), std::string::npos);
}

TEST_F(StoreSettingsSave, AFailedCheckTouchesNothing) {
  ASSERT_TRUE(write_kv(db, "settings", R"({"theme":"dark"})"));
  Settings s = default_settings();
  s.language = "fr";
  auto r = save_settings(mutex, db, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kUnsupportedLanguage);
  // The row is compared as text, so even a rewrite with the same meaning would fail here.
  EXPECT_EQ(stored(), R"({"theme":"dark"})");
}

TEST_F(StoreSettingsSave, UnreadableStoredTextIsReplacedOrMergedByAnExplicitSave) {
  ASSERT_TRUE(write_kv(db, "settings", "not json"));
  ASSERT_TRUE(save_settings(mutex, db, argument(R"({"theme":"light"})")));
  // There is nothing to merge from text that does not parse, so the argument alone makes up the
  // new row.
  EXPECT_EQ(load_settings(db).theme, "light");

  // An object with a member this version cannot read: the known members are
  // replaced, the others survive, the shortcuts fall back to the defaults.
  ASSERT_TRUE(write_kv(db, "settings", R"({"silence_seconds":300,"shortcuts":{"record":"F2"},"other":1})"));
  ASSERT_TRUE(save_settings(mutex, db, argument(R"({"theme":"light"})")));
  Settings after = load_settings(db);
  // The argument has no silence_seconds, so its default of 5 replaces the stored 300 and the row
  // becomes readable again.
  EXPECT_EQ(after.silence_seconds, 5);
  EXPECT_EQ(after.shortcuts, default_shortcuts());
  EXPECT_EQ(after.extra.at("other"), 1);
}

}  // namespace
}  // namespace kiv
