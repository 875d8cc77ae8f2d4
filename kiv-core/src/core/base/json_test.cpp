#include <gtest/gtest.h>

#include "core/base/json.hpp"

namespace kiv::json {
namespace {

TEST(Json, ValuesKeepKeysInByteOrderAndTheLastRepeatedKey) {
  auto v = parse(R"({"b":1,"a":2,"B":3,"é":4,"a":5})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(write(*v), R"({"B":3,"a":5,"b":1,"é":4})");
}

TEST(Json, RecordsKeepTheirDeclaredOrder) {
  Ordered o;
  o["zeta"] = 1;
  o["alpha"] = Value::parse(R"({"y":1,"x":2})");
  EXPECT_EQ(write(o), R"({"zeta":1,"alpha":{"x":2,"y":1}})");
  EXPECT_EQ(write(to_value(o)), R"({"alpha":{"x":2,"y":1},"zeta":1})");
}

TEST(Json, ParseRefusals) {
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {"\xEF\xBB\xBF{}", "byte-order mark"}, {"{\"a\":\"\xFF\"}", "UTF-8"},
      {"{\"a\":1} x", "parse error"},        {"{\"a\":1,}", "parse error"},
      {"[1 /* c */]", "parse error"},        {"\"\\ud800\"", "surrogate"},
      {"\"a\tb\"", "control character"},     {"", "parse error"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_NE(v.error().find(c.error_part), std::string::npos) << c.text << " -> " << v.error();
  }
  EXPECT_TRUE(parse(strip_bom("\xEF\xBB\xBF{}")));
  EXPECT_TRUE(parse(" \t\r\n{} \n"));
}

TEST(Json, DepthIsCapped) {
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok));
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().find("nested deeper"), std::string::npos);
  // Far beyond any stack: refused early, never overflows.
  auto far = parse(std::string(1'000'000, '['));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), v.error());
}

TEST(Json, Numbers) {
  struct Case {
    std::string text, written;
  } cases[] = {
      {"-0", "-0.0"},  // a float, not the integer 0
      {"[-0,0,-0.0]", "[-0.0,0,-0.0]"},
      {R"({"s":"-0","n":-0})", R"({"n":-0.0,"s":"-0"})"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"5.0", "5.0"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(write(*v), c.written) << c.text;
  }
  EXPECT_TRUE(parse("18446744073709551616")->is_number_float());
}

TEST(Json, WriterEscaping) {
  Value v = std::string("\b\t\n\f\r\x01\x1f\x7f \"\\/ \u2028 中");
  EXPECT_EQ(write(v), "\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \\\"\\\\/ \u2028 中\"");
  // Invalid UTF-8 on the way out is replaced, never thrown.
  EXPECT_EQ(write(Value(std::string("a\xFF"))), "\"a\xEF\xBF\xBD\"");
}

TEST(Json, PrettyWriter) {
  Ordered o;
  o["a"] = 1;
  o["b"] = Value::array({1, 2});
  o["c"] = Value::object();
  o["d"] = Value::array();
  EXPECT_EQ(write_pretty(o), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

struct Rec {
  std::string name;
  std::uint8_t small = 0;
  std::uint32_t mid = 0;
  std::uint64_t big = 0;
  std::int64_t when = 0;
  std::optional<std::string> note;
};

Result<Rec> read_rec(std::string_view text, Unknown unknown) {
  auto doc = parse_document(text);
  if (!doc) return fail(doc.error());
  Reader r(*doc, doc->root(), unknown);
  Rec rec;
  rec.name = r.string("name");
  rec.small = r.u8("small");
  rec.mid = r.u32("mid");
  rec.big = r.u64("big");
  rec.when = r.i64("when");
  rec.note = r.opt_string("note");
  if (auto s = r.finish(); !s) return fail(s.error());
  return rec;
}

TEST(JsonReader, StrictRecords) {
  const std::string base = R"("name":"x","small":255,"mid":4294967295,"big":18446744073709551615,"when":-5)";
  struct Case {
    std::string body;
    Unknown unknown;
    std::string error;  // empty: accepted
  } cases[] = {
      {base, Unknown::refuse, ""},
      {base + R"(,"note":"n")", Unknown::refuse, ""},
      {base + R"(,"extra":1)", Unknown::refuse, "unknown field `extra`"},
      {base + R"(,"extra":1)", Unknown::skip, ""},
      {base + R"(,"extra":1,"extra":2)", Unknown::skip, ""},
      {base + R"(,"name":"y")", Unknown::skip, "duplicate field `name`"},
      {base + R"(,"note":null)", Unknown::skip, "invalid type for `note`: null"},
      {R"("name":null)", Unknown::skip, "invalid type for `name`: null"},
      {R"("small":1)", Unknown::skip, "missing field `name`"},
      {R"("name":"x","small":256)", Unknown::skip, "invalid value: integer `256`, expected u8 for `small`"},
      {R"("name":"x","small":-1)", Unknown::skip, "invalid value: integer `-1`, expected u8 for `small`"},
      {R"("name":"x","small":1.0)", Unknown::skip, "invalid type: a float, expected u8 for `small`"},
      {R"("name":"x","small":1e0)", Unknown::skip, "invalid type: a float, expected u8 for `small`"},
      {R"("name":"x","small":-0)", Unknown::skip, "invalid type: a float, expected u8 for `small`"},
      {R"("name":"x","small":1,"mid":4294967296)", Unknown::skip, "expected u32 for `mid`"},
      {R"("name":"x","small":1,"mid":1,"big":"1")", Unknown::skip, "invalid type: a string, expected u64"},
      {R"("name":"x","small":1,"mid":1,"big":1,"when":9223372036854775808)", Unknown::skip, "expected i64"},
      {R"("name":7)", Unknown::skip, "invalid type: an integer, expected a string for `name`"},
  };
  for (const auto& c : cases) {
    auto rec = read_rec("{" + c.body + "}", c.unknown);
    if (c.error.empty()) {
      EXPECT_TRUE(rec) << c.body << " -> " << rec.error();
    } else {
      ASSERT_FALSE(rec) << c.body;
      EXPECT_NE(rec.error().find(c.error), std::string::npos) << c.body << " -> " << rec.error();
    }
  }
  auto rec = read_rec("{" + base + "}", Unknown::refuse);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->big, 18446744073709551615ull);
  EXPECT_EQ(rec->when, -5);
  EXPECT_FALSE(rec->note);
}

TEST(JsonReader, RepeatedKeysInNestedRecordsAreFound) {
  // Objects inside arrays move while the array grows; the repeat must still
  // be tied to the right object.
  auto doc = parse_document(R"({"items":[{"a":1},{"a":1,"a":2},{"a":3}]})");
  ASSERT_TRUE(doc);
  Reader top(*doc, doc->root(), Unknown::refuse);
  const Value& items = top.array("items");
  std::vector<std::string> errors;
  for (const auto& item : items) {
    Reader r(*doc, item, Unknown::refuse);
    r.i64("a");
    auto s = r.finish();
    errors.push_back(s ? "" : s.error());
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"", "duplicate field `a`", ""}));

  // A repeat inside a value that a later repeat replaced no longer counts.
  auto doc2 = parse_document(R"({"x":{"a":1,"a":2},"x":{"a":3}})");
  ASSERT_TRUE(doc2);
  Reader outer(*doc2, doc2->root(), Unknown::skip);
  Reader inner = outer.nested(doc2->root()["x"], Unknown::refuse);
  EXPECT_EQ(inner.i64("a"), 3);
  EXPECT_TRUE(inner.finish());
}

