/*
 * Finds the sentences of a transcript that explain how a name is written and turns them into JSON
 * evidence. Quoted text is taken out first; the name before a greeting is then read from the whole
 * remaining text, and the same text is split into sentences. A sentence with 名字写 goes to
 * explicit_spelling; failing that, one with 前面的 goes to pointed_spelling together with the
 * greeting name. Both rely on explained_characters, and a sentence that does not parse yields no
 * object.
 */
#include "core/completion/spelling.hpp"

#include <vector>

#include "core/base/text_search.hpp"
#include "core/base/utf8.hpp"
#include "core/writing/writing.hpp"

namespace kiv {

namespace {

using text_search::all_cjk;

constexpr std::string_view kExplicitMarker = "名字写";
constexpr std::string_view kPointedMarker = "前面的";
constexpr std::string_view kExplicitRule = "这些才是名字的字；前面的解释词仅为释字参照，不能作为姓名";
constexpr std::string_view kPointedRule =
    "将指明位置按specified_spelling更正；长度不同表示可能只指一个字，保留姓名未被指明的部分。解释参照不是新人物";

bool is_name_trim(char32_t cp) { return cp == U' ' || cp == U'\n' || cp == U',' || cp == U'，'; }

// Removes the characters `drop` accepts from both ends.
template <class Pred>
std::string_view trim_by(std::string_view text, Pred drop) {
  while (!text.empty()) {
    auto c = text_search::char_at(text, 0);
    if (!drop(c->cp)) break;
    text.remove_prefix(c->length);
  }
  while (!text.empty()) {
    auto cp = text_search::char_before(text, text.size());
    if (!drop(*cp)) break;
    // char_before gives the code point without its byte length, so the length comes from encoding
    // it again. The clamp keeps remove_suffix within its precondition.
    const std::size_t len = utf8::encode(*cp).size();
    text.remove_suffix(len <= text.size() ? len : text.size());
  }
  return text;
}

bool is_short_cjk(std::string_view text) {
  const std::size_t n = utf8::char_count(text);
  return n >= 1 && n <= 4 && all_cjk(text);
}

// Takes what stands before the first 你好, or before 您好 when there is no 你好 anywhere. A prefix that
// is empty after trimming, longer than four characters or not all CJK gives no name.
std::optional<std::string> greeting_name(std::string_view u) {
  std::size_t at = text_search::find(u, "你好");
  if (at == std::string_view::npos) at = text_search::find(u, "您好");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim_by(u.substr(0, at), is_name_trim);
  if (!is_short_cjk(name)) return std::nullopt;
  return std::string(name);
}

// Splits at the sentence separators; the last piece may be empty.
std::vector<std::string_view> sentences(std::string_view u) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < u.size()) {
    auto c = text_search::char_at(u, pos);
    const char32_t cp = c->cp;
    // Commas do not split, so a greeting and an explanation after a comma stay in one sentence.
    if (cp == U'!' || cp == U';' || cp == U'。' || cp == U'！' || cp == U'；') {
      out.push_back(u.substr(start, pos - start));
      start = pos + c->length;
    }
    pos += c->length;
  }
  out.push_back(u.substr(start));
  return out;
}

// The caller has already found the marker, so k is a valid offset. The text after it is cut at
// commas and 、, and each piece is explained on its own: 弓长的张、立早的章 gives 张 and 章, spelled 张章.
std::optional<json::Value> explicit_spelling(std::string_view sentence) {
  const std::size_t k = text_search::find(sentence, kExplicitMarker);
  const std::string_view rest = sentence.substr(k + kExplicitMarker.size());
  std::vector<std::string> characters;
  std::size_t start = 0;
  std::size_t pos = 0;
  bool failed = false;
  auto take_piece = [&](std::string_view piece) {
    piece = utf8::trim(piece);
    // Empty pieces are skipped, so doubled commas do not matter. One piece that names nothing
    // rejects the whole sentence instead of leaving a partly spelled name.
    if (piece.empty() || failed) return;
    auto named = explained_characters(piece);
    if (!named) {
      failed = true;
      return;
    }
    characters.push_back(std::move(*named));
  };
  while (pos < rest.size()) {
    auto c = text_search::char_at(rest, pos);
    if (c->cp == U',' || c->cp == U'、' || c->cp == U'，') {
      take_piece(rest.substr(start, pos - start));
      start = pos + c->length;
    }
    pos += c->length;
  }
  take_piece(rest.substr(start));
  // The limit counts pieces; one piece may itself name up to four characters.
  if (failed || characters.empty() || characters.size() > 4) return std::nullopt;

  std::string spelled;
  for (const auto& ch : characters) spelled += ch;
  json::Value obj = json::Value::object();
  obj["kind"] = "explicit_name_spelling";
  obj["rule"] = kExplicitRule;
  obj["scope_from_transcript"] = std::string(sentence.substr(0, k));
  obj["source_clause"] = std::string(kExplicitMarker) + std::string(rest);
  obj["specified_characters"] = characters;
  obj["spelled_name"] = spelled;
  return obj;
}

