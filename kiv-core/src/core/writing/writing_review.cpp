// Output review: a refined text against its transcript (quotations,
// constraint words, numbers).
#include <algorithm>

#include "core/base/utf8.hpp"
#include "core/writing/writing.hpp"

namespace kiv {

namespace {

constexpr std::string_view kConstraintWords[] = {"不要",   "不能",   "先别", "只读",    "还没",
                                                 "未验证", "不确定", "可能", "等我确认"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

void line_number_tokens(std::string_view line, std::vector<std::string>& out) {
  line = utf8::trim_start(line);
  std::size_t digits = 0;
  while (digits < line.size() && is_ascii_digit(line[digits])) ++digits;
  // A leading list marker is dropped so that adding or removing numbering does not look like a
  // changed number: "1. 买3个" yields only "3". "1.5" lacks the space after the dot and stays a
  // number.
  if (digits > 0) {
    const std::string_view rest = line.substr(digits);
    if (rest.starts_with(". ") || rest.starts_with(") ") || rest.starts_with("、")) {
      std::size_t i = digits;
      while (i < line.size()) {
        if (line[i] == '\t' || line[i] == ' ' || line[i] == ')' || line[i] == '.') {
          ++i;
        } else if (line.substr(i).starts_with("、")) {
          i += std::string_view("、").size();
        } else {
          break;
        }
      }
      line = line.substr(i);
    }
  }
  // Every byte of a multi-byte character is neither a digit nor '.', so a
  // byte walk splits exactly where a character walk would.
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t end = pos;
    while (end < line.size() && (is_ascii_digit(line[end]) || line[end] == '.')) ++end;
    std::string_view piece = line.substr(pos, end - pos);
    // A run of dots alone is no number. Outer dots are sentence marks, so "3.5." gives "3.5".
    if (std::ranges::any_of(piece, is_ascii_digit)) {
      while (piece.starts_with('.')) piece.remove_prefix(1);
      while (piece.ends_with('.')) piece.remove_suffix(1);
      out.emplace_back(piece);
    }
    // Skips the byte that ended the run, so the walk advances even when the run was empty.
    pos = end + 1;
  }
}

}  // namespace

std::vector<std::string> number_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // Markers count only at the start of a line, hence the split into lines. A '\r' is removed only
  // where a '\n' follows it.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    line_number_tokens(line, out);
    pos = end + 1;
  }
  return out;
}

// Each loop stops at its first finding and each code has one source, so no code repeats and
// sorting is enough.
std::vector<std::string> review_constraints(std::string_view transcript, std::string_view refined) {
  std::vector<std::string> codes;
  for (const auto& q : quoted_stretches(transcript)) {
    if (!q.content.empty() && refined.find(q.content) == std::string_view::npos) {
      codes.emplace_back("protected_quote_changed");
      break;
    }
  }
  for (auto w : kConstraintWords) {
    if (transcript.find(w) != std::string_view::npos && refined.find(w) == std::string_view::npos) {
      codes.emplace_back("constraint_requires_review");
      break;
    }
  }
  // Compares order, count and spelling: swapping two numbers, or writing "3" for "3.0", is
  // reported.
  if (number_tokens(transcript) != number_tokens(refined)) codes.emplace_back("numbers_require_review");
  std::ranges::sort(codes);
  return codes;
}

}  // namespace kiv
