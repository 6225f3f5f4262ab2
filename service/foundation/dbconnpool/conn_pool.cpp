#include "conn_pool.h"

#include <string>

namespace dbconnpool {

Error SqlError(const sqlite::Db& db, int rc) {
  if (!db.is_open()) return kit::Make<SqliteError>(sqlite::kMisuse, "sql: database is closed");
  std::string msg = db.ErrMsg();
  // The handle's message can lag behind a code returned without one.
  if (msg.empty() || msg == "not an error") msg = sqlite::ErrStr(rc);
  return kit::Make<SqliteError>(rc & 0xff, std::move(msg));
}

int SqliteCodeOf(const Error& err) {
  const auto* e = kit::As<SqliteError>(err);
  return e != nullptr ? e->Code() : 0;
}

Error Stmt::Run() {
  for (;;) {
    int rc = s_->Step();
    if (rc == sqlite::kDone) return {};
    if (rc != sqlite::kRow) return SqlError(conn_->db(), rc);
  }
}

Error Stmt::Next(bool* row) {
  int rc = s_->Step();
  *row = rc == sqlite::kRow;
  if (rc == sqlite::kRow || rc == sqlite::kDone) return {};
  return SqlError(conn_->db(), rc);
}

Error Conn::Open() {
  std::string err;
  int rc = opts_.read_only ? db_.OpenReadOnly(path_, &err) : db_.Open(path_, &err);
  if (rc != sqlite::kOk) return kit::Make<SqliteError>(rc & 0xff, err);
  // Set by the C API: it does not read the file.
  db_.SetBusyTimeout(opts_.busy_timeout_ms);
  return {};
}

Error Conn::Ready() {
  if (ready_) return {};
  if (closed_ || !db_.is_open()) return SqlError(db_, sqlite::kMisuse);
  const char* journal = opts_.journal == Journal::kWAL ? "PRAGMA journal_mode=WAL"
                                                       : "PRAGMA journal_mode=PERSIST";
  for (const char* sql : {journal, "PRAGMA case_sensitive_like=ON"}) {
    if (opts_.read_only && sql == journal) continue;
    int rc = db_.Exec(sql);
    if (rc != sqlite::kOk) return SqlError(db_, rc);
  }
  if (opts_.sync_normal && !opts_.read_only) {
    int rc = db_.Exec("PRAGMA synchronous=NORMAL");
    if (rc != sqlite::kOk) return SqlError(db_, rc);
  }
  ready_ = true;
  return {};
}

Error Conn::Prepare(std::string_view sql, Stmt* out) {
  if (Error e = Ready()) return e;
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    auto st = std::make_unique<sqlite::Stmt>();
    int rc = db_.Prepare(sql, true, st.get());
    if (rc != sqlite::kOk) return SqlError(db_, rc);
    it = cache_.emplace(std::string(sql), std::move(st)).first;
  }
  *out = Stmt(this, it->second.get());
  return {};
}

Error Conn::Exec(std::string_view sql) {
  Stmt st;
  if (Error e = Prepare(sql, &st)) return e;
  return st.Run();
}

void Conn::Rollback() {
  if (!db_.is_open()) return;
  db_.Exec("ROLLBACK");  // fails harmlessly when no transaction is open
}

Error Conn::Close() {
  if (closed_) return {};
  closed_ = true;
  ready_ = false;
  cache_.clear();  // finalises; their errors repeat earlier ones and are dropped
  int rc = db_.Close();
  if (rc != sqlite::kOk) return SqlError(db_, rc);
  return {};
}

void ConnPool::Queue::Put(Conn* c) {
  {
    std::lock_guard<std::mutex> l(mu_);
    q_.push_back(c);
  }
  cv_.notify_one();
}

Conn* ConnPool::Queue::Take() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !q_.empty(); });
  // The connection given back last is handed out first: its page cache is
  // the warmest.
  Conn* c = q_.back();
  q_.pop_back();
  return c;
}

Error ConnPool::New(storekit::LoggerPtr logger, std::string db_file, uint32_t n, ConnOptions opts,
                    std::shared_ptr<ConnPool>* out) {
  if (n < 2) return storekit::New("invalid number of connections [" + std::to_string(n) + "]");
  std::shared_ptr<ConnPool> p(new ConnPool(std::move(logger), std::move(db_file)));
  for (uint32_t i = 0; i < n; ++i) {
    auto c = std::make_unique<Conn>(p->db_file_, opts);
    if (Error e = c->Open()) {
      // The caller gets no pool, so nothing else would close those opened.
      for (auto& o : p->conn_list_) o->Close();
      return storekit::Wrap(e, "failed to create a new db connection");
    }
    Conn* raw = c.get();
    p->conn_list_.push_back(std::move(c));
    if (i + 1 < n) {
      p->reader_chan_.Put(raw);
    } else {
      p->writer_chan_.Put(raw);
    }
  }
  *out = std::move(p);
  return {};
}

ConnPool::~ConnPool() { Close(); }

Conn* ConnPool::GetWriter() { return writer_chan_.Take(); }
void ConnPool::ReleaseWriter(Conn* c) { writer_chan_.Put(c); }
Conn* ConnPool::GetReader() { return reader_chan_.Take(); }
void ConnPool::ReleaseReader(Conn* c) { reader_chan_.Put(c); }

void ConnPool::Close() {
  std::call_once(close_once_, [this] {
    for (auto& c : conn_list_) {
      if (Error e = c->Close(); e && logger_) {
        logger_->Error({"msg", "failed to close db connection", "dbFile", db_file_, "err", e.Text()});
      }
    }
  });
}

Error newConnPoolWithJournal(storekit::LoggerPtr logger, const std::string& db_file,
                             uint32_t n_conn, bool use_persist, std::shared_ptr<ConnPool>* out) {
  ConnOptions o;
  o.journal = use_persist ? Journal::kPersist : Journal::kWAL;
  o.busy_timeout_ms = kShellBusyTimeoutMs;
  return ConnPool::New(std::move(logger), db_file, n_conn, o, out);
}

}  // namespace dbconnpool

namespace ostrand::dbconnpool {

::dbconnpool::Error NewConnPool(storekit::LoggerPtr logger, const std::string& db_file, uint32_t n,
                                std::shared_ptr<ConnPool>* out) {
  ::dbconnpool::ConnOptions o;
  o.journal = ::dbconnpool::Journal::kWAL;
  o.busy_timeout_ms = ::dbconnpool::kStoreBusyTimeoutMs;
  return ConnPool::New(std::move(logger), db_file, n, o, out);
}

::dbconnpool::Error NewReadOnlyConnPool(storekit::LoggerPtr logger, const std::string& db_file,
                                        uint32_t n, std::shared_ptr<ConnPool>* out) {
  ::dbconnpool::ConnOptions o;
  o.busy_timeout_ms = ::dbconnpool::kStoreBusyTimeoutMs;
  o.read_only = true;
  return ConnPool::New(std::move(logger), db_file, n, o, out);
}

}  // namespace ostrand::dbconnpool
