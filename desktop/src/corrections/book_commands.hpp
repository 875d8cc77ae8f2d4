#pragma once
// The book page's two commands: save an edited book against the revision the
// page last saw, and undo the last stored change of the book.
#include <cstdint>

#include "context/app_state.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/corrections/corrections.hpp"

namespace kiv::corrections {

inline constexpr std::string_view kUndoBookChanged = "词库已变化 / Library changed";
inline constexpr std::string_view kNothingToUndo = "没有可撤销的词库变更 / Nothing to undo";
inline constexpr std::string_view kUndoRevisionExhausted = "Revision exhausted";

// The `book` argument read as a Book (all three members required); the JSON
// reader's message otherwise.
Result<Book> book_from_argument(const json::Value& value);

// Normalises the book (before any lock), then stores it in a transaction of
// its own; answers the stored book (the unchanged current one when nothing
// changed).
Result<json::Value> save_correction_book(AppState& state, Book book, std::uint64_t revision);

// Restores the undo copy as revision + 1 and removes it, in one transaction.
Result<json::Value> undo_correction_book(AppState& state, std::uint64_t revision);

// The book as the pages receive it.
json::Value book_to_answer(const Book& book);

}  // namespace kiv::corrections
