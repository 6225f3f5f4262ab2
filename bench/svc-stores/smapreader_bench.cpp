// State-map reader: ListAll over a generated state map (default 1,000,000
// rows; SVC_STORES_BENCH_N to change) at page sizes 100 and 1000, beside one
// plain "SELECT name, parent, type, size FROM smap ORDER BY parent, name" over
// the same file in the same run. The figure is the ratio of the
// items_per_second of the Reader rows to the Plain row.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "smap/fset.h"
#include "smapreader/smapreader.h"

namespace {

namespace fs = std::filesystem;

int64_t N() {
  const char* v = std::getenv("SVC_STORES_BENCH_N");
  return v != nullptr ? std::atoll(v) : 1000000;
}

struct Progress : storekit::ProgressLog {
  void Log(const std::string&) override {}
};

// The store creates the schema; the rows go in with one plain transaction.
const fs::path& Dir() {
  static const fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("velmar_smapreader_bench_" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    fset::spec::SmapFsetParams sp;
    sp.ConfigDirPath = p.string();
    sp.FsetName = "b";
    sp.ProgressLogger = std::make_shared<Progress>();
    std::shared_ptr<fset::spec::Fset> s;
    if (fset::New(nullptr, sp, &s)) std::abort();
    s->Close();
    sqlite3* db = nullptr;
    sqlite3_open((p / "b-smap.db").c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO smap (name, parent, type, size, mtime, syncMethod) VALUES (?, ?, 1, ?, 0, 2)",
                       -1, &st, nullptr);
    for (int64_t i = 0; i < N(); ++i) {
      std::string name = "f" + std::to_string(i % 1000), parent = "d" + std::to_string(i / 1000);
      sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, parent.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 3, i);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return p;
  }();
  return d;
}

void BM_Reader(benchmark::State& state) {
  smapreader::spec::FsetSmapParams p;
  p.ConfigDirPath = Dir().string();
  p.FsetName = "b";
  p.CacheSize = static_cast<uint64_t>(state.range(0));
  std::shared_ptr<smapreader::spec::FsetSmapReader> r;
  if (smapreader::NewFsetSmapReader(p, &r)) std::abort();
  int64_t rows = 0;
  for (auto _ : state) {
    std::unique_ptr<smapreader::spec::RecordIterator> it;
    (void)r->ListAll(&it);
    for (;;) {
      std::optional<smapreader::spec::Record> rec;
      if (it->Get(&rec) || !rec) break;
      benchmark::DoNotOptimize(rec->Size);
      ++rows;
      it->Incr();
    }
  }
  r->Close();
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_Reader)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Plain(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((Dir() / "b-smap.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name, parent, type, size FROM smap ORDER BY parent, name", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string name(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_bytes(st, 0));
      std::string parent(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), sqlite3_column_bytes(st, 1));
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 3));
      benchmark::DoNotOptimize(name);
      ++rows;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_Plain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
