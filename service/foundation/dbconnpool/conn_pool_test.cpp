#include "dbconnpool/conn_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "dbconnpool/store_util.h"
#include "dbconnpool/test_support.h"

namespace {

using dbconnpool::Conn;
using dbconnpool::ConnPool;
using dbconnpool::Error;
using dbconnpool::Stmt;

std::string QueryText(Conn* c, const char* sql, Error* err) {
  Stmt st;
  if ((*err = c->Prepare(sql, &st))) return {};
  bool row = false;
  if ((*err = st.Next(&row)) || !row) return {};
  return st->ColumnBytes(0);
}

TEST(ConnPoolTest, RefusesFewerThanTwoConnections) {
  storetest::TempDir dir;
  for (uint32_t n : {0u, 1u}) {
    std::shared_ptr<ConnPool> p;
    Error e = ostrand::dbconnpool::NewConnPool(nullptr, dir.file("a.db"), n, &p);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "invalid number of connections [" + std::to_string(n) + "]");
    EXPECT_EQ(p, nullptr);
    e = dbconnpool::newConnPoolWithJournal(nullptr, dir.file("a.db"), n, false, &p);
    EXPECT_EQ(e.Text(), "invalid number of connections [" + std::to_string(n) + "]");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.db")));
}

TEST(ConnPoolTest, OpenFailureIsWrapped) {
  storetest::TempDir dir;
  std::shared_ptr<ConnPool> p;
  Error e = ostrand::dbconnpool::NewConnPool(nullptr, dir.file("no/such/dir/a.db"), 2, &p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("failed to create a new db connection: ", 0), 0u) << e.Text();
}

struct SettingsCase {
  const char* name;
  bool shell;
  bool persist;
  const char* journal;
  const char* busy;
};

TEST(ConnPoolTest, ConnectionSettingsPerUser) {
  const SettingsCase cases[] = {
      {"stores", false, false, "wal", "3600000"},
      {"shell-wal", true, false, "wal", "300000"},
      {"shell-persist", true, true, "persist", "300000"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    storetest::TempDir dir;
    std::shared_ptr<ConnPool> p;
    Error e = tc.shell ? dbconnpool::newConnPoolWithJournal(nullptr, dir.file("a.db"), 3,
                                                            tc.persist, &p)
                       : ostrand::dbconnpool::NewConnPool(nullptr, dir.file("a.db"), 3, &p);
    ASSERT_FALSE(e) << e.Text();
    ASSERT_EQ(p->size(), 3u);
    for (int i = 0; i < 2; ++i) {
      Conn* c = i == 0 ? p->GetWriter() : p->GetReader();
      EXPECT_EQ(QueryText(c, "PRAGMA journal_mode", &e), tc.journal);
      EXPECT_EQ(QueryText(c, "PRAGMA busy_timeout", &e), tc.busy);
      EXPECT_EQ(QueryText(c, "SELECT 'a' LIKE 'A'", &e), "0");  // case-sensitive LIKE
      EXPECT_EQ(QueryText(c, "SELECT 'a' LIKE 'a'", &e), "1");
      EXPECT_FALSE(e) << e.Text();
      i == 0 ? p->ReleaseWriter(c) : p->ReleaseReader(c);
    }
    p->Close();
  }
}

TEST(ConnPoolTest, StatementPreparedOncePerConnectionAndText) {
  storetest::TempDir dir;
  std::shared_ptr<ConnPool> p;
  ASSERT_FALSE(ostrand::dbconnpool::NewConnPool(nullptr, dir.file("a.db"), 2, &p));
  dbconnpool::WriterLease w(*p);
  ASSERT_FALSE(w->Exec("CREATE TABLE t (a integer)"));
  size_t before = w->CachedStatements();
  for (int i = 0; i < 10; ++i) {
    Stmt st;
    ASSERT_FALSE(w->Prepare("INSERT INTO t (a) VALUES (?)", &st));
    st->BindInt64(1, i);
    ASSERT_FALSE(st.Run());
  }
  EXPECT_EQ(w->CachedStatements(), before + 1);
  Error e;
  EXPECT_EQ(QueryText(&*w, "SELECT COUNT(*) FROM t", &e), "10");
}

TEST(ConnPoolTest, SecondReaderWaitsWhileWriterIsStillServed) {
  storetest::TempDir dir;
  std::shared_ptr<ConnPool> p;
  ASSERT_FALSE(ostrand::dbconnpool::NewConnPool(nullptr, dir.file("a.db"), 2, &p));
  Conn* r1 = p->GetReader();
  std::atomic<bool> got{false};
  std::thread t([&] {
    Conn* r2 = p->GetReader();
    got = true;
    p->ReleaseReader(r2);
  });
  Conn* w = p->GetWriter();  // not blocked by the held reader
  EXPECT_NE(w, r1);
  p->ReleaseWriter(w);
  EXPECT_FALSE(got.load());  // the only reader is still held here
  p->ReleaseReader(r1);
  t.join();
  EXPECT_TRUE(got.load());
}

TEST(ConnPoolTest, ForeignFileOpensAndFailsAtFirstStatement) {
  storetest::TempDir dir;
  storetest::WriteFile(dir.file("a.db"), std::string(8192, 'z'));
  std::shared_ptr<ConnPool> p;
  ASSERT_FALSE(ostrand::dbconnpool::NewConnPool(nullptr, dir.file("a.db"), 2, &p));
  dbconnpool::WriterLease w(*p);
  Error e = w->Exec("CREATE TABLE IF NOT EXISTS t (a)");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "file is not a database");
}

TEST(ConnPoolTest, CloseIsOnceAndLaterStatementsFail) {
  storetest::TempDir dir;
  storetest::FileLogger log;
  std::shared_ptr<ConnPool> p;
  ASSERT_FALSE(ostrand::dbconnpool::NewConnPool(log.get(), dir.file("a.db"), 3, &p));
  {
    dbconnpool::WriterLease w(*p);
    ASSERT_FALSE(w->Exec("CREATE TABLE t (a)"));
  }
  p->Close();
  p->Close();
  EXPECT_TRUE(log.Lines().empty());
  dbconnpool::WriterLease w(*p);  // taking still works
  Error e = w->Exec("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "sql: database is closed");
}

TEST(ConnPoolTest, LockHeldByAnotherPoolEndsBusy) {
  storetest::TempDir dir;
  dbconnpool::ConnOptions quick;
  quick.busy_timeout_ms = 20;
  std::shared_ptr<ConnPool> a, b;
  ASSERT_FALSE(ConnPool::New(nullptr, dir.file("a.db"), 2, quick, &a));
  ASSERT_FALSE(ConnPool::New(nullptr, dir.file("a.db"), 2, quick, &b));
  dbconnpool::WriterLease wa(*a);
  ASSERT_FALSE(wa->Exec("CREATE TABLE t (a)"));
  ASSERT_FALSE(wa->Exec("BEGIN IMMEDIATE"));
  dbconnpool::WriterLease wb(*b);
  Error e = wb->Exec("INSERT INTO t VALUES (1)");
  ASSERT_TRUE(e);
  EXPECT_TRUE(dbconnpool::IsBusy(storekit::Wrap(e, "ctx")));
  EXPECT_EQ(e.Text(), "database is locked");
  ASSERT_FALSE(wa->Commit());
  EXPECT_FALSE(wb->Exec("INSERT INTO t VALUES (1)"));
}

TEST(StoreUtilTest, RemoveDbFileTakesItsLogFilesAlong) {
  storetest::TempDir dir;
  const std::string f = dir.file("s.db");
  for (const char* suffix : {"", "-wal", "-shm"}) storetest::WriteFile(f + suffix, "x");
  ASSERT_FALSE(dbconnpool::RemoveDbFile(f, false));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  Error e = dbconnpool::RemoveDbFile(f, false);
  EXPECT_EQ(e.Text(), "remove " + f + ": no such file or directory");
  EXPECT_FALSE(dbconnpool::RemoveDbFile(f, true));
}

TEST(StoreUtilTest, StoreFilePathStaysInTheFolder) {
  std::string out;
  const std::string refused[] = {"", ".", "..", "a/b", "../x", "/abs", std::string("a\0b", 3)};
  for (const auto& name : refused) {
    EXPECT_TRUE(dbconnpool::StoreFilePath("/cfg", name, &out)) << name;
  }
  ASSERT_FALSE(dbconnpool::StoreFilePath("/cfg/", "..-smap.db", &out));
  EXPECT_EQ(out, "/cfg/..-smap.db");
}

// Eight readers beside the writer: every reader sees only whole transactions
// and never a count going back. Run in the TSan build as well.
TEST(ConnPoolTest, EightReadersBesideTheWriter) {
  storetest::TempDir dir;
  std::shared_ptr<ConnPool> p;
  ASSERT_FALSE(ostrand::dbconnpool::NewConnPool(nullptr, dir.file("a.db"), 9, &p));
  {
    dbconnpool::WriterLease w(*p);
    ASSERT_FALSE(w->Exec("CREATE TABLE t (a integer)"));
  }
  constexpr int kTx = 200, kRowsPerTx = 10;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&] {
      int64_t last = 0;
      auto once = [&] {
        dbconnpool::ReaderLease c(*p);
        Stmt st;
        bool row = false;
        if (c->Prepare("SELECT COUNT(*) FROM t", &st) || st.Next(&row) || !row) {
          ++failures;
          return;
        }
        int64_t n = st->ColumnInt64(0);
        if (n < last || n % kRowsPerTx != 0) ++failures;
        last = n;
      };
      while (!done.load()) once();
      once();
      if (last != kTx * kRowsPerTx) ++failures;
    });
  }
  for (int tx = 0; tx < kTx; ++tx) {
    dbconnpool::WriterLease w(*p);
    ASSERT_FALSE(w->Begin());
    for (int i = 0; i < kRowsPerTx; ++i) {
      Stmt st;
      ASSERT_FALSE(w->Prepare("INSERT INTO t (a) VALUES (?)", &st));
      st->BindInt64(1, tx * kRowsPerTx + i);
      ASSERT_FALSE(st.Run());
    }
    ASSERT_FALSE(w->Commit());
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  p->Close();
}

}  // namespace

