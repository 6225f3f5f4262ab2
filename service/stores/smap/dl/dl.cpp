#include "smap/dl/dl.h"

#include <algorithm>

#include "dbconnpool/store_util.h"

namespace fset::dl {

namespace {

using dbconnpool::Conn;
using dbconnpool::ConnPool;
using dbconnpool::Stmt;
using storekit::New;
using storekit::Wrap;
using types::ObjType;

constexpr int kInFlight = 1;
constexpr int kFailed = 2;

constexpr int kSmapCols = 9;
constexpr int kSmapReplaceRows = dbconnpool::kMaxParams / kSmapCols;  // 100
constexpr int kTlogReplaceRows = dbconnpool::kMaxParams / 4;          // 225
constexpr int kTlogDeleteRows = dbconnpool::kMaxParams / 3;           // 300
constexpr int kSmapDeleteRows = dbconnpool::kMaxParams / 2;           // 450

constexpr const char* kCreateVersion =
    "CREATE TABLE IF NOT EXISTS version (version integer, cookie blob, updateTS integer DEFAULT 0)";
constexpr const char* kCreateSmap =
    "CREATE TABLE IF NOT EXISTS smap (name text, parent text, fileID blob, syncMethod integer, "
    "type integer, mtime integer, size integer, metaCD blob, dataCD blob, "
    "PRIMARY KEY(parent, name))";
constexpr const char* kCreateFileIDIndex =
    "CREATE INDEX IF NOT EXISTS smap_fileID ON smap(fileID)";
constexpr const char* kCreateTlog =
    "CREATE TABLE IF NOT EXISTS tlog (path text, type integer, state integer, failStage integer, "
    "PRIMARY KEY(path, type))";

#define SMAP_COLUMNS "name, parent, fileID, type, syncMethod, mtime, size, metaCD, dataCD"
constexpr const char* kSmapColumns = SMAP_COLUMNS;
constexpr const char* kGetByPath =
    "SELECT " SMAP_COLUMNS " FROM smap WHERE parent = ? AND name = ? LIMIT 1";
constexpr const char* kListByFileID = "SELECT " SMAP_COLUMNS " FROM smap WHERE fileID = ?";
constexpr const char* kListDirPageSql =
    "SELECT " SMAP_COLUMNS " FROM smap WHERE parent = ? AND name > ? ORDER BY name ASC LIMIT ?";
#undef SMAP_COLUMNS

// Reads a row selected with kSmapColumns; the path is left to the caller when
// with_path is false.
spec::Entry scanEntry(const Stmt& st, std::string* name_out, bool with_path = true) {
  spec::Entry e;
  if (with_path || name_out != nullptr) {
    std::string name = st->ColumnBytes(0);
    if (with_path) e.Path = JoinPath(st->ColumnBytes(1), name);
    if (name_out != nullptr) *name_out = std::move(name);
  }
  e.FileID = st->ColumnBytes(2);
  e.Type = static_cast<ObjType>(st->ColumnInt64(3));
  e.SyncMethod = static_cast<uint8_t>(st->ColumnInt64(4));
  e.MTime = st->ColumnInt64(5);
  e.Size = static_cast<types::SizeT>(st->ColumnInt64(6));
  e.MetaCD = st->ColumnBytes(7);
  e.DataCD = st->ColumnBytes(8);
  return e;
}

class dlImpl : public spec::FsetDL {
 public:
  dlImpl(storekit::LoggerPtr logger, std::shared_ptr<ConnPool> pool, std::string db_file)
      : logger_(std::move(logger)), cPool_(std::move(pool)), dbFile_(std::move(db_file)) {}
  ~dlImpl() override { cPool_->Close(); }

  Error prepareAndValidate(Conn& w, bool require_file_id);

