#pragma once
// The one way the hash-cache stores open and use SQLite: connection settings, the
// statement cache, typed column reads and the WAL checkpoint rule.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "dbconnpool/sqlite.h"
#include "hc/error.h"
#include "infra/expected.h"

namespace hc::sqlitehc {

template <class T>
using Result = infra::Expected<T, error::Error>;
using Status = Result<infra::Unit>;

inline constexpr int kOpenFlags = sqlite::kOpenReadWrite | sqlite::kOpenUri | sqlite::kOpenNoMutex;  // 0x8042
inline constexpr int open_flags(bool create) { return kOpenFlags | (create ? sqlite::kOpenCreate : 0); }

// One connection with its statement cache. Used only under its owner's mutex.
struct Conn {
  sqlite::Db db;
  sqlite::StmtCache cache{16};
  ~Conn() { cache.Clear(); }  // statements go before the handle
};

// Opens one connection: flags as given, extended codes, busy time-out 5000 ms, an empty
// 16-entry statement cache. A failure is logged with the OS error of that moment.
Result<std::unique_ptr<Conn>> open_sqlite(const std::string& path, int flags, bool is_new);

// The last failure on the connection as a hash-cache error.
error::Error last_error(const Conn& c, int rc);
inline error::Error cond_error(error::SqliteErr::Cond c, std::string detail = {}) {
  return error::ErrorKind::sqlite(error::SqliteErr::condition(c, std::move(detail)));
}

// Runs a batch of statements that return no rows.
Status exec(Conn& c, const char* sql);

// A statement from the connection's cache, given back (reset) when this goes away.
class CachedStmt {
 public:
  CachedStmt(Conn& c, std::string sql, sqlite::Stmt s) : c_(&c), sql_(std::move(sql)), s_(std::move(s)) {}
  CachedStmt(CachedStmt&& o) noexcept : c_(o.c_), sql_(std::move(o.sql_)), s_(std::move(o.s_)) { o.c_ = nullptr; }
  CachedStmt& operator=(CachedStmt&&) = delete;
  ~CachedStmt() {
    if (c_ != nullptr) c_->cache.Give(sql_, std::move(s_));
  }
  sqlite::Stmt& operator*() { return s_; }
  sqlite::Stmt* operator->() { return &s_; }

 private:
  Conn* c_;
  std::string sql_;
  sqlite::Stmt s_;
};
Result<CachedStmt> prepare_cached(Conn& c, std::string sql);
Result<sqlite::Stmt> prepare(Conn& c, std::string_view sql);

// Binding helpers that turn a failed bind into the hash-cache error.
Status bind_check(Conn& c, int rc);
// A value above 2^63-1 is refused before it reaches SQLite.
Status bind_u64(Conn& c, sqlite::Stmt& s, int idx, uint64_t v);
// Steps to the end; rows are not expected (a row is not an error either).
Status run(Conn& c, sqlite::Stmt& s);
// kRow, kDone, or the failure.
Result<bool> step_row(Conn& c, sqlite::Stmt& s);

// Typed column reads: wrong index, wrong storage class, negative for unsigned, invalid
// UTF-8 each fail with their own condition.
Result<uint64_t> col_u64(const sqlite::Stmt& s, int col);
Result<int64_t> col_i64(const sqlite::Stmt& s, int col);
Result<std::string> col_blob(const sqlite::Stmt& s, int col);
Result<std::string> col_text(const sqlite::Stmt& s, int col);

// "PRAGMA wal_checkpoint = TRUNCATE": busy 0 is success, anything else the
// UnknownError "Checkpoint of WAL to HCache failed" (logged under target).
Status wal_checkpoint(Conn& c, std::string_view target);

// A schema change that may have been made already: success, or a failure whose
// message names the duplicate column.
Status add_column_once(Conn& c, const char* sql, std::string_view column);

// Runs fn inside BEGIN DEFERRED ... COMMIT; any failure rolls back (when still inside
// the transaction) and is returned.
template <class F>
Status in_transaction(Conn& c, F&& fn) {
  if (auto r = exec(c, "BEGIN DEFERRED"); !r) return r;
  Status r = fn();
  if (r) r = exec(c, "COMMIT");
  if (!r && c.db.InTransaction()) (void)c.db.Exec("ROLLBACK");
  return r;
}

// Milliseconds since a steady-clock start, for the stores' timing fields.
uint64_t ms_since(int64_t start_ns);
int64_t now_ns();

}  // namespace hc::sqlitehc
