/*
 * Moves the correction book to and from exchange files that the user picks in a dialog. Export
 * reads the book, renders it as JSON text and puts it in place through a temporary file. Import
 * takes two steps that share the pending slot in Transfers: preview parses the file, reports what
 * a merge would do and keeps the groups with a token and the book revision; commit repeats the
 * merge with the user's choices and saves only while token and revision still match. A later
 * preview replaces the pending one. Commit takes the transfers lock before the database lock.
 */
#include "corrections/exchange_transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/files.hpp"
#include "base/replace_file.hpp"
#include "core/base/utf8.hpp"
#include "corrections/book_store.hpp"
#include "corrections/result_corrections.hpp"

namespace kiv::correction_io {

namespace {

using corrections::Book;
using corrections::Group;

std::unexpected<std::string> fail_with(std::string_view text) { return fail(std::string(text)); }

constexpr std::size_t kExportNameAttempts = 65536;

// The lock ends with this call, so callers get a snapshot. Commit loads the book itself because it
// has to hold the lock until the save.
Result<Book> load_book(AppState& state) {
  auto db = state.database.lock();
  return corrections::load_correction_book(db->handle());
}

json::Value preview_answer(std::uint64_t token, std::uint64_t revision, const corrections::ImportMerge& merge) {
  json::Value v = json::Value::object();
  v["token"] = token;
  v["revision"] = revision;
  v["added_groups"] = merge.added_groups;
  v["added_aliases"] = merge.added_aliases;
  v["duplicates"] = merge.duplicates;
  v["skipped"] = merge.skipped;
  v["conflicts"] = corrections::import_conflict_to_json(merge.conflicts);
  return v;
}

// An empty choice passes as a skip. Otherwise the phrase must be one that a conflict with the same
// key names: for GitHub against GitLab either passes and "Gitea" is refused. Choices whose key
// matches no conflict are not looked at.
Status check_choices(const std::vector<corrections::ImportConflict>& conflicts,
                     const corrections::ImportChoices& choices) {
  for (const auto& conflict : conflicts) {
    auto chosen = choices.find(conflict.key);
    if (chosen == choices.end()) return fail_with(kResolveEachConflict);
    if (chosen->second.empty()) continue;
    const bool offered = std::any_of(conflicts.begin(), conflicts.end(), [&](const auto& c) {
      return c.key == conflict.key && (c.existing == chosen->second || c.incoming == chosen->second);
    });
    if (!offered) return fail_with(kInvalidConflictChoice);
  }
  return {};
}

}  // namespace

std::string format_exported_at(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto nanos = time_point_cast<nanoseconds>(time);
  // Floor rounds down before 1970 too, so the time of day stays non-negative: one nanosecond
  // before the epoch gives 1969-12-31T23:59:59.999999999Z.
  const auto day = floor<days>(nanos);
  const year_month_day date(day);
  const hh_mm_ss clock(floor<nanoseconds>(nanos - day));
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto fraction = clock.subseconds().count();
  if (fraction != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 1 ns stays
    // "000000001", while 500000000 ns shrinks to "5". The fraction is not zero here, so the
    // trimming stops at a digit.
    std::string digits = fmt::format("{:09}", fraction);
    while (digits.ends_with('0')) digits.pop_back();
    out += "." + digits;
  }
  out += "Z";
  return out;
}

std::string exchange_document_text(std::span<const Group> groups, std::string_view exported_at) {
  // The order of the assignments below is the order of the members in the file.
  json::Ordered doc = json::Ordered::object();
  doc["format"] = corrections::kExchangeFormat;
  doc["schema_version"] = corrections::kExchangeSchemaVersion;
  doc["exported_at"] = exported_at;
  json::Ordered list = json::Ordered::array();
  for (const auto& g : groups) {
    json::Ordered group = json::Ordered::object();
    group["correct"] = g.correct;
    group["enabled"] = g.enabled;
    json::Ordered aliases = json::Ordered::array();
    for (const auto& a : g.aliases) {
      json::Ordered alias = json::Ordered::object();
      alias["wrong"] = a.wrong;
      alias["enabled"] = a.enabled;
      aliases.push_back(std::move(alias));
    }
    group["aliases"] = std::move(aliases);
    list.push_back(std::move(group));
  }
  doc["groups"] = std::move(list);
  return json::write_pretty(doc);
}

std::vector<Group> select_export_groups(const Book& book, const std::optional<std::vector<std::string>>& selected) {
  if (!selected) return book.groups;
  // The views point into `selected`, which outlives the set. An empty list is not the same as no
  // list: it selects nothing.
  const std::unordered_set<std::string_view> wanted(selected->begin(), selected->end());
  std::vector<Group> out;
  for (const auto& g : book.groups) {
    if (wanted.contains(g.correct)) out.push_back(g);
  }
  return out;
}

Result<json::Value> write_corrections_export(AppState& state, TransferDialogs& dialogs,
                                             const std::optional<std::vector<std::string>>& selected,
                                             const Clock& clock) {
  // The book is read before the dialog opens, so the database is not locked while the user
  // decides, and edits made meanwhile are not in the file.
  auto book = load_book(state);
  if (!book) return fail(book.error());
  const auto groups = select_export_groups(*book, selected);
  const std::string text = exchange_document_text(groups, format_exported_at(clock.now_precise()));
  // The same limit that preview applies, so an export is never too large to import again.
  if (text.size() > corrections::kMaxExchangeBytes) return fail_with(kExportTooLarge);

  auto chosen = run_transfer_dialog(dialogs, "corrections_export", kExportDialogInterrupted);
  if (!chosen) return fail(chosen.error());
  // The outer result carries a dialog error, the inner optional is empty when the user cancelled.
  if (!*chosen) return cancelled_answer();

  const std::filesystem::path target(**chosen);
  const auto folder = target.parent_path();
  if (folder.empty()) return fail_with(kExportNoFolder);
  // The temporary file sits beside the target, so replacing the target need not cross file
  // systems.
  auto temp = create_temp_file(
      folder, [] { return ".tmp" + random_alphanumeric(6); }, kExportNameAttempts);
  if (!temp) return fail_with(kExportFolderUnwritable);
  switch (write_and_replace(std::move(*temp), text, target)) {
    case ReplaceStep::write: return fail_with(kExportWriteFailed);
    case ReplaceStep::flush: return fail_with(kExportFlushFailed);
    case ReplaceStep::replace: return fail_with(kExportReplaceFailed);
    case ReplaceStep::done: break;
  }
  json::Value answer = json::Value::object();
  answer["groups"] = static_cast<std::uint64_t>(groups.size());
  return answer;
}

Result<json::Value> preview_correction_import(AppState& state, Transfers& transfers, TransferDialogs& dialogs) {
  auto chosen = run_transfer_dialog(dialogs, "corrections_import", kImportDialogInterrupted);
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return cancelled_answer();

  auto file = open_regular_file(**chosen);
  if (!file) return fail_with(kCorrectionFileUnreadable);
  // One byte beyond the limit is enough to tell a file of exactly the limit from a larger one,
  // without reading the rest.
  auto bytes = read_up_to(file->fd.get(), corrections::kMaxExchangeBytes + 1);
  if (!bytes) return fail_with(kCorrectionFileReadFailed);
  file->fd.reset();
  // The size first: the cut at the limit may split a character.
  if (bytes->size() > corrections::kMaxExchangeBytes) return fail_with(corrections::kFileTooLarge);
  if (!utf8::is_valid(*bytes)) return fail_with(kUseUtf8Json);
  auto exchange = corrections::import_corrections_file(*bytes);
  if (!exchange) return fail(exchange.error());
  bytes->clear();
  bytes->shrink_to_fit();

  auto book = load_book(state);
  if (!book) return fail(book.error());
  // Merged without choices just for the counts and conflicts; the merged book is not saved.
  auto merge = corrections::merge_correction_import(*book, exchange->groups, {});
  if (!merge) return fail(merge.error());

  // The counter advances outside the mutex, so of two previews at once the one that stores last
  // stays pending, whichever token is higher.
  const std::uint64_t token = transfers.next_token.fetch_add(1) + 1;
  {
    std::lock_guard lock(transfers.mutex);
    transfers.pending = PendingImport{std::move(exchange->groups), token, book->revision};
  }
  return preview_answer(token, book->revision, *merge);
}

void cancel_correction_import(Transfers& transfers, std::uint64_t token) {
  std::lock_guard lock(transfers.mutex);
  // A late cancel with an old token leaves a newer import in place.
  if (transfers.pending && transfers.pending->token == token) transfers.pending.reset();
}

Result<json::Value> commit_correction_import(AppState& state, Transfers& transfers, std::uint64_t token,
                                             const corrections::ImportChoices& choices) {
  // Held to the end, because `pending` refers into the slot that a preview or cancel could
  // otherwise replace.
  std::lock_guard transfers_lock(transfers.mutex);
  if (!transfers.pending || transfers.pending->token != token) return fail_with(kImportExpired);
  const PendingImport& pending = *transfers.pending;
  // Held from load to save, so the revision that was compared is still current when the book is
  // written.
  auto db = state.database.lock();
  auto book = corrections::load_correction_book(db->handle());
  if (!book) return fail(book.error());
  if (book->revision != pending.revision) return fail_with(kImportBookChanged);
  auto merge = corrections::merge_correction_import(*book, pending.groups, choices);
  if (!merge) return fail(merge.error());
  // The conflicts come out of the merge, so the choices can be checked only now, still ahead of
  // the save.
  if (auto s = check_choices(merge->conflicts, choices); !s) return fail(s.error());
  auto stored = save_book_in_transaction(*db, std::move(merge->book), pending.revision);
  if (!stored) return fail(stored.error());
  // Reached only after a successful save; the returns above leave the import pending for another
  // try.
  transfers.pending.reset();
  json::Value answer = json::Value::object();
  answer["revision"] = stored->revision;
  answer["added_groups"] = merge->added_groups;
  answer["added_aliases"] = merge->added_aliases;
  return answer;
}

}  // namespace kiv::correction_io
