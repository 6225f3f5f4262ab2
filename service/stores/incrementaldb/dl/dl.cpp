#include "incrementaldb/dl/dl.h"

#include <algorithm>
#include <ctime>

#include "dbconnpool/store_util.h"

namespace incrementaldb::dl {

namespace {

using dbconnpool::ConnPool;
using dbconnpool::Stmt;
using storekit::New;
using storekit::Wrap;
using types::ChType;

constexpr int kPairsPerStatement = dbconnpool::kMaxParams / 2;  // 450

class dlImpl : public spec::IncrementalTreeDL {
 public:
  dlImpl(std::shared_ptr<ConnPool> pool, std::string file)
      : pool_(std::move(pool)), file_(std::move(file)) {}
  ~dlImpl() override { pool_->Close(); }

  Error init() {
    dbconnpool::WriterLease w(*pool_);
    if (Error e = w->Exec("CREATE TABLE IF NOT EXISTS changelist (path text, chType int, "
                          "PRIMARY KEY(path, chType))")) {
      return Wrap(e, "failed to init change list table");
    }
    if (Error e = w->Exec("CREATE TABLE IF NOT EXISTS resumeCookie (cookie blob, "
                          "updateTS integer DEFAULT 0)")) {
      return Wrap(e, "failed to init resume cookie table");
    }
    return {};
  }

  Error AddEntries(const std::vector<spec::Entry>& entries) override {
    if (entries.empty()) return New("empty list of entries");
    dbconnpool::WriterLease w(*pool_);
    for (size_t off = 0; off < entries.size(); off += kPairsPerStatement) {
      size_t n = std::min(entries.size() - off, static_cast<size_t>(kPairsPerStatement));
      std::string sql = "REPLACE INTO changelist (path, chType) VALUES " +
                        dbconnpool::Placeholders(static_cast<int>(n), 2);
      Stmt st;
      if (Error e = w->Prepare(sql, &st)) return Wrap(e, "failed to create insert/replace query");
      for (size_t i = 0; i < n; ++i) {
        st->BindText(static_cast<int>(i) * 2 + 1, entries[off + i].RelPath);
        st->BindInt64(static_cast<int>(i) * 2 + 2, static_cast<int64_t>(entries[off + i].ChType));
      }
      if (Error e = st.Run()) return Wrap(e, "failed to execute query for InsertOrReplace");
    }
    return {};
  }

  void Close() override { pool_->Close(); }

  Error Drop() override {
    pool_->Close();
    return dbconnpool::RemoveDbFile(file_, true);
  }

  Error GetEntriesByChType(ChType t, std::vector<std::string>* out) override {
    out->clear();
    dbconnpool::ReaderLease r(*pool_);
    Stmt st;
    if (Error e = r->Prepare("SELECT path FROM changelist WHERE chType = ?", &st)) {
      return Wrap(e, "failed to create select query");
    }
    st->BindInt64(1, static_cast<int64_t>(t));
    for (;;) {
      bool row = false;
      if (Error e = st.Next(&row)) return Wrap(e, "failed to execute select query");
      if (!row) return {};
      out->push_back(st->ColumnBytes(0));
    }
  }

  Error GetEntriesForAddModify(std::unique_ptr<spec::Iterator>* out) override {
    *out = std::make_unique<tlogIter>(pool_, tlogIter::Pass::kAddModify, kPageSize);
    return {};
  }

  Error GetEntriesForDeletion(std::unique_ptr<spec::Iterator>* out) override {
    *out = std::make_unique<tlogIter>(pool_, tlogIter::Pass::kDeletion, kPageSize);
    return {};
  }

  Error GetResumeCookie(std::string* out) override {
    out->clear();
    dbconnpool::ReaderLease r(*pool_);
    Stmt st;
    if (Error e = r->Prepare("SELECT cookie FROM resumeCookie LIMIT 1", &st)) {
      return Wrap(e, "failed to create get query");
    }
    bool row = false;
    if (Error e = st.Next(&row)) return Wrap(e, "failed to execute get query");
    if (row) *out = st->ColumnBytes(0);
    return {};
  }

  Error UpdateResumeCookie(const std::string& cookie) override {
    dbconnpool::WriterLease w(*pool_);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    Stmt st;
    if (Error e = w->Prepare("UPDATE resumeCookie SET cookie = ?, updateTS = ?", &st)) {
      return Wrap(e, "failed to create query");
    }
    st->BindBlobOrNull(1, cookie);
    st->BindInt64(2, now);
    if (Error e = st.Run()) return Wrap(e, "failed to prepare query");
    if (w->Changes() > 0) return {};
    Stmt ins;
    if (Error e = w->Prepare("INSERT INTO resumeCookie (cookie, updateTS) VALUES (?, ?)", &ins)) {
      return Wrap(e, "failed to create query");
    }
    ins->BindBlobOrNull(1, cookie);
    ins->BindInt64(2, now);
    if (Error e = ins.Run()) return Wrap(e, "failed to prepare query");
    return {};
  }