  Error AddInFlight(const std::vector<spec::UncommitedEntry>& entries) override {
    if (entries.empty()) return New("empty object list for in flight additions");
    return replaceTlog(entries, kInFlight);
  }
  Error Fail(const std::vector<spec::UncommitedEntry>& entries) override {
    if (entries.empty()) return {};
    return replaceTlog(entries, kFailed);
  }
  Error DeleteFailed(const std::vector<spec::UncommitedEntry>& entries) override;
  Error Done(const std::vector<spec::Entry>& entries) override;
  Error Delete(const std::vector<spec::Entry>& entries) override;
  Error InsertOrReplace(const std::vector<spec::Entry>& entries) override;
  Error ListDir(const std::string& folder, std::unique_ptr<spec::Iterator>* out) override {
    *out = std::make_unique<smapIter>(cPool_, folder, kListDirPage);
    return {};
  }
  Error ListFailed(std::unique_ptr<spec::UncommitedEntryIterator>* out) override {
    *out = std::make_unique<tlogIter>(cPool_, kFailed, kListFailedPage);
    return {};
  }
  Error ListInFlight(std::vector<spec::UncommitedEntry>* out) override;
  Error GetObjectByPath(const std::string& path, std::optional<spec::Entry>* out) override;
  Error GetStats(types::FsetStats* out) override;
  Error ListByFileID(const std::string& file_id, std::vector<spec::Entry>* out) override;
  // The map keeps no small-file checksum, so there is nothing to reset; a
  // refusal here would abort every cloud backup that changes a small file.
  Error ResetBlobFileChecksum(const spec::ResetBlobParams&) override { return {}; }
  void Close() override { cPool_->Close(); }
  Error Drop() override {
    cPool_->Close();
    return dbconnpool::RemoveDbFile(dbFile_, false);
  }

 private:
  Error replaceTlog(const std::vector<spec::UncommitedEntry>& entries, int state);
  // Removes the tlog rows of (path, type) pairs in the given state.
  template <typename E>
  Error deleteFromTlog(Conn& c, const std::vector<E>& entries, int state);
  // REPLACE of smap rows in batches; names the step in its failure texts.
  Error replaceSmap(Conn& c, const std::vector<spec::Entry>& entries, const char* step,
                    bool in_tx);

