// Backup job construction against the engine client over the fake libvelmar,
// with the real backup-set list on SQLite files in a temporary folder.
#include "backup/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "control.h"
#include "errors/errors.h"
#include "svctest/capturing_logger.h"
#include "svctest/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Descriptors of this process open on a file of the folder.
int openFilesUnder(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind(dir, 0) == 0) ++n;
  }
  return n;
}

class Progress : public spec::ProgressLog {
 public:
  void Log(const std::string&) override {}
};

class Construction : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
    before_ = fakevelmar::leaks();
    log_ = std::make_shared<svctest::CapturingLogger>();
    fakevelmar::script_start_snapshot({"snap-1", "SHA-256", "off", "done", false});
    fakevelmar::set_max_small_attr_size(512);
  }
  void TearDown() override {
    EXPECT_THAT(fakevelmar::reports(), IsEmpty());
    EXPECT_EQ(fakevelmar::leaks(), before_);
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
    TempDirTest::TearDown();
  }
  backup::Params params() {
    backup::Params p;
    p.Host = "https://127.0.0.1:1";
    p.CSetID = 5;
    p.StorageID = 4;
    p.TenantID = "tenant-secret";
    p.SessionID = "session-secret";
    p.RefreshToken = "refresh-secret";
    p.StdoutLogger = true;
    p.JobID = 9;
    p.SqliteHCRootDir = P("hc");
    p.MemLimit = 100;
    p.WorkloadType = spec::WorkloadEndPoint;
    p.Logger = log_;
    p.ProgressLogger = std::make_shared<Progress>();
    p.ConfigDirPath = dir_;
    p.IOThreads = 1;
    p.BlockingThreads = 2;
    p.Proxy.Proxies = {{"http", "proxy.local:3128", "proxy-user-secret", "proxy-pass-secret", true}};
    return p;
  }
  // Opens nothing that stays: every engine object given back, the job closed.
  void endJob(const std::shared_ptr<spec::BackupJob>& job) { EXPECT_FALSE(job->EndAndClose(4)); }

  std::shared_ptr<svctest::CapturingLogger> log_;
  std::vector<std::string> before_;
};

TEST_F(Construction, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(backup::Params&)> edit;
    std::vector<std::string> want;  // messages, in order after the required-field ones
  } cases[] = {
      {"several problems",
       [](backup::Params& p) {
         p.Host.clear();
         p.JobID = 0;
         p.Logger = nullptr;
         p.StdoutLogger = false;
         p.MemLimit = 99;
         p.WorkloadType = 5;
         p.SmapRebuildAttrs = {"v", "x"};
       },
       {"Host: can't be empty string: Required error", "JobID: can't be 0: Required error", "Logger: can't be nil",
        "LogFilePath: can't be empty string", "LumarcLogDir: can't be empty string",
        "LumarcLogFileNamePrefix: can't be empty string", "LumarcMaxSizePerLog: can't be 0",
        "MemLimit: should be greater than 100 MB", "WorkloadType:5, Invalid type",
        "SmapRebuildAttrs: x, Invalid attribute"}},
      {"workload 18", [](backup::Params& p) { p.WorkloadType = 18; }, {"WorkloadType:18, Invalid type"}},
      {"workload 6", [](backup::Params& p) { p.WorkloadType = 6; }, {}},
      {"workload 19", [](backup::Params& p) { p.WorkloadType = 19; }, {}},
      {"memlimit 100", [](backup::Params& p) { p.MemLimit = 100; }, {}},
      {"local without config folder", [](backup::Params& p) { p.ConfigDirPath.clear(); },
       {"ConfigDirPath: can't be empty string"}},
      {"cloud with SkipBlobHCache",
       [](backup::Params& p) {
         p.LocalStateParams.HCacheType = spec::CloudSQLiteHC;
         p.SkipBlobHCache = true;
       },
       {"SkipBlobHCache: true is not supported for CloudSQLiteHC"}},
      {"cloud with empty config folder",
       [](backup::Params& p) {
         p.LocalStateParams.HCacheType = spec::CloudSQLiteHC;
         p.ConfigDirPath.clear();
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = params();
    c.edit(p);
    backup::setDefaultParams(p);
    kit::Error e = backup::validateParams(p);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << e.Text();
      continue;
    }
    ASSERT_TRUE(e);
    std::string want = "invalid arguments:\n";
    for (size_t i = 0; i < c.want.size(); ++i) want += (i ? ",\n" : "") + c.want[i];
    EXPECT_EQ(e.Text(), want);
  }
  auto cloud = params();
  cloud.LocalStateParams.HCacheType = spec::CloudSQLiteHC;
  cloud.ConfigDirPath.clear();
  backup::setDefaultParams(cloud);
  ASSERT_FALSE(backup::validateParams(cloud));
  EXPECT_EQ(cloud.ConfigDirPath, P("hc"));
}