namespace {

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ConnPoolTest, ReadOnlyPoolNeverCreatesOrConvertsTheFile) {
  storetest::TempDir dir;
  // Missing file: refused, nothing created.
  std::shared_ptr<ConnPool> p;
  Error e = ostrand::dbconnpool::NewReadOnlyConnPool(nullptr, dir.file("gone.db"), 2, &p);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("failed to create a new db connection"), std::string::npos) << e.Text();
  EXPECT_FALSE(std::filesystem::exists(dir.file("gone.db")));

  // A file in rollback-journal mode stays byte for byte as it was.
  const std::string file = dir.file("old.db");
  {
    sqlite::Db db;
    ASSERT_EQ(db.Open(file, nullptr), sqlite::kOk);
    ASSERT_EQ(db.Exec("CREATE TABLE t (v text); INSERT INTO t VALUES ('x')"), sqlite::kOk);
  }
  const std::string before = FileBytes(file);
  ASSERT_FALSE(ostrand::dbconnpool::NewReadOnlyConnPool(nullptr, file, 2, &p));
  {
    dbconnpool::ReaderLease r(*p);
    EXPECT_EQ(QueryText(&*r, "SELECT v FROM t", &e), "x");
    EXPECT_FALSE(e);
    EXPECT_EQ(QueryText(&*r, "PRAGMA journal_mode", &e), "delete");
  }
  {
    dbconnpool::WriterLease w(*p);
    e = w->Exec("INSERT INTO t VALUES ('y')");
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find("readonly"), std::string::npos) << e.Text();
  }
  p->Close();
  EXPECT_EQ(FileBytes(file), before);
  EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
}

