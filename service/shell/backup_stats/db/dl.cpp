#include "backup_stats/db/dl.h"

#include <chrono>
#include <limits>

#include "dbconnpool/store_util.h"

namespace db {

namespace {

using file_extension_stats::spec::FesRebuildTrackerEntry;
using file_extension_stats::spec::FileExtensionStatEntry;

constexpr const char* kCreateStats =
    "CREATE TABLE IF NOT EXISTS file_extension_stats (fset text, extension text, count integer, size integer, "
    "PRIMARY KEY (fset, extension))";
constexpr const char* kCreateTracker =
    "CREATE TABLE IF NOT EXISTS rebuild_tracker (table_name text, rebuild_required integer, PRIMARY KEY (table_name))";

// A whole number in [0, max] stored as an integer.
bool readUnsigned(const dbconnpool::Stmt& st, int col, uint64_t max, uint64_t* out) {
  if (st->ColumnType(col) != sqlite::kInteger) return false;
  int64_t v = st->ColumnInt64(col);
  if (v < 0 || static_cast<uint64_t>(v) > max) return false;
  *out = static_cast<uint64_t>(v);
  return true;
}

}  // namespace

const kit::Error& ErrNoRows() {
  static const kit::Error e = kit::New("sql: no rows in result set");
  return e;
}

dl::dl(std::shared_ptr<logger::Logger> logger, std::shared_ptr<dbconnpool::ConnPool> pool, std::string path)
    : logger_(std::move(logger)), cPool_(std::move(pool)), path_(std::move(path)) {}

dl::~dl() { cPool_->Close(); }

kit::Error dl::init() {
  dbconnpool::WriterLease w(*cPool_);
  if (kit::Error e = w->Exec(kCreateStats)) return kit::Wrap(e, "failed to init FileExtensionStats table");
  if (kit::Error e = w->Exec(kCreateTracker)) return kit::Wrap(e, "failed to create rebuild_tracker table");
  return {};
}

void dl::Close() { cPool_->Close(); }

kit::Error dl::Drop() {
  cPool_->Close();
  // The log files go too: a stale one would be replayed into a new file.
  return dbconnpool::RemoveDbFile(path_, true);
}

kit::Error dl::DeleteALL() { return kit::New("DeleteALL is not supported"); }

kit::Error dl::AddFesRebuildTracker(const FesRebuildTrackerEntry& e) {
  dbconnpool::WriterLease w(*cPool_);
  dbconnpool::Stmt st;
  if (kit::Error err = w->Prepare("REPLACE INTO rebuild_tracker (rebuild_required, table_name) VALUES (?, ?)", &st)) {
    return kit::Wrap(err, "failed to create query");
  }
  st->BindInt64(1, e.RebuildRequired ? 1 : 0);
  st->BindText(2, e.TableName);
  if (kit::Error err = st.Run()) return kit::Wrap(err, "failed to execute query");
  const int64_t n = w->Changes();
  if (n != 1) return kit::New("Expected 1 row to be inserted, rows affected=" + std::to_string(n));
  return {};
}

kit::Error dl::ClearStats() {
  dbconnpool::WriterLease w(*cPool_);
  dbconnpool::Stmt st;
  if (kit::Error e = w->Prepare("DELETE FROM file_extension_stats", &st)) {
    return kit::Wrap(e, "failed to create delete query for stats");
  }
  if (kit::Error e = st.Run()) return kit::Wrap(e, "failed to execute delete query for stats");
  return {};
}

kit::Error dl::DeleteNullExtensionStats() {
  dbconnpool::WriterLease w(*cPool_);
  dbconnpool::Stmt st;
  if (kit::Error e = w->Prepare("DELETE FROM file_extension_stats WHERE count <= ?", &st)) {
    return kit::Wrap(e, "failed to create delete query");
  }
  st->BindInt64(1, 0);
  if (kit::Error e = st.Run()) return kit::Wrap(e, "failed to execute DeleteNullExtensionStats query");
  return {};
}

kit::Error dl::GetFesRebuildTracker(const std::string& tableName, FesRebuildTrackerEntry* out) {
  *out = FesRebuildTrackerEntry{};
  dbconnpool::ReaderLease r(*cPool_);
  dbconnpool::Stmt st;
  if (kit::Error e = r->Prepare("SELECT table_name, rebuild_required FROM rebuild_tracker WHERE table_name = ?", &st)) {
    return kit::Wrap(e, "failed to build query tableName = " + tableName);
  }
  st->BindText(1, tableName);
  bool row = false;
  // Every read failure is reported: an unreadable flag must not read as
  // "no rebuild needed".
  if (kit::Error e = st.Next(&row)) return kit::Wrap(e, "failed to read rebuild_tracker for tableName = " + tableName);
  if (!row) return kit::Wrap(ErrNoRows(), "no entry in rebuild_tracker for tableName = " + tableName);
  uint64_t flag = 0;
  if (!readUnsigned(st, 1, 1, &flag)) {
    return kit::New("failed to read rebuild_tracker for tableName = " + tableName + ": flag is not 0 or 1");
  }
  out->TableName = st->ColumnBytes(0);
  out->RebuildRequired = flag == 1;
  return {};
}

kit::Error dl::GetFileExtensionStats(std::vector<FileExtensionStatEntry>* out) {
  out->clear();
  dbconnpool::ReaderLease r(*cPool_);
  dbconnpool::Stmt st;
  if (kit::Error e = r->Prepare("SELECT fset, extension, count, size FROM file_extension_stats", &st)) {
    return kit::Wrap(e, "failed to create get query");
  }
  for (;;) {
    bool row = false;
    if (kit::Error e = st.Next(&row)) {
      out->clear();
      return kit::Wrap(e, "failed to execute getfileextensionstatsquery");
    }
    if (!row) return {};
    FileExtensionStatEntry f;
    uint64_t count = 0, size = 0;
    if (!readUnsigned(st, 2, std::numeric_limits<uint32_t>::max(), &count) ||
        !readUnsigned(st, 3, std::numeric_limits<int64_t>::max(), &size)) {
      out->clear();
      return kit::New("failed to scan row: count or size is not a whole number in range");
    }
    f.Fset = st->ColumnBytes(0);
    f.Extension = st->ColumnBytes(1);
    f.Count = static_cast<uint32_t>(count);
    f.Size = size;
    out->push_back(std::move(f));
  }
}

kit::Error dl::UpdateFesRebuildTracker(const std::string& tableName, bool required) {
  dbconnpool::WriterLease w(*cPool_);
  dbconnpool::Stmt st;
  if (kit::Error e = w->Prepare("UPDATE rebuild_tracker SET rebuild_required = ? WHERE table_name = ?", &st)) {
    return kit::Wrap(e, "failed to create rebuild status update query");
  }
  st->BindInt64(1, required ? 1 : 0);
  st->BindText(2, tableName);
  if (kit::Error e = st.Run()) return kit::Wrap(e, "failed to execute rebuild status update query");
  const int64_t n = w->Changes();
  if (n != 1) return kit::New("Expected 1 row to be affected, rows affected=" + std::to_string(n));
  return {};
}

kit::Error dl::UpsertFileExtensionStats(const std::vector<FileExtensionStatEntry>& entries) {
  if (entries.empty()) return {};
  dbconnpool::WriterLease w(*cPool_);
  if (kit::Error e = w->Begin()) return kit::Wrap(e, "failed to begin tx");
  auto batch = [&](size_t from, size_t n) -> kit::Error {
    const std::string sql = "REPLACE INTO file_extension_stats (fset, extension, count, size) VALUES " +
                            dbconnpool::Placeholders(static_cast<int>(n), 4);
    dbconnpool::Stmt st;
    if (kit::Error e = w->Prepare(sql, &st)) return kit::Wrap(e, "failed to prepare query for UpsertFileExtensionStats");
    for (size_t i = 0; i < n; ++i) {
      const auto& f = entries[from + i];
      const int b = static_cast<int>(i) * 4;
      st->BindText(b + 1, f.Fset);
      st->BindText(b + 2, f.Extension);
      st->BindInt64(b + 3, f.Count);
      st->BindInt64(b + 4, static_cast<int64_t>(f.Size));
    }
    if (kit::Error e = st.Run()) return kit::Wrap(e, "failed to execute query for UpsertFileExtensionStats");
    return {};
  };
  for (size_t from = 0; from < entries.size(); from += kUpsertBatch) {
    const size_t n = std::min(entries.size() - from, static_cast<size_t>(kUpsertBatch));
    if (kit::Error e = batch(from, n)) {
      w->Rollback();
      return kit::Wrap(e, "failed to form batched query for UpsertFileExtensionStats");
    }
  }
  if (kit::Error e = w->Commit()) {
    w->Rollback();
    return kit::Wrap(e, "failed to commit tx");
  }
  return {};
}

kit::Error New(std::shared_ptr<logger::Logger> logger, const std::string& path, uint32_t n, std::unique_ptr<dl>* out) {
  const auto start = std::chrono::steady_clock::now();
  if (logger) logger->Info({"message", "Initializing BackupStats db", "dbFile", path});
  if (n < 2) n = 4;
  std::shared_ptr<dbconnpool::ConnPool> pool;
  // The shell's settings (WAL, 300 s busy time-out); the table is derived
  // data, so commits do not wait for the log to reach the disk.
  dbconnpool::ConnOptions opts;
  opts.journal = dbconnpool::Journal::kWAL;
  opts.busy_timeout_ms = dbconnpool::kShellBusyTimeoutMs;
  opts.sync_normal = true;
  if (kit::Error e = dbconnpool::ConnPool::New(logger, path, n, opts, &pool)) {
    return kit::Wrap(e, "failed to open BackupStats db");
  }
  auto d = std::make_unique<dl>(logger, std::move(pool), path);
  if (kit::Error e = d->init()) return e;
  if (logger) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    logger->Info({"message", "BackupStats db initialized", "dbFile", path, "elapsed_ms", static_cast<int64_t>(ms.count())});
  }
  *out = std::move(d);
  return {};
}

}  // namespace db