TEST(JsonReader, RepeatsSurviveOnlyInTheValueThatWasKept) {
  struct Case {
    std::string text;
    bool inner_repeated;
  } cases[] = {
      {R"({"x":{"a":1,"a":2},"x":{"a":3,"a":4}})", true},
      {R"({"x":{"a":1,"a":2},"x":1,"x":{"a":3}})", false},
      {R"({"x":[{"a":1,"a":2}],"x":[{"a":3}]})", false},
      {R"({"x":[{"a":3}],"x":[{"a":1,"a":2}]})", true},
  };
  for (const auto& c : cases) {
    auto doc = parse_document(c.text);
    ASSERT_TRUE(doc) << c.text;
    EXPECT_TRUE(doc->is_repeated(doc->root(), "x")) << c.text;
    const Value& x = doc->root()["x"];
    const Value& inner = x.is_array() ? x[0] : x;
    EXPECT_EQ(doc->is_repeated(inner, "a"), c.inner_repeated) << c.text;
  }
  // Tens of thousands of repeated keys are all noted, each once.
  std::string many = "[";
  for (int i = 0; i < 50'000; ++i) many += R"({"k":1,"k":2,"k":3},)";
  many += "{}]";
  auto doc = parse_document(many);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc->repeated_key(doc->root()[49'999]), "k");
  EXPECT_EQ(doc->repeated_key(doc->root()[50'000]), nullptr);
}

TEST(JsonReader, KeepsUnknownMembers) {
  auto doc = parse_document(R"({"name":"x","z":1,"b":{"k":null},"a":[1]})");
  ASSERT_TRUE(doc);
  Reader r(*doc, doc->root(), Unknown::keep);
  EXPECT_EQ(r.string("name"), "x");
  ASSERT_TRUE(r.finish());
  auto extra = r.unknown_members();
  std::vector<std::string> keys;
  for (const auto& [k, v] : extra) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "z"}));
  EXPECT_TRUE(extra["b"]["k"].is_null());
}

TEST(JsonReader, NotAnObject) {
  auto doc = parse_document("[1]");
  ASSERT_TRUE(doc);
  Reader r(*doc, doc->root(), Unknown::skip);
  EXPECT_EQ(r.string("name"), "");
  auto s = r.finish();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "invalid type: an array, expected an object");
}

}  // namespace
}  // namespace kiv::json
