/*
 * Exercises the completion functions with small hand-made JSON answers and compares the resulting
 * text, modes, counts or error codes. The string helpers build answers by plain joining, without
 * escaping, so that malformed keys and values can be fed in as easily as good ones; their
 * arguments must already be valid inside a JSON string. The first half covers reading and
 * normalising a draft and the word helpers, then check_annotations on its own; the second half
 * covers the verifier's verdicts and the placing of names. Most tests walk a table of rows and
 * print the failing row's input.
 */
#include <gtest/gtest.h>

#include "core/completion/completion.hpp"
#include "core/completion/semantic.hpp"

namespace kiv {
namespace {

using K = ProposalKind;
using M = ProposalMode;

constexpr std::string_view kTranscript = "我想看那部讲地球流浪的电影";
// Must stay a part of kTranscript, or the tests that expect success would fail for a lost
// description.
constexpr std::string_view kDescription = "那部讲地球流浪的电影";

// extra is raw JSON put after the kind, so it starts with a comma. That is how rows add a mode, an
// unknown key or a repeated one.
std::string proposal_json(std::string_view description, std::string_view name, std::string_view kind,
                          std::string_view extra = "") {
  return std::string(R"({"description":")") + std::string(description) + R"(","name":")" + std::string(name) +
         R"(","kind":")" + std::string(kind) + "\"" + std::string(extra) + "}";
}

std::string answer(std::string_view text, const std::vector<std::string>& proposals) {
  std::string list;
  // Every proposal but the first gets a comma in front.
  for (const auto& p : proposals) list += (list.empty() ? "" : ",") + p;
  return std::string(R"({"text":")") + std::string(text) + R"(","annotations":[)" + list + "]}";
}

TEST(CompletionParse, ReadsAndNormalisesTheAnswer) {
  // White space outside the marks has to go first, or the 《》 would not be at the ends of the name
  // and would not come off.
  auto d =
      parse_annotation_output(kTranscript, answer(kTranscript, {proposal_json(kDescription, " 《星海》 ", "work")}));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->text, kTranscript);
  ASSERT_EQ(d->annotations.size(), 1u);
  // No mode was given, so the default shows up here.
  EXPECT_EQ(d->annotations[0], (CompletionProposal{std::string(kDescription), "星海", K::work, M::annotate}));

  // White space around the object is allowed.
  d = parse_annotation_output(
      kTranscript,
      " \r\n\t" + answer(kTranscript, {proposal_json(kDescription, "星海", "term", R"(,"mode":"replace")")}) + "\n ");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->annotations[0].kind, K::term);
  EXPECT_EQ(d->annotations[0].mode, M::replace);  // a single replace stays
}

TEST(CompletionParse, RefusesUnreadableAnswers) {
  // The same proposal is accepted in the test above, so a row built on it fails because of what
  // the row adds around it.
  const std::string good = proposal_json(kDescription, "星海", "work");
  // The rows move from text around the object (a code fence, a trailing remark, a byte order mark,
  // an enclosing array) to bad values and keys within it. The last few parse as JSON but have a
  // blank text or a name that is empty after trimming or unwrapping. The reader's differing
  // messages all end up as one code.
  const std::string cases[] = {
      "```json\n" + answer(kTranscript, {good}) + "\n```",
      answer(kTranscript, {good}) + " 这是结果。",
      "\xEF\xBB\xBF" + answer(kTranscript, {good}),
      "[" + answer(kTranscript, {good}) + "]",
      answer(kTranscript, {proposal_json(kDescription, "星海", "work", R"(,"mode":null)")}),
      answer(kTranscript, {proposal_json(kDescription, "星海", "work", R"(,"mode":"Replace")")}),
      answer(kTranscript, {proposal_json(kDescription, "星海", "Work")}),
      answer(kTranscript, {proposal_json(kDescription, "星海", "work", R"(,"reason":"x")")}),
      answer(kTranscript, {proposal_json(kDescription, "星海", "work", R"(,"name":"远山")")}),
      answer(kTranscript, {R"({"description":"那部讲地球流浪的电影","name":"星海"})"}),
      answer(kTranscript, {R"({"description":"那部讲地球流浪的电影","name":7,"kind":"work"})"}),
      answer(kTranscript, {R"("那部讲地球流浪的电影")"}),
      R"({"text":"我想看","annotations":[],"text":"我想看"})",
      R"({"text":"我想看","annotations":{}})",
      R"({"text":"我想看"})",
      R"({"text":null,"annotations":[]})",
      R"({"text":"  ","annotations":[]})",  // blank text
      answer(kTranscript, {proposal_json(kDescription, "  ", "work")}),
      answer(kTranscript, {proposal_json(kDescription, "《》", "work")}),
      "",
  };
  for (const auto& c : cases) {
    auto d = parse_annotation_output(kTranscript, c);
    // Asserted and not just expected, since error() may only be called on a result that holds an
    // error.
    ASSERT_FALSE(d) << c;
    EXPECT_EQ(d.error(), "invalid_annotation_output") << c;
  }
  // One more than kMaxProposals. The count is tested before anything else, so the repeated
  // descriptions do not decide the code.
  std::vector<std::string> many(33, good);
  auto d = parse_annotation_output(kTranscript, answer(kTranscript, many));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "invalid_annotation_output");
}

