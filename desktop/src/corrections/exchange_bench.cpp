// Importing the largest exchange file the book allows (2,000 groups, 10,000
// aliases): preview and commit from the file to the stored book, into an
// empty book and into one that already holds those groups, beside a plain
// SQLite bulk insert of the same 10,000 (correct, wrong) rows in one
// transaction into a WAL file. Also the refusal of a 10,000-group file.
//   exchange_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "context/app_state.hpp"
#include "corrections/book_store.hpp"
#include "corrections/exchange_transfer.hpp"
#include "ports/fake/fake_file_dialog.hpp"
#include "store/database.hpp"
#include "testing/bench_folder.hpp"

namespace kiv::correction_io {
namespace {

using corrections::Group;

// A benchmark's own store folder.
class Folder : public testing::BenchFolder {
 public:
  Folder() : BenchFolder("kiv-exchange-bench") {}
};

// `groups` groups of `aliases` aliases each, phrases of realistic length.
std::vector<Group> generated_groups(std::size_t groups, std::size_t aliases) {
  std::vector<Group> out;
  for (std::size_t g = 0; g < groups; ++g) {
    Group group{"正确写法 Phrase " + std::to_string(g), true, {}};
    for (std::size_t a = 0; a < aliases; ++a) {
      group.aliases.push_back({"错误写法 wrong form " + std::to_string(g) + "-" + std::to_string(a), true});
    }
    out.push_back(std::move(group));
  }
  return out;
}

std::filesystem::path write_exchange(const std::filesystem::path& dir, const std::string& name,
                                     const std::vector<Group>& groups) {
  auto path = dir / name;
  std::ofstream(path, std::ios::binary) << exchange_document_text(groups, "2027-01-15T08:00:00Z");
  return path;
}

// A store, the shared states and a dialog that always answers `file`.
struct Importer {
  Folder folder;
  std::shared_ptr<AppState> state;
  Transfers transfers;
  ports::FakeFileDialog dialog;
  TransferFileChooser chooser{dialog};
  TransferDialogs dialogs;
  std::filesystem::path file;

  explicit Importer(const std::vector<Group>& groups) {
    auto db = open_store(folder.path);
    if (!db) std::abort();
    state = std::make_shared<AppState>(std::move(*db));
    file = write_exchange(folder.path, "import.json", groups);
    dialogs.perform = [this](json::Value request) {
      dialog.answer_path(file.string());
      return perform_transfer_action(chooser, request);
    };
    dialogs.run_blocking = [](std::function<void()> task) {
      task();
      return true;
    };
  }

  // Preview, then commit with no choices.
  bool import() {
    auto preview = preview_correction_import(*state, transfers, dialogs);
    if (!preview) return false;
    return commit_correction_import(*state, transfers, (*preview)["token"], {}).has_value();
  }

  void empty_book() {
    auto db = state->database.lock();
    if (!db->execute_batch("DELETE FROM kv WHERE key IN ('personal_corrections','personal_corrections_undo')")) {
      std::abort();
    }
  }
};

void BM_ImportIntoEmptyBook(benchmark::State& st) {
  Importer importer(generated_groups(2000, 5));
  for (auto _ : st) {
    st.PauseTiming();
    importer.empty_book();
    st.ResumeTiming();
    if (!importer.import()) st.SkipWithError("import failed");
  }
}

void BM_ImportIntoFullBook(benchmark::State& st) {
  Importer importer(generated_groups(2000, 5));
  if (!importer.import()) st.SkipWithError("first import failed");
  for (auto _ : st) {
    if (!importer.import()) st.SkipWithError("import failed");
  }
}

void BM_RefuseTenThousandGroups(benchmark::State& st) {
  Importer importer(generated_groups(10000, 1));
  for (auto _ : st) {
    auto preview = preview_correction_import(*importer.state, importer.transfers, importer.dialogs);
    if (preview) st.SkipWithError("a 10,000-group file was taken");
  }
}

// The reference: 10,000 rows into a table of a WAL database, one transaction.
void BM_SqliteBulkInsert(benchmark::State& st) {
  Folder folder;
  const auto groups = generated_groups(2000, 5);
  sqlite3* db = nullptr;
  if (sqlite3_open((folder.path / "bulk.sqlite3").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  for (auto _ : st) {
    st.PauseTiming();
    sqlite3_exec(db, "DROP TABLE IF EXISTS pairs; CREATE TABLE pairs(correct TEXT NOT NULL, wrong TEXT NOT NULL)",
                 nullptr, nullptr, nullptr);
    st.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO pairs(correct,wrong) VALUES(?,?)", -1, &insert, nullptr);
    for (const auto& g : groups) {
      for (const auto& a : g.aliases) {
        sqlite3_bind_text(insert, 1, g.correct.data(), static_cast<int>(g.correct.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, a.wrong.data(), static_cast<int>(a.wrong.size()), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) st.SkipWithError("insert failed");
        sqlite3_reset(insert);
      }
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) st.SkipWithError("commit failed");
  }
  sqlite3_close(db);
}

BENCHMARK(BM_SqliteBulkInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportIntoEmptyBook)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportIntoFullBook)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseTenThousandGroups)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::correction_io

BENCHMARK_MAIN();