  storekit::LoggerPtr logger_;
  std::shared_ptr<ConnPool> cPool_;
  std::string dbFile_;
};

Error checkAndUpdateVersion(Conn& w) {
  Stmt st;
  if (Error e = w.Prepare("SELECT version FROM version LIMIT 1", &st)) {
    return Wrap(e, "failed to create get query");
  }
  bool row = false;
  if (Error e = st.Next(&row)) return Wrap(e, "failed to execute get query");
  if (row) {
    int64_t v = st->ColumnInt64(0);
    if (v != kVersion) return New("invalid smap db version '" + std::to_string(v) + "' found");
    return {};
  }
  st = Stmt();
  if (Error e = w.Begin()) return Wrap(e, "failed to begin transaction");
  Stmt ins;
  if (Error e = w.Prepare("INSERT INTO version (version) VALUES (?)", &ins)) {
    w.Rollback();
    return Wrap(e, "failed to prepare query");
  }
  ins->BindInt64(1, kVersion);
  if (Error e = ins.Run()) {
    w.Rollback();
    return Wrap(e, "failed to execute query for insertVersion");
  }
  if (Error e = w.Commit()) {
    w.Rollback();
    return Wrap(e, "failed to commit tx");
  }
  return {};
}

Error dlImpl::prepareAndValidate(Conn& w, bool require_file_id) {
  if (Error e = w.Exec(kCreateVersion)) return Wrap(e, "failed to init version table");
  if (Error e = checkAndUpdateVersion(w)) return Wrap(e, "failed to check and update version");
  if (Error e = w.Exec(kCreateSmap)) return Wrap(e, "failed to init smap table");
  if (Error e = w.Exec(kCreateFileIDIndex)) return Wrap(e, "failed to create smap fileID index");
  if (Error e = w.Exec(kCreateTlog)) return Wrap(e, "failed to init smap table");
  if (require_file_id) {
    Stmt st;
    if (Error e = w.Prepare(
            "SELECT 1 FROM smap WHERE fileID IS NULL AND name != ? AND parent != ? LIMIT 1", &st)) {
      return Wrap(e, "failed to create query for checking null fileIDs");
    }
    st->BindText(1, ".");
    st->BindText(2, "");
    bool row = false;
    if (Error e = st.Next(&row)) return Wrap(e, "failed to check for null fileIDs in smap");
    if (row) return Wrap(New("null fileID present in smap"), "invalid database entry");
  }
  return {};
}

void bindEntry(sqlite::Stmt& st, int base, const spec::Entry& e) {
  std::string parent, name;
  SplitPath(e.Path, &parent, &name);
  st.BindText(base + 1, name);
  st.BindText(base + 2, parent);
  st.BindBlobOrNull(base + 3, e.FileID);
  st.BindInt64(base + 4, static_cast<int64_t>(e.Type));
  st.BindInt64(base + 5, e.SyncMethod);
  st.BindInt64(base + 6, e.MTime);
  st.BindInt64(base + 7, static_cast<int64_t>(e.Size));
  st.BindBlobOrNull(base + 8, e.MetaCD);
  st.BindBlobOrNull(base + 9, e.DataCD);
}

Error dlImpl::replaceSmap(Conn& c, const std::vector<spec::Entry>& entries, const char* step,
                          bool in_tx) {
  const std::string prep_ctx = std::string(in_tx ? "failed to prepare query for " :
                                                   "failed to execute query for ") + step;
  const std::string exec_ctx = std::string("failed to execute query for ") + step;
  for (size_t off = 0; off < entries.size(); off += kSmapReplaceRows) {
    size_t n = std::min(entries.size() - off, static_cast<size_t>(kSmapReplaceRows));
    for (size_t i = 0; i < n; ++i) {
      if (entries[off + i].Type == ObjType::Unknown) {
        return New("Unknown file type cannot be added to smap");
      }
    }
    Stmt st;
    std::string sql = std::string("REPLACE INTO smap (") + kSmapColumns + ") VALUES " +
                      dbconnpool::Placeholders(static_cast<int>(n), kSmapCols);
    if (Error e = c.Prepare(sql, &st)) return Wrap(e, prep_ctx);
    for (size_t i = 0; i < n; ++i) bindEntry(*st, static_cast<int>(i) * kSmapCols, entries[off + i]);
    if (Error e = st.Run()) return Wrap(e, exec_ctx);
  }
  return {};
}

template <typename E>
Error dlImpl::deleteFromTlog(Conn& c, const std::vector<E>& entries, int state) {
  for (size_t off = 0; off < entries.size(); off += kTlogDeleteRows) {
    size_t n = std::min(entries.size() - off, static_cast<size_t>(kTlogDeleteRows));
    std::string sql = "DELETE FROM tlog WHERE " +
                      dbconnpool::OrGroups(static_cast<int>(n), "(path = ? AND state = ? AND type = ?)");
    Stmt st;
    if (Error e = c.Prepare(sql, &st)) {
      return Wrap(e, "failed to get prepared statement for query for deleteFromTlog");
    }
    for (size_t i = 0; i < n; ++i) {
      int b = static_cast<int>(i) * 3;
      st->BindText(b + 1, entries[off + i].Path);
      st->BindInt64(b + 2, state);
      st->BindInt64(b + 3, static_cast<int64_t>(entries[off + i].Type));
    }
    if (Error e = st.Run()) return Wrap(e, "failed to execue query for deleteFromTlog");
  }
  return {};
}

Error dlImpl::replaceTlog(const std::vector<spec::UncommitedEntry>& entries, int state) {
  dbconnpool::WriterLease w(*cPool_);
  for (size_t off = 0; off < entries.size(); off += kTlogReplaceRows) {
    size_t n = std::min(entries.size() - off, static_cast<size_t>(kTlogReplaceRows));
    std::string sql = "REPLACE INTO tlog (path, type, state, failStage) VALUES " +
                      dbconnpool::Placeholders(static_cast<int>(n), 4);
    Stmt st;
    if (Error e = w->Prepare(sql, &st)) {
      return Wrap(e, "failed to execute query for insertOrReplaceTlog");
    }
    for (size_t i = 0; i < n; ++i) {
      const auto& en = entries[off + i];
      int b = static_cast<int>(i) * 4;
      st->BindText(b + 1, en.Path);
      st->BindInt64(b + 2, static_cast<int64_t>(en.Type));
      st->BindInt64(b + 3, state);
      st->BindInt64(b + 4, en.FailStage);
    }
    if (Error e = st.Run()) return Wrap(e, "failed to execute query for insertOrReplaceTlog");
  }
  return {};
}

Error dlImpl::DeleteFailed(const std::vector<spec::UncommitedEntry>& entries) {
  if (entries.empty()) return {};
  dbconnpool::WriterLease w(*cPool_);
  return deleteFromTlog(*w, entries, kFailed);
}

Error dlImpl::Done(const std::vector<spec::Entry>& entries) {
  if (entries.empty()) return {};
  dbconnpool::WriterLease w(*cPool_);
  if (Error e = w->Begin()) return Wrap(e, "failed to begin tx");
  Error e = deleteFromTlog(*w, entries, kInFlight);
  if (!e) e = replaceSmap(*w, entries, "insertOrReplaceTx", true);
  if (!e) {
    e = w->Commit();
    if (e) e = Wrap(e, "failed to commit tx");
  }
  if (e) w->Rollback();
  return e;
}

Error dlImpl::Delete(const std::vector<spec::Entry>& entries) {
  if (entries.empty()) return {};
  dbconnpool::WriterLease w(*cPool_);
  if (Error e = w->Begin()) return Wrap(e, "failed to begin tx");
  Error e = deleteFromTlog(*w, entries, kInFlight);
  if (e) e = Wrap(e, "failed to delete tlog entries");
  for (size_t off = 0; !e && off < entries.size(); off += kSmapDeleteRows) {
    size_t n = std::min(entries.size() - off, static_cast<size_t>(kSmapDeleteRows));
    std::vector<const spec::Entry*> keep;
    for (size_t i = 0; i < n; ++i) {
      if (entries[off + i].Type != ObjType::Unknown) keep.push_back(&entries[off + i]);
    }
    std::string sql = "DELETE FROM smap WHERE " +
                      dbconnpool::OrGroups(static_cast<int>(keep.size()), "(name = ? AND parent = ?)");
    Stmt st;
    if (Error pe = w->Prepare(sql, &st)) {
      e = Wrap(Wrap(pe, "failed to get prepared statement for deleteFromSmap"),
               "failed to delete smap entries");
      break;
    }
    for (size_t i = 0; i < keep.size(); ++i) {
      std::string parent, name;
      SplitPath(keep[i]->Path, &parent, &name);
      st->BindText(static_cast<int>(i) * 2 + 1, name);
      st->BindText(static_cast<int>(i) * 2 + 2, parent);
    }
    if (Error re = st.Run()) {
      e = Wrap(Wrap(re, "failed to  query for deleteFromSmap"), "failed to delete smap entries");
    }
  }
  if (!e) {
    e = w->Commit();
    if (e) e = Wrap(e, "failed to commit tx");
  }
  if (e) w->Rollback();
  return e;
}

Error dlImpl::InsertOrReplace(const std::vector<spec::Entry>& entries) {
  dbconnpool::WriterLease w(*cPool_);
  if (entries.empty()) return New("empty object list for insert/replace");
  return replaceSmap(*w, entries, "InsertOrReplace", false);
}

Error dlImpl::ListInFlight(std::vector<spec::UncommitedEntry>* out) {
  out->clear();
  dbconnpool::ReaderLease r(*cPool_);
  Stmt st;
  if (Error e = r->Prepare("SELECT path, type FROM tlog WHERE state = ? ORDER BY path DESC", &st)) {
    return Wrap(e, "failed to create get query");
  }
  st->BindInt64(1, kInFlight);
  for (;;) {
    bool row = false;
    if (Error e = st.Next(&row)) return Wrap(e, "failed to execute list query");
    if (!row) return {};
    spec::UncommitedEntry u;
    u.Path = st->ColumnBytes(0);
    u.Type = static_cast<ObjType>(st->ColumnInt64(1));
    out->push_back(std::move(u));
  }
}

Error dlImpl::GetObjectByPath(const std::string& path, std::optional<spec::Entry>* out) {
  out->reset();
  std::string parent, name;
  SplitPath(path, &parent, &name);
  dbconnpool::ReaderLease r(*cPool_);
  Stmt st;
  if (Error e = r->Prepare(kGetByPath, &st)) {
    return Wrap(e, "failed to create get query");
  }
  st->BindText(1, parent);
  st->BindText(2, name);
  bool row = false;
  if (Error e = st.Next(&row)) return Wrap(e, "failed to scan row");
  if (!row) return {};
  *out = scanEntry(st, nullptr, false);
  (*out)->Path = path;
  return {};
}

Error dlImpl::GetStats(types::FsetStats* out) {
  *out = {};
  dbconnpool::ReaderLease r(*cPool_);
  Stmt st;
  if (Error e = r->Prepare("SELECT type, COUNT(*) as count, IFNULL(SUM(size), 0) as total_size "
                           "FROM smap GROUP BY type",
                           &st)) {
    return Wrap(e, "failed to create get stats query");
  }
  for (bool first = true;; first = false) {
    bool row = false;
    if (Error e = st.Next(&row)) {
      return Wrap(e, first ? "failed to execute stats query" : "error iterating over rows");
    }
    if (!row) return {};
    int64_t type = st->ColumnInt64(0);
    auto count = static_cast<uint64_t>(st->ColumnInt64(1));
    auto size = static_cast<uint64_t>(st->ColumnInt64(2));
    switch (static_cast<ObjType>(type)) {
      case ObjType::RegularFile:
        out->FileCount += count;
        out->FileSize += size;
        break;
      case ObjType::Folder:
        out->FolderCount += count;
        break;
      case ObjType::BlockDevice:
      case ObjType::CharDevice:
      case ObjType::Socket:
      case ObjType::Pipe:
      case ObjType::SoftLinkFile:
      case ObjType::SoftLinkFolder:
      case ObjType::JunctionPoint:
      case ObjType::ReparsePoint:
        out->SpecialFileCount += count;
        break;
      default:
        break;
    }
  }
}

Error dlImpl::ListByFileID(const std::string& file_id, std::vector<spec::Entry>* out) {
  out->clear();
  dbconnpool::ReaderLease r(*cPool_);
  Stmt st;
  if (Error e = r->Prepare(kListByFileID, &st)) {
    return Wrap(e, "failed to create get query");
  }
  st->BindBlobOrNull(1, file_id);
  for (;;) {
    bool row = false;
    if (Error e = st.Next(&row)) return Wrap(e, "failed to scan row");
    if (!row) return {};
    out->push_back(scanEntry(st, nullptr));
  }
}

}  // namespace

// Whether CleanPath could change p; most paths are clean already.
static bool mayNeedCleaning(std::string_view p) {
  if (p.empty() || p.back() == '/' || p.front() == '.') return true;
  return p.find("//") != std::string_view::npos || p.find("/.") != std::string_view::npos;
}

void SplitPath(const std::string& path, std::string* parent, std::string* name) {
  std::string c = mayNeedCleaning(path) ? utils::CleanPath(path) : path;
  if (c == ".") {
    parent->clear();
    *name = ".";
    return;
  }
  size_t slash = c.rfind('/');
  if (slash == std::string::npos) {
    *parent = ".";
    *name = c;
  } else {
    *parent = slash == 0 ? "/" : c.substr(0, slash);
    *name = c.substr(slash + 1);
  }
}

std::string JoinPath(const std::string& parent, const std::string& name) {
  std::string p;
  JoinPathInto(parent, name, &p);
  return p;
}

void JoinPathInto(const std::string& parent, const std::string& name, std::string* out) {
  if (parent.empty() || parent == ".") {
    out->assign(name.empty() ? std::string_view(".") : std::string_view(name));
    return;
  }
  out->assign(parent);
  out->push_back('/');
  out->append(name);
  if (mayNeedCleaning(*out)) *out = utils::CleanPath(*out);
}

// A file opened read-only is only checked: it must carry this version.
Error checkVersionReadOnly(Conn& r) {
  Stmt st;
  if (Error e = r.Prepare("SELECT version FROM version LIMIT 1", &st)) {
    return Wrap(e, "failed to create get query");
  }
  bool row = false;
  if (Error e = st.Next(&row)) return Wrap(e, "failed to execute get query");
  if (!row) return New("smap db version not found");
  int64_t v = st->ColumnInt64(0);
  if (v != kVersion) return New("invalid smap db version '" + std::to_string(v) + "' found");
  return {};
}

Error New(storekit::LoggerPtr logger, const spec::SmapFsetDLParams& p,
          std::unique_ptr<spec::FsetDL>* out) {
  uint32_t n = p.NConn < 2 ? kDefaultConns : p.NConn;
  std::shared_ptr<ConnPool> pool;
  Error opened = p.ReadOnly ? ostrand::dbconnpool::NewReadOnlyConnPool(logger, p.DbFile, n, &pool)
                            : ostrand::dbconnpool::NewConnPool(logger, p.DbFile, n, &pool);
  if (opened) return Wrap(opened, "failed to open smap db");
  auto d = std::make_unique<dlImpl>(logger, pool, p.DbFile);
  Error e;
  if (p.ReadOnly) {
    dbconnpool::ReaderLease r(*pool);
    e = checkVersionReadOnly(*r);
  } else {
    dbconnpool::WriterLease w(*pool);
    e = d->prepareAndValidate(*w, p.RequireFileID);
  }
  if (e) {
    pool->Close();
    return Wrap(e, "failed to prepare and validate db");
  }
  *out = std::move(d);
  return {};
}

smapIter::smapIter(std::shared_ptr<ConnPool> pool, std::string parent, int limit)
    : cPool_(std::move(pool)), parent_(std::move(parent)), limit_(limit) {
  entry_.resize(static_cast<size_t>(limit));
  names_.resize(static_cast<size_t>(limit));
}

Error smapIter::Get(std::optional<spec::Entry>* out) {
  out->reset();
  if (current_ >= total_) {
    if (!more_) return {};
    more_ = false;
    current_ = 0;
    if (Error e = fetch()) return Wrap(e, "failed to cache entries");
    if (total_ == 0) return {};
  }
  *out = entry_[static_cast<size_t>(current_)];
  lastName_ = names_[static_cast<size_t>(current_)];
  return {};
}

void smapIter::Incr() {
  if (current_ < total_) ++current_;
}

Error smapIter::fetch() {
  ++fetches_;
  total_ = 0;
  dbconnpool::ReaderLease r(*cPool_);
  Stmt st;
  if (Error e = r->Prepare(kListDirPageSql, &st)) {
    return Wrap(e, "failed to create list query");
  }
  st->BindText(1, parent_);
  st->BindText(2, lastName_);
  st->BindInt64(3, limit_);
  for (;;) {
    bool row = false;
    if (Error e = st.Next(&row)) return Wrap(e, "failed to execute list query");
    if (!row) break;
    auto i = static_cast<size_t>(total_);
    entry_[i] = scanEntry(st, &names_[i]);
    ++total_;
  }
  more_ = total_ == limit_;
  return {};
}

tlogIter::tlogIter(std::shared_ptr<ConnPool> pool, int state, int limit)
    : cPool_(std::move(pool)), state_(state), limit_(limit) {
  entry_.resize(static_cast<size_t>(limit));
}

Error tlogIter::Get(std::optional<spec::UncommitedEntry>* out) {
  out->reset();
  if (current_ >= total_) {
    if (!more_) return {};
    more_ = false;
    current_ = 0;
    if (Error e = fetch()) return Wrap(e, "failed to cache entries");
    if (total_ == 0) return {};
  }
  *out = entry_[static_cast<size_t>(current_)];
  return {};
}

void tlogIter::Incr() {
  if (current_ < total_) ++current_;
}

Error tlogIter::fetch() {
  ++fetches_;
  total_ = 0;
  dbconnpool::ReaderLease r(*cPool_);
  Stmt st;
  const char* sql =
      haveCursor_
          ? "SELECT path, type, failStage FROM tlog WHERE state = ? AND "
            "(path < ? OR (path = ? AND type < ?)) ORDER BY path DESC, type DESC LIMIT ?"
          : "SELECT path, type, failStage FROM tlog WHERE state = ? "
            "ORDER BY path DESC, type DESC LIMIT ?";
  if (Error e = r->Prepare(sql, &st)) return Wrap(e, "failed to create list query");
  st->BindInt64(1, state_);
  if (haveCursor_) {
    st->BindText(2, lastPath_);
    st->BindText(3, lastPath_);
    st->BindInt64(4, lastType_);
    st->BindInt64(5, limit_);
  } else {
    st->BindInt64(2, limit_);
  }
  for (;;) {
    bool row = false;
    if (Error e = st.Next(&row)) return Wrap(e, "failed to execute list query");
    if (!row) break;
    auto& u = entry_[static_cast<size_t>(total_)];
    u = spec::UncommitedEntry{};
    u.Path = st->ColumnBytes(0);
    lastType_ = st->ColumnInt64(1);
    u.Type = static_cast<ObjType>(lastType_);
    u.FailStage = static_cast<uint8_t>(st->ColumnInt64(2));
    lastPath_ = u.Path;
    haveCursor_ = true;
    ++total_;
  }
  more_ = total_ == limit_;
  return {};
}

}  // namespace fset::dl
