/*
 * Checks the JSON form of refinement diagnostics in both directions: the writers' exact output, a
 * round trip, and the messages for refused input. Most reading cases go through the whole record
 * parser, because result_with splices a list's text into a default record. The elements of those
 * lists come from kMinimal, which minimal_with edits in one place per case. The value reader is
 * run beside the record parser where their messages differ. No state is carried from one test to
 * another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "store/diagnostic.hpp"
#include "store/results.hpp"

namespace kiv {
namespace {

// The texts, the lists, used_original and completion_applied differ from the struct's defaults, so
// a round trip that lost one of them would compare unequal. The issue lists have two entries so
// that their order counts too.
RefinementDiagnostic filled() {
  RefinementDiagnostic d;
  d.route = "backup/legacy_refine";
  d.model = "m";
  d.protocol = "kiv_refine";
  d.generation_attempts = 1;
  d.used_original = true;
  d.first_issues = {"a", "b"};
  d.final_issues = {"a", "b"};
  d.completion_review = "budget_exhausted";
  d.completion_applied = 2;
  d.completion_issues = {"completion_not_reviewed"};
  return d;
}

// A stored result whose `refinement` member is `list` (JSON text).
std::string result_with(const std::string& list) {
  // This relies on a default record being written without a `refinement` member, since its list is
  // empty; otherwise the added member would be a repeated key. Dropping the last character opens
  // the object again: with the list `[1]`, `{...}` becomes `{...,"refinement":[1]}`.
  std::string base = result_record_to_json(ResultRecord{});
  base.pop_back();
  return base + ",\"refinement\":" + list + "}";
}

// Holds the twelve required keys and leaves out completion_review, completion_applied and
// completion_issues, which the reader accepts as absent. The cases below edit this text, so its
// exact spelling and spacing matter to their search strings.
const char* kMinimal =
    R"({"policy_version":"p","route":"trial","model":"m","protocol":"openai_chat","semantic_effective":true,)"
    R"("completion_requested":false,"completion_effective":false,"generation_attempts":1,"repair_attempted":false,)"
    R"("used_original":false,"first_issues":[],"final_issues":[]})";

std::string minimal_with(const std::string& from, const std::string& to) {
  std::string t = kMinimal;
  // Only the first occurrence is replaced. When `from` does not occur, find gives npos and replace
  // throws std::out_of_range, so a mistyped case fails the test instead of passing on unchanged
  // text.
  t.replace(t.find(from), from.size(), to);
  return t;
}

// The policy version is spelled out in the expected texts instead of taken from the constant, so
// changing kRefinementPolicyVersion also means changing them here.
TEST(StoreDiagnostic, EveryObjectHoldsAllFifteenKeysInOrder) {
  RefinementDiagnostic empty;
  empty.completion_review.clear();
  EXPECT_EQ(json::write(refinement_diagnostic_to_json(empty)),
            R"({"policy_version":"2026-10-23.intent.8","route":"","model":"","protocol":"",)"
            R"("semantic_effective":false,"completion_requested":false,"completion_effective":false,)"
            R"("generation_attempts":1,"repair_attempted":false,"used_original":false,"first_issues":[],)"
            R"("final_issues":[],"completion_review":"","completion_applied":0,"completion_issues":[]})");
  // A json::Value writes its keys in byte order, unlike the ordered object above, so the same
  // diagnostic now starts with completion_applied and policy_version moves behind model.
  json::Value v = json::Value::object();
  write_refinement_list_value(v, {empty});
  EXPECT_EQ(json::write(v["refinement"][0]),
            R"({"completion_applied":0,"completion_effective":false,"completion_issues":[],)"
            R"("completion_requested":false,"completion_review":"","final_issues":[],"first_issues":[],)"
            R"("generation_attempts":1,"model":"","policy_version":"2026-10-23.intent.8","protocol":"",)"
            R"("repair_attempted":false,"route":"","semantic_effective":false,"used_original":false})");
}

// The list pairs a filled diagnostic with a default one, and the defaulted operator== compares
// every field. Text and value are read by separate functions, so each path gets its own
// comparison.
TEST(StoreDiagnostic, ListsRoundTripThroughTextAndValue) {
  const std::vector<RefinementDiagnostic> list = {filled(), RefinementDiagnostic{}};
  ResultRecord r;
  r.refinement = list;
  auto back = parse_result_record(result_record_to_json(r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->refinement, list);
  auto from_value = refinement_diagnostic_from_json_value(result_record_to_json_value(r)["refinement"]);
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, list);
}

// Unknown keys are skipped, whatever they hold, while a missing required key is named; with both
// route and model gone, the message names route. Counts must be written as plain unsigned
// integers: 2e0 is refused although it equals 2, and 18446744073709551615, the largest 64-bit
// value, still reads. A key that may be absent must still have the right type when present, so a
// null completion_review is refused.
TEST(StoreDiagnostic, ReadingRules) {
  struct Case {
    std::string element;
    std::string error_part;  // empty: reads
  } cases[] = {
      {kMinimal, ""},
      {minimal_with("\"route\":\"trial\",", "\"route\":\"trial\",\"future\":{\"x\":null},"), ""},
      {minimal_with(",\"final_issues\":[]", ""), "missing field `final_issues`"},
      {minimal_with("\"route\":\"trial\",\"model\":\"m\",", ""), "missing field `route`"},
      {minimal_with("\"generation_attempts\":1", "\"generation_attempts\":-1"), "`generation_attempts`"},
      {minimal_with("\"generation_attempts\":1", "\"generation_attempts\":1.5"), "`generation_attempts`"},
      {minimal_with("\"generation_attempts\":1", "\"generation_attempts\":2e0"), "`generation_attempts`"},
      {minimal_with("\"generation_attempts\":1", "\"generation_attempts\":18446744073709551615"), ""},
      {minimal_with("\"used_original\":false", "\"used_original\":false,\"used_original\":true"),
       "duplicate field `used_original`"},
      {minimal_with("\"semantic_effective\":true", "\"semantic_effective\":1"), "`semantic_effective`"},
      {minimal_with("\"first_issues\":[]", "\"first_issues\":[1]"), "`first_issues`"},
      {minimal_with("\"final_issues\":[]", "\"final_issues\":[],\"completion_review\":null"), "`completion_review`"},
      {minimal_with("\"final_issues\":[]", "\"final_issues\":[],\"completion_applied\":-2"), "`completion_applied`"},
  };
  for (const auto& c : cases) {
    auto r = parse_result_record(result_with("[" + c.element + "]"));
    if (c.error_part.empty()) {
      ASSERT_TRUE(r) << c.element << " -> " << r.error();
      ASSERT_EQ(r->refinement.size(), 1u);
    } else {
      ASSERT_FALSE(r) << c.element;
      // Only a part of the message is compared, so the wording around the field name may change
      // without failing these cases.
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.element << " -> " << r.error();
    }
  }
  // The three absent keys must come back as an empty text, 0 and an empty list.
  auto defaults = parse_result_record(result_with(std::string("[") + kMinimal + "]"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->refinement[0].completion_review, "");
  EXPECT_EQ(defaults->refinement[0].completion_applied, 0u);
  EXPECT_TRUE(defaults->refinement[0].completion_issues.empty());
}

// Each bad list is read twice because the messages differ: the record parser adds the member's
// name at the end, and for null it has a wording of its own. Whole messages are compared here. The
// number in them is the element's index from 0, so `[1]` fails at diagnostic 0.
TEST(StoreDiagnostic, TheListMustBeAnArrayOfObjects) {
  struct Case {
    const char* bad;
    const char* list_error;
    const char* record_error;
  } cases[] = {
      {"null", "invalid type: null, expected a list of refinement diagnostics", "invalid type for `refinement`: null"},
      {"{}", "invalid type: an object, expected a list of refinement diagnostics",
       "invalid type: an object, expected a list of refinement diagnostics in `refinement`"},
      {"[1]", "refinement diagnostic 0: invalid type: an integer, expected an object",
       "refinement diagnostic 0: invalid type: an integer, expected an object in `refinement`"},
      {"[[]]", "refinement diagnostic 0: invalid type: an array, expected an object",
       "refinement diagnostic 0: invalid type: an array, expected an object in `refinement`"},
      {"\"x\"", "invalid type: a string, expected a list of refinement diagnostics",
       "invalid type: a string, expected a list of refinement diagnostics in `refinement`"},
  };
  for (const auto& [bad, list_error, record_error] : cases) {
    auto record = parse_result_record(result_with(bad));
    ASSERT_FALSE(record) << bad;
    EXPECT_EQ(record.error(), record_error);
    auto v = json::parse(bad);
    // The text has to be valid JSON, so that the refusal below comes from the list reader and not
    // from the parser.
    ASSERT_TRUE(v);
    auto list = refinement_diagnostic_from_json_value(*v);
    ASSERT_FALSE(list) << bad;
    EXPECT_EQ(list.error(), list_error);
  }
  // An empty array is a valid list, even though the writers' callers leave the member out in that
  // case.
  auto empty = refinement_diagnostic_from_json_value(json::Value::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Numbers start at 1, and the match is exact: a capital letter or a trailing space finds nothing.
TEST(StoreDiagnostic, FieldLookup) {
  EXPECT_EQ(refinement_diagnostic_field("policy_version"), 1);
  EXPECT_EQ(refinement_diagnostic_field("completion_issues"), 15);
  EXPECT_EQ(refinement_diagnostic_field("Route"), std::nullopt);
  EXPECT_EQ(refinement_diagnostic_field("route "), std::nullopt);
}

}  // namespace
}  // namespace kiv
