/*
 * Tests how a settings record is read from JSON, loaded from the store and written back. Loading
 * is lenient and does not write: missing members take defaults, and text that cannot be read as a
 * whole gives the default record. Storing is strict about the row it replaces, and refuses when
 * that row is unreadable. The tests plant raw text with put, load it, and compare both the record
 * and the text in the row, which tells a change in memory from one in the database.
 */
#include <gtest/gtest.h>

#include "store/kv.hpp"
#include "store/settings.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv {
namespace {

// The exact text of the default record in the order store_settings writes it, which is not
// alphabetical. A new member or a changed default has to be entered here at its place.
const std::string kDefaultText =
    R"({"trial_enabled":true,"trial_consent_version":"","onboarding_complete":false,)"
    R"("shortcuts":{"record":"Control+Alt+Space","translate":"Control+Alt+KeyT","cancel":"Escape"},)"
    R"("asr":{"base":"","model":"","protocol":"openai_audio"},"llm":{"base":"","model":"","protocol":"openai_chat"},)"
    R"("backup":{"base":"","model":"","protocol":"openai_chat"},"language":"auto","translation_language":"English",)"
    R"("auto_input":true,"auto_stop":false,"silence_seconds":5,"windows_compatible_input":true,)"
    R"("windows_return_to_origin":false,"complete_book_titles":true,"dictionary":[],"ui_language":"zh",)"
    R"("theme":"system"})";

// Opens an empty store in its own folder for each test; folder is declared before db so that it
// outlives it.
class StoreSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(folder.path());
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
  }
  // Writes past store_settings, which would refuse or tidy up the texts some tests need in the
  // row.
  void put(const std::string& text) { ASSERT_TRUE(write_kv(db, "settings", text)); }
  std::string stored() {
    auto t = read_kv(db, "settings");
    return t ? *t : "<none>";
  }

  testing::TempFolder folder;
  Database db;
};

// The same record has two written forms: settings_to_json_text keeps a fixed member order, while
// the JSON value is written with sorted keys, as a save from the settings page stores it.
TEST(StoreSettingsJson, DefaultsInTheTextWritersOrder) {
  EXPECT_EQ(settings_to_json_text(default_settings()), kDefaultText);
  const std::string sorted = json::write(settings_to_json_value(default_settings()));
  EXPECT_TRUE(sorted.starts_with(R"({"asr":{"base":"","model":"","protocol":"openai_audio"},"auto_input":true,)"))
      << sorted;
  EXPECT_TRUE(sorted.ends_with(R"("windows_compatible_input":true,"windows_return_to_origin":false})")) << sorted;
  EXPECT_NE(
      sorted.find(R"("shortcuts":{"cancel":"Escape","record":"Control+Alt+Space","translate":"Control+Alt+KeyT"})"),
      std::string::npos);
}

// Reading checks types and what the member can hold, not the rules for a valid setting: a pause of
// 1 or 255 reads, although validate_settings accepts only 2 to 30. Whole seconds must be written
// as such, so 5.0 and -0 are refused. Unknown names take a value of any type, and names are
// case-sensitive, so "Theme":1 is merely unknown.
TEST(StoreSettingsJson, ReadingMembers) {
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"silence_seconds":1})", true},
      {R"({"silence_seconds":255})", true},
      {R"({"silence_seconds":300})", false},
      {R"({"silence_seconds":-1})", false},
      {R"({"silence_seconds":5.5})", false},
      {R"({"silence_seconds":5.0})", false},
      {R"({"silence_seconds":-0})", false},
      {R"({"auto_input":null})", false},
      {R"({"auto_input":1})", false},
      {R"({"auto_input":"true"})", false},
      {R"({"theme":7})", false},
      {R"({"dictionary":["a",1]})", false},
      {R"({"dictionary":"a"})", false},
      {R"({"shortcuts":{"record":5}})", false},
      {R"({"shortcuts":[]})", false},
      {R"({"asr":{"protocol":null}})", false},
      {R"({"asr":"x"})", false},
      {R"({"unknown":null,"Theme":1})", true},
      {R"([])", false},
      {R"("x")", false},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    // The text has to parse first, so that a refusal below comes from the record's shape and not
    // from broken JSON.
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(settings_from_json_map(*v).has_value(), c.reads) << c.text;
  }
}

// The defaults are made in memory; loading must not create the row.
TEST_F(StoreSettings, AnEmptyDatabaseLoadsTheDefaultsAndWritesNothing) {
  EXPECT_EQ(load_settings(db), default_settings());
  EXPECT_EQ(stored(), "<none>");
}

TEST_F(StoreSettings, UnreadableStoredTextLoadsTheDefaultsAndStaysAsItWas) {
  // One bad member spoils the whole record: the last two texts hold a readable dark theme, yet the
  // default theme is loaded. A byte order mark before an otherwise fine object is enough to make
  // it unreadable.
  for (const char* text : {"[]", "\"s\"", "5", "null", "not json", "\xEF\xBB\xBF{}",
                           R"({"theme":"dark","silence_seconds":300,"x":1})", R"({"theme":"dark","auto_input":1})"}) {
    put(text);
    EXPECT_EQ(load_settings(db), default_settings()) << text;
    EXPECT_EQ(stored(), text);
  }
}