TEST_F(Construction, DefaultsAreWrittenBack) {
  auto p = params();
  p.IOThreads = 0;
  p.SmapBulkInsertSize = -3;
  backup::setDefaultParams(p);
  EXPECT_EQ(p.IOThreads, 2u);
  EXPECT_EQ(p.CPUThreads, 2u);
  EXPECT_EQ(p.IPCChannelCap, 200u);
  EXPECT_EQ(p.ConnectTimeout, 300000u);
  EXPECT_EQ(p.MetaTimeout, 600000u);
  EXPECT_EQ(p.LogFilter, "info");
  EXPECT_EQ(p.FailedOpLimit, 524288u);
  EXPECT_EQ(p.SmapBulkInsertSize, 1000);
  EXPECT_EQ(p.LocalStateParams.HCacheConfigDir, P("hc"));
  EXPECT_EQ(p.LocalStateParams.RebuildDirtyFilesWorkers, 10u);
}

TEST_F(Construction, InvalidRecordIsAnAbortableJobErrorBeforeAnyEngineCall) {
  auto p = params();
  p.MemLimit = 10;
  auto j = backup::NewBackupJob(p);
  ASSERT_FALSE(j.ok());
  EXPECT_TRUE(errors::AsJobError(j.error())->IsAbortable());
  EXPECT_TRUE(fakevelmar::journal_of("new_backup").empty());
}

TEST_F(Construction, BuildsAJobAndLogsNoSecret) {
  auto p = params();
  p.BWLimit = 500;
  p.BWLimitUnit = spec::KiloBytesPerSecond;
  auto j = backup::NewBackupJob(p);
  ASSERT_TRUE(j.ok()) << j.error().Text();
  auto* job = dynamic_cast<backup::backupJob*>(j->get());
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->snapInfo->GetSnapID(), "snap-1");
  EXPECT_EQ(job->snapInfo->GetChecksumAlgo(), lumarc::HashAlgo::SHA256);
  EXPECT_EQ(job->csetConfig.maxSmallAttrSize, 512u);
  EXPECT_TRUE(std::filesystem::is_directory(P("metadata")));
  EXPECT_TRUE(std::filesystem::exists(P("fsetlist.db")));
  EXPECT_TRUE(job->luReadSession && job->luCachedRd);
  // The read session has the job's unit: 500 KB/s, not 500 MB/s.
  auto bw = fakevelmar::journal_of("set_restore_bw_limit");
  ASSERT_EQ(bw.size(), 1u);
  EXPECT_THAT(bw[0].args, HasSubstr("512000"));
  auto cache = fakevelmar::journal_of("init_cache");
  ASSERT_EQ(cache.size(), 1u);

  auto lines = log_->Records();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].Get("message"), "Ostrand initiated");
  EXPECT_EQ(lines[0].Get("Version"), "v0.10.7");
  EXPECT_EQ(lines[1].Get("message"), "Backup params received");
  EXPECT_EQ(lines[1].level, "");
  EXPECT_TRUE(log_->Contains("Proxies received in backup"));
  for (const auto& t : log_->Texts()) {
    for (const char* secret : {"tenant-secret", "session-secret", "refresh-secret", "proxy-user-secret",
                               "proxy-pass-secret"}) {
      EXPECT_THAT(t, ::testing::Not(HasSubstr(secret)));
    }
  }
  EXPECT_GT(openFilesUnder(dir_), 0);  // the set list is open
  endJob(*j);
  EXPECT_EQ(fakevelmar::journal_of("close_cached_read").size(), 1u);
  EXPECT_EQ(openFilesUnder(dir_), 0);
}

TEST_F(Construction, FailingStepsLeaveNothingOpen) {
  struct Case {
    const char* name;
    std::function<void(backup::Params&)> setup;
    std::string text;
    int64_t code;
    bool ended;  // the engine session was opened and must be ended as failed
  } cases[] = {
      {"engine session refused",
       [](backup::Params&) { fakevelmar::script_export("new_backup", {{}, fakevelmar::EngineError{100094, "down", true}}); },
       "Error { kind: down, abort_hint: true }", 100094, false},
      {"metadata folder", [this](backup::Params& p) { p.ConfigDirPath = P("missing/deeper"); },
       "failed to create metadata directory inside config directory: failed to create metadata directory: mkdir " +
           P("missing/deeper") + "/metadata: no such file or directory",
       0, true},
      {"snapshot start",
       [](backup::Params&) {
         fakevelmar::script_export("start_backup", {{}, fakevelmar::EngineError{100096, "token expired", false}});
       },
       "Error { kind: token expired, abort_hint: false }", 100096, true},
      {"checksum SHA-512",
       [](backup::Params&) { fakevelmar::script_start_snapshot({"snap-1", "SHA-512", "off", "done", false}); },
       "invalid checksum algo: SHA-512", 0, true},
      {"checksum sha-1",
       [](backup::Params&) { fakevelmar::script_start_snapshot({"snap-1", "sha-1", "off", "done", false}); },
       "invalid checksum algo: sha-1", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
    fakevelmar::script_start_snapshot({"snap-1", "SHA-256", "off", "done", false});
    fakevelmar::set_max_small_attr_size(512);
    auto p = params();
    c.setup(p);
    auto j = backup::NewBackupJob(p);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().Text(), c.text);
    if (c.code) {
      ASSERT_NE(types::AsErrorCode(j.error()), nullptr);
      EXPECT_EQ(types::AsErrorCode(j.error())->Code(), c.code);
    }
    if (std::string(c.name).rfind("checksum", 0) == 0) {
      EXPECT_TRUE(errors::AsJobError(j.error())->IsAbortable());
    }
    auto ends = fakevelmar::journal_of("end_session");
    EXPECT_EQ(ends.size(), c.ended ? 1u : 0u);
    if (c.ended && !ends.empty()) {
      EXPECT_THAT(ends[0].args, HasSubstr("5"));
    }
    EXPECT_EQ(fakevelmar::journal_of("close_backup").size(), c.ended ? 1u : 0u);
    EXPECT_THAT(fakevelmar::reports(), IsEmpty());
    EXPECT_EQ(fakevelmar::leaks(), before_);
    EXPECT_EQ(openFilesUnder(dir_), 0);  // the set list's SQLite files are closed
  }
}