// Reads 前面的X是Y, where X ends at the first 是 and Y is its explanation: 前面的芳是方向的方 gives X 芳 and
// spelling 方. Without a greeting the object is still made, with both name fields null.
std::optional<json::Value> pointed_spelling(std::string_view sentence, const std::optional<std::string>& greeting) {
  const std::string_view rest = sentence.substr(sentence.find(kPointedMarker) + kPointedMarker.size());
  const std::size_t is_at = rest.find("是");
  if (is_at == std::string_view::npos) return std::nullopt;
  const std::string_view x = rest.substr(0, is_at);
  const std::string_view y = rest.substr(is_at + std::string_view("是").size());
  auto s = explained_characters(y);
  if (!s) return std::nullopt;
  const std::size_t x_chars = utf8::char_count(x);
  if (x_chars < 1 || x_chars > 4) return std::nullopt;

  json::Value expected = nullptr;
  if (greeting) {
    // X already has the explained spelling here, so the greeting need not contain it. With
    // greeting 王方 and X 王芳, equal in length, the whole name becomes 王芳.
    if (x == *s && x_chars >= 2 && utf8::char_count(*greeting) == x_chars) {
      expected = *s;
    } else if (text_search::count_disjoint(*greeting, x) == 1) {
      // X occurs exactly once, so the place to replace is certain: 王芳 becomes 王方. In 芳芳 the count
      // is two and expected stays null.
      std::string e = *greeting;
      e.replace(e.find(x), x.size(), *s);
      expected = e;
    }
  }
  json::Value obj = json::Value::object();
  obj["expected_greeting_name"] = expected;
  obj["kind"] = "pointed_spelling";
  obj["original_greeting_name"] = greeting ? json::Value(*greeting) : json::Value(nullptr);
  obj["rule"] = kPointedRule;
  obj["scope_from_transcript"] = std::string(kPointedMarker) + std::string(x);
  obj["source_clause"] = std::string(kPointedMarker) + std::string(rest);
  obj["specified_spelling"] = *s;
  return obj;
}

}  // namespace

std::optional<std::string> explained_characters(std::string_view explanation) {
  const std::size_t at = explanation.rfind("的");
  if (at == std::string_view::npos) return std::nullopt;
  // White space is trimmed once, before the end marks go, so a space in front of a mark remains
  // and is_short_cjk refuses the tail.
  std::string_view tail = utf8::trim(explanation.substr(at + std::string_view("的").size()));
  while (!tail.empty()) {
    const char32_t last = *text_search::char_before(tail, tail.size());
    if (last != U'。' && last != U'！' && last != U'；' && last != U'!' && last != U';') break;
    tail.remove_suffix(utf8::encode(last).size());
  }
  if (!is_short_cjk(tail)) return std::nullopt;
  return std::string(tail);
}

json::Value extract_spelling_evidence(std::string_view transcript) {
  json::Value out = json::Value::array();
  const std::string u = text_outside_quotes(transcript);
  // Any of these words turns evidence off for the whole transcript. The test runs on u, so words
  // inside quotes do not count.
  if (text_search::contains_any(u, {"原样", "逐字", "变化过程", "记录变化"})) return out;
  const auto greeting = greeting_name(u);
  for (const std::string_view sentence : sentences(u)) {
    std::optional<json::Value> obj;
    if (text_search::find(sentence, kExplicitMarker) != std::string_view::npos) {
      obj = explicit_spelling(sentence);
    } else if (text_search::find(sentence, kPointedMarker) != std::string_view::npos) {
      obj = pointed_spelling(sentence, greeting);
    }
    if (obj) {
      out.push_back(std::move(*obj));
      if (out.size() == kMaxSpellingEvidence) break;
    }
  }
  return out;
}

}  // namespace kiv
