#include "migrationutils/epsmap/dl/dl.h"

namespace epsmap::dl {

namespace {

class dl : public SmapDL {
 public:
  dl(storekit::LoggerPtr logger, std::shared_ptr<dbconnpool::ConnPool> pool, std::string file)
      : logger_(std::move(logger)), cPool_(std::move(pool)), dbFile_(std::move(file)) {}
  ~dl() override { Close(); }

  void Close() override { cPool_->Close(); }

  Error ReadFFQueue(std::vector<std::string>* out) override {
    out->clear();
    dbconnpool::ReaderLease conn(*cPool_);
    dbconnpool::Stmt st;
    if (Error e = conn->Prepare("SELECT rpath FROM ffqueue", &st)) {
      return storekit::Wrap(e, "failed to create get query for legacy ffqueue");
    }
    for (;;) {
      bool row = false;
      if (Error e = st.Next(&row)) return storekit::Wrap(e, "failed to execute list query for legacy ffqueue");
      if (!row) return {};
      if (st->ColumnIsNull(0)) return storekit::New("failed to scan legacy ffqueue row: rpath is null");
      out->push_back(st->ColumnBytes(0));
    }
  }

 private:
  storekit::LoggerPtr logger_;
  std::shared_ptr<dbconnpool::ConnPool> cPool_;
  std::string dbFile_;
};

}  // namespace

Error New(storekit::LoggerPtr logger, const std::string& file, uint32_t nconn, std::unique_ptr<SmapDL>* out) {
  if (nconn < 2) nconn = kDefaultConns;
  std::shared_ptr<dbconnpool::ConnPool> pool;
  if (Error e = ostrand::dbconnpool::NewReadOnlyConnPool(logger, file, nconn, &pool)) {
    return storekit::Wrap(e, "failed to open legacy smap db");
  }
  *out = std::make_unique<dl>(std::move(logger), std::move(pool), file);
  return {};
}

}  // namespace epsmap::dl
