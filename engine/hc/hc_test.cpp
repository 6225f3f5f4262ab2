#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "hc/error.h"
#include "hc/sqlitehc/hcache.h"
#include "hc/sqlitehc/properties.h"
#include "infra/test_util.h"
#include "syncer/error.h"

namespace fs = std::filesystem;
using namespace hc;

namespace {

struct TempDir {
  fs::path p;
  TempDir() {
    char t[] = "/tmp/hc_testXXXXXX";
    p = mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(p, ec);  // never throw from a destructor
  }
  std::string operator/(const std::string& s) const { return (p / s).string(); }
};

error::Error sql_fail(int ext, std::optional<std::string> msg = "m") {
  return error::ErrorKind::sqlite(error::SqliteErr::failure(ext, std::move(msg)));
}

RuntimeRef rt() {
  static auto r = std::make_shared<const infra::runtime::SpannedRuntime>(infra::testing::test_runtime());
  return r;
}

template <class T>
T run(boost::asio::awaitable<T> aw) {
  return infra::testing::block_on(*rt(), std::move(aw));
}

}  // namespace

TEST(HcError, RebuildAndConversionTable) {
  using C = error::SqliteErr::Cond;
  struct Row {
    const char* name;
    error::Error e;
    bool rebuild;
  };
  std::vector<Row> rows = {
      {"corrupt 267", sql_fail(SQLITE_CORRUPT_VTAB), true},
      {"notadb", sql_fail(SQLITE_NOTADB), true},
      {"cantopen 14", sql_fail(SQLITE_CANTOPEN), true},
      {"cantopen 526", sql_fail(SQLITE_CANTOPEN_ISDIR), false},
      {"cantopen dirtywal", sql_fail(SQLITE_CANTOPEN_DIRTYWAL), true},
      {"ioerr 522", sql_fail(SQLITE_IOERR_SHORT_READ), true},
      {"ioerr write", sql_fail(SQLITE_IOERR_WRITE), false},
      {"busy", sql_fail(SQLITE_BUSY), false},
      {"full", sql_fail(SQLITE_FULL), false},
      {"wrong column type", error::ErrorKind::sqlite(error::SqliteErr::condition(C::InvalidColumnType)), true},
      {"no row", error::ErrorKind::sqlite(error::SqliteErr::condition(C::QueryReturnedNoRows)), false},
      {"refused checkpoint", error::ErrorKind::unknown(error::kCheckpointFailed), false},
      {"join failure", error::ErrorKind::task_join("task panicked: x"), false},
      {"io", error::ErrorKind::io(std::make_error_code(std::errc::no_such_file_or_directory)), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.e.is_corruption_error(), r.rebuild);
    auto se = r.e.to_syncer();
    EXPECT_EQ(se.errcode(), r.rebuild ? 100105 : 100024);
    if (r.rebuild) EXPECT_EQ(se.to_string(), "HCache corrupted");
    else EXPECT_EQ(se.to_string(), r.e.to_string());
  }
  EXPECT_EQ(sql_fail(SQLITE_CANTOPEN_ISDIR).to_string().rfind("Sqlite Error: Error code 526: ", 0), 0u);
  EXPECT_TRUE(sql_fail(SQLITE_BUSY, std::nullopt).to_string().ends_with(", Reason: no sys msg"));
  EXPECT_EQ(error::Error(error::ErrorKind::unknown(error::kCheckpointFailed)).to_string(),
            "Unknown error Checkpoint of WAL to HCache failed");
  EXPECT_EQ(error::Error(error::ErrorKind::task_join("boom")).to_syncer().to_string(), "boom");
}

TEST(PropDB, DefaultsVersionOneAndLimits) {
  TempDir d;
  std::string p = d / "prop.db";
  {
    auto db = sqlitehc::properties::PropDB::open(p, true);
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_EQ(*(*db)->int_value("version").value(), 2u);
    EXPECT_EQ((*db)->generation().value(), 10u);
    ASSERT_TRUE((*db)->set_int_value("gen", 0));
    ASSERT_TRUE((*db)->set_int_value("version", 1));
    auto big = (*db)->set_int_value("gen", uint64_t{1} << 63);
    ASSERT_FALSE(big);
    EXPECT_FALSE(big.error().is_corruption_error());
    EXPECT_TRUE((*db)->set_int_value("x", INT64_MAX));
    EXPECT_EQ(*(*db)->int_value("x").value(), uint64_t(INT64_MAX));
    EXPECT_FALSE((*db)->int_value("nope").value().has_value());
  }
  auto db = sqlitehc::properties::PropDB::open(p, false);
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->generation().value(), 10u);  // stored 0 replaced
  EXPECT_TRUE((*db)->upgrade_required().value());
  // A missing file without create is rebuild-worthy.
  auto miss = sqlitehc::properties::PropDB::open(d / "none.db", false);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().is_corruption_error());
  EXPECT_EQ(miss.error().kind.sqlite_err()->extended, 14);
  // A file that is not a database.
  { std::ofstream(d / "junk.db") << std::string(4096, 'x'); }
  auto junk = sqlitehc::properties::PropDB::open(d / "junk.db", false);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().is_corruption_error());
}

