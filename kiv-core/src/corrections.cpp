/*
 * Keeps a book of corrections, in which each group maps wrong aliases to one correct phrase.
 * Phrases are first brought to a normal form; aliases are then compared by a looser match key that
 * ignores ASCII case and the width of white space. Both editing paths, merging a book and adding
 * pairs, build a candidate, validate it and only then replace the groups, so a failure leaves the
 * book unchanged. The JSON functions convert only the form and leave the rules to validation.
 */
#include "corrections.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "base/text_ops.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace kiv::corrections {

namespace {

std::unexpected<std::string> fail_with(std::string_view message) { return fail(std::string(message)); }

bool is_line_break(char32_t cp) { return cp == U'\n' || cp == U'\r'; }

std::size_t alias_total(std::span<const Group> groups) {
  std::size_t n = 0;
  for (const auto& g : groups) n += g.aliases.size();
  return n;
}

}  // namespace

Result<std::string> normalize_phrase(std::string_view text) {
  // Validity is checked before trimming and NFC. The remaining checks look at the result, so
  // surrounding white space does not count towards the limit, which is in characters, not bytes.
  if (!utf8::is_valid(text)) return fail_with(kInvalidPhrase);
  std::string out = unicode::nfc(utf8::trim(text));
  if (out.empty() || has_control_chars(out) || utf8::char_count(out) > kMaxPhraseChars) {
    return fail_with(kInvalidPhrase);
  }
  return out;
}

namespace {

// The match key of text that is already NFC.
std::string key_of_nfc(std::string_view normalized) {
  std::string key;
  key.reserve(normalized.size());
  bool in_run = false;
  utf8::for_each(normalized, [&](char32_t cp, std::size_t pos, std::size_t len) {
    // A run of white space becomes one space, but line breaks are copied as they are and end the
    // run. "Foo \t BAR" gives "foo bar".
    if (utf8::is_white_space(cp) && !is_line_break(cp)) {
      if (!in_run) key.push_back(' ');
      in_run = true;
      return;
    }
    in_run = false;
    // Only ASCII letters are folded; "É" and "é" keep separate keys.
    if (cp >= U'A' && cp <= U'Z') {
      key.push_back(static_cast<char>(cp - U'A' + U'a'));
    } else {
      key.append(normalized, pos, len);
    }
  });
  return key;
}

// The limits and phrase rules; with `normalized`, every phrase's normal form
// in book order (each group's phrase, then its aliases).
Status check_limits(std::span<const Group> groups, std::vector<std::string>* normalized) {
  if (groups.size() > kMaxGroups) return fail_with(kBookTooLarge);
  if (groups.empty()) return {};
  // The alias limit applies to the whole book, not to each group. Both size limits come before any
  // phrase is normalized, so an oversized book is refused cheaply.
  if (alias_total(groups) > kMaxAliases) return fail_with(kBookTooLarge);
  for (const auto& g : groups) {
    auto correct = normalize_phrase(g.correct);
    if (!correct) return fail_with(kInvalidPhrase);
    // A null pointer means the caller wants only the checks. Otherwise the order written here is
    // the one validate_book reads back.
    if (normalized) normalized->push_back(std::move(*correct));
    if (g.aliases.empty()) return fail_with(kEmptyGroup);
    for (const auto& a : g.aliases) {
      auto wrong = normalize_phrase(a.wrong);
      if (!wrong) return fail_with(kInvalidPhrase);
      if (normalized) normalized->push_back(std::move(*wrong));
    }
  }
  return {};
}

}  // namespace

// Composing first gives "é" the same key whether it was typed as one character or as a letter plus
// an accent.
std::string match_key(std::string_view text) { return key_of_nfc(unicode::nfc(text)); }

Status check_book_limits(std::span<const Group> groups) { return check_limits(groups, nullptr); }

