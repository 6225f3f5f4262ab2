// Pool of SQLite connections to one file: n-1 readers and one writer, each
// handed to one caller at a time. Used by the shell's statistics store and by
// every per-backup-set store; the two differ only in their ConnOptions.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation.h"
#include "sqlite.h"

namespace dbconnpool {

using storekit::Error;

enum class Journal { kWAL, kPersist };

struct ConnOptions {
  Journal journal = Journal::kWAL;
  // How long a statement that meets a lock retries before failing busy.
  int busy_timeout_ms = 300000;
  // Opens without write access: a missing file fails instead of being
  // created, and no journal-mode statement runs, so a file that is only read
  // (another store's, an older client's) is never converted.
  bool read_only = false;
  // synchronous=NORMAL (WAL only): commits skip the sync of the log; a power
  // cut may lose the last commits but never corrupts the file. For derived
  // data that a rebuild restores.
  bool sync_normal = false;
};

// Busy time-outs of the two users.
inline constexpr int kShellBusyTimeoutMs = 300000;
inline constexpr int kStoreBusyTimeoutMs = 3600000;

// A failure reported by SQLite: its message as the text, its result code
// kept for questions such as IsBusy.
class SqliteError : public kit::ErrorValue {
 public:
  SqliteError(int code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  std::string Text() const override { return msg_; }
  int Code() const { return code_; }

 private:
  int code_;
  std::string msg_;
};

// Error value for SQLite result rc on db.
Error SqlError(const sqlite::Db& db, int rc);
// The SQLite result code in err's chain, or 0.
int SqliteCodeOf(const Error& err);
// A lock held elsewhere outlasted the busy time-out.
inline bool IsBusy(const Error& err) { return SqliteCodeOf(err) == sqlite::kBusy; }

class Conn;

// A cached statement in use; reset (and unbound) when it goes out of scope,
// so the next user of the same SQL text starts clean.
class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(Conn* c, sqlite::Stmt* s) : conn_(c), s_(s) {}
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) {
      if (s_ != nullptr) s_->Reset();
      conn_ = o.conn_;
      s_ = o.s_;
      o.s_ = nullptr;
    }
    return *this;
  }
  Stmt(const Stmt&) = delete;
  ~Stmt() {
    if (s_ != nullptr) s_->Reset();
  }
  sqlite::Stmt* operator->() const { return s_; }
  sqlite::Stmt& operator*() const { return *s_; }

  // Runs the statement to its end, ignoring rows.
  Error Run();
  // Steps once: *row is true when a row is ready.
  Error Next(bool* row);

 private:
  Conn* conn_ = nullptr;
  sqlite::Stmt* s_ = nullptr;
};

// One pooled connection; belongs to one holder at a time.
class Conn {
 public:
  Conn(std::string path, ConnOptions opts) : path_(std::move(path)), opts_(opts) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens the handle without touching the file; the journal and LIKE
  // settings are applied at the first statement, so a foreign file shows
  // there and never at pool construction.
  Error Open();

  // The statement prepared for sql on this connection, prepared at first use.
  Error Prepare(std::string_view sql, Stmt* out);
  // Runs a statement without results (schema, transaction control).
  Error Exec(std::string_view sql);
  Error Begin() { return Exec("BEGIN"); }
  Error Commit() { return Exec("COMMIT"); }
  // Rolls back when a transaction is open; ignores "no transaction".
  void Rollback();

  sqlite::Db& db() { return db_; }
  int64_t Changes() const { return db_.Changes(); }
  size_t CachedStatements() const { return cache_.size(); }

  // Finalises every cached statement, then closes the handle. Later
  // statements fail with the closed-database error.
  Error Close();

 private:
  Error Ready();

  std::string path_;
  ConnOptions opts_;
  sqlite::Db db_;
  bool ready_ = false;
  bool closed_ = false;
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<sqlite::Stmt>, TextHash, std::equal_to<>> cache_;
};

class ConnPool {
 public:
  // REQUIRES: n >= 2 (else "invalid number of connections [n]").
  static Error New(storekit::LoggerPtr logger, std::string db_file, uint32_t n,
                   ConnOptions opts, std::shared_ptr<ConnPool>* out);
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;
  ~ConnPool();

  // Wait without limit for the writer / a reader; give it back with the
  // matching Release on every way out.
  Conn* GetWriter();
  void ReleaseWriter(Conn* c);
  Conn* GetReader();
  void ReleaseReader(Conn* c);

  // Closes every connection once, logging (not returning) close failures.
  // Held connections are closed under their holders: call it when users stop.
  void Close();

  const std::string& dbFile() const { return db_file_; }
  uint32_t size() const { return static_cast<uint32_t>(conn_list_.size()); }

 private:
  class Queue {
   public:
    void Put(Conn* c);
    Conn* Take();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Conn*> q_;
  };

  ConnPool(storekit::LoggerPtr logger, std::string db_file)
      : logger_(std::move(logger)), db_file_(std::move(db_file)) {}

  storekit::LoggerPtr logger_;
  std::string db_file_;
  Queue reader_chan_;
  Queue writer_chan_;
  std::vector<std::unique_ptr<Conn>> conn_list_;  // readers first, writer last
  std::once_flag close_once_;
};

// Writer or reader taken for one scope.
class WriterLease {
 public:
  explicit WriterLease(ConnPool& p) : p_(p), c_(p.GetWriter()) {}
  ~WriterLease() { p_.ReleaseWriter(c_); }
  WriterLease(const WriterLease&) = delete;
  WriterLease& operator=(const WriterLease&) = delete;
  Conn* operator->() const { return c_; }
  Conn& operator*() const { return *c_; }

 private:
  ConnPool& p_;
  Conn* c_;
};

class ReaderLease {
 public:
  explicit ReaderLease(ConnPool& p) : p_(p), c_(p.GetReader()) {}
  ~ReaderLease() { p_.ReleaseReader(c_); }
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  Conn* operator->() const { return c_; }
  Conn& operator*() const { return *c_; }

 private:
  ConnPool& p_;
  Conn* c_;
};

// The service shell's form: journal WAL or PERSIST, busy time-out 300 s.
// (ConnPool::New with ConnOptions for other settings.)
Error newConnPoolWithJournal(storekit::LoggerPtr logger, const std::string& db_file,
                             uint32_t n_conn, bool use_persist, std::shared_ptr<ConnPool>* out);

}  // namespace dbconnpool

namespace ostrand::dbconnpool {

using ::dbconnpool::Conn;
using ::dbconnpool::ConnPool;
using ::dbconnpool::ReaderLease;
using ::dbconnpool::WriterLease;

// The stores' form: WAL, case-sensitive LIKE, busy time-out of one hour.
::dbconnpool::Error NewConnPool(storekit::LoggerPtr logger, const std::string& db_file, uint32_t n,
                                std::shared_ptr<ConnPool>* out);

// The same settings for a file that is only read: opened read-only, the
// journal mode left as the file has it.
::dbconnpool::Error NewReadOnlyConnPool(storekit::LoggerPtr logger, const std::string& db_file,
                                        uint32_t n, std::shared_ptr<ConnPool>* out);

}  // namespace ostrand::dbconnpool
