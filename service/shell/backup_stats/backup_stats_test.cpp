#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "backup_stats/file_extension_stats.h"
#include "dbconnpool/sqlite.h"
#include "smap/fset.h"
#include "svctest/capturing_logger.h"
#include "svctest/fake_clock.h"
#include "svctest/temp_dir.h"

namespace {

namespace fes = file_extension_stats;
using fes::spec::FileExtensionStatEntry;
using fes::spec::FileSyncOperation;
using types::ChType;

std::string Raw(const std::string& file, const std::string& sql) {
  sqlite::Db db;
  EXPECT_EQ(db.Open(file, nullptr), sqlite::kOk);
  sqlite::Stmt st;
  if (db.Prepare(sql, false, &st) != sqlite::kOk) return "ERR " + db.ErrMsg();
  std::string out;
  while (st.Step() == sqlite::kRow) {
    if (!out.empty()) out += ";";
    for (int c = 0; c < st.ColumnCount(); ++c) out += (c ? "," : "") + st.ColumnBytes(c);
  }
  return out;
}

// The real store with failures injected per operation.
class FlakyStore : public fes::spec::BackupStatsDL {
 public:
  explicit FlakyStore(fes::StorePtr s) : s_(std::move(s)) {}
  int failUpserts = 0;
  bool failLoad = false;
  int upserts = 0;
  kit::Error AddFesRebuildTracker(const fes::spec::FesRebuildTrackerEntry& e) override { return s_->AddFesRebuildTracker(e); }
  kit::Error ClearStats() override { return s_->ClearStats(); }
  void Close() override { s_->Close(); }
  kit::Error DeleteALL() override { return s_->DeleteALL(); }
  kit::Error DeleteNullExtensionStats() override { return s_->DeleteNullExtensionStats(); }
  kit::Error Drop() override { return s_->Drop(); }
  kit::Error GetFesRebuildTracker(const std::string& n, fes::spec::FesRebuildTrackerEntry* o) override {
    return s_->GetFesRebuildTracker(n, o);
  }
  kit::Error GetFileExtensionStats(std::vector<FileExtensionStatEntry>* o) override {
    if (failLoad) return kit::New("load failed");
    return s_->GetFileExtensionStats(o);
  }
  kit::Error UpdateFesRebuildTracker(const std::string& n, bool r) override { return s_->UpdateFesRebuildTracker(n, r); }
  kit::Error UpsertFileExtensionStats(const std::vector<FileExtensionStatEntry>& e) override {
    ++upserts;
    if (failUpserts > 0) {
      --failUpserts;
      return kit::New("disk full");
    }
    return s_->UpsertFileExtensionStats(e);
  }

 private:
  fes::StorePtr s_;
};

class BackupStatsTest : public svctest::TempDirTest {
 protected:
  fes::StorePtr Open(bool* rebuild = nullptr) {
    fes::StorePtr s;
    bool r = false;
    kit::Error e = fes::InitBackupStatsDL(File(), log_, &s, &r);
    EXPECT_FALSE(e) << e.Text();
    if (rebuild != nullptr) *rebuild = r;
    return s;
  }
  std::string File() { return P("BackupStats.db"); }
  std::string Rows() { return Raw(File(), "SELECT fset, extension, count, size FROM file_extension_stats ORDER BY fset, extension"); }
  std::string Flag() { return Raw(File(), "SELECT rebuild_required FROM rebuild_tracker WHERE table_name = 'file_extension_stats'"); }

