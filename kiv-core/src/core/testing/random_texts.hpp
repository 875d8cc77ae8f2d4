#pragma once
// Random texts for the cases that compare a check with its reference: pieces
// joined at random, and an answer that keeps parts of a transcript, so the
// checks pass about as often as they fail.
#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace kiv::testing {

inline std::string random_text(std::mt19937& rng, std::span<const std::string_view> pieces, std::size_t max_pieces) {
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string out;
  const std::size_t n = std::uniform_int_distribution<std::size_t>(0, max_pieces)(rng);
  for (std::size_t i = 0; i < n; ++i) out += pieces[pick(rng)];
  return out;
}

inline std::string derived_text(std::mt19937& rng, std::span<const std::string_view> pieces,
                                std::string_view transcript) {
  std::string out;
  std::size_t at = 0;
  while (at < transcript.size()) {
    const std::size_t len = std::uniform_int_distribution<std::size_t>(1, 12)(rng);
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0: break;  // dropped
      case 1: out += random_text(rng, pieces, 2); break;
      default: out += transcript.substr(at, len);
    }
    at += len;
  }
  return out;
}

}  // namespace kiv::testing
