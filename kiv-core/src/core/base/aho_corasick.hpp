#pragma once
// A byte-level Aho-Corasick automaton that reports every occurrence of every
// pattern, overlapping ones included.
//
// Transitions are stored sparsely (children of a node are a sorted run of
// (byte, target) edges in one flat array), so memory grows with the number of
// trie nodes, not with 256 times it: a book of 10,000 patterns of 160
// characters stays within tens of megabytes. The trie is laid out in
// breadth-first order straight from the sorted patterns, without per-node
// allocations.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace kiv {

class AhoCorasick {
 public:
  // Builds the automaton over the patterns (pattern i keeps number i).
  // Fails on an empty pattern or when the trie would exceed its 32-bit node
  // numbering. Repeated patterns are allowed; each is reported.
  static Result<AhoCorasick> build(std::span<const std::string> patterns);

  std::size_t pattern_count() const { return pattern_length_.size(); }
  std::size_t node_count() const { return fail_.size(); }
  // Bytes of the automaton's tables in use.
  std::size_t memory_bytes() const;

  // Calls on_match(pattern, start, end) for every occurrence in `text`
  // (byte offsets, end exclusive), in order of `end`; at one end position
  // the longer patterns come first, and among patterns of equal length the
  // lower number first. A callback returning false stops the search.
  template <class Fn>
  void for_each_match(std::string_view text, Fn&& on_match) const;

  // For every pattern, the start of its first occurrence in `text` (npos
  // when it does not occur). Linear in the text and the automaton however
  // the patterns nest in one another: each suffix chain is walked once.
  std::vector<std::size_t> first_occurrences(std::string_view text) const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  std::uint32_t next(std::uint32_t state, std::uint8_t byte) const;

  // Node n's edges are edge_byte_/edge_target_[edge_begin_[n], edge_begin_[n+1]),
  // sorted by byte.
  std::vector<std::uint32_t> edge_begin_;
  std::vector<std::uint8_t> edge_byte_;
  std::vector<std::uint32_t> edge_target_;
  std::vector<std::uint32_t> fail_;
  // Nearest proper suffix state that ends at least one pattern, or kNone.
  std::vector<std::uint32_t> output_link_;
  // Patterns ending exactly at node n: output_ids_[output_begin_[n], +output_count_[n]).
  std::vector<std::uint32_t> output_begin_;
  std::vector<std::uint32_t> output_count_;
  std::vector<std::uint32_t> output_ids_;
  std::vector<std::uint32_t> pattern_length_;
  // Transitions of the root for every byte (the hottest state).
  std::uint32_t root_next_[256] = {};
};

template <class Fn>
void AhoCorasick::for_each_match(std::string_view text, Fn&& on_match) const {
  if (fail_.empty()) return;
  std::uint32_t state = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    state = next(state, static_cast<std::uint8_t>(text[i]));
    for (std::uint32_t s = output_count_[state] ? state : output_link_[state]; s != kNone; s = output_link_[s]) {
      const std::uint32_t* ids = output_ids_.data() + output_begin_[s];
      for (std::uint32_t k = 0; k < output_count_[s]; ++k) {
        const std::uint32_t id = ids[k];
        const std::size_t end = i + 1;
        if (!on_match(static_cast<std::size_t>(id), end - pattern_length_[id], end)) return;
      }
    }
  }
}

}  // namespace kiv