Status validate_book(const Book& book) {
  std::vector<std::string> normalized;
  normalized.reserve(book.groups.size() + alias_total(book.groups));
  if (auto s = check_limits(book.groups, &normalized); !s) return s;
  std::unordered_set<std::string> phrases;
  std::unordered_set<std::string> keys;
  phrases.reserve(book.groups.size());
  keys.reserve(normalized.size());
  // Walks the normal forms in the order check_limits stored them. A first group with two aliases
  // uses entries 0, 1 and 2, and the next group starts at 3.
  std::size_t next = 0;
  for (const auto& g : book.groups) {
    // Correct phrases are compared by normal form, so "Foo" and "foo" may be two groups.
    if (!phrases.insert(std::move(normalized[next++])).second) return fail_with(kDuplicateGroup);
    for (std::size_t i = 0; i < g.aliases.size(); ++i) {
      // The key set spans all groups, so an alias belongs to one group at most, whatever its case
      // or spacing.
      if (!keys.insert(key_of_nfc(normalized[next++])).second) return fail_with(kConflictingAlias);
    }
  }
  return {};
}

Status normalize_book(Book& book) {
  // Once this passes, every phrase is known to normalize, which is why the results below are
  // dereferenced without a check.
  if (auto s = check_book_limits(book.groups); !s) return s;
  std::vector<Group> merged;
  // Per merged group: its aliases by match key.
  std::vector<std::unordered_map<std::string, std::size_t>> keys;
  std::unordered_map<std::string, std::size_t> by_phrase;
  for (const auto& g : book.groups) {
    std::string c = *normalize_phrase(g.correct);
    auto [it, fresh] = by_phrase.try_emplace(c, merged.size());
    const std::size_t target = it->second;
    if (fresh) {
      merged.push_back({c, g.enabled, {}});
      keys.emplace_back();
    } else {
      // When groups merge, one disabled copy disables the result; repeated aliases follow the same
      // rule.
      merged[target].enabled = merged[target].enabled && g.enabled;
    }
    // These references stay valid because neither vector grows during the alias loop.
    Group& t = merged[target];
    auto& tkeys = keys[target];
    for (const auto& a : g.aliases) {
      std::string w = *normalize_phrase(a.wrong);
      // The comparison is exact, so "ios" stays as an alias of "iOS" while an identical alias is
      // dropped.
      if (w == c) continue;
      // The current size is the index the new alias is about to get. If the key exists, the first
      // spelling stays and only the flag is combined.
      auto [kit, new_key] = tkeys.try_emplace(match_key(w), t.aliases.size());
      if (new_key) {
        t.aliases.push_back({std::move(w), a.enabled});
      } else {
        t.aliases[kit->second].enabled = t.aliases[kit->second].enabled && a.enabled;
      }
    }
  }
  // Dropping identical aliases can empty a group, and validate_book refuses empty groups. Erasing
  // must wait until here because by_phrase holds indices into this vector.
  std::erase_if(merged, [](const Group& g) { return g.aliases.empty(); });
  Book candidate{book.revision, book.enabled, std::move(merged)};
  // Merging settles repeats within a group only; the same alias in two groups still fails here.
  if (auto s = validate_book(candidate); !s) return s;
  book.groups = std::move(candidate.groups);
  return {};
}