TEST_F(Construction, AReadSessionThatCannotOpenLeavesTheJobWhole) {
  struct Case {
    const char* name;
    const char* export_name;
    fakevelmar::EngineError err;
    const char* logged;
    bool session_left;  // the read session opened and is closed at the end
  } cases[] = {
      {"read session", "new_read", {100001, "IpcCmd::NewRead is not available in this build", true},
       "Failed to initialize lumarc read session", false},
      {"cached reader", "init_cache", {100001, "no cache", false}, "Failed to initialize data pipeline cached read session",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakevelmar::reset();
    fakevelmar::script_start_snapshot({"snap-1", "SHA-256", "off", "done", false});
    fakevelmar::set_max_small_attr_size(512);
    fakevelmar::script_export(c.export_name, {{}, c.err});
    log_ = std::make_shared<svctest::CapturingLogger>();
    auto p = params();
    auto j = backup::NewBackupJob(p);
    ASSERT_TRUE(j.ok()) << j.error().Text();
    auto* job = dynamic_cast<backup::backupJob*>(j->get());
    ASSERT_NE(job, nullptr);
    EXPECT_FALSE(job->luCachedRd);
    EXPECT_EQ(static_cast<bool>(job->luReadSession), c.session_left);
    EXPECT_TRUE(log_->Contains(c.logged));
    EXPECT_TRUE(log_->Contains("Backup goes on without the read session"));
    EXPECT_TRUE(fakevelmar::journal_of("end_session").empty());
    endJob(*j);
    EXPECT_EQ(fakevelmar::journal_of("close_read").size(), c.session_left ? 1u : 0u);
    EXPECT_EQ(openFilesUnder(dir_), 0);
  }
}

TEST_F(Construction, TheJobWorksOnItsOwnCopyOfTheCallersRecord) {
  // The shell's record is a local of the call that builds the job; the job is committed and
  // ended from other calls, after that record is gone or reused.
  std::filesystem::create_directories(P("precious"));
  Write("precious/keep", "x");
  auto p = params();
  auto j = backup::NewBackupJob(p);
  ASSERT_TRUE(j.ok()) << j.error().Text();
  auto* job = dynamic_cast<backup::backupJob*>(j->get());
  ASSERT_NE(job, nullptr);
  EXPECT_NE(job->params, &p);
  EXPECT_EQ(job->params->MemLimit, p.MemLimit);
  p.LocalStateParams.HCacheType = spec::CloudSQLiteHC;
  p.LocalStateParams.HCacheConfigDir = P("precious");
  endJob(*j);
  EXPECT_TRUE(std::filesystem::exists(P("precious/keep")));
}

TEST_F(Construction, CloudModeEmptiesTheHashCacheFolderButRefusesUnsafeOnes) {
  // A link inside the folder goes, its target stays.
  std::filesystem::create_directories(P("keep"));
  Write("keep/precious", "x");
  std::filesystem::create_directories(P("hc"));
  Write("hc/old.db", "stale");
  std::filesystem::create_directory_symlink(P("keep"), P("hc/link"));
  auto p = params();
  p.LocalStateParams.HCacheType = spec::CloudSQLiteHC;
  ::unsetenv("VZ_CLOUD_VENDOR");
  auto j = backup::NewBackupJob(p);
  ASSERT_FALSE(j.ok());  // no vendor set: the cloud copy cannot be made
  EXPECT_EQ(j.error().Text(), "failed to initialize cloud hcache syncer: env var VZ_CLOUD_VENDOR is not set");
  EXPECT_FALSE(std::filesystem::exists(P("hc/old.db")));
  EXPECT_TRUE(std::filesystem::exists(P("keep/precious")));
  EXPECT_TRUE(std::filesystem::is_directory(P("hc/metadata")));
  EXPECT_EQ(fakevelmar::journal_of("end_session").size(), 1u);

  for (std::string bad : {"/", "relative/hc", "/.."}) {
    SCOPED_TRACE(bad);
    auto q = params();
    q.LocalStateParams.HCacheType = spec::CloudSQLiteHC;
    q.LocalStateParams.HCacheConfigDir = bad;
    auto r = backup::NewBackupJob(q);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr("failed to create sqlite hcache root directory: refusing to empty"));
  }
}

}  // namespace