 private:
  std::shared_ptr<ConnPool> pool_;
  std::string file_;
};

}  // namespace

Error New(storekit::LoggerPtr logger, const std::string& file_path, uint32_t n_conn,
          std::unique_ptr<spec::IncrementalTreeDL>* out) {
  std::shared_ptr<ConnPool> pool;
  if (Error e = ostrand::dbconnpool::NewConnPool(std::move(logger), file_path,
                                                 n_conn < 2 ? 4 : n_conn, &pool)) {
    return Wrap(e, "failed to open smap db");
  }
  auto d = std::make_unique<dlImpl>(pool, file_path);
  if (Error e = d->init()) return e;  // d closes the pool
  *out = std::move(d);
  return {};
}

tlogIter::tlogIter(std::shared_ptr<ConnPool> pool, Pass pass, int page_size)
    : pool_(std::move(pool)), pass_(pass), pageSize_(page_size) {
  page_.resize(static_cast<size_t>(page_size));
}

Error tlogIter::Get(std::optional<spec::Entry>* out) {
  out->reset();
  if (pending_) {
    Error e = pending_;
    pending_ = Error();
    return e;
  }
  if (done_) return {};
  if (pos_ >= count_) {
    if (!more_) return {};
    if (Error e = fetch()) return Wrap(e, "failed to cache entries");
    if (pos_ >= count_) return {};
  }
  const spec::Entry& e = page_[static_cast<size_t>(pos_)];
  if (e.ChType == ChType::AddedRenameTarget) {
    if (e.RelPath == ".") {
      rootTargetReturned_ = true;  // the whole set is walked; nothing follows
    } else {
      lastRenameTarget_ = e.RelPath;
      haveRenameTarget_ = true;
    }
  }
  *out = e;
  return {};
}

void tlogIter::Incr() {
  if (done_) return;
  if (rootTargetReturned_) {
    done_ = true;
    return;
  }
  for (;;) {
    if (pos_ < count_) ++pos_;
    if (pos_ >= count_ && more_) {
      if (Error e = fetch()) {
        pending_ = Wrap(e, "failed to cache entries");
        return;
      }
    }
    if (pos_ >= count_ || !haveRenameTarget_) return;
    if (!utils::IsParent(lastRenameTarget_, page_[static_cast<size_t>(pos_)].RelPath)) return;
  }
}

Error tlogIter::fetch() {
  ++fetches_;
  pos_ = 0;
  count_ = 0;
  more_ = false;
  dbconnpool::ReaderLease r(*pool_);
  Stmt st;
  const bool add = pass_ == Pass::kAddModify;
  const int64_t t1 = static_cast<int64_t>(add ? ChType::Added : ChType::Deleted);
  const int64_t t2 =
      static_cast<int64_t>(add ? ChType::AddedRenameTarget : ChType::RemovedRenameSource);

  if (add && !rootFetched_) {
    rootFetched_ = true;
    if (Error e = r->Prepare("SELECT path, MAX(chType) FROM changelist WHERE path = ? AND "
                             "chType IN (?, ?) GROUP BY path",
                             &st)) {
      return Wrap(e, "failed to create root query");
    }
    st->BindText(1, ".");
    st->BindInt64(2, t1);
    st->BindInt64(3, t2);
    bool row = false;
    if (Error e = st.Next(&row)) return Wrap(e, "failed to execute root query");
    if (row) {
      page_[0] = {st->ColumnBytes(0), static_cast<ChType>(st->ColumnInt64(1))};
      count_ = 1;
      more_ = true;
      return {};
    }
    st = Stmt();
  }

  const char* sql;
  if (add) {
    sql = haveCursor_ ? "SELECT path, MAX(chType) FROM changelist WHERE chType IN (?, ?) AND "
                        "path != ? AND path > ? GROUP BY path ORDER BY path ASC LIMIT ?"
                      : "SELECT path, MAX(chType) FROM changelist WHERE chType IN (?, ?) AND "
                        "path != ? GROUP BY path ORDER BY path ASC LIMIT ?";
  } else {
    sql = haveCursor_ ? "SELECT path, MAX(chType) FROM changelist WHERE chType IN (?, ?) AND "
                        "path < ? GROUP BY path ORDER BY path DESC LIMIT ?"
                      : "SELECT path, MAX(chType) FROM changelist WHERE chType IN (?, ?) "
                        "GROUP BY path ORDER BY path DESC LIMIT ?";
  }
  if (Error e = r->Prepare(sql, &st)) return Wrap(e, "failed to create list query");
  int i = 1;
  st->BindInt64(i++, t1);
  st->BindInt64(i++, t2);
  if (add) st->BindText(i++, ".");
  if (haveCursor_) st->BindText(i++, cursor_);
  st->BindInt64(i, pageSize_);
  for (;;) {
    bool row = false;
    if (Error e = st.Next(&row)) return Wrap(e, "failed to execute list query");
    if (!row) break;
    page_[static_cast<size_t>(count_++)] = {st->ColumnBytes(0),
                                            static_cast<ChType>(st->ColumnInt64(1))};
  }
  if (count_ > 0) {
    cursor_ = page_[static_cast<size_t>(count_ - 1)].RelPath;
    haveCursor_ = true;
  }
  more_ = count_ == pageSize_;
  return {};
}

}  // namespace incrementaldb::dl