TEST(SqliteHCache, CheckAddTruncateAndCommit) {
  TempDir d;
  std::string p = d / "f.db";
  { ASSERT_TRUE(sqlitehc::hcache::SqliteHCache::open(p, rt(), true)); }
  auto h = sqlitehc::hcache::SqliteHCache::open(p, rt(), false);
  ASSERT_TRUE(h);
  auto& c = **h;
  std::vector<OffsetEntry> es;
  for (uint64_t o : {0, 4, 8, 12}) es.push_back({o, "ck" + std::to_string(o), "b" + std::to_string(o)});
  ASSERT_TRUE(run(c.add(es, false)));
  // A duplicate offset rolls the whole batch back.
  auto dup = run(c.add({{100, "x", ""}, {4, "y", ""}}, false));
  ASSERT_FALSE(dup);
  auto a = run(c.check({{0, "ck0"}, {4, "bad"}, {100, "x"}}));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_TRUE(a->at(0).hit);
  EXPECT_EQ(a->at(0).block_id, "b0");
  EXPECT_FALSE(a->at(4).hit);
  EXPECT_EQ(a->at(4).block_id, "b4");
  EXPECT_FALSE(a->at(100).hit);
  EXPECT_EQ(a->at(100).block_id, "");
  auto again = run(c.check({{4, "ck4"}}));
  EXPECT_EQ(again->at(4).block_id, "");  // stale row was deleted
  ASSERT_TRUE(run(c.truncate_range(8, 1)));
  ASSERT_TRUE(run(c.truncate_from(12)));
  auto left = run(c.check({{0, "ck0"}, {8, "ck8"}, {12, "ck12"}}));
  EXPECT_TRUE(left->at(0).hit);
  EXPECT_FALSE(left->at(8).hit);
  EXPECT_FALSE(left->at(12).hit);
  ASSERT_TRUE(run(c.commit()));
  EXPECT_EQ(fs::file_size(p + "-wal"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SqliteHCache, NegativeStoredOffsetIsConversionError) {
  TempDir d;
  std::string p = d / "f.db";
  { ASSERT_TRUE(sqlitehc::hcache::SqliteHCache::open(p, rt(), true)); }
  {
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    sqlite3_exec(db, "insert into bmap values(-5, x'00', '')", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  auto h = sqlitehc::hcache::SqliteHCache::open(p, rt(), false);
  ASSERT_TRUE(h);
  auto a = run((*h)->check({{static_cast<uint64_t>(-5), "x"}}));
  EXPECT_TRUE(a);  // offsets above 2^63 are never stored: a miss
  sqlite3* db = nullptr;
  sqlite3_open(p.c_str(), &db);
  sqlite3_exec(db, "update bmap set off=-1 where off=-5; insert into bmap values(1, 'text', '')", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto b = run((*h)->check({{1, "x"}}));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is_corruption_error());  // wrong column type
}

TEST(Rarray, TenThousandBlobsInOneStatement) {
  sqlite::Db db;
  std::string err;
  ASSERT_EQ(db.OpenV2(":memory:", sqlitehc::open_flags(true), &err), 0);
  ASSERT_EQ(db.RegisterRarray(), 0);
  ASSERT_EQ(db.Exec("create table t(p blob primary key)"), 0);
  std::vector<std::string> v;
  for (int i = 0; i < 10000; ++i) v.push_back("p" + std::to_string(i));
  {
    sqlite::Stmt ins;
    ASSERT_EQ(db.Prepare("insert into t select value from rarray(?)", false, &ins), 0);
    ASSERT_EQ(ins.BindRarrayBlobs(1, v), 0);
    ASSERT_EQ(ins.Step(), sqlite::kDone);
  }
  sqlite::Stmt q;
  ASSERT_EQ(db.Prepare("select count(*) from t where p in rarray(?)", false, &q), 0);
  v.push_back("absent");
  ASSERT_EQ(q.BindRarrayBlobs(1, v), 0);
  ASSERT_EQ(q.Step(), sqlite::kRow);
  EXPECT_EQ(q.ColumnInt64(0), 10000);
}

TEST(HcFileName, Sha256OfPath) {
  EXPECT_EQ(get_hc_file_name("/a"), "6a50dc8584134c7de537c0052ff6d236bf874355e050c90523e0c5ff2a543a28.db");
  EXPECT_EQ(get_hc_file_name("/a").size(), 67u);
}