Status add_correction_pairs(Book& book, std::span<const Pair> pairs) {
  // Works on a copy, so a bad pair late in the list also undoes the earlier ones.
  std::vector<Group> groups = book.groups;
  for (const auto& pair : pairs) {
    auto c = normalize_phrase(pair.correct);
    if (!c) return fail(c.error());
    auto w = normalize_phrase(pair.wrong);
    if (!w) return fail(w.error());
    if (*w == *c) continue;
    const std::string k = match_key(*w);
    const Group* owner = nullptr;
    // The search includes pairs added earlier in this call, so two pairs that give one alias
    // different phrases conflict.
    for (const auto& g : groups) {
      for (const auto& a : g.aliases) {
        if (match_key(a.wrong) == k) {
          // The pointer is used only before this round appends anything, since growing the vector
          // would invalidate it.
          owner = &g;
          break;
        }
      }
      if (owner) break;
    }
    if (owner) {
      if (owner->correct != *c) {
        return fail(fmt::format("「{}」已属于「{}」，请在个人纠错中调整 / Alias already belongs to another group", *w,
                                owner->correct));
      }
      // The alias is already in the right group; its enabled flag is left alone, so adding it
      // again does not switch it back on.
      continue;
    }
    bool added = false;
    for (auto& g : groups) {
      if (g.correct == *c) {
        g.aliases.push_back({*w, true});
        added = true;
        break;
      }
    }
    if (!added) groups.push_back({*c, true, {{*w, true}}});
  }
  // Validation covers the old groups too, so the call also fails if they break a rule or the
  // additions exceed a limit.
  Book candidate{book.revision, book.enabled, std::move(groups)};
  if (auto s = validate_book(candidate); !s) return s;
  book.groups = std::move(candidate.groups);
  return {};
}

// ---- JSON form ----

namespace {

Status refuse_repeated_keys(const json::Document& doc, const json::Value& node) {
  if (const std::string* key = doc.repeated_key(node)) return fail(fmt::format("duplicate field `{}`", *key));
  return {};
}

}  // namespace

Result<Book> parse_book(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return fail(doc.error());
  const json::Value& root = doc->root();
  if (auto s = refuse_repeated_keys(*doc, root); !s) return fail(s.error());
  // Unknown fields are tolerated at the top level but refused inside groups and aliases.
  json::Reader r(*doc, root, json::Unknown::skip);
  Book book;
  book.revision = r.u64("revision");
  book.enabled = r.boolean("enabled");
  const json::Value& groups = r.array("groups");
  // The groups are read only if the top-level fields were good; otherwise finish below reports the
  // error.
  if (r.ok()) {
    book.groups.reserve(groups.size());
    for (const auto& gv : groups) {
      if (auto s = refuse_repeated_keys(*doc, gv); !s) return fail(s.error());
      json::Reader gr = r.nested(gv, json::Unknown::refuse);
      Group g;
      g.correct = gr.string("correct");
      g.enabled = gr.boolean("enabled");
      const json::Value& aliases = gr.array("aliases");
      if (gr.ok()) {
        g.aliases.reserve(aliases.size());
        for (const auto& av : aliases) {
          if (auto s = refuse_repeated_keys(*doc, av); !s) return fail(s.error());
          json::Reader ar = gr.nested(av, json::Unknown::refuse);
          Alias a;
          a.wrong = ar.string("wrong");
          a.enabled = ar.boolean("enabled");
          if (auto s = ar.finish(); !s) return fail(s.error());
          g.aliases.push_back(std::move(a));
        }
      }
      if (auto s = gr.finish(); !s) return fail(s.error());
      book.groups.push_back(std::move(g));
    }
  }
  if (auto s = r.finish(); !s) return fail(s.error());
  // Limits, phrases and duplicates have not been checked at this point; validate_book does that.
  return book;
}

// Writes the field names parse_book reads. A field added to a group or alias must be added there
// too, or the reader will refuse the output.
json::Ordered book_to_value(const Book& book) {
  json::Ordered groups = json::Ordered::array();
  for (const auto& g : book.groups) {
    json::Ordered aliases = json::Ordered::array();
    for (const auto& a : g.aliases) {
      json::Ordered av = json::Ordered::object();
      av["wrong"] = a.wrong;
      av["enabled"] = a.enabled;
      aliases.push_back(std::move(av));
    }
    json::Ordered gv = json::Ordered::object();
    gv["correct"] = g.correct;
    gv["enabled"] = g.enabled;
    gv["aliases"] = std::move(aliases);
    groups.push_back(std::move(gv));
  }
  json::Ordered out = json::Ordered::object();
  out["revision"] = book.revision;
  out["enabled"] = book.enabled;
  out["groups"] = std::move(groups);
  return out;
}

std::string book_to_json(const Book& book) { return json::write(book_to_value(book)); }

}  // namespace kiv::corrections