TEST(ConnPoolTest, ReadOnlyPoolReadsAWalFileBesideItsWriter) {
  storetest::TempDir dir;
  const std::string file = dir.file("w.db");
  std::shared_ptr<ConnPool> rw, ro;
  ASSERT_FALSE(ostrand::dbconnpool::NewConnPool(nullptr, file, 2, &rw));
  {
    dbconnpool::WriterLease w(*rw);
    ASSERT_FALSE(w->Exec("CREATE TABLE t (v text)"));
    ASSERT_FALSE(w->Exec("INSERT INTO t VALUES ('a')"));
  }
  ASSERT_FALSE(ostrand::dbconnpool::NewReadOnlyConnPool(nullptr, file, 2, &ro));
  Error e;
  {
    dbconnpool::ReaderLease r(*ro);
    EXPECT_EQ(QueryText(&*r, "SELECT count(*) FROM t", &e), "1");
    EXPECT_FALSE(e) << e.Text();
  }
  {
    dbconnpool::WriterLease w(*rw);
    ASSERT_FALSE(w->Exec("INSERT INTO t VALUES ('b')"));
  }
  {
    dbconnpool::ReaderLease r(*ro);
    EXPECT_EQ(QueryText(&*r, "SELECT count(*) FROM t", &e), "2");
  }
  ro->Close();
  rw->Close();
}

}  // namespace
