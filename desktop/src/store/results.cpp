/*
 * Turns result records into JSON text and back, and runs the SQL that stores, lists and removes
 * them. Both written forms come from one ordered object, so the stored text and the UI value hold
 * the same members. Storing takes three statements in a fixed order: insert the row, rewrite it
 * with its id, prune. The creation time lives in the row's column and in the JSON; the SQL age
 * limits look at the column alone.
 */
#include "store/results.hpp"

#include <fmt/format.h>

namespace kiv {

namespace {

// Maps a stored word to its enum value by exact match: "Tasks" for `scene` is refused and the
// message lists the accepted words. After a failure the returned E{} is only a filler, so the
// caller must ask finish() before using the record.
template <class E>
E read_word(json::Reader& r, std::string_view key, std::optional<E> (*parse)(std::string_view),
            std::string_view allowed) {
  const std::string w = r.string(key);
  if (!r.ok()) return E{};
  auto v = parse(w);
  if (!v) {
    r.set_error(fmt::format("unknown variant `{}` for `{}`, expected one of {}", w, key, allowed));
    return E{};
  }
  return *v;
}

Status run_with(Database& db, std::string_view sql) { return execute(db, sql); }

// The id is known only once the row exists, so the text goes in with the caller's id and is then
// rewritten. Pruning comes last so that it counts the new row: with 200 stored, the insert makes
// 201 and the lowest id goes. The steps undo together only inside a transaction.
Result<ResultRecord> insert_steps(Database& db, ResultRecord record) {
  const std::string text = result_record_to_json(record);
  auto stmt = Statement::prepare(db, kInsertResultSql);
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_int64(1, record.created); !s) return fail(s.error());
  if (auto s = stmt->bind_text(2, text); !s) return fail(s.error());
  if (auto s = stmt->run(); !s) return fail(s.error());
  record.id = db.last_insert_rowid();
  if (auto s = update_result(db, record); !s) return fail(s.error());
  if (auto s = prune_results(db); !s) return fail(s.error());
  return record;
}

}  // namespace

json::Ordered result_record_to_json_ordered(const ResultRecord& r) {
  json::Ordered o = json::Ordered::object();
  o["id"] = r.id;
  o["created"] = r.created;
  o["scene"] = std::string(word(r.scene));
  o["layout"] = std::string(word(r.layout));
  o["revision"] = r.revision;
  o["original"] = r.original;
  o["text"] = r.text;
  o["risks"] = r.risks;
  o["app"] = r.app;
  o["delivery"] = r.delivery;
  o["feedback"] = r.feedback;
  if (!r.refinement.empty()) write_refinement_list(o, r.refinement);
  return o;
}

std::string result_record_to_json(const ResultRecord& record) {
  return json::write(result_record_to_json_ordered(record));
}

json::Value result_record_to_json_value(const ResultRecord& r) {
  // The same members; a value keeps them in byte order of the keys.
  return json::to_value(result_record_to_json_ordered(r));
}

Result<ResultRecord> parse_result_record(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return fail(doc.error());
  json::Reader r(*doc, doc->root(), json::Unknown::skip);
  ResultRecord rec;
  // Reading goes on after a failure and finish() answers at the end. With `id` and `created` both
  // missing the message names `id`, so the order of these reads decides what the user sees.
  rec.id = r.i64("id");
  rec.created = r.i64("created");
  rec.scene = read_word<Scene>(r, "scene", &parse_scene, "`chat`, `tasks`, `technical`");
  rec.layout = read_word<Layout>(r, "layout", &parse_layout, "`paragraph`, `numbered`");
  rec.revision = r.u64("revision");
  rec.original = r.string("original");
  rec.text = r.string("text");
  rec.risks = r.strings("risks");
  rec.app = r.string("app");
  rec.delivery = r.string("delivery");
  rec.feedback = r.boolean("feedback");
  if (const json::Value* list = r.opt_value("refinement")) {
    auto diagnostics = refinement_diagnostic_from_json_text(*doc, *list);
    if (!diagnostics)
      r.set_error(fmt::format("{} in `refinement`", diagnostics.error()));
    else
      rec.refinement = std::move(*diagnostics);
  }
  if (auto s = r.finish(); !s) return fail(s.error());
  return rec;
}

Result<ResultRecord> insert_result(Database& db, ResultRecord record) {
  // SQLite refuses a BEGIN inside a transaction, so the steps join the open one. On failure here
  // the caller must roll back, as the insert may already have taken effect.
  if (db.in_transaction()) return insert_steps(db, std::move(record));
  auto tx = Transaction::begin(db);
  if (!tx) return fail(tx.error());
  auto stored = insert_steps(db, std::move(record));
  if (!stored) return stored;  // the guard rolls back
  if (auto s = tx->commit(); !s) return fail(s.error());
  return stored;
}

// The age limit sits in the SQL, so a row past it counts as expired even before a prune deletes
// it. A row that is found but does not parse answers the reader's message instead.
Result<ResultRecord> load_result(Database& db, std::int64_t id) {
  auto stmt = Statement::prepare(db, kLoadResultSql);
  if (!stmt) return fail(std::string(kResultExpired));
  if (!stmt->bind_int64(1, id)) return fail(std::string(kResultExpired));
  auto row = stmt->step();
  if (!row || !*row) return fail(std::string(kResultExpired));
  auto text = stmt->column_text(0);
  if (!text) return fail(std::string(kResultExpired));
  return parse_result_record(*text);
}

// Leaves the `created` column alone: a changed record.created reaches the JSON but does not move
// the row's expiry.
Status update_result(Database& db, const ResultRecord& record) {
  const std::string text = result_record_to_json(record);
  auto stmt = Statement::prepare(db, kUpdateResultSql);
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_text(1, text); !s) return s;
  if (auto s = stmt->bind_int64(2, record.id); !s) return s;
  return stmt->run();
}

Status prune_results(Database& db) { return run_with(db, kPruneResultsSql); }

Status expire_results(Database& db) { return run_with(db, kExpireResultsSql); }

Status clear_results(Database& db) { return run_with(db, kClearResultsSql); }

Result<std::vector<ResultRecord>> list_recent_results(Database& db) {
  auto stmt = Statement::prepare(db, kListResultsSql);
  if (!stmt) return fail(stmt.error());
  std::vector<ResultRecord> out;
  out.reserve(kHistoryLimit);
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto text = stmt->column_text(0);
    if (!text) return fail(text.error());
    // The SQL limit counts rows before they are parsed, so 3 unreadable rows among the newest 200
    // give 197 records; older rows do not fill the gap.
    if (auto record = parse_result_record(*text)) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace kiv