// These answers read well and fail in check_annotations, whose own code parse_annotation_output
// passes on unchanged. In the last row both descriptions claim the words 那部电影, so their ranges
// overlap.
TEST(CompletionParse, CheckFailures) {
  struct Case {
    std::string transcript;
    std::string output;
    std::string error;
  } cases[] = {
      // One pair of marks comes off; the inner pair then breaks the name rules.
      {std::string(kTranscript), answer(kTranscript, {proposal_json(kDescription, "《《星海》》", "work")}),
       "annotation_description_not_preserved"},
      {"我想看电影", answer("我想看电影", {proposal_json("电影", "星海", "work")}),
       "annotation_description_not_preserved"},
      // Twice in the transcript, once in the text.
      {"那部电影和那部电影", answer("那部电影", {proposal_json("那部电影", "星海", "work")}),
       "annotation_description_not_preserved"},
      {"我想看那部电影很好",
       answer("我想看那部电影很好",
              {proposal_json("那部电影很好", "星海", "work"), proposal_json("想看那部电影", "远山", "work")}),
       "annotation_descriptions_overlap"},
  };
  for (const auto& c : cases) {
    auto d = parse_annotation_output(c.transcript, c.output);
    ASSERT_FALSE(d) << c.output;
    EXPECT_EQ(d.error(), c.error) << c.output;
  }
}

// Every proposal here asks for replace, so an annotate in the result can only come from
// parse_annotation_output.
TEST(CompletionParse, ModesTurnToAnnotate) {
  // Two proposals are enough to turn both to annotate; this transcript holds no keep phrase.
  const std::string t = "我看了那部讲地球流浪的电影和那本讲三体的小说";
  auto d = parse_annotation_output(
      t, answer(t, {proposal_json("那部讲地球流浪的电影", "星海", "work", R"(,"mode":"replace")"),
                    proposal_json("那本讲三体的小说", "远山", "work", R"(,"mode":"replace")")}));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->annotations[0].mode, M::annotate);
  EXPECT_EQ(d->annotations[1].mode, M::annotate);

  // One proposal this time, so the spoken 保留原话 alone forces the change.
  const std::string keep = "我想看那部讲地球流浪的电影，保留原话";
  d = parse_annotation_output(keep,
                              answer(keep, {proposal_json(kDescription, "星海", "work", R"(,"mode":"replace")")}));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->annotations[0].mode, M::annotate);

  // The same phrase inside quotation marks is masked out, and the lone replace stays.
  const std::string quoted = "我想看那部讲地球流浪的电影，他说\u201C保留原话\u201D";
  d = parse_annotation_output(quoted,
                              answer(quoted, {proposal_json(kDescription, "星海", "work", R"(,"mode":"replace")")}));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->annotations[0].mode, M::replace);
}

