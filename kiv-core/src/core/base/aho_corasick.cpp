#include "core/base/aho_corasick.hpp"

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

  // The sorted patterns side by side in one buffer, for cache-friendly
  // scans of one byte position across a run.
  std::string flat;
  std::vector<std::uint32_t> offset;  // start of sorted pattern i in `flat`
  offset.reserve(order.size() + 1);
  for (std::uint32_t id : order) {
    if (flat.size() + patterns[id].size() >= kNone) return fail("automaton too large");
    offset.push_back(static_cast<std::uint32_t>(flat.size()));
    flat += patterns[id];
  }
  offset.push_back(static_cast<std::uint32_t>(flat.size()));
  const auto length = [&](std::uint32_t i) { return offset[i + 1] - offset[i]; };
  const auto byte_at = [&](std::uint32_t i, std::uint32_t depth) {
    return static_cast<std::uint8_t>(flat[offset[i] + depth]);
  };

  // Breadth-first construction, one level at a time: node ids are handed
  // out level by level, so a node's children (appended while it is visited)
  // form one run of edges. Each node is the run [lo, hi) of sorted patterns
  // sharing its prefix.
  struct Run {
    std::uint32_t lo, hi;
  };
  std::vector<Run> level{{0, static_cast<std::uint32_t>(order.size())}};
  std::vector<Run> next_level;
  std::size_t next_id = 1;
  // At most one node per pattern byte, plus the root. Reserving the bound
  // only maps address space; pages are touched as the tables fill, and no
  // table is moved while it grows.
  const std::size_t bound = flat.size() + 1;
  ac.edge_begin_.reserve(bound + 1);
  ac.edge_byte_.reserve(bound);
  ac.edge_target_.reserve(bound);
  ac.output_begin_.reserve(bound);
  ac.output_count_.reserve(bound);
  ac.edge_begin_.push_back(0);
  for (std::uint32_t depth = 0; !level.empty(); ++depth) {
    next_level.clear();
    for (const Run run : level) {
      std::uint32_t lo = run.lo;
      // Patterns that end here sort first within the run.
      while (lo < run.hi && length(lo) == depth) ++lo;
      ac.output_begin_.push_back(run.lo);
      ac.output_count_.push_back(lo - run.lo);
      while (lo < run.hi) {
        const std::uint8_t byte = byte_at(lo, depth);
        std::uint32_t hi = lo + 1;
        while (hi < run.hi && byte_at(hi, depth) == byte) ++hi;
        if (next_id >= kNone - 1) return fail("automaton too large");
        ac.edge_byte_.push_back(byte);
        ac.edge_target_.push_back(static_cast<std::uint32_t>(next_id++));
        next_level.push_back({lo, hi});
        lo = hi;
      }
      ac.edge_begin_.push_back(static_cast<std::uint32_t>(ac.edge_byte_.size()));
    }
    std::swap(level, next_level);
  }
  const std::size_t nodes = next_id;
  flat = {};
  offset = {};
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

std::vector<std::size_t> AhoCorasick::first_occurrences(std::string_view text) const {
  std::vector<std::size_t> first(pattern_length_.size(), std::string_view::npos);
  if (fail_.empty()) return first;
  // A node is marked the first time a match ends at it; every node on a
  // marked node's output chain is marked with it, so a walk stops at the
  // first marked node.
  std::vector<bool> seen(fail_.size(), false);
  std::size_t missing = first.size();
  std::uint32_t state = 0;
  for (std::size_t i = 0; i < text.size() && missing > 0; ++i) {
    state = next(state, static_cast<std::uint8_t>(text[i]));
    for (std::uint32_t s = output_count_[state] ? state : output_link_[state]; s != kNone && !seen[s];
         s = output_link_[s]) {
      seen[s] = true;
      const std::uint32_t* ids = output_ids_.data() + output_begin_[s];
      missing -= output_count_[s];
      for (std::uint32_t k = 0; k < output_count_[s]; ++k) first[ids[k]] = i + 1 - pattern_length_[ids[k]];
    }
  }
  return first;
}

std::size_t AhoCorasick::memory_bytes() const {
  // Bytes in use (reserved but untouched capacity is not counted).
  return sizeof(*this) + edge_begin_.size() * 4 + edge_byte_.size() + edge_target_.size() * 4 + fail_.size() * 4 +
         output_link_.size() * 4 + output_begin_.size() * 4 + output_count_.size() * 4 + output_ids_.size() * 4 +
         pattern_length_.size() * 4;
}

}  // namespace kiv
