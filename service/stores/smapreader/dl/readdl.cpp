#include "smapreader/dl/readdl.h"

#include <utility>

#include "logger/panichandler.h"
#include "smap/dl/dl.h"

namespace readdl {

namespace {

// The rows after (parent, name) in byte order: the state map's primary key.
// Written as one row-value comparison, which SQLite serves as a range of the
// key index; the equivalent "(parent = ? AND name > ?) OR parent > ?" makes it
// scan the index from the start on every page.
constexpr const char* kListQuery =
    "SELECT name, parent, type, size FROM smap WHERE (parent, name) > (?, ?) "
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
                        std::vector<Row>* rows, size_t* count) {
  *count = 0;
  std::shared_lock<std::shared_mutex> closeGuard(connMutex_);
  if (connClosed_) return storekit::New("Connection already closed");
  refreshTimestamp();
  dbconnpool::ReaderLease conn(*cPool_);
  dbconnpool::Stmt st;
  if (Error e = conn->Prepare(kListQuery, &st)) return storekit::Wrap(e, "failed to create list query");
  st->BindText(1, lastParent);
  st->BindText(2, lastName);
  st->BindInt64(3, static_cast<int64_t>(limit));
  if (rows->size() < limit) rows->resize(static_cast<size_t>(limit));
  for (;;) {
    bool row = false;
    if (Error e = st.Next(&row)) return storekit::Wrap(e, "failed to execute list query");
    if (!row) break;
    if (*count >= rows->size()) return storekit::New("failed to scan row: more rows than the page holds");
    // Assigned in place: the buffers of the previous page are reused.
    Row& r = (*rows)[*count];
    r.name.assign(st->ColumnView(0));
    r.parent.assign(st->ColumnView(1));
    fset::dl::JoinPathInto(r.parent, r.name, &r.rec.Path);
    r.rec.Type = static_cast<types::ObjType>(st->ColumnInt64(2));
    r.rec.Size = static_cast<types::SizeT>(st->ColumnInt64(3));
    ++*count;
  }
  return {};
}

smapRecordIter::smapRecordIter(std::shared_ptr<readdl> dl, uint64_t limit)
    : dl_(std::move(dl)), limit_(limit) {}

Error smapRecordIter::Get(std::optional<smapreader::spec::Record>* out) {
  out->reset();
  if (current_ >= total_) {
    if (!more_) return {};
    if (haveLast_) {
      lastParent_ = records_[last_].parent;
      lastName_ = records_[last_].name;
      haveLast_ = false;
    }
    more_ = false;
    current_ = 0;
    total_ = 0;
    ++fetches_;
    size_t n = 0;
    if (Error e = dl_->fetchPage(lastParent_, lastName_, limit_, &records_, &n)) {
      return storekit::Wrap(e, "failed to cache entries");
    }
    total_ = n;
    more_ = total_ == limit_;
    if (total_ == 0) return {};
  }
  haveLast_ = true;
  last_ = current_;
  *out = records_[current_].rec;
  return {};
}

void smapRecordIter::Incr() {
  if (current_ < total_) ++current_;
}

}  // namespace readdl