TEST_F(StoreSettings, MissingMembersTakeTheirDefaults) {
  put(R"({"theme":"dark"})");
  Settings expected = default_settings();
  expected.theme = "dark";
  EXPECT_EQ(load_settings(db), expected);

  // Defaults are filled in differently by depth. The absent backup takes its whole default, and a
  // missing chord takes its own default, but a connection that is present gets empty strings for
  // what it lacks, even for the protocol.
  put(R"({"silence_seconds":1,"asr":{},"shortcuts":{"record":"F5","extra":1},"llm":{"model":"m","key":"k"}})");
  Settings s = load_settings(db);
  EXPECT_EQ(s.silence_seconds, 1);
  EXPECT_EQ(s.asr, (ConnectionConfig{"", "", ""}));
  EXPECT_EQ(s.llm, (ConnectionConfig{"", "m", ""}));
  EXPECT_EQ(s.backup, default_settings().backup);
  EXPECT_EQ(s.shortcuts, (Shortcuts{"F5", "Control+Alt+KeyT", "Escape"}));
  // Unknown members are kept at the top level only; "extra" and "key" sit inside nested objects
  // and are gone after the next store.
  EXPECT_TRUE(s.extra.empty());
  ASSERT_TRUE(store_settings(db, s));
  EXPECT_EQ(stored().find("extra"), std::string::npos);
  EXPECT_EQ(stored().find("\"key\""), std::string::npos);
}

TEST_F(StoreSettings, ObsoleteMembersAndTheOldSpeechProtocolAreMigrated) {
  put(R"({"live_preview":true,"input_context":{},"expanded_context":null,)"
      R"("asr":{"protocol":"openai_realtime"},"llm":{"protocol":"openai_realtime"}})");
  Settings s = load_settings(db);
  EXPECT_EQ(s.asr.protocol, "openai_audio");
  // The old protocol is replaced for asr alone; the same value in llm is left as it is.
  EXPECT_EQ(s.llm.protocol, "openai_realtime");
  EXPECT_TRUE(s.extra.empty());
  EXPECT_NE(stored().find("live_preview"), std::string::npos);  // loading never writes
  // The migration reaches the row only with this store, which also must not bring the obsolete
  // members back from the old text.
  ASSERT_TRUE(store_settings(db, s));
  for (const char* gone : {"live_preview", "input_context", "expanded_context"}) {
    EXPECT_EQ(stored().find(gone), std::string::npos) << gone;
  }
}

TEST_F(StoreSettings, UnknownMembersAreKeptAndWrittenAfterTheme) {
  // "mid" appears twice and the last value wins, so three extra members remain besides the theme.
  put(R"({"zeta":{"b":1,"a":[true,null]},"theme":"dark","Alpha":null,"mid":"x","mid":"last"})");
  Settings s = load_settings(db);
  ASSERT_EQ(s.extra.size(), 3u);
  EXPECT_EQ(s.extra.at("mid"), "last");
  ASSERT_TRUE(store_settings(db, s));
  const std::string text = stored();
  // Extra members follow in byte order, where the capital A comes before the small letters, and
  // nested keys are sorted as well.
  EXPECT_TRUE(text.ends_with(R"("theme":"dark","Alpha":null,"mid":"last","zeta":{"a":[true,null],"b":1}})")) << text;
  // A second load and store writes the same bytes.
  ASSERT_TRUE(store_settings(db, load_settings(db)));
  EXPECT_EQ(stored(), text);
}

TEST_F(StoreSettings, StoreCreatesTheRowAndRoundTrips) {
  Settings s = default_settings();
  // Duplicates, surrounding spaces and a line break must come back unchanged, since storing does
  // not tidy the dictionary.
  s.dictionary = {"Kiv", "  spaced  ", "Kiv", "中文\n"};
  s.silence_seconds = 200;  // not checked when storing
  s.language = "xx";
  ASSERT_TRUE(store_settings(db, s));
  EXPECT_EQ(load_settings(db), s);
  ASSERT_TRUE(store_settings(db, default_settings()));
  // The row is replaced as a whole, so nothing of the first record is left in the text.
  EXPECT_EQ(stored(), kDefaultText);
}

// A record that fell back to the defaults must never replace what could
// not be read: that text may hold the user's connections and dictionary.
TEST_F(StoreSettings, StoreRefusesToOverwriteUnreadableSettings) {
  // The first text is valid JSON with a value out of range, the second is no JSON at all; both
  // must block the store.
  for (const std::string& text :
       {std::string(R"({"dictionary":["mine"],"silence_seconds":300})"), std::string("{broken")}) {
    put(text);
    // This is the defaults, not the user's record, so storing it after a small change would wipe
    // the dictionary in the row.
    Settings changed = load_settings(db);
    changed.shortcuts.record = "Control+Alt+KeyR";
    auto s = store_settings(db, changed);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error(), kStoredSettingsUnreadable);
    EXPECT_EQ(stored(), text);
  }
  // Turns the value into a blob, which counts as unreadable because of its type, whatever its
  // bytes.
  ASSERT_TRUE(db.execute_batch("UPDATE kv SET value=x'7b7d' WHERE key='settings'"));
  auto blob = store_settings(db, default_settings());
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error(), kStoredSettingsUnreadable);
}

}  // namespace
}  // namespace kiv