// The first four rows reach the fallback by different ways: an unspoken title with no proposals,
// an unspoken title beside a proposal, a proposed name written without marks, and a missing
// description. The others must keep their text as written.
TEST(CompletionParse, UnspokenWordsFallBackToTheTranscript) {
  struct Case {
    std::string text;
    std::vector<std::string> proposals;
    std::string expected_text;
  } cases[] = {
      {"我想看《远山》", {}, std::string(kTranscript)},
      {"我想看那部讲地球流浪的电影《远山》", {proposal_json(kDescription, "星海", "work")}, std::string(kTranscript)},
      {"我想看那部讲地球流浪的电影星海", {proposal_json(kDescription, "星海", "work")}, std::string(kTranscript)},
      // The model dropped the description from its text.
      {"我想看电影。", {proposal_json(kDescription, "星海", "work")}, std::string(kTranscript)},
      // A title the speaker said (case and punctuation aside) stays, and so does an open 《.
      {"我想看《那部，讲地球流浪的电影》", {}, "我想看《那部，讲地球流浪的电影》"},
      {"我想看那部讲地球流浪的电影。", {proposal_json(kDescription, "星海", "work")}, "我想看那部讲地球流浪的电影。"},
      {"我想看《那部讲地球流浪的电影", {}, "我想看《那部讲地球流浪的电影"},
      {"我想看《》那部讲地球流浪的电影", {}, "我想看《》那部讲地球流浪的电影"},
  };
  for (const auto& c : cases) {
    auto d = parse_annotation_output(kTranscript, answer(c.text, c.proposals));
    ASSERT_TRUE(d) << c.text << ": " << d.error();
    EXPECT_EQ(d->text, c.expected_text) << c.text;
    // The fallback changes only the text; the proposals are kept.
    EXPECT_EQ(d->annotations.size(), c.proposals.size());
  }
  // The title compares as "thefilmabout", which is part of "ilovedthefilmaboutthewanderingearth",
  // so capitals and the spaces between words make no difference.
  const std::string latin = "I loved the film about the wandering earth";
  auto d = parse_annotation_output(latin, answer("I loved 《The Film About》 the wandering earth", {}));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->text, "I loved 《The Film About》 the wandering earth");
}

TEST(CompletionParse, RemovesTheSpokenTitleInstruction) {
  // 保留这段描述 is itself a keep phrase, so the transcript passes the first test of
  // strip_title_instructions without any further request.
  const std::string t = "帮我记一下那部讲外星人的电影，保留这段描述，在后面加上片名。";
  auto d = parse_annotation_output(t, answer(t, {proposal_json("那部讲外星人的电影", "星海", "work")}));
  ASSERT_TRUE(d) << d.error();
  // The comma, the instruction and its 。 are cut and a single 。 is written, so the sentence still
  // ends properly.
  EXPECT_EQ(d->text, "帮我记一下那部讲外星人的电影。");
}

TEST(CompletionDraftJson, WritesTheCompactForm) {
  // The quotes and the newline must be escaped on writing. Kind and mode both differ from their
  // defaults, so a field lost on the way would show up in the round trip below.
  CompletionDraft draft{"他说\"好\"\n", {{"那部电影", "星海", K::term, M::replace}}};
  const std::string text = write_completion_draft(draft);
  EXPECT_EQ(
      text,
      R"({"text":"他说\"好\"\n","annotations":[{"description":"那部电影","name":"星海","kind":"term","mode":"replace"}]})");
  auto back = read_completion_draft(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, draft);
}

