// The correction-book exchange file: its strict reader and the merge of an
// imported file into the book.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/corrections/corrections.hpp"

namespace kiv::corrections {

namespace {

std::unexpected<std::string> fail_with(std::string_view message) { return fail(std::string(message)); }

// ---- RFC 3339 ----

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  // Checks the bounds first, so a caller may pass positions past the end. After a failure value
  // may hold a partial number and must not be used.
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; is_rfc3339_date_time checks the month before it
// calls this.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && is_leap_year(y)) ? 29 : kDays[m - 1];
}

// ---- Strict document reader ----

Status refuse_repeated_keys(const json::Document& doc, const json::Value& node) {
  if (doc.repeated_key(node)) return fail_with(kInvalidFile);
  return {};
}

// Reads level by level, with a nested reader for each group and alias. Repeated keys are checked
// at each level before its members are read. Every failure gives the same kInvalidFile, so the
// caller cannot tell which member was at fault.
Result<Exchange> read_exchange(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return fail_with(kInvalidFile);
  const json::Value& root = doc->root();
  if (!refuse_repeated_keys(*doc, root)) return fail_with(kInvalidFile);
  json::Reader r(*doc, root, json::Unknown::refuse);
  Exchange ex;
  ex.format = r.string("format");
  ex.schema_version = r.u32("schema_version");
  ex.exported_at = r.string("exported_at");
  const json::Value& groups = r.array("groups");
  if (!r.ok()) return fail_with(kInvalidFile);
  ex.groups.reserve(groups.size());
  for (const auto& gv : groups) {
    if (!refuse_repeated_keys(*doc, gv)) return fail_with(kInvalidFile);
    json::Reader gr = r.nested(gv, json::Unknown::refuse);
    Group g;
    g.correct = gr.string("correct");
    g.enabled = gr.boolean("enabled");
    const json::Value& aliases = gr.array("aliases");
    if (!gr.ok()) return fail_with(kInvalidFile);
    g.aliases.reserve(aliases.size());
    for (const auto& av : aliases) {
      if (!refuse_repeated_keys(*doc, av)) return fail_with(kInvalidFile);
      json::Reader ar = gr.nested(av, json::Unknown::refuse);
      Alias a;
      a.wrong = ar.string("wrong");
      a.enabled = ar.boolean("enabled");
      if (!ar.finish()) return fail_with(kInvalidFile);
      g.aliases.push_back(std::move(a));
    }
    if (!gr.finish()) return fail_with(kInvalidFile);
    ex.groups.push_back(std::move(g));
  }
  if (!r.finish()) return fail_with(kInvalidFile);
  return ex;
}

}  // namespace

