// State map: insert, then look up, N entries (default 1,000,000; set
// SVC_STORES_BENCH_N to change) through the store, beside a plain SQLite loop
// with the same schema, batch size and statements in the same run. Compare the
// items_per_second of the Smap and Plain rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "smap/fset.h"

namespace {

namespace fs = std::filesystem;

int64_t N() {
  const char* v = std::getenv("SVC_STORES_BENCH_N");
  return v != nullptr ? std::atoll(v) : 1000000;
}

const fs::path& Dir() {
  static const fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("velmar_smap_bench_" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return d;
}

// 1000 entries per folder; i-th entry "d<i/1000>/f<i%1000>".
std::string Parent(int64_t i) { return "d" + std::to_string(i / 1000); }
std::string Name(int64_t i) { return "f" + std::to_string(i % 1000); }

fset::spec::Entry MakeEntry(int64_t i) {
  fset::spec::Entry e;
  e.Path = Parent(i) + "/" + Name(i);
  e.FileID = "fid-" + std::to_string(i);
  e.Type = types::ObjType::RegularFile;
  e.SyncMethod = 2;
  e.MTime = 1700000000 + i;
  e.Size = static_cast<uint64_t>(i) * 7;
  e.MetaCD = std::string(16, 'm');
  e.DataCD = std::string(23, 'd');
  return e;
}

// Visits 0..n-1 once each in a scattered order.
template <typename F>
void Scattered(int64_t n, F f) {
  const int64_t stride = 7919;  // prime, coprime with the counts used
  int64_t j = 0;
  for (int64_t k = 0; k < n; ++k) {
    f(j);
    j = (j + stride) % n;
  }
}

class NullProgress : public storekit::ProgressLog {
 public:
  void Log(const std::string&) override {}
};

std::shared_ptr<fset::spec::Fset> OpenSmap() {
  fset::spec::SmapFsetParams p;
  p.ConfigDirPath = Dir().string();
  p.FsetName = "bench";
  p.NConn = 4;
  p.ProgressLogger = std::make_shared<NullProgress>();
  std::shared_ptr<fset::spec::Fset> s;
  if (auto e = fset::New(nullptr, p, &s)) {
    std::fprintf(stderr, "open: %s\n", e.Text().c_str());
    std::abort();
  }
  return s;
}

void BM_SmapInsert(benchmark::State& state) {
  const int64_t n = N();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(Dir() / "bench-smap.db");
    auto s = OpenSmap();
    state.ResumeTiming();
    std::vector<fset::spec::Entry> batch;
    for (int64_t i = 0; i < n; ++i) {
      batch.push_back(MakeEntry(i));
      if (batch.size() == 10000 || i + 1 == n) {
        if (auto e = s->Insert(batch)) state.SkipWithError(e.Text().c_str());
        batch.clear();
      }
    }
    s->Close();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_SmapLookup(benchmark::State& state) {
  const int64_t n = N();
  auto s = OpenSmap();
  for (auto _ : state) {
    int64_t found = 0;
    Scattered(n, [&](int64_t i) {
      std::optional<fset::spec::Entry> got;
      s->GetObjectByPath(Parent(i) + "/" + Name(i), &got);
      found += got.has_value();
    });
    if (found != n) state.SkipWithError("missing entries");
  }
  s->Close();
  state.SetItemsProcessed(state.iterations() * n);
}

// The reference: the C API directly, same schema and statements.
sqlite3* OpenPlain(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  sqlite3_busy_timeout(db, 3600000);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA case_sensitive_like=ON;"
               "CREATE TABLE IF NOT EXISTS smap (name text, parent text, fileID blob, syncMethod "
               "integer, type integer, mtime integer, size integer, metaCD blob, dataCD blob, "
               "PRIMARY KEY(parent, name));"
               "CREATE INDEX IF NOT EXISTS smap_fileID ON smap(fileID);",
               nullptr, nullptr, nullptr);
  return db;
}

void BM_PlainInsert(benchmark::State& state) {
  const int64_t n = N();
  const fs::path file = Dir() / "plain.db";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(file);
    sqlite3* db = OpenPlain(file);
    state.ResumeTiming();
    std::string sql = "REPLACE INTO smap (name, parent, fileID, type, syncMethod, mtime, size, "
                      "metaCD, dataCD) VALUES ";
    for (int r = 0; r < 100; ++r) sql += r == 0 ? "(?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?)";
    sqlite3_stmt* full = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &full, nullptr);
    for (int64_t off = 0; off < n; off += 100) {
      int64_t rows = std::min<int64_t>(100, n - off);
      sqlite3_stmt* st = full;
      if (rows != 100) {
        std::string s2 = sql.substr(0, sql.find("VALUES ") + 7);
        for (int r = 0; r < rows; ++r) s2 += r == 0 ? "(?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?)";
        sqlite3_prepare_v2(db, s2.c_str(), -1, &st, nullptr);
      }
      for (int64_t r = 0; r < rows; ++r) {
        fset::spec::Entry e = MakeEntry(off + r);
        std::string parent = Parent(off + r), name = Name(off + r);
        int b = static_cast<int>(r) * 9;
        sqlite3_bind_text(st, b + 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, b + 2, parent.data(), static_cast<int>(parent.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, b + 3, e.FileID.data(), static_cast<int>(e.FileID.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, b + 4, static_cast<int64_t>(e.Type));
        sqlite3_bind_int64(st, b + 5, e.SyncMethod);
        sqlite3_bind_int64(st, b + 6, e.MTime);
        sqlite3_bind_int64(st, b + 7, static_cast<int64_t>(e.Size));
        sqlite3_bind_blob(st, b + 8, e.MetaCD.data(), static_cast<int>(e.MetaCD.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, b + 9, e.DataCD.data(), static_cast<int>(e.DataCD.size()),
                          SQLITE_TRANSIENT);
      }
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      if (st != full) {
        sqlite3_finalize(st);
      } else {
        sqlite3_reset(st);
      }
    }
    sqlite3_finalize(full);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_PlainLookup(benchmark::State& state) {
  const int64_t n = N();
  sqlite3* db = OpenPlain(Dir() / "plain.db");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT name, parent, fileID, type, syncMethod, mtime, size, metaCD, dataCD "
                     "FROM smap WHERE parent = ? AND name = ? LIMIT 1",
                     -1, &st, nullptr);
  for (auto _ : state) {
    int64_t found = 0;
    Scattered(n, [&](int64_t i) {
      std::string path = Parent(i) + "/" + Name(i);  // as the store's caller has it
      size_t slash = path.rfind('/');
      std::string parent = path.substr(0, slash), name = path.substr(slash + 1);
      sqlite3_bind_text(st, 1, parent.data(), static_cast<int>(parent.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) {
        fset::spec::Entry e;
        e.Path = path;
        e.FileID.assign(static_cast<const char*>(sqlite3_column_blob(st, 2)),
                        static_cast<size_t>(sqlite3_column_bytes(st, 2)));
        e.Type = static_cast<types::ObjType>(sqlite3_column_int64(st, 3));
        e.SyncMethod = static_cast<uint8_t>(sqlite3_column_int64(st, 4));
        e.MTime = sqlite3_column_int64(st, 5);
        e.Size = static_cast<uint64_t>(sqlite3_column_int64(st, 6));
        e.MetaCD.assign(static_cast<const char*>(sqlite3_column_blob(st, 7)),
                        static_cast<size_t>(sqlite3_column_bytes(st, 7)));
        e.DataCD.assign(static_cast<const char*>(sqlite3_column_blob(st, 8)),
                        static_cast<size_t>(sqlite3_column_bytes(st, 8)));
        benchmark::DoNotOptimize(e);
        ++found;
      }
      sqlite3_reset(st);
    });
    if (found != n) state.SkipWithError("missing entries");
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_PlainInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmapInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainLookup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmapLookup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(Dir());
  return 0;
}
