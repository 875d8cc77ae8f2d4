#pragma once
// The personal correction book: its records and rules, the exchange file
// reader with the import merge, and the matcher that offers corrections in a
// finished result. Pure functions: nothing here reads or writes anything.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace kiv {
class AhoCorasick;
}

namespace kiv::corrections {

// ---- Messages ----
inline constexpr std::string_view kInvalidPhrase =
    "词语不能为空、超过160个字符或包含控制字符 / Invalid correction phrase";
inline constexpr std::string_view kBookTooLarge =
    "个人纠错超过2000组或10000个错误写法 / Correction library is too large";
inline constexpr std::string_view kEmptyGroup = "纠错组缺少错误写法 / Empty correction group";
inline constexpr std::string_view kDuplicateGroup = "重复正确词条 / Duplicate correction group";
inline constexpr std::string_view kConflictingAlias = "错误写法对应多个记录 / Conflicting correction alias";
inline constexpr std::string_view kFileTooLarge = "纠错文件超过16 MiB / Correction file exceeds 16 MiB";
inline constexpr std::string_view kInvalidFile =
    "纠错文件格式无效，请使用个人纠错 JSON / Invalid personal corrections JSON";
inline constexpr std::string_view kUnsupportedVersion = "不支持此纠错文件版本 / Unsupported correction file version";
inline constexpr std::string_view kInvalidTimestamp = "导出日期格式无效 / Invalid export timestamp";
inline constexpr std::string_view kIndexFailed = "无法构建纠错索引 / Could not build correction index";
inline constexpr std::string_view kTooManySuggestions =
    "本次纠错命中过多，请取消并分段输入 / Too many suggestions; cancel and split this input";
inline constexpr std::string_view kInvalidSelection = "纠错选择已过期 / Invalid correction selection";
inline constexpr std::string_view kStaleSelection = "纠错位置重叠或内容已变化 / Overlapping or stale correction";

// ---- Limits ----
inline constexpr std::size_t kMaxGroups = 2000;
inline constexpr std::size_t kMaxAliases = 10000;
inline constexpr std::size_t kMaxPhraseChars = 160;
inline constexpr std::size_t kMaxSuggestions = 512;
inline constexpr std::size_t kMaxExchangeBytes = 16u * 1024u * 1024u;
inline constexpr std::string_view kExchangeFormat = "kiv-personal-corrections";
inline constexpr std::uint32_t kExchangeSchemaVersion = 1;

// ---- Records ----
struct Alias {
  std::string wrong;
  bool enabled = true;
  bool operator==(const Alias&) const = default;
};

struct Group {
  std::string correct;
  bool enabled = true;
  std::vector<Alias> aliases;
  bool operator==(const Group&) const = default;
};

struct Book {
  std::uint64_t revision = 0;
  bool enabled = true;
  std::vector<Group> groups;
  bool operator==(const Book&) const = default;
};

// One correction the user confirmed in a result.
struct Pair {
  std::string wrong;
  std::string correct;
};

// ---- Phrase forms ----

// Trimmed (Unicode White_Space), NFC, 1 to 160 characters, no control
// characters (below U+0020, U+007F–U+009F, U+2028, U+2029). Text that is not
// valid UTF-8 is refused as well.
Result<std::string> normalize_phrase(std::string_view text);

// NFC; each run of white space other than LF and CR becomes one space; A–Z
// become a–z; everything else stays.
std::string match_key(std::string_view text);

// ---- Book rules ----
Status check_book_limits(std::span<const Group> groups);
Status validate_book(const Book& book);
// Normalises phrases, merges groups of equal phrase and aliases of equal key,
// drops aliases that spell their own phrase and groups left empty, then
// validates. On failure the book is unchanged.
Status normalize_book(Book& book);
// Adds confirmed corrections: all pairs or none.
Status add_correction_pairs(Book& book, std::span<const Pair> pairs);

// The stored JSON form: every key required, repeated keys refused, unknown
// keys skipped at the top level and refused inside groups and aliases. The
// error text is the JSON reader's.
Result<Book> parse_book(std::string_view text);
// Compact JSON with the members in declared order.
std::string book_to_json(const Book& book);
json::Ordered book_to_value(const Book& book);

// ---- Exchange file and import ----
struct Exchange {
  std::string format;
  std::uint32_t schema_version = 0;
  std::string exported_at;
  std::vector<Group> groups;  // as the file has them (not normalised)
};

struct ImportConflict {
  std::string key;       // match key of the wrong form
  std::string wrong;     // the form as the file has it, normalised
  std::string existing;  // the phrase owning it in the book (or earlier in the merge), or empty
  std::string incoming;  // the file group's phrase
  bool operator==(const ImportConflict&) const = default;
};

struct ImportMerge {
  Book book;
  std::vector<ImportConflict> conflicts;
  std::uint64_t added_groups = 0;
  std::uint64_t added_aliases = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t skipped = 0;
};

// Conflict key -> chosen correct phrase (empty: keep the book's own record).
using ImportChoices = std::map<std::string, std::string, std::less<>>;

// Reads an exchange file's text (at most 16 MiB; leading byte-order marks
// skipped) strictly and checks version, export time and limits.
Result<Exchange> import_corrections_file(std::string_view text);
// True for an RFC 3339 date-time as the exchange file may carry it.
bool is_rfc3339_date_time(std::string_view text);
// Merges the file's groups into `book` (left unchanged).
Result<ImportMerge> merge_correction_import(const Book& book, std::span<const Group> groups,
                                            const ImportChoices& choices);
// [{"existing","incoming","key","wrong"}...]
json::Value import_conflict_to_json(std::span<const ImportConflict> conflicts);

// ---- Matcher ----
struct CorrectionSuggestion {
  std::uint64_t index = 0;
  std::uint64_t start = 0;  // UTF-8 byte offsets into the searched text
  std::uint64_t end = 0;    // exclusive
  std::string found;
  std::string correct;
  bool operator==(const CorrectionSuggestion&) const = default;
};

struct CorrectionIndex {
  // For pattern i, the phrase that replaces it.
  std::vector<std::string> replacements;
  // Absent for a disabled book or one without enabled aliases. Shared and
  // immutable, so copies of an index are cheap.
  std::shared_ptr<const AhoCorasick> matcher;
};

Result<CorrectionIndex> build_correction_index(const Book& book);
// Suggestions in `text`; none when `text` or `transcript` asks for verbatim
// keeping. Fails beyond 512 suggestions.
Result<std::vector<CorrectionSuggestion>> find_corrections(const CorrectionIndex& index, std::string_view text,
                                                           std::string_view transcript);
Result<std::string> apply_correction_selection(std::string_view text, std::span<const CorrectionSuggestion> suggestions,
                                               std::span<const std::uint64_t> selected);
bool has_verbatim_request(std::string_view text);

}  // namespace kiv::corrections
