#include "fsetlist/dl/dl.h"

#include <chrono>
#include <limits>

#include "dbconnpool/conn_pool.h"
#include "dbconnpool/store_util.h"
#include "kit/clock.h"

namespace fsetlist::dl {

namespace {

#define FSETLIST_COLUMNS "name, destPath, bkpContentVer, bkpContent, journalState, snapshotState, cookie"

constexpr const char* kCreateVersion =
    "CREATE TABLE IF NOT EXISTS version (version integer, cookie blob, updateTS integer)";
constexpr const char* kCreateList =
    "CREATE TABLE IF NOT EXISTS fsetlist (name text, destPath text, bkpContentVer integer, bkpContent blob, "
    "journalState blob, snapshotState blob, cookie blob, CONSTRAINT UC_destPath UNIQUE (destPath))";
constexpr const char* kInsert = "INSERT INTO fsetlist (" FSETLIST_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kList = "SELECT " FSETLIST_COLUMNS " FROM fsetlist";

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(kit::Now().time_since_epoch()).count();
}

// NULL reads as absent, anything else as set.
kit::Bytes readBytes(const dbconnpool::Stmt& st, int col) {
  if (st->ColumnIsNull(col)) return kit::Bytes::Nil();
  return kit::Bytes(st->ColumnBytes(col));
}

void bindRecord(dbconnpool::Stmt& st, const spec::FsetAttr& f) {
  st->BindText(1, f.Name);
  st->BindText(2, f.DestPath);
  st->BindInt64(3, f.BkpContentVer);
  st->BindBlobOrNull(4, f.BkpContent);
  st->BindBlobOrNull(5, f.JournalState);
  st->BindBlobOrNull(6, f.SnapshotState);
  st->BindBlobOrNull(7, f.Cookie);
}

class dl : public spec::FsetListDL {
 public:
  dl(storekit::LoggerPtr logger, std::string file, std::shared_ptr<dbconnpool::ConnPool> pool)
      : logger_(std::move(logger)), dbFile_(std::move(file)), cPool_(std::move(pool)) {}
  ~dl() override { cPool_->Close(); }

  Error init() {
    dbconnpool::WriterLease w(*cPool_);
    if (Error e = w->Exec(kCreateVersion)) return storekit::Wrap(e, "failed to init version db");
    if (Error e = w->Exec(kCreateList)) return storekit::Wrap(e, "failed to init fset list db");
    return {};
  }

  void Close() override { cPool_->Close(); }

  Error Drop() override {
    cPool_->Close();
    return dbconnpool::RemoveDbFile(dbFile_, true);
  }

  Error Sync() override { return {}; }

  Error GetCookie(std::string* out) override {
    out->clear();
    dbconnpool::ReaderLease r(*cPool_);
    dbconnpool::Stmt st;
    if (Error e = r->Prepare("SELECT cookie FROM version", &st)) return storekit::Wrap(e, "failed to create get query");
    bool row = false;
    if (Error e = st.Next(&row)) return storekit::Wrap(e, "failed to execute get query");
    if (row) *out = st->ColumnBytes(0);
    return {};
  }

  Error SetCookie(const std::string& cookie) override {
    dbconnpool::WriterLease w(*cPool_);
    if (Error e = w->Begin()) return storekit::Wrap(e, "failed to begin transaction");
    Error e = setCookieTx(*w, cookie);
    if (e) {
      w->Rollback();
      return e;
    }
    if (Error c = w->Commit()) {
      w->Rollback();
      return storekit::Wrap(c, "failed to commit tx");
    }
    return {};
  }

  Error Insert(const spec::FsetAttr& f) override {
    dbconnpool::WriterLease w(*cPool_);
    if (Error e = insert(*w, f)) return e;
    logInfo("Fset entry inserted successfully in fsetlist", f.DestPath);
    return {};
  }

  Error UpdateOrInsert(const spec::FsetAttr& f) override {
    // Only the fields the record carries are set.
    std::string sets;
    auto add = [&](const char* col) { sets += sets.empty() ? std::string(col) + " = ?" : std::string(", ") + col + " = ?"; };
    if (!f.Name.empty()) add("name");
    if (f.BkpContentVer != 0) add("bkpContentVer");
    if (!f.BkpContent.empty()) add("bkpContent");
    if (!f.JournalState.IsNil()) add("journalState");
    if (!f.SnapshotState.IsNil()) add("snapshotState");
    if (!f.Cookie.IsNil()) add("cookie");
    if (sets.empty()) return storekit::New("failed to create update query: no field to update");
    const std::string sql = "UPDATE fsetlist SET " + sets + " WHERE destPath = ?";

    dbconnpool::WriterLease w(*cPool_);
    int64_t changed = 0;
    {
      dbconnpool::Stmt st;
      if (Error e = w->Prepare(sql, &st)) return storekit::Wrap(e, "failed to create update query");
      int i = 0;
      if (!f.Name.empty()) st->BindText(++i, f.Name);
      if (f.BkpContentVer != 0) st->BindInt64(++i, f.BkpContentVer);
      if (!f.BkpContent.empty()) st->BindBlobOrNull(++i, f.BkpContent);
      if (!f.JournalState.IsNil()) st->BindBlobOrNull(++i, f.JournalState);
      if (!f.SnapshotState.IsNil()) st->BindBlobOrNull(++i, f.SnapshotState);
      if (!f.Cookie.IsNil()) st->BindBlobOrNull(++i, f.Cookie);
      st->BindText(++i, f.DestPath);
      if (Error e = st.Run()) return storekit::Wrap(e, "failed to execute update query");
      changed = w->Changes();
    }
    if (changed == 1) {
      logInfo("Fset entry updated successfully in fsetlist", f.DestPath);
      return {};
    }
    if (changed > 1) return storekit::New("fset entry could not be updated, count = " + std::to_string(changed));
    logInfo("No row found to update in fsetlist, inserting new ", f.DestPath);
    if (Error e = insert(*w, f)) return e;
    logInfo("Fset entry inserted successfully in fsetlist", f.DestPath);
    return {};
  }

