#include "aho_corasick.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace kiv {

Result<AhoCorasick> AhoCorasick::build(std::span<const std::string> patterns) {
  if (patterns.size() >= kNone) return fail("too many patterns");
  for (const auto& p : patterns) {
    if (p.empty()) return fail("empty pattern");
    if (p.size() >= kNone) return fail("pattern too long");
  }

  AhoCorasick ac;
  ac.pattern_length_.reserve(patterns.size());
  for (const auto& p : patterns) ac.pattern_length_.push_back(static_cast<std::uint32_t>(p.size()));

  // Pattern numbers in byte order of their texts; equal texts keep their
  // numbering order. Every trie node is a prefix shared by a contiguous run
  // of this order.
  std::vector<std::uint32_t> order(patterns.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return patterns[a] < patterns[b]; });

  // Breadth-first construction: node ids are handed out level by level, so
  // a node's children (appended while it is visited) form one run of edges.
  struct Span {
    std::uint32_t lo, hi, depth;
  };
  // The trie has at most one node per pattern byte, plus the root.
  std::size_t bound = 1;
  for (const auto& p : patterns) bound += p.size();
  if (bound >= kNone) return fail("automaton too large");
  std::vector<Span> spans;
  spans.reserve(bound);
  spans.push_back({0, static_cast<std::uint32_t>(order.size()), 0});
  ac.edge_begin_.reserve(bound + 1);
  ac.edge_byte_.reserve(bound);
  ac.edge_target_.reserve(bound);
  ac.output_begin_.reserve(bound);
  ac.output_count_.reserve(bound);
  ac.edge_begin_.push_back(0);
  for (std::size_t n = 0; n < spans.size(); ++n) {
    const Span sp = spans[n];
    std::uint32_t lo = sp.lo;
    // Patterns that end here sort first within the run.
    while (lo < sp.hi && patterns[order[lo]].size() == sp.depth) ++lo;
    ac.output_begin_.push_back(sp.lo);
    ac.output_count_.push_back(lo - sp.lo);
    while (lo < sp.hi) {
      const auto byte = static_cast<std::uint8_t>(patterns[order[lo]][sp.depth]);
      std::uint32_t hi = lo + 1;
      while (hi < sp.hi && static_cast<std::uint8_t>(patterns[order[hi]][sp.depth]) == byte) ++hi;
      ac.edge_byte_.push_back(byte);
      ac.edge_target_.push_back(static_cast<std::uint32_t>(spans.size()));
      spans.push_back({lo, hi, sp.depth + 1});
      lo = hi;
    }
    ac.edge_begin_.push_back(static_cast<std::uint32_t>(ac.edge_byte_.size()));
  }
  const std::size_t nodes = spans.size();
  spans = {};
  ac.edge_begin_.shrink_to_fit();
  ac.edge_byte_.shrink_to_fit();
  ac.edge_target_.shrink_to_fit();
  ac.output_begin_.shrink_to_fit();
  ac.output_count_.shrink_to_fit();
  ac.output_ids_ = std::move(order);

  for (std::uint32_t e = ac.edge_begin_[0]; e < ac.edge_begin_[1]; ++e)
    ac.root_next_[ac.edge_byte_[e]] = ac.edge_target_[e];

  // Failure links, parents before children (ids are breadth-first).
  ac.fail_.assign(nodes, 0);
  for (std::uint32_t u = 0; u < nodes; ++u) {
    for (std::uint32_t e = ac.edge_begin_[u]; e < ac.edge_begin_[u + 1]; ++e) {
      const std::uint32_t v = ac.edge_target_[e];
      ac.fail_[v] = (u == 0) ? 0 : ac.next(ac.fail_[u], ac.edge_byte_[e]);
    }
  }
  ac.output_link_.assign(nodes, kNone);
  for (std::uint32_t v = 1; v < nodes; ++v) {
    const std::uint32_t f = ac.fail_[v];
    ac.output_link_[v] = ac.output_count_[f] ? f : ac.output_link_[f];
  }
  return ac;
}

std::uint32_t AhoCorasick::next(std::uint32_t state, std::uint8_t byte) const {
  while (state != 0) {
    const auto first = edge_byte_.begin() + edge_begin_[state];
    const auto last = edge_byte_.begin() + edge_begin_[state + 1];
    const auto it = std::lower_bound(first, last, byte);
    if (it != last && *it == byte) return edge_target_[static_cast<std::size_t>(it - edge_byte_.begin())];
    state = fail_[state];
  }
  return root_next_[byte];
}

std::size_t AhoCorasick::memory_bytes() const {
  return sizeof(*this) + edge_begin_.capacity() * 4 + edge_byte_.capacity() + edge_target_.capacity() * 4 +
         fail_.capacity() * 4 + output_link_.capacity() * 4 + output_begin_.capacity() * 4 +
         output_count_.capacity() * 4 + output_ids_.capacity() * 4 + pattern_length_.capacity() * 4;
}

}  // namespace kiv