  std::shared_ptr<svctest::CapturingLogger> log_ = std::make_shared<svctest::CapturingLogger>();
};

TEST_F(BackupStatsTest, OpeningMissingSoundAndForeignFiles) {
  bool rebuild = false;
  auto s = Open(&rebuild);
  EXPECT_TRUE(rebuild);
  ASSERT_FALSE(s->UpsertFileExtensionStats({{"S", "txt", 1, 2}}));
  s->Close();
  s = Open(&rebuild);
  EXPECT_FALSE(rebuild);
  s->Close();
  EXPECT_EQ(Rows(), "S,txt,1,2");

  std::ofstream(File(), std::ios::binary | std::ios::trunc) << std::string(4096, 'z');
  std::ofstream(File() + "-wal", std::ios::binary) << std::string(100, 'w');  // stale log beside it
  s = Open(&rebuild);
  EXPECT_TRUE(rebuild);
  EXPECT_TRUE(log_->Contains("Failed to init backupStatsDB, creating a new BackupStatsDB(rebuild required)"));
  std::vector<FileExtensionStatEntry> rows;
  ASSERT_FALSE(s->GetFileExtensionStats(&rows));
  EXPECT_TRUE(rows.empty());
  ASSERT_FALSE(s->Drop());
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_FALSE(std::filesystem::exists(File() + "-wal"));
  EXPECT_FALSE(s->Drop());  // already gone: no error
}

TEST_F(BackupStatsTest, UpsertBatchesInOneTransaction) {
  auto s = Open();
  auto& d = dynamic_cast<db::dl&>(*s);
  int replaces = 0;
  {
    dbconnpool::WriterLease w(d.pool());
    sqlite3_trace_v2(
        w->db().raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void* x) -> int {
          if (std::string(static_cast<const char*>(x)).rfind("REPLACE INTO file_extension_stats", 0) == 0) {
            ++*static_cast<int*>(ctx);
          }
          return 0;
        },
        &replaces);
    // Nothing to write takes no connection (the writer is held here).
    EXPECT_FALSE(s->UpsertFileExtensionStats({}));
  }
  struct Case {
    int rows;
    int statements;
  } cases[] = {{225, 1}, {226, 2}, {450, 2}, {451, 3}};
  for (const auto& c : cases) {
    std::vector<FileExtensionStatEntry> es;
    for (int i = 0; i < c.rows; ++i) es.push_back({"S", "e" + std::to_string(i), 1, uint64_t(i)});
    replaces = 0;
    ASSERT_FALSE(s->UpsertFileExtensionStats(es));
    EXPECT_EQ(replaces, c.statements) << c.rows;
  }
  ASSERT_FALSE(s->UpsertFileExtensionStats({{"S", "e1", 0, 9}, {"S", "e2", 1, 9}}));
  ASSERT_FALSE(s->DeleteNullExtensionStats());
  EXPECT_EQ(Raw(File(), "SELECT count(*) FROM file_extension_stats WHERE extension IN ('e1', 'e2')"), "1");
  EXPECT_EQ(Raw(File(), "SELECT size FROM file_extension_stats WHERE extension = 'e2'"), "9");
  EXPECT_EQ(s->DeleteALL().Text(), "DeleteALL is not supported");
  s->Close();
}

TEST_F(BackupStatsTest, TrackerReadsReportEveryFailure) {
  auto s = Open();
  fes::spec::FesRebuildTrackerEntry t;
  kit::Error e = s->GetFesRebuildTracker("x", &t);
  EXPECT_EQ(e.Text(), "no entry in rebuild_tracker for tableName = x: sql: no rows in result set");
  EXPECT_TRUE(kit::Is(e, db::ErrNoRows()));
  EXPECT_EQ(s->UpdateFesRebuildTracker("x", true).Text(), "Expected 1 row to be affected, rows affected=0");
  s->Close();
  Raw(File(), "INSERT INTO rebuild_tracker VALUES ('file_extension_stats', 'yes')");
  Raw(File(), "INSERT INTO file_extension_stats VALUES ('S', 'txt', -1, 5)");
  s = Open();
  e = s->GetFesRebuildTracker("file_extension_stats", &t);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("failed to read rebuild_tracker"), std::string::npos);
  std::vector<FileExtensionStatEntry> rows;
  e = s->GetFileExtensionStats(&rows);
  EXPECT_EQ(e.Text().rfind("failed to scan row", 0), 0u);
  EXPECT_TRUE(rows.empty());
  s->Close();
}

TEST_F(BackupStatsTest, TrackerAtJobStart) {
  auto s = Open();
  // Sound file, no row: created cleared.
  ASSERT_FALSE(fes::InitFesRebuildTracker(*s, false, log_.get()));
  EXPECT_EQ(Flag(), "0");
  ASSERT_FALSE(fes::InitFesRebuildTracker(*s, true, log_.get()));
  EXPECT_EQ(Flag(), "1");
  // A flag left by a failed rebuild stays for the next job end to retry.
  ASSERT_FALSE(fes::InitFesRebuildTracker(*s, false, log_.get()));
  EXPECT_EQ(Flag(), "1");
  s->Close();
}

