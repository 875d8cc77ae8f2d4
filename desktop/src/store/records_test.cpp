/*
 * Checks the strict readers for connections and releases, the report's JSON form and the
 * conversion to milliseconds. Each reader is first given a valid text, then a table of texts that
 * must all fail, with a part of the expected message beside each. The release cases are built by
 * editing one valid release in a single place, so a refusal can be traced to that edit.
 */
#include <gtest/gtest.h>

#include <limits>

#include "store/records.hpp"

namespace kiv {
namespace {

// The size is the largest unsigned 64-bit value, so a reader that went through a signed or
// floating-point number would not return it exactly.
const std::string kRelease =
    R"({"schema":1,"version":"0.2.7","build":"20261101.1","notes":"修复","url":"https://u.example/k.exe",)"
    R"("sha256":"ab","size":18446744073709551615,"minimum_windows":"10.0.19041","architecture":"x86_64",)"
    R"("bundle":"app.zenmar.windows","installer":"nsis"})";

std::string release_with(const std::string& from, const std::string& to) {
  std::string t = kRelease;
  // A `from` that does not occur makes replace throw std::out_of_range, so a case cannot silently
  // test the unedited release.
  t.replace(t.find(from), from.size(), to);
  return t;
}

TEST(StoreRecords, TestConnectionReadsOnlyItsThreeKeys) {
  // Whitespace around the object and a different key order are both accepted.
  auto ok = parse_test_connection(" \n{\"protocol\":\"openai_chat\",\"base\":\"https://x\",\"model\":\"m\"}\r\n\t");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (TestConnection{"https://x", "m", "openai_chat"}));

  // The case with `key` also lacks protocol and expects the unknown key to be named, which fixes
  // the order of the two checks. A second object after the first is a parse error, not ignored.
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {R"({"base":"b","model":"m","protocol":"p","api_key":"sk-1"})",
       "unknown field `api_key`, expected one of `base`, `model`, `protocol`"},
      {R"({"base":"b","model":"m","key":"sk-1"})", "unknown field `key`"},
      {R"({"base":"b","model":"m"})", "missing field `protocol`"},
      {R"({"base":"b","model":null,"protocol":"p"})", "`model`"},
      {R"({"base":"b","model":1,"protocol":"p"})", "`model`"},
      {R"({"base":"b","base":"c","model":"m","protocol":"p"})", "duplicate field `base`"},
      {R"({"base":"b","model":"m","protocol":"p"} {})", "parse error"},
      {R"([])", "expected an object"},
  };
  for (const auto& c : cases) {
    auto r = parse_test_connection(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(StoreRecords, ReleaseReadingRules) {
  auto ok = parse_release(kRelease);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->schema, 1);
  EXPECT_EQ(ok->size, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ok->notes, "修复");
  EXPECT_EQ(ok->installer, "nsis");

  // Any member order reads.
  auto reordered = parse_release(
      R"({"installer":"nsis","bundle":"app.zenmar.windows","architecture":"x86_64","minimum_windows":"10.0.19041",)"
      R"("size":18446744073709551615,"sha256":"ab","url":"https://u.example/k.exe","notes":"修复",)"
      R"("build":"20261101.1","version":"0.2.7","schema":1})");
  ASSERT_TRUE(reordered) << reordered.error();
  // Comparing whole records shows that values are matched by key and not by position.
  EXPECT_EQ(*reordered, *ok);

  // The numbers sit just outside what is allowed: 256 is one more than an 8-bit schema can hold,
  // and 18446744073709551616 is one more than the largest size. 1.0 and 1e3 are whole in value but
  // refused for how they are written. Text after the object and a leading byte-order mark are
  // refused as well.
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {release_with("\"schema\":1", "\"schema\":256"), "`schema`"},
      {release_with("\"schema\":1", "\"schema\":-1"), "`schema`"},
      {release_with("\"schema\":1", "\"schema\":1.0"), "`schema`"},
      {release_with("\"size\":18446744073709551615", "\"size\":18446744073709551616"), "`size`"},
      {release_with("\"size\":18446744073709551615", "\"size\":1e3"), "`size`"},
      {release_with("\"installer\":\"nsis\"", "\"installer\":\"nsis\",\"signature\":\"x\""),
       "unknown field `signature`"},
      {release_with("\"url\":\"https://u.example/k.exe\",", "\"url\":\"a\",\"url\":\"b\","), "duplicate field `url`"},
      {release_with(",\"installer\":\"nsis\"", ""), "missing field `installer`"},
      {release_with("\"version\":\"0.2.7\",\"build\":\"20261101.1\",", ""), "missing field `version`"},
      {release_with("\"notes\":\"修复\"", "\"notes\":null"), "`notes`"},
      {kRelease + " {}", "parse error"},
      {kRelease + ",", "parse error"},
      {"\xEF\xBB\xBF" + kRelease, "byte-order mark"},
  };
  for (const auto& c : cases) {
    auto r = parse_release(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(StoreRecords, ConnectionTestReportListsItsKeysInByteOrder) {
  ConnectionTestReport report{"说一句话", "Said.", 1234, "whisper-1", "openai_audio"};
  // The struct declares output second, but in byte order it comes after latency_ms and model.
  EXPECT_EQ(json::write(connection_test_report_to_json(report)),
            R"({"input":"说一句话","latency_ms":1234,"model":"whisper-1","output":"Said.","protocol":"openai_audio"})");
  EXPECT_EQ(latency_ms(std::chrono::nanoseconds(-5)), 0u);
  // 2,999,999 microseconds are 2999.999 ms; the fraction is dropped, where rounding would give
  // 3000.
  EXPECT_EQ(latency_ms(std::chrono::microseconds(2'999'999)), 2999u);
}

}  // namespace
}  // namespace kiv