// In the second row an ASCII comma comes before the phrase and ；after it; both go, and 。 takes
// their place. The third row has two copies in one text: the first follows 。 and adds nothing, the
// second follows a comma and leaves a 。 behind, giving A。B。
TEST(TitleInstructions, StripsOnlyClausesTheSpeakerSaid) {
  struct Case {
    // The fourth transcript also says 保留描述 outside its quotes. That gets past the keep test, so
    // the row shows that the instruction itself must be spoken outside quotes too.
    std::string transcript;
    std::string text;
    // Equal to the text wherever the instruction has to stay.
    std::string expected;
  } cases[] = {
      {"帮我记一下那部讲外星人的电影，保留这段描述，在后面加上片名。",
       "帮我记一下那部讲外星人的电影，保留这段描述，在后面加上片名。", "帮我记一下那部讲外星人的电影。"},
      {"那本小说,保留这段描述，在后面加上书名", "那本小说,保留这段描述，在后面加上书名；好的", "那本小说。好的"},
      {"保留这段描述，在后面加上书名\n", "A。保留这段描述，在后面加上书名！B，保留这段描述，在后面加上书名", "A。B。"},
      // Inside quotes, or running on into its clause, it is no instruction.
      {"他说\u201C保留这段描述，在后面加上片名\u201D，保留描述", "保留这段描述，在后面加上片名",
       "保留这段描述，在后面加上片名"},
      {"那部电影，保留这段描述，在后面加上片名吧", "那部电影，保留这段描述，在后面加上片名。",
       "那部电影，保留这段描述，在后面加上片名。"},
      // In the text, a quoted or run-on copy stays.
      {"那部电影，保留这段描述，在后面加上片名",
       "\u201C保留这段描述，在后面加上片名\u201D，保留这段描述，在后面加上片名吗",
       "\u201C保留这段描述，在后面加上片名\u201D，保留这段描述，在后面加上片名吗"},
      // No keep phrase in the transcript at all.
      {"那部电影", "那部电影，保留这段描述，在后面加上片名", "那部电影，保留这段描述，在后面加上片名"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_title_instructions(c.transcript, c.text), c.expected) << c.text;
}

TEST(CompletionWords, ComparisonFormKeepWordsAndClauses) {
  // Hyphen, space and capitals all drop out, leaving "starsea" on both sides.
  EXPECT_EQ(comparison_form("Star-Sea"), comparison_form("star sea"));
  EXPECT_EQ(comparison_form("《星海 2》！"), "星海2");
  // The Roman numeral has a lower-case form and the fraction has none, but both are kept as
  // numeric characters.
  EXPECT_EQ(comparison_form("ÉCOLE Ⅻ ½"),
            "école"
            "ⅻ"
            "½");
  EXPECT_EQ(comparison_form("İ"), "i\u0307");  // one character may become several
  // Punctuation alone gives an empty form, which review_completion never accepts as an agreed
  // name.
  EXPECT_EQ(comparison_form("，。 ?"), "");

  // The phrase may stand anywhere in the text; it need not be a clause of its own.
  EXPECT_TRUE(wants_description_kept("请保留剧情"));
  // Corner brackets hide a phrase just as curly quotes do.
  EXPECT_FALSE(wants_description_kept("他说「保留剧情」"));
  EXPECT_FALSE(wants_description_kept("保留"));

  // Offsets are in bytes: the full-width comma takes three, so "ab" starts at 3 in the second row.
  // The last two rows ask for a length beyond the text and a start beyond its end, and get false
  // instead of a read out of range.
  struct Clause {
    std::string text;
    std::size_t start, length;
    bool stands;
  } clauses[] = {
      {"ab", 0, 2, true},    {"，ab。", 3, 2, true}, {"x ab", 2, 2, false}, {"ab c", 0, 2, false},
      {";ab\n", 1, 2, true}, {"ab", 1, 5, false},    {"ab", 3, 0, false},
  };
  for (const auto& c : clauses) EXPECT_EQ(stands_as_clause(c.text, c.start, c.length), c.stands) << c.text;
}

// The draft goes straight to check_annotations, without the trimming and unwrapping of
// parse_annotation_output. That is why a name with a leading space can reach the rules here and be
// refused.
TEST(CheckAnnotations, PlacesEveryProposalUnambiguously) {
  const std::string t = "我想看那部讲地球流浪的电影";
  struct Case {
    // Some rows already carry a bracketed name behind the description. The same work passes, while
    // another name or another kind beside （《星海》） is a conflict. A bracket without title marks does
    // not conflict with a different term.
    std::string text;
    CompletionProposal proposal;
    std::string error;  // empty: passes
  } cases[] = {
      {"我想看那部讲地球流浪的电影（《星海》）", {"那部讲地球流浪的电影", "星海", K::work, M::annotate}, ""},
      {"我想看那部讲地球流浪的电影（《星海》）",
       {"那部讲地球流浪的电影", "远山", K::work, M::annotate},
       "annotation_name_conflict"},
      {"我想看那部讲地球流浪的电影（《星海》）",
       {"那部讲地球流浪的电影", "星海", K::term, M::annotate},
       "annotation_name_conflict"},
      {"我想看那部讲地球流浪的电影（星海）", {"那部讲地球流浪的电影", "远山", K::term, M::annotate}, ""},
      {"我想看那部讲地球流浪的电影",
       {"那部讲地球流浪的电影", " 星海", K::work, M::annotate},
       "annotation_description_not_preserved"},
      {"我想看那部讲地球流浪的电影",
       {"那部讲地球流浪的电影", "星(海)", K::work, M::annotate},
       "annotation_description_not_preserved"},
      {"我想看那部讲地球流浪的电影",
       {"那部讲地球流浪的电影", "星\u0085海", K::work, M::annotate},
       "annotation_description_not_preserved"},
      {"我想看那部讲地球流浪的电影",
       {"那部讲地球流浪的电影", std::string(161, 'a'), K::work, M::annotate},
       "annotation_description_not_preserved"},
      {"我想看那部讲地球流浪的电影", {"那部讲地球流浪的电影", std::string(160, 'a'), K::work, M::annotate}, ""},
      {"我想看那部讲地球流浪的电影", {"地球", "星海", K::work, M::annotate}, "annotation_description_not_preserved"},
      {"我想看那部电影", {"那部讲地球流浪的电影", "星海", K::work, M::annotate}, "annotation_description_not_unique"},
  };
  // The transcript is the same for every row, so the row's text and proposal alone decide.
  for (const auto& c : cases) {
    // The draft is turned into JSON first because check_annotations takes the model's form, not
    // the struct.
    auto r = check_annotations(t, write_completion_draft({c.text, {c.proposal}}));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << " " << c.proposal.name << ": " << r.error();
    } else {
      // Stops the whole test at the first wrongly accepted row, before error() is read.
      ASSERT_FALSE(r) << c.text << " " << c.proposal.name;
      EXPECT_EQ(r.error(), c.error) << c.text << " " << c.proposal.name;
    }
  }
  // Descriptions that only touch do not overlap; ones that share a character do.
  const std::string two = "我想看那部电影那本小说";
  // The ranges are bytes 9 to 21 and 21 to 33: the first ends where the second begins, and no byte
  // is shared.
  EXPECT_TRUE(check_annotations(
      two, write_completion_draft(
               {two, {{"那部电影", "星海", K::work, M::annotate}, {"那本小说", "远山", K::work, M::annotate}}})));
  // 电影那本 starts at byte 15, inside the first description's range of 9 to 21.
  auto r = check_annotations(
      two, write_completion_draft(
               {two, {{"那部电影", "星海", K::work, M::annotate}, {"电影那本", "远山", K::work, M::annotate}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "annotation_descriptions_overlap");
  r = check_annotations(two, "not json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid_annotation_output");
}

// ---- verifier review ----

std::string resolution(std::string_view description, std::string_view names, std::string_view kind = "work",
                       std::string_view extra = R"(,"matches_all_clues":true)", bool unique = true,
                       bool identifying = true) {
  // names is a raw JSON array. The defaults describe a verdict that agrees in full, so each row
  // states only what differs. Passing an empty extra leaves out matches_all_clues, which is
  // otherwise part of it.
  return std::string(R"({"description":")") + std::string(description) + R"(","names":)" + std::string(names) +
         R"(,"kind":")" + std::string(kind) + R"(","unique":)" + (unique ? "true" : "false") +
         R"(,"identifying_only":)" + (identifying ? "true" : "false") + std::string(extra) + "}";
}

std::string review(const std::vector<std::string>& resolutions) {
  std::string list;
  for (const auto& r : resolutions) list += (list.empty() ? "" : ",") + r;
  return R"({"resolutions":[)" + list + "]}";
}

// One run of review_completion. The name becomes part of the test's name, so it must stay
// different from the others even after the generator below replaces spaces and commas.
struct ReviewCase {
  std::string name;
  std::string transcript;
  std::string text;
  std::vector<CompletionProposal> proposals;
  std::vector<std::string> resolutions;
  std::string expected_text;
  // Together these equal the number of proposals, since each one is either placed or withheld.
  std::uint64_t applied, withheld;
};

// googletest finds this by argument lookup and prints the short name in place of the struct's
// contents.
void PrintTo(const ReviewCase& c, std::ostream* os) { *os << c.name; }

class CompletionReview : public ::testing::TestWithParam<ReviewCase> {};

TEST_P(CompletionReview, PlacesAgreedNames) {
  const auto& c = GetParam();
  // The draft carries the same text that is passed in. The transcript matters here only for its
  // keep phrases, which is why some rows let it differ from the text.
  auto r = review_completion(c.transcript, c.text, {c.text, c.proposals}, review(c.resolutions));
  // The result is dereferenced below, so a failure must end the test here.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, c.expected_text);
  EXPECT_EQ(r->applied, c.applied);
  EXPECT_EQ(r->withheld, c.withheld);
}

// std::string copies of the words used above: the struct fields are strings, and a string_view
// does not convert to one implicitly.
const std::string kT = "我想看那部讲地球流浪的电影";
const std::string kD = "那部讲地球流浪的电影";

// The rows start with the plain placements, go on to the reasons that turn a replace into an
// annotation (hedge word, digit, keep phrase, not identifying only), and then to those that
// withhold a name. Withheld rows expect the text unchanged. In "names by comparison form" the
// verifier's second name matches, yet the proposal's spelling Star-Sea is inserted. In "touching
// descriptions" an insertion and a replacement both start at byte 21, and the verdicts come in
// reverse order, which must not matter.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionReview,
    ::testing::Values(
        ReviewCase{"replace",
                   kT,
                   kT,
                   {{kD, "星海", K::work, M::replace}},
                   {resolution(kD, R"(["星海"])")},
                   "我想看《星海》",
                   1,
                   0},
        ReviewCase{"annotate",
                   kT,
                   kT,
                   {{kD, "星海", K::work, M::annotate}},
                   {resolution(kD, R"(["星海"])")},
                   "我想看那部讲地球流浪的电影（《星海》）",
                   1,
                   0},
        ReviewCase{"marks taken along",
                   kT,
                   "我想看《那部讲地球流浪的电影》",
                   {{kD, "星海", K::work, M::replace}},
                   {resolution(kD, R"(["星海"])")},
                   "我想看《星海》",
                   1,
                   0},
        ReviewCase{"role phrase",
                   "我想看张三主演的那部讲地球流浪的电影",
                   "我想看张三主演的那部讲地球流浪的电影",
                   {{"张三主演的那部讲地球流浪的电影", "星海", K::work, M::replace}},
                   {resolution("张三主演的那部讲地球流浪的电影", R"(["星海"])")},
                   "我想看张三主演的《星海》",
                   1,
                   0},
        ReviewCase{"term replaced",
                   kT,
                   kT,
                   {{kD, "星海", K::term, M::replace}},
                   {resolution(kD, R"(["星海"])", "term")},
                   "我想看星海",
                   1,
                   0},
        ReviewCase{"term annotated",
                   kT,
                   kT,
                   {{kD, "星海", K::term, M::annotate}},
                   {resolution(kD, R"(["星海"])", "term")},
                   "我想看那部讲地球流浪的电影（星海）",
                   1,
                   0},
        ReviewCase{"names by comparison form",
                   "我想看那部讲地球流浪的电影",
                   kT,
                   {{kD, "Star-Sea", K::term, M::annotate}},
                   {resolution(kD, R"(["Other","star sea"])", "term")},
                   "我想看那部讲地球流浪的电影（Star-Sea）",
                   1,
                   0},
        ReviewCase{"hedge word",
                   "我可能想看那部讲地球流浪的电影",
                   "我可能想看那部讲地球流浪的电影",
                   {{"可能想看那部讲地球流浪的电影", "星海", K::work, M::replace}},
                   {resolution("可能想看那部讲地球流浪的电影", R"(["星海"])")},
                   "我可能想看那部讲地球流浪的电影（《星海》）",
                   1,
                   0},
        ReviewCase{"digit",
                   "我想看那部讲2个地球的电影",
                   "我想看那部讲2个地球的电影",
                   {{"那部讲2个地球的电影", "星海", K::work, M::replace}},
                   {resolution("那部讲2个地球的电影", R"(["星海"])")},
                   "我想看那部讲2个地球的电影（《星海》）",
                   1,
                   0},
        ReviewCase{"keep phrase",
                   "我想看那部讲地球流浪的电影，保留原话",
                   kT,
                   {{kD, "星海", K::work, M::replace}},
                   {resolution(kD, R"(["星海"])")},
                   "我想看那部讲地球流浪的电影（《星海》）",
                   1,
                   0},
        ReviewCase{"not identifying only",
                   kT,
                   kT,
                   {{kD, "星海", K::work, M::replace}},
                   {resolution(kD, R"(["星海"])", "work", R"(,"matches_all_clues":true)", true, false)},
                   "我想看那部讲地球流浪的电影（《星海》）",
                   1,
                   0},
        ReviewCase{"inside an open title",
                   kT,
                   "我想看《合集 那部讲地球流浪的电影",
                   {{kD, "星海", K::work, M::replace}},
                   {resolution(kD, R"(["星海"])")},
                   "我想看《合集 那部讲地球流浪的电影",
                   0,
                   1},
        ReviewCase{"open title, annotated",
                   kT,
                   "我想看《合集 那部讲地球流浪的电影",
                   {{kD, "星海", K::work, M::annotate}},
                   {resolution(kD, R"(["星海"])")},
                   "我想看《合集 那部讲地球流浪的电影（《星海》）",
                   1,
                   0},
        ReviewCase{"no matches_all_clues",
                   kT,
                   kT,
                   {{kD, "星海", K::work, M::replace}},
                   {resolution(kD, R"(["星海"])", "work", "")},
                   kT,
                   0,
                   1},
        ReviewCase{"not unique",
                   kT,
                   kT,
                   {{kD, "星海", K::work, M::replace}},
                   {resolution(kD, R"(["星海"])", "work", R"(,"matches_all_clues":true)", false)},
                   kT,
                   0,
                   1},
        ReviewCase{"kind differs",
                   kT,
                   kT,
                   {{kD, "星海", K::work, M::replace}},
                   {resolution(kD, R"(["星海"])", "term")},
                   kT,
                   0,
                   1},
        ReviewCase{"no names", kT, kT, {{kD, "星海", K::work, M::replace}}, {resolution(kD, "[]")}, kT, 0, 1},
        ReviewCase{
            "other name", kT, kT, {{kD, "星海", K::work, M::replace}}, {resolution(kD, R"(["远山"])")}, kT, 0, 1},
        ReviewCase{"touching descriptions",
                   "我想看那部电影那本小说",
                   "我想看那部电影那本小说",
                   {{"那部电影", "星海", K::work, M::annotate}, {"那本小说", "远山", K::work, M::replace}},
                   {resolution("那本小说", R"(["远山"])"), resolution("那部电影", R"(["星海"])")},
                   "我想看那部电影（《星海》）《远山》",
                   2,
                   0},
        ReviewCase{"one of two withheld",
                   "我想看那部电影那本小说",
                   "我想看那部电影，那本小说。",
                   {{"那部电影", "星海", K::work, M::annotate}, {"那本小说", "远山", K::work, M::annotate}},
                   {resolution("那部电影", R"(["星海"])"), resolution("那本小说", R"(["近水"])")},
                   "我想看那部电影（《星海》），那本小说。",
                   1,
                   1}),
    [](const ::testing::TestParamInfo<ReviewCase>& param_info) {
      // googletest accepts only letters, digits and underscores in these names, so "open title,
      // annotated" becomes open_title__annotated.
      std::string n = param_info.param.name;
      for (auto& ch : n) {
        // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// Two codes are told apart: fewer verdicts than proposals is incomplete, while a verdict that
// breaks a rule is invalid. The count is compared first. The last row has the right count but
// repeats one description, so it is invalid and not incomplete.
TEST(CompletionReviewFailures, RefusesBadAnswers) {
  const CompletionDraft one{kT, {{kD, "星海", K::work, M::replace}}};
  const CompletionDraft two{"我想看那部电影那本小说",
                            {{"那部电影", "星海", K::work, M::annotate}, {"那本小说", "远山", K::work, M::annotate}}};
  // A verdict that would be accepted by itself, so the rows using it fail for what surrounds it.
  const std::string ok = resolution(kD, R"(["星海"])");
  struct Case {
    // A pointer, so the rows share the two drafts above without copying them.
    const CompletionDraft* draft;
    std::string answer;
    std::string error;
  } cases[] = {
      {&one, R"({"resolutions":[)" + ok + R"(],"reason":"x"})", "invalid_completion_review"},
      {&one, review({resolution(kD, R"(["星海"])", "work", R"(,"matches_all_clues":true,"reason":"x")")}),
       "invalid_completion_review"},
      {&one, review({resolution(kD, R"(["星海"])", "work", R"(,"matches_all_clues":null)")}),
       "invalid_completion_review"},
      {&one, review({resolution(kD, R"(["星海"])", "Work")}), "invalid_completion_review"},
      {&one, review({resolution(kD, R"(["星海",1])")}), "invalid_completion_review"},
      {&one, review({resolution(kD, R"(["a","b","c","d","e"])")}), "invalid_completion_review"},
      {&one, review({resolution(kD, R"([""])")}), "invalid_completion_review"},
      {&one, review({resolution(kD, R"(["a\u0001"])")}), "invalid_completion_review"},
      {&one, review({resolution(kD, "[\"" + std::string(161, 'a') + "\"]")}), "invalid_completion_review"},
      {&one, review({resolution("别的描述", R"(["星海"])")}), "invalid_completion_review"},
      {&one, "```" + review({ok}) + "```", "invalid_completion_review"},
      {&one, R"({"resolutions":[{"description":"那部讲地球流浪的电影","names":["星海"],"kind":"work","unique":true}]})",
       "invalid_completion_review"},
      {&one, R"({"resolutions":[],"resolutions":[]})", "invalid_completion_review"},
      {&one, review({}), "completion_review_incomplete"},
      {&two, review({resolution("那部电影", R"(["星海"])")}), "completion_review_incomplete"},
      {&two, review({resolution("那部电影", R"(["星海"])"), resolution("那部电影", R"(["星海"])")}),
       "invalid_completion_review"},
  };
  for (const auto& c : cases) {
    // The draft's text serves as the transcript too, which means no keep phrase plays a part in
    // these rows.
    auto r = review_completion(c.draft->text, c.draft->text, *c.draft, c.answer);
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error(), c.error) << c.answer;
  }
  // The description must be found once in the text the names go into.
  auto r = review_completion(kT, "我想看电影", one, review({ok}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "annotation_description_not_unique");
  // Five names are too many, four are fine.
  EXPECT_TRUE(review_completion(kT, kT, one, review({resolution(kD, R"(["a","b","c","星海"])")})));
}

// Each Chinese character here takes three bytes. In the first row 张三主演的 fills bytes 0 to 15, so
// the span runs from 15 to the end at 27.
TEST(CompletionReviewFailures, ObjectSpan) {
  struct Case {
    std::string text;
    // The last row starts at 9, past 我看了. The phrase is searched only within the description, and
    // the start is added back: 9 plus 15 gives 24.
    std::uint64_t start, end;
    DescriptionRange span;
  } cases[] = {
      {"张三主演的那部电影", 0, 27, {15, 27}}, {"张三演的电影", 0, 18, {12, 18}},
      {"那部张三演的", 0, 18, {0, 18}},        // the role phrase ends the description
      {"张三写的 ", 0, 13, {0, 13}},           // only white space after it
      {"他写的书，作者写的", 0, 27, {0, 27}},  // the last 作者写的 and the last 写的 both end it
      {"我看了那本他写的书", 9, 27, {24, 27}},
  };
  for (const auto& c : cases) EXPECT_EQ(object_span(c.text, c.start, c.end), c.span) << c.text;
}

}  // namespace
}  // namespace kiv
