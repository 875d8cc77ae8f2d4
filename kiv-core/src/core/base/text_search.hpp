#pragma once
// Searches that stay linear on hostile text: model answers and transcripts
// can be long, repetitive and crafted, so the text engine never runs a
// search whose cost is the product of two lengths.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::text_search {

// Knuth–Morris–Pratt over bytes: finding all (overlapping) occurrences costs
// O(|haystack| + |needle|) whatever the texts hold.
class Pattern {
 public:
  explicit Pattern(std::string_view needle);

  // Calls fn(offset) for every occurrence, overlapping ones included, from
  // the left; fn answers false to stop. An empty needle matches nowhere.
  template <class Fn>
  void for_each_match(std::string_view haystack, Fn&& fn) const;

  bool found_in(std::string_view haystack) const;

 private:
  std::string needle_;
  std::vector<std::uint32_t> border_;
};

// A suffix automaton of one text: after a linear build, `contains` answers
// whether a pattern is a substring in O(|pattern|).
class SubstringIndex {
 public:
  explicit SubstringIndex(std::string_view text);
  bool contains(std::string_view pattern) const;

 private:
  struct State {
    std::int32_t link;
    std::uint32_t len;
    std::int32_t first_edge;
  };
  struct Edge {
    std::int32_t next;
    std::int32_t target;
    std::uint8_t byte;
  };
  std::int32_t target(std::int32_t state, std::uint8_t byte) const;
  std::int32_t edge_of(std::int32_t state, std::uint8_t byte) const;
  void add_edge(std::int32_t state, std::uint8_t byte, std::int32_t to);

  std::vector<State> states_;
  std::vector<Edge> edges_;
  std::int32_t root_edges_[256];
};

// The character that ends just before byte `pos` (nullopt at the start).
std::optional<char32_t> char_before(std::string_view text, std::size_t pos);
// The character starting at byte `pos` (nullopt at the end). Malformed bytes
// read as U+FFFD of length 1.
struct CharAt {
  char32_t cp;
  std::size_t length;
};
std::optional<CharAt> char_at(std::string_view text, std::size_t pos);

// The first occurrence of needle at or after `from` (npos when none); a
// two-way search, linear whatever the texts hold.
std::size_t find(std::string_view haystack, std::string_view needle, std::size_t from = 0);

// Counts occurrences without overlap (an empty needle counts none).
std::size_t count_disjoint(std::string_view text, std::string_view needle);

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles);

// Only CJK unified ideographs U+4E00–U+9FFF (and at least one of them).
bool all_cjk(std::string_view text);

template <class Fn>
void Pattern::for_each_match(std::string_view haystack, Fn&& fn) const {
  const std::size_t m = needle_.size();
  if (m == 0 || haystack.size() < m) return;
  std::size_t k = 0;
  for (std::size_t i = 0; i < haystack.size(); ++i) {
    const char c = haystack[i];
    while (k > 0 && needle_[k] != c) k = border_[k - 1];
    if (needle_[k] == c) ++k;
    if (k == m) {
      if (!fn(i + 1 - m)) return;
      k = border_[k - 1];
    }
  }
}

}  // namespace kiv::text_search
