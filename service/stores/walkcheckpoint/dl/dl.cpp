#include "walkcheckpoint/dl/dl.h"

#include "dbconnpool/conn_pool.h"
#include "dbconnpool/store_util.h"

namespace checkpoint::dl {

namespace {

using dbconnpool::Conn;
using dbconnpool::ConnPool;
using dbconnpool::Stmt;
using storekit::New;
using storekit::Wrap;

// Upper bound of the paths that begin with prefix "p/": "p0", as '0'
// follows '/' in byte order. A range, not LIKE, so '%' and '_' in a path are
// plain characters.
std::string subtreeEnd(const std::string& path) { return path + "0"; }

Error add(Conn& w, const std::string& path) {
  Stmt st;
  if (Error e = w.Prepare("REPLACE INTO checkpoint (path) VALUES (?)", &st)) {
    return Wrap(e, "failed to insert/replace path '" + path + "' in checkpoint db");
  }
  st->BindText(1, path);
  if (Error e = st.Run()) return Wrap(e, "failed to execute query for Add");
  return {};
}

Error checkValidityAndUpdateVersion(Conn& w, bool* valid) {
  *valid = false;
  Stmt st;
  if (Error e = w.Prepare("SELECT version, isvalid FROM version LIMIT 1", &st)) {
    return Wrap(e, "failed to create get query");
  }
  bool row = false;
  if (Error e = st.Next(&row)) return Wrap(e, "failed to execute get query");
  if (!row) {
    st = Stmt();
    Stmt ins;
    if (Error e = w.Prepare("INSERT INTO version (version) VALUES (?)", &ins)) {
      return Wrap(Wrap(e, "failed to create query"), "failed to insert version");
    }
    ins->BindInt64(1, kVersion);
    if (Error e = ins.Run()) return Wrap(Wrap(e, "failed to prepare query"), "failed to insert version");
    return {};
  }
  int64_t v = st->ColumnInt64(0);
  if (v != kVersion) return New("invalid checkpoint db version '" + std::to_string(v) + "' found");
  *valid = st->ColumnInt64(1) != 0;
  return {};
}

Error markValid(Conn& w) {
  Stmt st;
  if (Error e = w.Prepare("UPDATE version SET isvalid = ?", &st)) {
    return Wrap(e, "failed to create query");
  }
  st->BindInt64(1, 1);
  if (Error e = st.Run()) return Wrap(e, "failed to execute query");
  int64_t n = w.Changes();
  if (n != 1) return New("Expected 1 row to be affected, rows affected=" + std::to_string(n));
  return {};
}

class dlImpl : public spec::DL {
 public:
  dlImpl(std::shared_ptr<ConnPool> pool, std::string file)
      : pool_(std::move(pool)), file_(std::move(file)) {}
  ~dlImpl() override { pool_->Close(); }

  Error open(bool* valid) {
    dbconnpool::WriterLease w(*pool_);
    if (Error e = w->Exec("CREATE TABLE IF NOT EXISTS version (version INTEGER, "
                          "isvalid INTEGER DEFAULT 0)")) {
      return Wrap(e, "failed to init version table");
    }
    if (Error e = w->Exec("CREATE TABLE IF NOT EXISTS checkpoint (id INTEGER PRIMARY KEY "
                          "AUTOINCREMENT, path TEXT UNIQUE)")) {
      return Wrap(e, "failed to init checkpoint table");
    }
    if (Error e = checkValidityAndUpdateVersion(*w, valid)) {
      return Wrap(e, "failed to check validity of checkpoint db");
    }
    if (!*valid) {
      if (Error e = add(*w, ".")) return Wrap(e, "failed to add root into checkpoint db");
    }
    if (Error e = markValid(*w)) return Wrap(e, "failed to mark vaildity of checkpoint db");
    return {};
  }

  Error Add(const std::string& path) override {
    if (path.empty()) return New("empty path is not allowed in checkpoint db");
    dbconnpool::WriterLease w(*pool_);
    return add(*w, path);
  }

  Error Delete(const std::string& path) override {
    dbconnpool::WriterLease w(*pool_);
    Stmt st;
    if (Error e = w->Prepare("DELETE FROM checkpoint WHERE path = ?", &st)) {
      return Wrap(e, "failed to create delete query");
    }
    st->BindText(1, path);
    if (Error e = st.Run()) return Wrap(e, "failed to execute delete query");
    return {};
  }

  Error List(std::vector<std::string>* out) override {
    out->clear();
    dbconnpool::WriterLease w(*pool_);
    if (Error e = sanitize(*w)) return Wrap(e, "failed to sanitize checkpoint db");
    Stmt st;
    if (Error e = w->Prepare("SELECT path FROM checkpoint", &st)) {
      return Wrap(e, "failed to create list query");
    }
    for (;;) {
      bool row = false;
      if (Error e = st.Next(&row)) return Wrap(e, "failed to execute list query");
      if (!row) return {};
      out->push_back(st->ColumnBytes(0));
    }
  }

  void Close() override { pool_->Close(); }

  Error Drop() override {
    pool_->Close();
    return dbconnpool::RemoveDbFile(file_, true);
  }

 private:
  // Drops every row queued after one of its pending ancestors.
  Error sanitize(Conn& w) {
    int64_t last = 0;
    for (;;) {
      Stmt st;
      if (Error e = w.Prepare("SELECT id, path FROM checkpoint WHERE id > ? ORDER BY id LIMIT 1",
                              &st)) {
        return Wrap(e, "failed to create list query");
      }
      st->BindInt64(1, last);
      bool row = false;
      if (Error e = st.Next(&row)) return Wrap(e, "failed to scan row");
      if (!row) return {};
      last = st->ColumnInt64(0);
      std::string path = st->ColumnBytes(1);
      st = Stmt();
      if (Error e = deleteSubtree(w, last, path)) return Wrap(e, "failed to deleteSubtree");
    }
  }

  Error deleteSubtree(Conn& w, int64_t id, const std::string& path) {
    Stmt st;
    const bool root = path == ".";
    const char* sql = root ? "DELETE FROM checkpoint WHERE id > ?"
                           : "DELETE FROM checkpoint WHERE id > ? AND path >= ? AND path < ?";
    if (Error e = w.Prepare(sql, &st)) {
      return Wrap(e, "failed to get prepared statement for deleteSubtree");
    }
    st->BindInt64(1, id);
    if (!root) {
      st->BindText(2, path + "/");
      st->BindText(3, subtreeEnd(path));
    }
    if (Error e = st.Run()) return Wrap(e, "failed to create delete query");
    return {};
  }

  std::shared_ptr<ConnPool> pool_;
  std::string file_;
};

}  // namespace

Error New(storekit::LoggerPtr logger, const std::string& file_path, bool* valid,
          std::unique_ptr<spec::DL>* out) {
  std::shared_ptr<ConnPool> pool;
  if (Error e = ostrand::dbconnpool::NewConnPool(std::move(logger), file_path, kConns, &pool)) {
    return Wrap(e, "failed to open smap db");
  }
  auto d = std::make_unique<dlImpl>(pool, file_path);
  if (Error e = d->open(valid)) return e;  // d closes the pool
  *out = std::move(d);
  return {};
}

}  // namespace checkpoint::dl