// Walks fixed positions: the date in 0 to 9, a separator at 10, the time in 11 to 18, then an
// optional fraction and a required offset. The order of the || terms matters: a length test stands
// before each direct index, and the month is in range before days_in_month uses it. Second 60
// passes at first and is settled at the end, once the offset is known.
bool is_rfc3339_date_time(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-') return false;
  if (!digits(s, 5, 2, month) || month < 1 || month > 12 || s.size() < 8 || s[7] != '-') return false;
  if (!digits(s, 8, 2, day) || day < 1 || day > days_in_month(year, month)) return false;
  // Any single-byte character separates date and time.
  if (s.size() < 11 || static_cast<unsigned char>(s[10]) >= 0x80) return false;
  if (!digits(s, 11, 2, hour) || hour > 23 || s.size() < 14 || s[13] != ':') return false;
  if (!digits(s, 14, 2, minute) || minute > 59 || s.size() < 17 || s[16] != ':') return false;
  if (!digits(s, 17, 2, second) || second > 60) return false;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t first = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == first) return false;
  }
  if (pos >= s.size()) return false;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || oh > 23 || pos + 3 >= s.size() || s[pos + 3] != ':') return false;
    if (!digits(s, pos + 4, 2, om) || om > 59) return false;
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  if (second == 60) {
    // A leap second is inserted at the end of a UTC day: the local time,
    // taken back to UTC, must read 23:59.
    const int utc = ((hour * 60 + minute - offset_minutes) % 1440 + 1440) % 1440;
    // 07:59:60+08:00 gives 479 - 480 = -1, wrapped to 1439, which is 23:59. 08:00:60+08:00 gives 0
    // and is refused.
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

// The size is tested before parsing, so an oversized text is never parsed. Format and version are
// compared only after the strict read, so a malformed file reports kInvalidFile whatever its
// version. The groups come back as read; merge_correction_import normalises them.
Result<Exchange> import_corrections_file(std::string_view text) {
  if (text.size() > kMaxExchangeBytes) return fail_with(kFileTooLarge);
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto ex = read_exchange(text);
  if (!ex) return ex;
  if (ex->format != kExchangeFormat || ex->schema_version != kExchangeSchemaVersion) {
    return fail_with(kUnsupportedVersion);
  }
  if (!is_rfc3339_date_time(ex->exported_at)) return fail_with(kInvalidTimestamp);
  if (auto s = check_book_limits(ex->groups); !s) return fail(s.error());
  return ex;
}

// ---- Merge ----

namespace {

// The book being built by a merge: groups never move (removed ones are
// marked), so group numbers stay valid while aliases come and go.
class WorkingBook {
 public:
  explicit WorkingBook(const std::vector<Group>& groups) {
    for (const auto& g : groups) {
      Entry e{g, {}, true};
      // keys[j] is the match key of aliases[j]; add and remove_key change both lists together to
      // keep it so.
      for (const auto& a : g.aliases) e.keys.push_back(match_key(a.wrong));
      push(std::move(e));
    }
  }

  // The phrase of the first group holding an alias of key k.
  const std::string* owner(const std::string& k) const {
    // The answer points into groups_, which a later add may reallocate, so it must be read before
    // the next add.
    auto it = owners_.find(k);
    if (it == owners_.end() || it->second.empty()) return nullptr;
    return &groups_[it->second.front()].group.correct;
  }

  // Appends the alias to the first group of the phrase, or to a new group;
  // answers whether a group was created.
  bool add(const std::string& phrase, bool group_enabled, Alias alias, std::string key) {
    // groups_.size() stands for "no live group found". Removed groups of the same phrase are
    // passed over, so such a phrase starts a new group at the end.
    std::size_t target = groups_.size();
    if (auto it = by_phrase_.find(phrase); it != by_phrase_.end()) {
      for (std::size_t id : it->second) {
        if (groups_[id].live) {
          target = id;
          break;
        }
      }
    }
    const bool created = target == groups_.size();
    // The new entry starts without keys, so the shared steps below record alias, key and owner
    // once. The reference e is taken after push, which may move the entries.
    if (created) push(Entry{{phrase, group_enabled, {}}, {}, true});
    Entry& e = groups_[target];
    e.group.aliases.push_back(std::move(alias));
    e.keys.push_back(key);
    auto& ids = owners_[std::move(key)];
    // Keeps the numbers ascending, since owner takes the front one as the first group in book
    // order.
    ids.insert(std::lower_bound(ids.begin(), ids.end(), target), target);
    return created;
  }

  // Removes every alias of key k, then every group left without aliases.
  void remove_key(const std::string& k) {
    if (auto it = owners_.find(k); it != owners_.end()) {
      for (std::size_t id : it->second) {
        Entry& e = groups_[id];
        // Runs backwards so that erasing does not shift entries still to be visited.
        for (std::size_t j = e.keys.size(); j-- > 0;) {
          if (e.keys[j] == k) {
            e.keys.erase(e.keys.begin() + static_cast<std::ptrdiff_t>(j));
            e.group.aliases.erase(e.group.aliases.begin() + static_cast<std::ptrdiff_t>(j));
          }
        }
      }
      owners_.erase(it);
    }
    for (std::size_t id = 0; id < groups_.size(); ++id) {
      Entry& e = groups_[id];
      if (!e.live || !e.group.aliases.empty()) continue;
      // A group is marked dead only when it has no aliases left, so no key in owners_ leads to a
      // removed group.
      e.live = false;
    }
  }

  std::vector<Group> take() {
    std::vector<Group> out;
    for (auto& e : groups_) {
      if (e.live) out.push_back(std::move(e.group));
    }
    return out;
  }

 private:
  struct Entry {
    Group group;
    std::vector<std::string> keys;
    bool live;
  };

  void push(Entry e) {
    const std::size_t id = groups_.size();
    by_phrase_[e.group.correct].push_back(id);
    for (const auto& k : e.keys) {
      auto& ids = owners_[k];
      // A group with two aliases of one key is listed once. Since id is the highest number so far,
      // comparing with the last entry is enough.
      if (ids.empty() || ids.back() != id) ids.push_back(id);
    }
    groups_.push_back(std::move(e));
  }

  std::vector<Entry> groups_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_phrase_;
  // Key -> the groups holding it, in book order.
  std::unordered_map<std::string, std::vector<std::size_t>> owners_;
};

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const {
    return std::hash<std::string>{}(p.first) * 31u + std::hash<std::string>{}(p.second);
  }
};

}  // namespace

