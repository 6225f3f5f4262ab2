// Data layer of the state-map reader: a read-only pool, keyset pages over the
// state map's primary key, and an idle watcher that closes the pool once the
// reader has not been used for its time-out.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dbconnpool/conn_pool.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/thread.h"
#include "smapreader/spec.h"

namespace readdl {

using smapreader::spec::Error;

inline constexpr uint64_t kDefaultCacheSize = 128;

// REQUIRES: file exists (it is opened read-only and never created).
Error NewReadDL(storekit::LoggerPtr logger, const std::string& file, uint32_t nconn,
                uint32_t conn_timeout_s, uint64_t cache_size,
                std::shared_ptr<smapreader::spec::FsetSmapReader>* out);

class readdl : public smapreader::spec::FsetSmapReader,
               public std::enable_shared_from_this<readdl> {
 public:
  readdl(storekit::LoggerPtr logger, std::shared_ptr<dbconnpool::ConnPool> pool, std::string file,
         uint32_t conn_timeout_s, uint64_t cache_size);
  ~readdl() override;
  readdl(const readdl&) = delete;
  readdl& operator=(const readdl&) = delete;

  void Close() override;
  Error ListAll(std::unique_ptr<smapreader::spec::RecordIterator>* out) override;

  // Starts the idle watcher; only when the time-out is not 0.
  Error startWatcher();
  bool isConnClosed();
  // Closed when the idle watcher has ended (for tests; nil without a watcher).
  const kit::Chan<kit::Unit>& watcherDone() const { return watcherDone_; }

  // One page after (lastParent, lastName) into rows (reused: only the first
  // *count are the page), with each row's key.
  struct Row {
    smapreader::spec::Record rec;
    std::string parent;
    std::string name;
  };
  Error fetchPage(const std::string& lastParent, const std::string& lastName, uint64_t limit,
                  std::vector<Row>* rows, size_t* count);
  uint64_t cacheSize() const { return cacheSize_; }

 private:
  void refreshTimestamp();
  void closeConnection();
  void abort();
  void closeIdleConnection();

  storekit::LoggerPtr logger_;
  std::shared_ptr<dbconnpool::ConnPool> cPool_;
  std::string dbFile_;
  uint32_t connTimeout_;
  std::shared_ptr<kit::Clock> clock_;
  std::mutex mutex_;  // guards lastTimestamp_
  kit::Time lastTimestamp_;
  // Guards connClosed_ and the pool's use: page fetches share it, the close
  // takes it alone, so a fetch never runs on a connection being closed.
  std::shared_mutex connMutex_;
  bool connClosed_ = false;
  kit::Chan<bool> abortCh_;  // capacity 1; only with a time-out
  std::once_flag once_;
  uint64_t cacheSize_;
  kit::Chan<kit::Unit> watcherDone_;
  std::mutex watcherMu_;
  kit::Thread watcher_;
};

// Every row of the state map in (parent, name) byte order; holds no
// connection between pages.
class smapRecordIter : public smapreader::spec::RecordIterator {
 public:
  smapRecordIter(std::shared_ptr<readdl> dl, uint64_t limit);
  Error Get(std::optional<smapreader::spec::Record>* out) override;
  void Incr() override;
  int PageFetches() const { return fetches_; }

 private:
  std::shared_ptr<readdl> dl_;
  std::string lastParent_;
  std::string lastName_;
  // Record of the page last returned by Get; the position is taken from it
  // only when the next page is fetched.
  bool haveLast_ = false;
  size_t last_ = 0;
  uint64_t limit_;
  size_t current_ = 0;
  size_t total_ = 0;
  bool more_ = true;
  std::vector<readdl::Row> records_;
  int fetches_ = 0;
};

}  // namespace readdl
