#include "dbconnpool/sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sqlite_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SqliteTest, TextAndBytesRoundTripUnchanged) {
  sqlite::Db db;
  std::string err;
  ASSERT_EQ(db.Open((dir_ / "a.db").string(), &err), sqlite::kOk) << err;
  ASSERT_EQ(db.Exec("CREATE TABLE t (p text, b blob)"), sqlite::kOk);
  const std::string values[] = {
      "plain", "it's \"quoted\"", "100% _like_ %s %d", std::string("bad\xff\xfe utf8\x80"),
      "", "; DROP TABLE t; --",
  };
  for (const auto& v : values) {
    sqlite::Stmt ins;
    ASSERT_EQ(db.Prepare("INSERT INTO t (p, b) VALUES (?, ?)", false, &ins), sqlite::kOk);
    ASSERT_EQ(ins.BindText(1, v), sqlite::kOk);
    ASSERT_EQ(ins.BindBlobOrNull(2, v), sqlite::kOk);
    ASSERT_EQ(ins.Step(), sqlite::kDone);

    sqlite::Stmt sel;
    ASSERT_EQ(db.Prepare("SELECT p, b FROM t WHERE p = ?", false, &sel), sqlite::kOk);
    sel.BindText(1, v);
    ASSERT_EQ(sel.Step(), sqlite::kRow) << v;
    EXPECT_EQ(sel.ColumnBytes(0), v);
    EXPECT_FALSE(sel.ColumnIsNull(0));  // empty text stays text
    EXPECT_EQ(sel.ColumnBytes(1), v);
    EXPECT_EQ(sel.ColumnIsNull(1), v.empty());  // empty bytes are NULL
  }
}

TEST_F(SqliteTest, ResetRunsAgainWithoutOldBindings) {
  sqlite::Db db;
  ASSERT_EQ(db.Open((dir_ / "a.db").string(), nullptr), sqlite::kOk);
  sqlite::Stmt st;
  ASSERT_EQ(db.Prepare("SELECT ?", true, &st), sqlite::kOk);
  st.BindInt64(1, 7);
  ASSERT_EQ(st.Step(), sqlite::kRow);
  EXPECT_EQ(st.ColumnInt64(0), 7);
  st.Reset();
  ASSERT_EQ(st.Step(), sqlite::kRow);
  EXPECT_TRUE(st.ColumnIsNull(0));
}

TEST_F(SqliteTest, ForeignFileFailsAtFirstStatementNotAtOpen) {
  auto p = dir_ / "foreign.db";
  { std::FILE* f = std::fopen(p.c_str(), "wb"); std::fputs(std::string(4096, 'x').c_str(), f); std::fclose(f); }
  sqlite::Db db;
  ASSERT_EQ(db.Open(p.string(), nullptr), sqlite::kOk);
  EXPECT_NE(db.Exec("CREATE TABLE IF NOT EXISTS t (a)"), sqlite::kOk);
  EXPECT_EQ(db.ErrMsg(), "file is not a database");
}

TEST_F(SqliteTest, ClosedHandleRefusesWork) {
  sqlite::Db db;
  ASSERT_EQ(db.Open((dir_ / "a.db").string(), nullptr), sqlite::kOk);
  ASSERT_EQ(db.Close(), sqlite::kOk);
  sqlite::Stmt st;
  EXPECT_EQ(db.Prepare("SELECT 1", false, &st), sqlite::kMisuse);
  EXPECT_EQ(db.Exec("SELECT 1"), sqlite::kMisuse);
  EXPECT_EQ(db.ErrMsg(), "database is closed");
}

TEST_F(SqliteTest, ReadOnlyOpenOfMissingFileFails) {
  sqlite::Db db;
  std::string err;
  EXPECT_NE(db.OpenReadOnly((dir_ / "missing.db").string(), &err), sqlite::kOk);
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(fs::exists(dir_ / "missing.db"));
}

}  // namespace
