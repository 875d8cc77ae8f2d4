/*
 * Finds byte substrings and reads the characters around a byte position. Pattern prepares one
 * needle to run over many haystacks, while SubstringIndex prepares one text to answer for many
 * patterns; neither changes after its constructor. The free functions keep no state:
 * count_disjoint and contains_any are loops over find.
 */
#include "core/base/text_search.hpp"

#include <string.h>

#include <algorithm>

#include "core/base/utf8.hpp"

namespace kiv::text_search {

Pattern::Pattern(std::string_view needle) : needle_(needle), border_(needle.size(), 0) {
  std::size_t k = 0;
  // border_[i] becomes the length of the longest proper prefix of the needle that also ends at i;
  // "aabaa" gives 0 1 0 1 2. A mismatch falls back to the next shorter border, so earlier bytes
  // are not compared afresh.
  for (std::size_t i = 1; i < needle_.size(); ++i) {
    while (k > 0 && needle_[k] != needle_[i]) k = border_[k - 1];
    if (needle_[k] == needle_[i]) ++k;
    border_[i] = static_cast<std::uint32_t>(k);
  }
}

bool Pattern::found_in(std::string_view haystack) const {
  bool found = false;
  for_each_match(haystack, [&](std::size_t) {
    found = true;
    return false;
  });
  return found;
}

SubstringIndex::SubstringIndex(std::string_view text) {
  // State 0 looks its edges up in this table, so each slot must read as "no edge" before the first
  // call of target.
  std::fill(std::begin(root_edges_), std::end(root_edges_), -1);
  states_.reserve(2 * text.size() + 2);
  edges_.reserve(3 * text.size() + 2);
  states_.push_back({-1, 0, -1});
  std::int32_t last = 0;
  for (const char ch : text) {
    const auto c = static_cast<std::uint8_t>(ch);
    const auto cur = static_cast<std::int32_t>(states_.size());
    states_.push_back({-1, states_[last].len + 1, -1});
    std::int32_t p = last;
    // Walks the suffixes of the text so far, longest first, and gives each an edge on c until one
    // already has it.
    while (p != -1 && target(p, c) == -1) {
      add_edge(p, c, cur);
      p = states_[p].link;
    }
    if (p == -1) {
      states_[cur].link = 0;
    } else {
      const std::int32_t q = target(p, c);
      // q's longest string is exactly p's plus c, hence a suffix of the new prefix, and can be
      // linked as it is.
      if (states_[p].len + 1 == states_[q].len) {
        states_[cur].link = q;
      } else {
        // Otherwise q also holds longer strings that are not suffixes here, so the shorter ones
        // move to a clone. In "abb" the second b finds root's edge to "ab" (0 + 1 != 2), and a
        // clone of length 1 takes over "b".
        const auto clone = static_cast<std::int32_t>(states_.size());
        states_.push_back({states_[q].link, states_[p].len + 1, -1});
        for (std::int32_t e = states_[q].first_edge; e != -1; e = edges_[e].next) {
          add_edge(clone, edges_[e].byte, edges_[e].target);
        }
        while (p != -1) {
          const std::int32_t e = edge_of(p, c);
          if (e == -1 || edges_[e].target != q) break;
          edges_[e].target = clone;
          p = states_[p].link;
        }
        states_[q].link = clone;
        states_[cur].link = clone;
      }
    }
    last = cur;
  }
}

std::int32_t SubstringIndex::edge_of(std::int32_t state, std::uint8_t byte) const {
  // The root can have up to 256 edges, so it is read from a table; other states walk their linked
  // list.
  if (state == 0) return root_edges_[byte];
  for (std::int32_t e = states_[state].first_edge; e != -1; e = edges_[e].next) {
    if (edges_[e].byte == byte) return e;
  }
  return -1;
}

std::int32_t SubstringIndex::target(std::int32_t state, std::uint8_t byte) const {
  const std::int32_t e = edge_of(state, byte);
  return e == -1 ? -1 : edges_[e].target;
}

void SubstringIndex::add_edge(std::int32_t state, std::uint8_t byte, std::int32_t to) {
  const auto e = static_cast<std::int32_t>(edges_.size());
  edges_.push_back({states_[state].first_edge, to, byte});
  states_[state].first_edge = e;
  if (state == 0) root_edges_[byte] = e;
}

bool SubstringIndex::contains(std::string_view pattern) const {
  std::int32_t s = 0;
  for (const char ch : pattern) {
    s = target(s, static_cast<std::uint8_t>(ch));
    if (s == -1) return false;
  }
  return true;
}

std::optional<char32_t> char_before(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos > text.size()) return std::nullopt;
  // Steps back over continuation bytes, at most four bytes in all. For "a中" and pos 4 it stops at
  // 1, and 1 + 3 = 4 confirms the character ends at pos.
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) --start;
  auto d = utf8::decode(text, start);
  if (!d || start + d->length != pos) return char32_t{0xFFFD};
  return d->cp;
}

std::optional<CharAt> char_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  auto d = utf8::decode(text, pos);
  if (!d) return CharAt{0xFFFD, 1};
  return CharAt{d->cp, d->length};
}

std::size_t find(std::string_view haystack, std::string_view needle, std::size_t from) {
  // Must come first, since the subtraction below would wrap around for a larger `from`.
  if (from > haystack.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* hit = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  if (hit == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
}

std::size_t count_disjoint(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t pos = find(text, needle); pos != std::string_view::npos;
       pos = find(text, needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (find(text, n) != std::string_view::npos) return true;
  }
  return false;
}

bool all_cjk(std::string_view text) {
  if (text.empty()) return false;
  bool ok = true;
  utf8::for_each(text, [&](char32_t cp, std::size_t, std::size_t) {
    if (cp < 0x4E00 || cp > 0x9FFF) ok = false;
  });
  return ok;
}

}  // namespace kiv::text_search
