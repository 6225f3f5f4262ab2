// The per-file block cache and the small-file registry beside a plain SQLite loop over
// the same schema, batches and statements. Compare items_per_second of each pair.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <filesystem>
#include <future>

#include "hc/sqlitehc/blobregistry.h"
#include "hc/sqlitehc/hcache.h"
#include "infra/runtime.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kEntries = 1'000'000;
constexpr uint64_t kBatch = 100;
constexpr uint64_t kGroup = 16;
constexpr int kPaths = 10'000;

hc::RuntimeRef rt() {
  static auto r = std::make_shared<const infra::runtime::SpannedRuntime>(infra::runtime::get_runtime(4, 8, {}).value());
  return r;
}
template <class T>
T block_on(boost::asio::awaitable<T> aw) {
  std::promise<T> p;
  auto f = p.get_future();
  boost::asio::co_spawn(rt()->executor(), std::move(aw), [&p](std::exception_ptr, T v) { p.set_value(std::move(v)); });
  return f.get();
}
std::string tmp(const char* name) {
  auto d = fs::temp_directory_path() / ("hc_bench_" + std::to_string(::getpid()));
  fs::create_directories(d);
  auto p = (d / name).string();
  for (const char* s : {"", "-wal", "-shm"}) fs::remove(p + s);
  return p;
}
std::string ck(uint64_t i) { return std::string(reinterpret_cast<const char*>(&i), sizeof i) + std::string(24, 'c'); }

void BM_HCache_AddThenCheck(benchmark::State& st) {
  for (auto _ : st) {
    std::string cur = tmp("ours.db");
    auto h = hc::sqlitehc::hcache::SqliteHCache::open(cur, rt(), true).value();
    for (uint64_t b = 0; b < kEntries; b += kBatch) {
      std::vector<hc::OffsetEntry> es;
      for (uint64_t i = b; i < b + kBatch; ++i) es.push_back({i, ck(i), "blk", false});
      if (!block_on(h->add(std::move(es), false))) st.SkipWithError("add");
    }
    h.reset();
    h = hc::sqlitehc::hcache::SqliteHCache::open(cur, rt(), false).value();
    for (uint64_t g = 0; g < kEntries; g += kGroup) {
      hc::BlockCheckRequest r;
      for (uint64_t i = g; i < g + kGroup; ++i) r[i] = ck(i);
      if (!block_on(h->check(std::move(r)))) st.SkipWithError("check");
    }
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kEntries * 2));
}

void BM_Plain_AddThenCheck(benchmark::State& st) {
  for (auto _ : st) {
    sqlite3* db = nullptr;
    sqlite3_open(tmp("plain.db").c_str(), &db);
    sqlite3_exec(db, "pragma journal_mode=wal; create table bmap (off integer primary key, cksum blob, block_id text default '')", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "insert into bmap values (?,?,?)", -1, &ins, nullptr);
    for (uint64_t b = 0; b < kEntries; b += kBatch) {
      sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
      for (uint64_t i = b; i < b + kBatch; ++i) {
        std::string c = ck(i);
        sqlite3_bind_int64(ins, 1, static_cast<int64_t>(i));
        sqlite3_bind_blob(ins, 2, c.data(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 3, "blk", 3, SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(ins);
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db, "select off, cksum, block_id from bmap where off in (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &sel, nullptr);
    int64_t hits = 0;
    for (uint64_t g = 0; g < kEntries; g += kGroup) {
      for (uint64_t i = 0; i < kGroup; ++i) sqlite3_bind_int64(sel, static_cast<int>(i + 1), static_cast<int64_t>(g + i));
      while (sqlite3_step(sel) == SQLITE_ROW) hits += sqlite3_column_bytes(sel, 1) == 32;
      sqlite3_reset(sel);
    }
    benchmark::DoNotOptimize(hits);
    sqlite3_finalize(sel);
    sqlite3_close(db);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kEntries * 2));
}

void BM_BlobRegistry_Check(benchmark::State& st) {
  auto reg = hc::sqlitehc::blobregistry::BlobFileRegistry::open(tmp("sfr.db"), true).value();
  std::vector<hc::FileEntry> es;
  for (int i = 0; i < kPaths; ++i) es.push_back({"/p/" + std::to_string(i), ck(i), "b", false});
  (void)reg->add(es, false);
  for (auto _ : st) {
    auto r = reg->check(es);
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kPaths));
}

void BM_Plain_BlobCheck(benchmark::State& st) {
  sqlite3* db = nullptr;
  sqlite3_open(tmp("sfr_plain.db").c_str(), &db);
  sqlite3_exec(db, "pragma journal_mode=wal; create table registry (path blob primary key, cksum blob, block_id text default '')", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "insert into registry values(?,?,?)", -1, &ins, nullptr);
  std::vector<std::string> paths;
  for (int i = 0; i < kPaths; ++i) {
    paths.push_back("/p/" + std::to_string(i));
    std::string c = ck(i);
    sqlite3_bind_blob(ins, 1, paths.back().data(), static_cast<int>(paths.back().size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 2, c.data(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, "b", 1, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  std::string sql = "select path, cksum, block_id from registry where path IN (";
  for (int i = 0; i < kPaths; ++i) sql += i ? ", ?" : "?";
  sql += ")";
  for (auto _ : st) {
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &sel, nullptr);
    for (int i = 0; i < kPaths; ++i) sqlite3_bind_blob(sel, i + 1, paths[i].data(), static_cast<int>(paths[i].size()), SQLITE_STATIC);
    int64_t n = 0;
    while (sqlite3_step(sel) == SQLITE_ROW) n += sqlite3_column_bytes(sel, 1);
    benchmark::DoNotOptimize(n);
    sqlite3_finalize(sel);
  }
  sqlite3_close(db);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kPaths));
}

}  // namespace

BENCHMARK(BM_HCache_AddThenCheck)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_AddThenCheck)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlobRegistry_Check)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_BlobCheck)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
