#pragma once
// The stored correction book: the rows `personal_corrections` (the current
// book) and `personal_corrections_undo` (the book before its last stored
// change) of the key/value table, with optimistic revisions.
//
// Every function runs on the one open connection while the caller holds the
// database mutex; none of them begins or ends a transaction.
#include <cstdint>
#include <string_view>

#include "core/base/result.hpp"
#include "core/corrections/corrections.hpp"

struct sqlite3;

namespace kiv::corrections {

inline constexpr std::string_view kInvalidStoredBook =
    "个人纠错数据无法读取，请先导出备份再检查 / Invalid local corrections data";
inline constexpr std::string_view kBookChanged = "词库已变化，请刷新后重试 / Correction library changed; refresh first";
inline constexpr std::string_view kRevisionExhausted = "Correction revision exhausted";

// The current book, validated; the default book (revision 0, enabled, no
// groups) when nothing is stored. Writes nothing.
Result<Book> load_correction_book(sqlite3* db);

// Upserts the book as the current one.
Status write_correction_book(sqlite3* db, const Book& book);

// Stores `book` over the current book when `expected` is the current
// revision: the new book gets revision expected + 1, and the current book
// becomes the undo copy. A book equal to the current one (revisions aside) is
// not written; the current book is answered. Runs inside the caller's
// transaction, which the caller rolls back on failure.
Result<Book> store_correction_book(sqlite3* db, Book book, std::uint64_t expected);

}  // namespace kiv::corrections
