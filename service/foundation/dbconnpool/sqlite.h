// Thin RAII layer over the SQLite C API, shared by every component that keeps
// a local database. Results are SQLite's own codes so that either side of the
// project (service error values, engine errors) can wrap them its own way.
// The SQLite header stays out of here; callers include it only where needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbconnpool/lru_map.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

// Primary result codes we branch on (same values as SQLite's).
inline constexpr int kOk = 0;
inline constexpr int kError = 1;
inline constexpr int kBusy = 5;
inline constexpr int kMisuse = 21;
inline constexpr int kConstraint = 19;
inline constexpr int kRange = 25;

// Open flags (same values as SQLite's).
inline constexpr int kOpenReadWrite = 0x2;
inline constexpr int kOpenCreate = 0x4;
inline constexpr int kOpenUri = 0x40;
inline constexpr int kOpenNoMutex = 0x8000;
inline constexpr int kRow = 100;
inline constexpr int kDone = 101;

// Storage classes of a column value (same values as SQLite's).
inline constexpr int kInteger = 1;
inline constexpr int kFloat = 2;
inline constexpr int kText = 3;
inline constexpr int kBlob = 4;
inline constexpr int kNull = 5;

// SQLite's English text for a result code ("database is locked", ...).
std::string ErrStr(int code);

class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : stmt_(s) {}
  Stmt(Stmt&& o) noexcept : stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { Finalize(); }

  bool valid() const { return stmt_ != nullptr; }
  sqlite3_stmt* raw() const { return stmt_; }

  // Parameter indexes start at 1, as in SQLite. Values are copied.
  int BindInt64(int idx, int64_t v);
  int BindText(int idx, std::string_view v);
  // Empty bytes bind NULL: an absent byte field is stored as NULL.
  int BindBlobOrNull(int idx, std::string_view v);
  int BindNull(int idx);
  // Always a blob, also when empty (never NULL).
  int BindBlob(int idx, std::string_view v);
  // One array bound for the rarray table function; the statement owns it until the
  // binding is replaced or the statement reset or finalised.
  int BindRarrayBlobs(int idx, std::vector<std::string> values);
  int BindRarrayInts(int idx, std::vector<int64_t> values);
  int ParamCount() const;

  // kRow, kDone or an error code.
  int Step();
  // Makes the statement ready to run again and drops its bindings.
  void Reset();
  int Finalize();

  int ColumnCount() const;
  bool ColumnIsNull(int col) const;
  // The storage class of the value (kInteger ... kNull).
  int ColumnType(int col) const;
  int64_t ColumnInt64(int col) const;
  // Bytes exactly as stored, text or blob alike; NULL reads as empty.
  std::string ColumnBytes(int col) const;
  // The same bytes without a copy; valid until the next Step, Reset or
  // Finalize.
  std::string_view ColumnView(int col) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class Db {
 public:
  Db() = default;
  Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Opens read-write, creating the file when missing; the handle is private to
  // its holder (no SQLite-level mutex). Returns the code; on failure *err holds
  // SQLite's message and the handle stays closed.
  int Open(const std::string& path, std::string* err);
  // Opens without write access; a missing file is an error.
  int OpenReadOnly(const std::string& path, std::string* err);

  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

  int SetBusyTimeout(int ms);
  // Runs statements that return no rows of interest.
  int Exec(const char* sql);
  // Prepares one statement; persistent statements are meant to be kept.
  int Prepare(std::string_view sql, bool persistent, Stmt* out);
  // Opens with exactly these SQLite open flags (no defaults added).
  int OpenV2(const std::string& path, int flags, std::string* err);
  int SetExtendedResultCodes(bool on);
  // Extended code of the last failure on this handle.
  int ExtendedErrCode() const;
  // True while an explicit transaction is open.
  bool InTransaction() const;
  // Registers the eponymous table function rarray(?) over one array bound with
  // BindRarrayBlobs / BindRarrayInts.
  int RegisterRarray();
  // Message of the last failure on this handle.
  std::string ErrMsg() const;
  int64_t Changes() const;
  int64_t LastInsertRowid() const;
  // Closes the handle; unfinalised statements make it fail (and stay open).
  int Close();

 private:
  int OpenWith(const std::string& path, int flags, std::string* err);
  sqlite3* db_ = nullptr;
};

// A per-connection cache of prepared statements keyed by SQL text; the least recently
// used statement is finalised when a new text goes over the capacity. A statement is
// taken out while in use and given back reset, so one text is never used twice at once.
class StmtCache {
 public:
  explicit StmtCache(size_t capacity = 16) : map_(capacity) {}
  // A ready statement for the text (cached or newly prepared), or the code.
  int Take(Db& db, const std::string& sql, Stmt* out);
  void Give(const std::string& sql, Stmt stmt);
  size_t size() const { return map_.size(); }
  void Clear() { map_.clear(); }

 private:
  lru::LruMap<std::string, Stmt> map_;
};

}  // namespace sqlite