// Folds the file's groups, counts the groups claiming each key, then settles each alias against a
// working copy of the book. A key that nobody holds and one group claims is added; one already
// held by the same phrase, with no rival claim, is a duplicate. The rest are conflicts, settled by
// choices or else by the book's earlier owner. Conflicts are reported even when settled, and an
// alias that loses counts as skipped.
Result<ImportMerge> merge_correction_import(const Book& book, std::span<const Group> groups,
                                            const ImportChoices& choices) {
  if (auto s = check_book_limits(groups); !s) return fail(s.error());
  ImportMerge out;

  // The file's groups merged among themselves, as the book editor would.
  std::vector<Group> incoming;
  // incoming_keys[g][a] is the match key of incoming[g].aliases[a]; the settling loop reads both
  // by the same indices.
  std::vector<std::vector<std::string>> incoming_keys;
  {
    std::unordered_map<std::string, std::size_t> by_phrase;
    std::vector<std::unordered_map<std::string, std::size_t>> key_index;
    for (const auto& g : groups) {
      const std::string c = *normalize_phrase(g.correct);
      auto [it, fresh] = by_phrase.try_emplace(c, incoming.size());
      if (fresh) {
        incoming.push_back({c, g.enabled, {}});
        incoming_keys.emplace_back();
        key_index.emplace_back();
      } else {
        // A phrase listed twice stays enabled only if each listing is enabled. Aliases of equal
        // key follow the same rule below, and the first spelling is kept.
        incoming[it->second].enabled = incoming[it->second].enabled && g.enabled;
      }
      Group& target = incoming[it->second];
      auto& keys = incoming_keys[it->second];
      for (const auto& a : g.aliases) {
        std::string w = *normalize_phrase(a.wrong);
        // Compares the spelling, not the match key, so github for GitHub is kept although only the
        // case differs.
        if (w == c) {
          ++out.skipped;
          continue;
        }
        std::string k = match_key(w);
        auto [kit, new_key] = key_index[it->second].try_emplace(k, target.aliases.size());
        if (new_key) {
          target.aliases.push_back({std::move(w), a.enabled});
          keys.push_back(std::move(k));
        } else {
          auto& held = target.aliases[kit->second];
          held.enabled = held.enabled && a.enabled;
          ++out.duplicates;
        }
      }
    }
  }

  // How many file groups claim each key.
  std::unordered_map<std::string, std::size_t> claimants;
  // Keys are unique within a folded group, so this counts groups, not aliases.
  for (const auto& keys : incoming_keys) {
    for (const auto& k : keys) ++claimants[k];
  }

  // Who owned each key in the book before the merge.
  std::unordered_map<std::string, std::string> previous_owner;
  // try_emplace keeps the first holder in book order. The map is filled before the loop, so
  // changes to the working book leave it alone.
  for (const auto& g : book.groups) {
    for (const auto& a : g.aliases) previous_owner.try_emplace(match_key(a.wrong), g.correct);
  }

  WorkingBook working(book.groups);
  std::unordered_set<std::pair<std::string, std::string>, PairHash> recorded;
  for (std::size_t gi = 0; gi < incoming.size(); ++gi) {
    const Group& g = incoming[gi];
    for (std::size_t ai = 0; ai < g.aliases.size(); ++ai) {
      const Alias& a = g.aliases[ai];
      const std::string& k = incoming_keys[gi][ai];
      // local is the owner now, previous the owner before the merge. They differ once an earlier
      // pass of this loop has moved or added the key.
      const std::string* local = working.owner(k);
      auto prev_it = previous_owner.find(k);
      const std::string* previous = prev_it == previous_owner.end() ? nullptr : &prev_it->second;
      const bool single = claimants[k] < 2;

      if (!local && single) {
        if (working.add(g.correct, g.enabled, a, k)) ++out.added_groups;
        ++out.added_aliases;
        continue;
      }
      if (local && *local == g.correct && single) {
        ++out.duplicates;
        continue;
      }
      const std::string existing = previous ? *previous : local ? *local : std::string();
      if (recorded.insert({k, g.correct}).second) out.conflicts.push_back({k, a.wrong, existing, g.correct});
      // If the book gives k to A and the file offers B, no choice resolves to A and B is skipped,
      // while choosing B moves the key. With neither an earlier owner nor a choice, nothing
      // resolves and the claim is skipped. An empty choice equals no phrase, so the book's record
      // stays.
      const std::string* resolution = nullptr;
      if (auto c = choices.find(k); c != choices.end()) {
        resolution = &c->second;
      } else {
        resolution = previous;
      }
      if (resolution && *resolution == g.correct) {
        if (local && *local == g.correct) {
          ++out.duplicates;
          continue;
        }
        // The old record goes first, so the key does not end up with two owners. This can also
        // drop a group left empty.
        if (local) working.remove_key(k);
        if (working.add(g.correct, g.enabled, a, k)) ++out.added_groups;
        ++out.added_aliases;
      } else {
        ++out.skipped;
      }
    }
  }

  out.book = Book{book.revision, book.enabled, working.take()};
  // Book and file can each keep the rules while their merge breaks one, so the result is validated
  // as a whole. On failure only the error is returned, and the caller's book is unchanged.
  if (auto s = validate_book(out.book); !s) return fail(s.error());
  return out;
}

json::Value import_conflict_to_json(std::span<const ImportConflict> conflicts) {
  json::Value out = json::Value::array();
  for (const auto& c : conflicts) {
    json::Value v = json::Value::object();
    v["existing"] = c.existing;
    v["incoming"] = c.incoming;
    v["key"] = c.key;
    v["wrong"] = c.wrong;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace kiv::corrections