TEST(ExtensionTest, Rule) {
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {{"report.PDF", "PDF"}, {"a.tar.gz", "gz"}, {".profile", "profile"}, {"notes", ""},
               {"notes.", ""},        {"dir.d/notes", ""}, {"d/x.txt", "txt"},      {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(fes::extensionOf(c.path), c.ext) << c.path;
}

class SyncerTest : public BackupStatsTest {
 protected:
  void SetUp() override {
    BackupStatsTest::SetUp();
    store_ = std::make_shared<FlakyStore>(Open());
  }
  std::unique_ptr<fes::FileExtensionStats> Start(std::map<std::string, std::vector<std::string>> cat = {}) {
    auto s = std::make_unique<fes::FileExtensionStats>(log_, store_, std::move(cat));
    EXPECT_FALSE(s->Start());
    EXPECT_TRUE(clock_.fc->AwaitPending(1));  // the ticker is armed
    return s;
  }
  static FileSyncOperation Op(ChType t, const std::string& path, uint64_t size, uint64_t prev = 0,
                              const std::string& set = "S") {
    return {size, prev, t, path, set};
  }
  // A hand-over returns once the task took it, so the one before is done.
  static void Barrier(fes::FileExtensionStats& s) { s.CollectOperations(Op(ChType::StatModified, "x", 0)); }

  svctest::FakeClockScope clock_;
  std::shared_ptr<FlakyStore> store_;
};

TEST_F(SyncerTest, FifthOperationFlushesTheFirstFourAndATickTheFifth) {
  auto s = Start();
  for (int i = 0; i < 5; ++i) s->CollectOperations(Op(ChType::Added, "d/a.txt", 10));
  Barrier(*s);
  EXPECT_EQ(Rows(), "S,txt,4,40");
  clock_.fc->Advance(std::chrono::seconds(2));
  // The tick is taken in some later turn of the task's loop.
  for (int i = 0; i < 200 && Rows() != "S,txt,5,50"; ++i) Barrier(*s);
  EXPECT_EQ(Rows(), "S,txt,5,50");
  s->EndAndClose();
}

TEST_F(SyncerTest, ArithmeticAndPruneAtTheEnd) {
  ASSERT_FALSE(store_->UpsertFileExtensionStats({{"S", "log", 1, 100}, {"S", "tmp", 1, 5}}));
  auto s = Start();
  s->CollectOperations(Op(ChType::Modified, "a.log", 10, 500));   // below 0: size 0, count kept
  s->CollectOperations(Op(ChType::Deleted, "b.tmp", 0, 5));       // count 0: removed at the end
  s->CollectOperations(Op(ChType::Deleted, "c.none", 0, 7));      // on a zero key: stays 0
  s->CollectOperations(Op(ChType::Added, "noext", 3));
  s->CollectOperations(Op(ChType::StatModified, "d.jpg", 3));     // changes nothing
  s->CollectOperations(Op(ChType::Modified, "e.doc", 30, 10, "T"));  // count 0: pruned too
  s->CollectOperations(Op(ChType::Modified, "f.log", 4, 1));
  s->EndAndClose();
  EXPECT_EQ(Rows(), "S,,1,3;S,log,1,3");
  // After the end: dropped without blocking.
  s->CollectOperations(Op(ChType::Added, "late.txt", 1));
  EXPECT_TRUE(log_->Contains("Recovered from panic for FileExtensionStatsSyncer"));
}

TEST_F(SyncerTest, FailedFlushIsWrittenAgain) {
  auto s = Start();
  store_->failUpserts = 1;
  for (int i = 0; i < 5; ++i) s->CollectOperations(Op(ChType::Added, "a.txt", 1));
  Barrier(*s);
  EXPECT_EQ(Rows(), "");
  EXPECT_TRUE(log_->Contains("Failed to update file extension stats to DB"));
  s->EndAndClose();
  EXPECT_EQ(Rows(), "S,txt,5,5");
}

TEST_F(SyncerTest, FailedLoadWritesNothingAndAsksForARebuild) {
  ASSERT_FALSE(store_->UpsertFileExtensionStats({{"S", "txt", 7, 700}}));
  store_->upserts = 0;
  store_->failLoad = true;
  auto s = Start();
  for (int i = 0; i < 12; ++i) s->CollectOperations(Op(ChType::Added, "a.txt", 1));
  clock_.fc->Advance(std::chrono::seconds(2));
  s->EndAndClose();
  EXPECT_EQ(store_->upserts, 0);
  EXPECT_EQ(Rows(), "S,txt,7,700");
  EXPECT_EQ(Flag(), "1");
}

TEST_F(SyncerTest, CommitCategories) {
  ASSERT_FALSE(store_->UpsertFileExtensionStats({{"S", "pdf", 2, 100}, {"S", "PDF", 1, 10}, {"T", "docx", 3, 7}, {"T", "", 4, 4}}));
  auto s = Start({{"documents", {"pdf", "docx"}}});
  s->EndAndClose();
  auto m = s->GetFileExtensionStatsForCommit();
  EXPECT_EQ(m, (std::map<std::string, fes::spec::ExtensionStats>{{"documents", {5, 107}}, {"other", {5, 14}}}));

  store_ = std::make_shared<FlakyStore>(Open());
  ASSERT_FALSE(store_->ClearStats());
  auto empty = Start({{"documents", {"pdf"}}});
  empty->EndAndClose();
  EXPECT_EQ(empty->GetFileExtensionStatsForCommit(), (std::map<std::string, fes::spec::ExtensionStats>{{"other", {0, 0}}}));
}

class RebuildTest : public BackupStatsTest {
 protected:
  void Smap(const std::string& set, const std::vector<std::tuple<std::string, types::ObjType, uint64_t>>& rows) {
    std::filesystem::create_directories(P("smap"));
    fset::spec::SmapFsetParams p;
    p.ConfigDirPath = P("smap");
    p.FsetName = set;
    p.ProgressLogger = std::make_shared<Progress>();
    std::shared_ptr<fset::spec::Fset> s;
    ASSERT_FALSE(fset::New(log_, p, &s));
    std::vector<fset::spec::Entry> es;
    for (const auto& [path, type, size] : rows) {
      fset::spec::Entry e;
      e.Path = path;
      e.Type = type;
      e.Size = size;
      es.push_back(e);
    }
    if (!es.empty()) {
      ASSERT_FALSE(s->Insert(es));
    }
    s->Close();
  }
  smapreader::spec::FsetSmapParams Params(const std::string& set) {
    smapreader::spec::FsetSmapParams p;
    p.Logger = log_;
    p.ConfigDirPath = P("smap");
    p.FsetName = set;
    p.CacheSize = 1000;
    return p;
  }
  void Run(std::vector<smapreader::spec::FsetSmapParams> params) {
    wg_.Add(1);
    EXPECT_FALSE(wg_.IsDone());
    fes::fileExtensionStatsRebuild r(std::move(params), &wg_, log_, Open());
    r.RebuildStats();
    EXPECT_TRUE(wg_.IsDone());
  }
  struct Progress : storekit::ProgressLog {
    void Log(const std::string&) override {}
  };
  utils::DataplaneWG wg_;
};

TEST_F(RebuildTest, RebuildsFromTheStateMaps) {
  EXPECT_TRUE(wg_.IsDone());
  Smap("A", {{".", types::ObjType::Folder, 0}, {"x.txt", types::ObjType::RegularFile, 5},
             {"d/y.txt", types::ObjType::RegularFile, 6}, {"d", types::ObjType::Folder, 0},
             {"noext", types::ObjType::RegularFile, 9}, {"l.txt", types::ObjType::SoftLinkFile, 1}});
  Smap("B", {{"p.PDF", types::ObjType::RegularFile, 7}});
  auto s = Open();
  ASSERT_FALSE(fes::InitFesRebuildTracker(*s, true, nullptr));
  ASSERT_FALSE(s->UpsertFileExtensionStats({{"old", "bin", 1, 1}}));
  s->Close();
  Run({Params("A"), Params("B")});
  EXPECT_EQ(Rows(), "A,txt,2,11;B,PDF,1,7");
  EXPECT_EQ(Flag(), "0");
  EXPECT_TRUE(log_->Contains("Rebuilding file extension stats for all fsets completed"));
}

TEST_F(RebuildTest, AMissingStateMapKeepsTableAndFlagForTheNextJob) {
  Smap("A", {{"x.txt", types::ObjType::RegularFile, 5}});
  auto s = Open();
  ASSERT_FALSE(fes::InitFesRebuildTracker(*s, true, nullptr));
  ASSERT_FALSE(s->UpsertFileExtensionStats({{"old", "bin", 1, 1}}));
  s->Close();
  Run({Params("A"), Params("gone")});
  EXPECT_EQ(Rows(), "old,bin,1,1");
  EXPECT_EQ(Flag(), "1");
  EXPECT_TRUE(log_->Contains("Smap reader failed for fset: gone. Error: smap doesn't exist for fset: gone"));
  EXPECT_TRUE(log_->Contains("Failed to rebuild extension stats for all fsets"));
  // The next job start keeps the flag; its end rebuilds.
  s = Open();
  ASSERT_FALSE(fes::InitFesRebuildTracker(*s, false, nullptr));
  s->Close();
  EXPECT_EQ(Flag(), "1");
  Smap("gone", {});
  Run({Params("A"), Params("gone")});
  EXPECT_EQ(Rows(), "A,txt,1,5");
  EXPECT_EQ(Flag(), "0");
}

TEST_F(RebuildTest, NoSetsClearsTheTableAndTheFlag) {
  auto s = Open();
  ASSERT_FALSE(fes::InitFesRebuildTracker(*s, true, nullptr));
  ASSERT_FALSE(s->UpsertFileExtensionStats({{"old", "bin", 1, 1}}));
  s->Close();
  Run({});
  EXPECT_EQ(Rows(), "");
  EXPECT_EQ(Flag(), "0");
}

}  // namespace
