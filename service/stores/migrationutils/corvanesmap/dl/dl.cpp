#include "migrationutils/corvanesmap/dl/dl.h"

#include <limits>

namespace corvanesmap::dl {

namespace {

class dl : public SmapDL {
 public:
  dl(storekit::LoggerPtr logger, std::shared_ptr<dbconnpool::ConnPool> pool, std::string file)
      : logger_(std::move(logger)), cPool_(std::move(pool)), dbFile_(std::move(file)) {}
  ~dl() override { Close(); }

  Error init() {
    dbconnpool::ReaderLease conn(*cPool_);
    dbconnpool::Stmt st;
    if (Error e = conn->Prepare("SELECT name FROM sqlite_master WHERE type = ? AND name = ?", &st)) {
      return storekit::Wrap(e, "failed to create query to check mlog table");
    }
    st->BindText(1, "table");
    st->BindText(2, "mlog");
    bool row = false;
    if (Error e = st.Next(&row)) return storekit::Wrap(e, "failed to execute query to check mlog table");
    mlogTablePresent_ = row;
    return {};
  }

  void Close() override { cPool_->Close(); }

  Error ReadTLog(std::vector<migrationutils::spec::TLogEntry>* out) override {
    out->clear();
    dbconnpool::ReaderLease conn(*cPool_);
    dbconnpool::Stmt st;
    if (Error e = conn->Prepare("SELECT path, mode FROM logqueue", &st)) {
      return storekit::Wrap(e, "failed to create get query for legacy tlog");
    }
    for (;;) {
      bool row = false;
      if (Error e = st.Next(&row)) return storekit::Wrap(e, "failed to execute list query for legacy tlog");
      if (!row) return {};
      // A path must be present and a mode a whole number that fits 32 bits.
      if (st->ColumnIsNull(0) || st->ColumnType(1) != sqlite::kInteger) {
        return storekit::New("failed to scan legacy tlog row: unexpected value in path or mode");
      }
      int64_t mode = st->ColumnInt64(1);
      if (mode < 0 || mode > std::numeric_limits<uint32_t>::max()) {
        return storekit::New("failed to scan legacy tlog row: mode " + std::to_string(mode) + " out of range");
      }
      out->push_back({st->ColumnBytes(0), static_cast<uint32_t>(mode)});
    }
  }

  Error ReadMLog(std::vector<std::string>* out) override {
    out->clear();
    if (!mlogTablePresent_) {
      if (logger_) {
        logger_->Info({"Module", "migration", "message",
                       "MLog table is not present in older smap, skipping mlog upgrade"});
      }
      return {};
    }
    dbconnpool::ReaderLease conn(*cPool_);
    dbconnpool::Stmt st;
    if (Error e = conn->Prepare("SELECT path FROM mlog", &st)) {
      return storekit::Wrap(e, "failed to create get query for legacy mlog");
    }
    for (;;) {
      bool row = false;
      if (Error e = st.Next(&row)) return storekit::Wrap(e, "failed to execute list query for legacy mlog");
      if (!row) return {};
      if (st->ColumnIsNull(0)) return storekit::New("failed to scan legacy mlog row: path is null");
      out->push_back(st->ColumnBytes(0));
    }
  }

 private:
  storekit::LoggerPtr logger_;
  std::shared_ptr<dbconnpool::ConnPool> cPool_;
  std::string dbFile_;
  bool mlogTablePresent_ = false;
};

}  // namespace

Error New(storekit::LoggerPtr logger, const std::string& file, uint32_t nconn, std::unique_ptr<SmapDL>* out) {
  if (nconn < 2) nconn = kDefaultConns;
  // Read-only: the older client's file is never converted or changed.
  std::shared_ptr<dbconnpool::ConnPool> pool;
  if (Error e = ostrand::dbconnpool::NewReadOnlyConnPool(logger, file, nconn, &pool)) {
    return storekit::Wrap(e, "failed to open legacy smap db");
  }
  auto d = std::make_unique<dl>(std::move(logger), std::move(pool), file);
  if (Error e = d->init()) return e;  // the destructor closes the pool
  *out = std::move(d);
  return {};
}

}  // namespace corvanesmap::dl
