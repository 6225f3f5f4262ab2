#include "sqlite.h"

#include <sqlite3.h>

#include <new>

namespace sqlite {

static_assert(kOpenReadWrite == SQLITE_OPEN_READWRITE && kOpenCreate == SQLITE_OPEN_CREATE &&
              kOpenUri == SQLITE_OPEN_URI && kOpenNoMutex == SQLITE_OPEN_NOMUTEX &&
              kConstraint == SQLITE_CONSTRAINT && kRange == SQLITE_RANGE);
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

int Stmt::BindBlob(int idx, std::string_view v) {
  return sqlite3_bind_blob64(stmt_, idx, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT);
}

namespace {

// The array behind one rarray(?) binding.
struct RArray {
  bool ints = false;
  std::vector<int64_t> i;
  std::vector<std::string> b;
  size_t size() const { return ints ? i.size() : b.size(); }
};
constexpr const char* kRarrayPtr = "velmar-rarray";

void free_rarray(void* p) { delete static_cast<RArray*>(p); }

struct RarrayCursor {
  sqlite3_vtab_cursor base{};
  const RArray* arr = nullptr;
  size_t pos = 0;
};

int rarray_connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(value, pointer hidden)");
  if (rc != SQLITE_OK) return rc;
  auto* v = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (v == nullptr) return SQLITE_NOMEM;
  *v = sqlite3_vtab{};
  *out = v;
  return SQLITE_OK;
}
int rarray_disconnect(sqlite3_vtab* v) {
  sqlite3_free(v);
  return SQLITE_OK;
}
int rarray_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* c = new (std::nothrow) RarrayCursor();
  if (c == nullptr) return SQLITE_NOMEM;
  *out = &c->base;
  return SQLITE_OK;
}
int rarray_close(sqlite3_vtab_cursor* c) {
  delete reinterpret_cast<RarrayCursor*>(c);
  return SQLITE_OK;
}
int rarray_filter(sqlite3_vtab_cursor* cur, int idx_num, const char*, int argc, sqlite3_value** argv) {
  auto* c = reinterpret_cast<RarrayCursor*>(cur);
  c->pos = 0;
  c->arr = nullptr;
  if (idx_num == 1 && argc == 1) c->arr = static_cast<const RArray*>(sqlite3_value_pointer(argv[0], kRarrayPtr));
  return SQLITE_OK;
}
int rarray_next(sqlite3_vtab_cursor* cur) {
  reinterpret_cast<RarrayCursor*>(cur)->pos++;
  return SQLITE_OK;
}
int rarray_eof(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<RarrayCursor*>(cur);
  return c->arr == nullptr || c->pos >= c->arr->size();
}
int rarray_column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col) {
  auto* c = reinterpret_cast<RarrayCursor*>(cur);
  if (col != 0) return SQLITE_OK;  // the hidden pointer column reads NULL
  if (c->arr->ints) {
    sqlite3_result_int64(ctx, c->arr->i[c->pos]);
  } else {
    const std::string& s = c->arr->b[c->pos];
    sqlite3_result_blob64(ctx, s.empty() ? "" : s.data(), s.size(), SQLITE_STATIC);
  }
  return SQLITE_OK;
}
int rarray_rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(reinterpret_cast<RarrayCursor*>(cur)->pos) + 1;
  return SQLITE_OK;
}
int rarray_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& k = info->aConstraint[i];
    if (k.iColumn == 1 && k.op == SQLITE_INDEX_CONSTRAINT_EQ) {
      if (!k.usable) return SQLITE_CONSTRAINT;  // try another plan
      info->aConstraintUsage[i].argvIndex = 1;
      info->aConstraintUsage[i].omit = 1;
      info->idxNum = 1;
      info->estimatedCost = 10;
      info->estimatedRows = 100;
      return SQLITE_OK;
    }
  }
  info->idxNum = 0;  // no array bound: no rows
  info->estimatedCost = 1e9;
  return SQLITE_OK;
}

sqlite3_module make_rarray_module() {
  sqlite3_module m{};
  m.iVersion = 0;
  m.xCreate = nullptr;  // eponymous only
  m.xConnect = rarray_connect;
  m.xBestIndex = rarray_best_index;
  m.xDisconnect = rarray_disconnect;
  m.xOpen = rarray_open;
  m.xClose = rarray_close;
  m.xFilter = rarray_filter;
  m.xNext = rarray_next;
  m.xEof = rarray_eof;
  m.xColumn = rarray_column;
  m.xRowid = rarray_rowid;
  return m;
}
const sqlite3_module kRarrayModule = make_rarray_module();

}  // namespace

int Stmt::BindRarrayBlobs(int idx, std::vector<std::string> values) {
  auto* a = new RArray();
  a->b = std::move(values);
  return sqlite3_bind_pointer(stmt_, idx, a, kRarrayPtr, free_rarray);
}

int Stmt::BindRarrayInts(int idx, std::vector<int64_t> values) {
  auto* a = new RArray();
  a->ints = true;
  a->i = std::move(values);
  return sqlite3_bind_pointer(stmt_, idx, a, kRarrayPtr, free_rarray);
}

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

int Db::OpenV2(const std::string& path, int flags, std::string* err) { return OpenWith(path, flags, err); }

int Db::SetExtendedResultCodes(bool on) { return sqlite3_extended_result_codes(db_, on ? 1 : 0); }

int Db::ExtendedErrCode() const { return db_ == nullptr ? SQLITE_MISUSE : sqlite3_extended_errcode(db_); }

bool Db::InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

int Db::RegisterRarray() {
  if (db_ == nullptr) return SQLITE_MISUSE;
  return sqlite3_create_module_v2(db_, "rarray", &kRarrayModule, nullptr, nullptr);
}

int StmtCache::Take(Db& db, const std::string& sql, Stmt* out) {
  if (auto s = map_.take(sql)) {
    *out = std::move(*s);
    return SQLITE_OK;
  }
  return db.Prepare(sql, true, out);
}

void StmtCache::Give(const std::string& sql, Stmt stmt) {
  if (!stmt.valid()) return;
  stmt.Reset();
  map_.put(sql, std::move(stmt));  // an evicted statement is finalised as it goes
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
