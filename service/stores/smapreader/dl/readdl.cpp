#include "smapreader/dl/readdl.h"

#include <utility>

#include "logger/panichandler.h"
#include "smap/dl/dl.h"

namespace readdl {

namespace {

// Byte order of (parent, name): the state map's primary key.
constexpr const char* kListQuery =
    "SELECT name, parent, type, size FROM smap WHERE (parent = ? AND name > ?) OR parent > ? "
    "ORDER BY parent ASC, name ASC LIMIT ?";

}  // namespace

Error NewReadDL(storekit::LoggerPtr logger, const std::string& file, uint32_t nconn,
                uint32_t conn_timeout_s, uint64_t cache_size,
                std::shared_ptr<smapreader::spec::FsetSmapReader>* out) {
  if (nconn < 2) nconn = 2;
  std::shared_ptr<dbconnpool::ConnPool> pool;
  if (Error e = ostrand::dbconnpool::NewReadOnlyConnPool(logger, file, nconn, &pool)) {
    return storekit::Wrap(e, "failed to open smap db");
  }
  auto dl = std::make_shared<readdl>(std::move(logger), std::move(pool), file, conn_timeout_s,
                                     cache_size == 0 ? kDefaultCacheSize : cache_size);
  if (Error e = dl->startWatcher()) {
    dl->Close();
    return e;
  }
  *out = std::move(dl);
  return {};
}

readdl::readdl(storekit::LoggerPtr logger, std::shared_ptr<dbconnpool::ConnPool> pool, std::string file,
               uint32_t conn_timeout_s, uint64_t cache_size)
    : logger_(std::move(logger)),
      cPool_(std::move(pool)),
      dbFile_(std::move(file)),
      connTimeout_(conn_timeout_s),
      clock_(kit::GetClock()),
      lastTimestamp_(clock_->Now()),
      cacheSize_(cache_size) {
  if (connTimeout_ != 0) {
    abortCh_ = kit::Chan<bool>(1);
    watcherDone_ = kit::Chan<kit::Unit>(0);
  }
}

readdl::~readdl() {
  Close();
  std::lock_guard<std::mutex> l(watcherMu_);
  if (watcher_.Joinable()) watcher_.Join();
}

Error readdl::startWatcher() {
  if (connTimeout_ == 0) return {};
  {
    std::lock_guard<std::mutex> l(mutex_);
    lastTimestamp_ = clock_->Now();
  }
  // The destructor closes and joins, so the watcher may use this.
  kit::Chan<kit::Unit> done = watcherDone_;
  auto t = kit::Thread::Start(
      [this, done] {
        ostrand::panichandler::PanicHandler(logger_.get(), [&] { closeIdleConnection(); });
        done.Close();
      },
      kit::ThreadOptions::Named("smapreader-idle"));
  if (!t.ok()) return storekit::Wrap(t.error(), "failed to start idle watcher");
  std::lock_guard<std::mutex> l(watcherMu_);
  watcher_ = std::move(*t);
  return {};
}

void readdl::closeIdleConnection() {
  const auto period = std::chrono::seconds(connTimeout_);
  for (;;) {
    kit::Timer wake(period, clock_);
    kit::RecvCase<kit::Time> tick(wake.C());
    kit::RecvCase<bool> stop(abortCh_);
    if (kit::Select(tick, stop) == 1) return;
    kit::Duration idle;
    {
      std::lock_guard<std::mutex> l(mutex_);
      idle = clock_->Now() - lastTimestamp_;
    }
    // Whole seconds only, so a reader closes between T+1 and 2T+1 s idle.
    if (std::chrono::duration_cast<std::chrono::seconds>(idle) > period) {
      closeConnection();
      return;
    }
  }
}

void readdl::refreshTimestamp() {
  if (connTimeout_ == 0) return;
  std::lock_guard<std::mutex> l(mutex_);
  lastTimestamp_ = clock_->Now();
}

bool readdl::isConnClosed() {
  std::shared_lock<std::shared_mutex> l(connMutex_);
  return connClosed_;
}

void readdl::closeConnection() {
  std::unique_lock<std::shared_mutex> l(connMutex_);
  if (connClosed_) return;
  cPool_->Close();
  connClosed_ = true;
}

void readdl::abort() {
  if (abortCh_.IsNil()) return;
  std::call_once(once_, [this] { abortCh_.TrySend(true); });
}

void readdl::Close() {
  closeConnection();
  abort();
}

Error readdl::ListAll(std::unique_ptr<smapreader::spec::RecordIterator>* out) {
  *out = std::make_unique<smapRecordIter>(shared_from_this(), cacheSize_);
  return {};
}

Error readdl::fetchPage(const std::string& lastParent, const std::string& lastName, uint64_t limit,
                        std::vector<Row>* rows) {
  std::shared_lock<std::shared_mutex> closeGuard(connMutex_);
  if (connClosed_) return storekit::New("Connection already closed");
  refreshTimestamp();
  dbconnpool::ReaderLease conn(*cPool_);
  dbconnpool::Stmt st;
  if (Error e = conn->Prepare(kListQuery, &st)) return storekit::Wrap(e, "failed to create list query");
  st->BindText(1, lastParent);
  st->BindText(2, lastName);
  st->BindText(3, lastParent);
  st->BindInt64(4, static_cast<int64_t>(limit));
  rows->clear();
  for (;;) {
    bool row = false;
    if (Error e = st.Next(&row)) return storekit::Wrap(e, "failed to execute list query");
    if (!row) break;
    if (st->ColumnCount() != 4) return storekit::New("failed to scan row: unexpected column count");
    Row r;
    r.name = st->ColumnBytes(0);
    r.parent = st->ColumnBytes(1);
    r.rec.Path = fset::dl::JoinPath(r.parent, r.name);
    r.rec.Type = static_cast<types::ObjType>(st->ColumnInt64(2));
    r.rec.Size = static_cast<types::SizeT>(st->ColumnInt64(3));
    rows->push_back(std::move(r));
  }
  return {};
}

smapRecordIter::smapRecordIter(std::shared_ptr<readdl> dl, uint64_t limit)
    : dl_(std::move(dl)), limit_(limit) {
  records_.reserve(static_cast<size_t>(limit_));
}

Error smapRecordIter::Get(std::optional<smapreader::spec::Record>* out) {
  out->reset();
  if (current_ >= total_) {
    if (!more_) return {};
    more_ = false;
    current_ = 0;
    total_ = 0;
    ++fetches_;
    if (Error e = dl_->fetchPage(lastParent_, lastName_, limit_, &records_)) {
      return storekit::Wrap(e, "failed to cache entries");
    }
    total_ = records_.size();
    more_ = total_ == limit_;
    if (total_ == 0) return {};
  }
  const readdl::Row& r = records_[current_];
  lastParent_ = r.parent;
  lastName_ = r.name;
  *out = r.rec;
  return {};
}

void smapRecordIter::Incr() {
  if (current_ < total_) ++current_;
}

}  // namespace readdl
