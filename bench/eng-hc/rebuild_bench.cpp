// Rebuilding the SQLite hash cache from a scripted listing (the map download with its map
// checkpoint, per-file caches written and committed per file) beside a plain SQLite loop
// writing the same rows to one database per file in the same batches. Compare the
// entries_per_second of the two; peak_rss_mb is the process's peak after the run.
//
// The size is the number of files of 100 blocks each: HC_REBUILD_FILES, 1,000 by default
// (100,000 entries); each file's commit waits for the disk, so 10,000 files take minutes.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>

#include "infra/runtime.h"
#include "engtest/recording_clients.h"
#include "syncer/bkp/hcutils.h"
#include "syncer/bkp/hcutils_map.h"
#include "syncer/bkp/map_ckpt.h"
#include "syncer/bkp/params.h"
#include "syncer/context/context.h"
#include "syncer/context/task_params.h"

namespace {

namespace fs = std::filesystem;
using qnspec::restore_spec::FileChunk;
using qnspec::restore_spec::ListResponseItem;
using syncer::rst::restore_lib::FetchObjectsArgs;
using syncer::rst::restore_lib::ListedMsg;
using syncer::rst::restore_lib::ListedObject;
using syncer::HCacheType;

constexpr int kBlocks = 100;
constexpr int kPage = 100;  // listed items per page cookie

const infra::runtime::SpannedRuntime& rt() {
  static auto r = infra::runtime::get_runtime(4, 8, {}).value();
  return r;
}
template <class T>
T block_on(boost::asio::awaitable<T> aw) {
  std::promise<T> p;
  auto f = p.get_future();
  boost::asio::co_spawn(rt().executor(), std::move(aw), [&p](std::exception_ptr, T v) { p.set_value(std::move(v)); });
  return f.get();
}
fs::path fresh_dir(const char* name) {
  auto d = fs::temp_directory_path() / ("hc_rebuild_bench_" + std::to_string(::getpid())) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}
double peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

int file_count() {
  const char* v = std::getenv("HC_REBUILD_FILES");
  return v ? std::max(1, std::atoi(v)) : 1'000;
}

std::string path_of(int f) {
  char b[32];
  std::snprintf(b, sizeof b, "/r/f%06d", f);
  return b;
}
std::string checksum(int f, int j) {
  std::string c(32, 'c');
  std::memcpy(c.data(), &f, sizeof f);
  std::memcpy(c.data() + 4, &j, sizeof j);
  return c;
}
std::string block_id(int f, int j) { return "b" + std::to_string(f) + "-" + std::to_string(j); }

// Built outside the coroutine: GCC 12 destroys temporaries inside a co_await twice.
ListedMsg listed(int f, std::optional<infra::sync::Semaphore::Permit> permit) {
  ListedObject o;
  o.item.path = path_of(f);
  o.item.stat.sync_method = "File64K";
  o.item.last = true;
  o.item.success = true;
  std::vector<FileChunk> chunks(kBlocks);
  for (int j = 0; j < kBlocks; ++j) {
    const std::string c = checksum(f, j);
    chunks[j].offset = 65536ull * j;
    chunks[j].size = 65536;
    chunks[j].checksum.assign(c.begin(), c.end());
    chunks[j].block_id = block_id(f, j);
    chunks[j].success = true;
  }
  o.item.chunks = std::move(chunks);
  o.cookie = f < kPage ? std::string() : std::to_string(f / kPage * kPage);
  o.permit = std::move(permit);
  return ListedMsg(std::move(o));
}

syncer::bkp::hcutils::Lister scripted(int files) {
  // Holds a permit per chunk as the real lister does: the rebuild's semaphore, not the
  // queue's length, bounds what is listed ahead of the cache writes.
  return [files](std::shared_ptr<syncer::context::Context>, FetchObjectsArgs, infra::sync::mpsc::Sender<ListedMsg> tx,
                 std::shared_ptr<infra::sync::Semaphore> sem) -> boost::asio::awaitable<void> {
    for (int f = 0; f < files; ++f) {
      std::optional<infra::sync::Semaphore::Permit> permit;
      if (sem) {
        auto acquire = sem->acquire(std::min<uint64_t>(kBlocks, sem->total_permits()));
        permit = co_await std::move(acquire);
        if (!permit) co_return;
      }
      ListedMsg m = listed(f, std::move(permit));
      if (!co_await tx.send(std::move(m))) co_return;
    }
  };
}

std::shared_ptr<syncer::context::Context> context() {
  auto p = syncer::bkp::BackupParams::new_("h", 1, 2, {}, "t", 3, "fs");
  auto ctx = syncer::context::ContextBuilder::new_(syncer::context::TaskParams{std::move(*p)}).with_runtime(rt())
                 .with_client_factory(std::make_shared<engtest::RecordingFactory>())
                 .build();
  if (!ctx) throw std::runtime_error(ctx.error().debug());
  (*ctx)->set_snapshot_id("snap-bench");
  return *ctx;
}

boost::asio::awaitable<bool> rebuild(std::shared_ptr<syncer::context::Context> ctx, HCacheType hctype, int files) {
  auto made = syncer::bkp::hcutils::create_hc_manager(rt(), hctype, 2, *ctx);
  if (!made) co_return false;
  auto load = syncer::bkp::hcutils::init_map_ckpt(ctx, hctype, syncer::bkp::map_ckpt::kSaveEvery, 1, true);
  auto ck = co_await std::move(load);
  auto dl = syncer::bkp::hcutils::download_hc(ctx, *made, ck.ckpt, std::nullopt, std::nullopt, std::string(),
                                              scripted(files));
  if (!co_await std::move(dl)) co_return false;
  auto end = ck.ckpt->end();
  co_return !(co_await std::move(end)).has_value();
}

void BM_Rebuild_MapDownload(benchmark::State& st) {
  const int files = file_count();
  auto ctx = context();
  const double rss_before = peak_rss_mb();
  for (auto _ : st) {
    st.PauseTiming();
    const auto dir = fresh_dir("ours");
    st.ResumeTiming();
    if (!block_on(rebuild(ctx, HCacheType::sqlite(dir.string()), files))) st.SkipWithError("rebuild");
  }
  st.counters["entries_per_second"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * files * kBlocks, benchmark::Counter::kIsRate);
  st.counters["peak_rss_mb"] = peak_rss_mb();
  st.counters["peak_rss_rise_mb"] = peak_rss_mb() - rss_before;
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
}

void BM_Rebuild_PlainSqlite(benchmark::State& st) {
  const int files = file_count();
  for (auto _ : st) {
    st.PauseTiming();
    const auto dir = fresh_dir("plain");
    st.ResumeTiming();
    for (int f = 0; f < files; ++f) {
      sqlite3* db = nullptr;
      const std::string name = (dir / (std::to_string(f) + ".db")).string();
      if (sqlite3_open(name.c_str(), &db) != SQLITE_OK) st.SkipWithError("open");
      exec(db, "pragma journal_mode=wal; create table if not exists bmap (off integer primary key, cksum blob, "
               "block_id text default '')");
      sqlite3_stmt* ins = nullptr;
      sqlite3_prepare_v2(db,
                         "insert into bmap values (?,?,?) on conflict(off) do update set cksum=excluded.cksum, "
                         "block_id=excluded.block_id",
                         -1, &ins, nullptr);
      exec(db, "BEGIN");
      for (int j = 0; j < kBlocks; ++j) {
        const std::string c = checksum(f, j), id = block_id(f, j);
        sqlite3_bind_int64(ins, 1, 65536ll * j);
        sqlite3_bind_blob(ins, 2, c.data(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 3, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(ins) != SQLITE_DONE) st.SkipWithError("insert");
        sqlite3_reset(ins);
      }
      exec(db, "COMMIT");
      sqlite3_finalize(ins);
      exec(db, "PRAGMA wal_checkpoint = TRUNCATE");
      sqlite3_close(db);
    }
  }
  st.counters["entries_per_second"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * files * kBlocks, benchmark::Counter::kIsRate);
  st.counters["peak_rss_mb"] = peak_rss_mb();
}

BENCHMARK(BM_Rebuild_MapDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Rebuild_PlainSqlite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