  Error List(std::vector<spec::FsetAttr>* out) override {
    out->clear();
    dbconnpool::ReaderLease r(*cPool_);
    dbconnpool::Stmt st;
    if (Error e = r->Prepare(kList, &st)) return storekit::Wrap(e, "failed to create list query");
    for (;;) {
      bool row = false;
      if (Error e = st.Next(&row)) return storekit::Wrap(e, "failed to execute list query");
      if (!row) return {};
      int64_t ver = st->ColumnInt64(2);
      if (ver < 0 || ver > std::numeric_limits<uint8_t>::max()) {
        return storekit::New("failed to scan fset row: content version " + std::to_string(ver) + " out of range");
      }
      spec::FsetAttr f;
      f.Name = st->ColumnBytes(0);
      f.DestPath = st->ColumnBytes(1);
      f.BkpContentVer = static_cast<uint8_t>(ver);
      f.BkpContent = readBytes(st, 3);
      f.JournalState = readBytes(st, 4);
      f.SnapshotState = readBytes(st, 5);
      f.Cookie = readBytes(st, 6);
      out->push_back(std::move(f));
    }
  }

  Error Delete(const std::string& destPath) override {
    dbconnpool::WriterLease w(*cPool_);
    dbconnpool::Stmt st;
    if (Error e = w->Prepare("DELETE FROM fsetlist WHERE destPath = ?", &st)) {
      return storekit::Wrap(e, "failed to create delete query for fset: " + destPath);
    }
    st->BindText(1, destPath);
    if (Error e = st.Run()) return storekit::Wrap(e, "failed to execute delete query for fset: " + destPath);
    return {};
  }

  Error GetFsetCookie(const std::string& destPath, std::string* out) override {
    out->clear();
    dbconnpool::ReaderLease r(*cPool_);
    dbconnpool::Stmt st;
    if (Error e = r->Prepare("SELECT cookie FROM fsetlist WHERE destPath = ?", &st)) {
      return storekit::Wrap(e, "failed to create get fset cookie query");
    }
    st->BindText(1, destPath);
    bool row = false;
    if (Error e = st.Next(&row)) return storekit::Wrap(e, "failed to scan fset row for cookie");
    if (row) *out = st->ColumnBytes(0);
    return {};
  }

 private:
  Error setCookieTx(dbconnpool::Conn& w, const std::string& cookie) {
    const int64_t now = nowSeconds();
    {
      dbconnpool::Stmt st;
      if (Error e = w.Prepare("UPDATE version SET cookie = ?, updateTS = ?", &st)) {
        return storekit::Wrap(e, "failed to prepare update cookie query");
      }
      st->BindBlobOrNull(1, cookie);
      st->BindInt64(2, now);
      if (Error e = st.Run()) return storekit::Wrap(e, "failed to execute update cookie query");
    }
    if (w.Changes() > 0) return {};
    dbconnpool::Stmt st;
    if (Error e = w.Prepare("INSERT INTO version (version, cookie, updateTS) VALUES (?, ?, ?)", &st)) {
      return storekit::Wrap(e, "failed to prepare insert cookie query");
    }
    st->BindInt64(1, 1);
    st->BindBlobOrNull(2, cookie);
    st->BindInt64(3, now);
    if (Error e = st.Run()) return storekit::Wrap(e, "failed to execute insert cookie query");
    return {};
  }

  Error insert(dbconnpool::Conn& w, const spec::FsetAttr& f) {
    dbconnpool::Stmt st;
    if (Error e = w.Prepare(kInsert, &st)) return storekit::Wrap(e, "failed to create insert query");
    bindRecord(st, f);
    if (Error e = st.Run()) return storekit::Wrap(e, "failed to execute insert query");
    return {};
  }

  void logInfo(const char* msg, const std::string& destPath) {
    if (logger_) logger_->Info({"message", msg, "DestPath", destPath});
  }

  storekit::LoggerPtr logger_;
  std::string dbFile_;
  std::shared_ptr<dbconnpool::ConnPool> cPool_;
};

}  // namespace

Error New(storekit::LoggerPtr logger, const std::string& configDir, uint32_t nconn,
          std::unique_ptr<spec::FsetListDL>* out) {
  std::string file;
  if (Error e = dbconnpool::StoreFilePath(configDir, kFileName, &file)) return e;
  if (nconn < 2) nconn = kDefaultConns;
  std::shared_ptr<dbconnpool::ConnPool> pool;
  if (Error e = ostrand::dbconnpool::NewConnPool(logger, file, nconn, &pool)) {
    return storekit::Wrap(e, "failed to open smap db");
  }
  auto d = std::make_unique<dl>(std::move(logger), file, std::move(pool));
  if (Error e = d->init()) return e;  // the destructor closes the pool
  *out = std::move(d);
  return {};
}

}  // namespace fsetlist::dl
