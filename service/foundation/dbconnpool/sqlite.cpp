#include "sqlite.h"

#include <sqlite3.h>

namespace sqlite {

static_assert(kOk == SQLITE_OK && kError == SQLITE_ERROR && kBusy == SQLITE_BUSY &&
              kMisuse == SQLITE_MISUSE && kRow == SQLITE_ROW && kDone == SQLITE_DONE);

std::string ErrStr(int code) { return sqlite3_errstr(code); }

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Finalize();
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}

int Stmt::BindInt64(int idx, int64_t v) { return sqlite3_bind_int64(stmt_, idx, v); }

int Stmt::BindText(int idx, std::string_view v) {
  // A non-null pointer even for "" so that an empty text is not NULL.
  return sqlite3_bind_text64(stmt_, idx, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8);
}

int Stmt::BindBlobOrNull(int idx, std::string_view v) {
  if (v.empty()) return sqlite3_bind_null(stmt_, idx);
  return sqlite3_bind_blob64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT);
}

int Stmt::BindNull(int idx) { return sqlite3_bind_null(stmt_, idx); }

int Stmt::ParamCount() const { return sqlite3_bind_parameter_count(stmt_); }

int Stmt::Step() { return sqlite3_step(stmt_); }

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Stmt::Finalize() {
  int rc = SQLITE_OK;
  if (stmt_ != nullptr) rc = sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  return rc;
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }

bool Stmt::ColumnIsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Stmt::ColumnType(int col) const { return sqlite3_column_type(stmt_, col); }

int64_t Stmt::ColumnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string_view Stmt::ColumnView(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
}

std::string Stmt::ColumnBytes(int col) const {
  // Blob access never converts encodings, so text comes back byte for byte.
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

Db::~Db() {
  // close_v2 defers the close until outstanding statements are finalised.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

int Db::OpenWith(const std::string& path, int flags, std::string* err) {
  Close();
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    if (err != nullptr) *err = h != nullptr ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    sqlite3_close_v2(h);
    return rc;
  }
  sqlite3_extended_result_codes(h, 0);
  db_ = h;
  return SQLITE_OK;
}

int Db::Open(const std::string& path, std::string* err) {
  return OpenWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, err);
}

int Db::OpenReadOnly(const std::string& path, std::string* err) {
  return OpenWith(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, err);
}

int Db::SetBusyTimeout(int ms) { return sqlite3_busy_timeout(db_, ms); }

int Db::Exec(const char* sql) {
  if (db_ == nullptr) return SQLITE_MISUSE;
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

int Db::Prepare(std::string_view sql, bool persistent, Stmt* out) {
  if (db_ == nullptr) return SQLITE_MISUSE;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              persistent ? SQLITE_PREPARE_PERSISTENT : 0, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return rc;
  }
  *out = Stmt(s);
  return SQLITE_OK;
}

std::string Db::ErrMsg() const {
  if (db_ == nullptr) return "database is closed";
  return sqlite3_errmsg(db_);
}

int64_t Db::Changes() const { return db_ == nullptr ? 0 : sqlite3_changes64(db_); }

int64_t Db::LastInsertRowid() const { return db_ == nullptr ? 0 : sqlite3_last_insert_rowid(db_); }

int Db::Close() {
  if (db_ == nullptr) return SQLITE_OK;
  int rc = sqlite3_close(db_);
  if (rc == SQLITE_OK) db_ = nullptr;
  return rc;
}

}  // namespace sqlite
