#include "restore/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "errors/errors.h"
#include "svctest/capturing_logger.h"
#include "svctest/scripted_engine.h"
#include "svctest/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

class Progress : public logger::ProgressLog {
 public:
  void Log(const std::string&) override {}
};

class Missed : public logger::MissedFileView {
 public:
  kit::Error Close() override { return nullptr; }
  kit::Error Log(const std::string& path, const std::string& size, const kit::Error& err) override {
    std::lock_guard l(mu_);
    lines.push_back(path + " " + size + " " + (err ? err.Text() : ""));
    return nullptr;
  }
  kit::Error Message(const std::string&) override { return nullptr; }
  std::mutex mu_;
  std::vector<std::string> lines;
};

class NoWrites : public dataio::WriteHandler {
 public:
  kit::Result<std::shared_ptr<dataio::RestoreFile>> Prepare(const dataio::RestoreObjParams&) override {
    return kit::New("no writes here");
  }
};

// Sets a variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

restore::Params validParams(std::shared_ptr<logger::Logger> log) {
  restore::Params p;
  p.Host = "https://127.0.0.1:1";
  p.StorageID = 4;
  p.CSetID = 5;
  p.SnapshotID = "snap-1";
  p.TenantID = "tenant-secret";
  p.SessionID = "session-secret";
  p.RefreshToken = "refresh-secret";
  p.StdoutLogger = true;
  p.JobID = 77;
  p.MemLimit = 100;
  p.WorkloadType = spec::WorkloadEndPoint;
  p.WriteHandler = std::make_shared<NoWrites>();
  p.RestorePaths = std::vector<std::string>{"/a/b/c"};
  p.MLogger = std::make_shared<Missed>();
  p.ProgressLogger = std::make_shared<Progress>();
  p.Logger = std::move(log);
  p.Ctx = kit::Context::Background();
  return p;
}

std::string invalidText(const std::vector<std::string>& lines) {
  std::string out = "invalid arguments:\n";
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? ",\n" : "") + lines[i];
  return out;
}

// ---------------------------------------------------------------------------
// Parameters

TEST(RestoreParams, NothingSetGivesEightValidatorLinesThenTheFixedTail) {
  restore::Params p;
  p.WorkloadType = -1;
  kit::Error e = restore::validateParams(p);
  ASSERT_TRUE(e);
  const std::string head = "invalid arguments:\n";
  ASSERT_EQ(e.Text().substr(0, head.size()), head);
  std::vector<std::string> lines;
  std::string rest = e.Text().substr(head.size());
  for (size_t pos = 0;;) {
    size_t next = rest.find(",\n", pos);
    lines.push_back(rest.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  ASSERT_EQ(lines.size(), 8u + 12u) << e.Text();
  std::vector<std::string> validator(lines.begin(), lines.begin() + 8);
  EXPECT_THAT(validator, UnorderedElementsAre("Host: can't be empty: Required error", "JobID: can't be 0: Required error",
                                              "CSetID: can't be 0: Required error",
                                              "StorageID: can't be 0: Required error",
                                              "SessionID: can't be empty: Required error",
                                              "TenantID: can't be empty: Required error",
                                              "RefreshToken: can't be empty: Required error",
                                              "SnapshotID: can't be empty: Required error"));
  std::vector<std::string> tail(lines.begin() + 8, lines.end());
  EXPECT_THAT(tail, ElementsAre("MemLimit: should be greater than 100 MB", "WorkloadType:-1, Invalid type",
                                "WriteHandler: can't be nil", "RestorePaths: can't be nil", "MLogger: can't be nil",
                                "Logger: can't be nil", "LogFilePath: can't be empty", "LumarcLogDir: can't be empty",
                                "LumarcLogFileNamePrefix: can't be empty", "LumarcMaxSizePerLog: can't be 0",
                                "Ctx: can't be nil", "ProgressLogger: can't be nil"));
}

TEST(RestoreParams, RulesTable) {
  auto log = std::make_shared<svctest::CapturingLogger>();
  const std::string ordStage =
      "Block Ordered restore is only supported with BeforeDataRestore AttrApplicationStage";
  struct Case {
    const char* name;
    std::function<void(restore::Params&)> edit;
    std::vector<std::string> want;  // empty: valid
  } cases[] = {
      {"valid", [](auto&) {}, {}},
      {"MemLimit 99", [](auto& p) { p.MemLimit = 99; }, {"MemLimit: should be greater than 100 MB"}},
      {"MemLimit 100", [](auto& p) { p.MemLimit = 100; }, {}},
      {"workload 17", [](auto& p) { p.WorkloadType = 17; }, {}},
      {"workload 29", [](auto& p) { p.WorkloadType = 29; }, {}},
      {"workload 18", [](auto& p) { p.WorkloadType = 18; }, {"WorkloadType:18, Invalid type"}},
      {"workload 30", [](auto& p) { p.WorkloadType = 30; }, {"WorkloadType:30, Invalid type"}},
      {"workload -1", [](auto& p) { p.WorkloadType = -1; }, {"WorkloadType:-1, Invalid type"}},
      {"path /", [](auto& p) { p.RestorePaths = std::vector<std::string>{"/"}; },
       {"RestorePaths: restore of path '/' is not allowed"}},
      {"path empty", [](auto& p) { p.RestorePaths = std::vector<std::string>{""}; },
       {"RestorePaths: relative restore paths are not allowed"}},
      {"path relative", [](auto& p) { p.RestorePaths = std::vector<std::string>{"Users/x"}; },
       {"RestorePaths: relative restore paths are not allowed"}},
      {"path metadata", [](auto& p) { p.RestorePaths = std::vector<std::string>{"/.metadata", "/.metadata-x/y"}; },
       {"RestorePaths: restore of metadata path is not allowed, path: /.metadata",
        "RestorePaths: restore of metadata path is not allowed, path: /.metadata-x/y"}},
      {"path nine bytes", [](auto& p) { p.RestorePaths = std::vector<std::string>{"/.metadat"}; }, {}},
      {"path dot-dot", [](auto& p) { p.RestorePaths = std::vector<std::string>{"/a/../b", "/a/..b"}; },
       {"RestorePaths: invalid restore path, path: /a/../b"}},
      {"path NUL", [](auto& p) { p.RestorePaths = std::vector<std::string>{std::string("/a\0b", 4)}; },
       {"RestorePaths: invalid restore path, path: /a\\x00b"}},
      {"paths absent", [](auto& p) { p.RestorePaths.reset(); }, {"RestorePaths: can't be nil"}},
      {"paths empty", [](auto& p) { p.RestorePaths = std::vector<std::string>{}; }, {}},
      {"ordering invalid", [](auto& p) { p.Ordering = 2; }, {"Ordering: invalid value"}},
      {"stage invalid", [](auto& p) { p.AttrApplicationStage = 2; }, {"AttrApplicationStage: invalid value"}},
      {"scope invalid",
       [](auto& p) {
         p.ParentLookupScope = 3;
         p.AttrApplicationStage = spec::BeforeDataRestore;
       },
       {"ParentLookupScope: invalid value"}},
      {"ordered after data with block checkpoints",
       [](auto& p) {
         p.Ordering = spec::BlockOrdered;
         p.CheckpointPath = "/tmp/ck";
       },
       {ordStage, "BlockLevel checkpoint is not supported with BlockOrdered restore"}},
      {"ordered, file level",
       [](auto& p) {
         p.Ordering = spec::BlockOrdered;
         p.AttrApplicationStage = spec::BeforeDataRestore;
         p.CheckpointPath = "/tmp/ck";
         p.CheckpointLevel = spec::FileLevel;
       },
       {}},
      {"file level unordered",
       [](auto& p) {
         p.CheckpointPath = "/tmp/ck";
         p.CheckpointLevel = spec::FileLevel;
       },
       {"FileLevel checkpoint is only supported with BlockOrdered restore"}},
      {"file level without a path", [](auto& p) { p.CheckpointLevel = spec::FileLevel; }, {}},
      {"scope after data", [](auto& p) { p.ParentLookupScope = spec::AllAncestors; },
       {"ParentLookupScope is only supported with BeforeDataRestore AttrApplicationStage"}},
      {"writer config unordered",
       [](auto& p) {
         struct W : spec::FileWriterConfig {
           kit::Result<uint32_t> GetWriteSize(const spec::FileWriterConfigParams&) override { return 1u; }
         };
         p.FileWriterConfigHandler = std::make_shared<W>();
       },
       {"FileWriterConfigHandler is only supported with ordered restore"}},
      {"parent stats before data",
       [](auto& p) {
         p.RestoreParentPathStatAttrs = true;
         p.AttrApplicationStage = spec::BeforeDataRestore;
       },
       {"RestoreParentPathStatAttrs is not supported with BeforeDataRestore AttrApplicationStage"}},
  };
  for (const auto& c : cases) {
    restore::Params p = validParams(log);
    c.edit(p);
    kit::Error e = restore::validateParams(p);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.Text();
    } else {
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(e.Text(), invalidText(c.want)) << c.name;
    }
  }
}

TEST(RestoreParams, DefaultsAndEngineRecords) {
  auto log = std::make_shared<svctest::CapturingLogger>();
  restore::Params p = validParams(log);
  restore::setDefaultParams(p);
  EXPECT_EQ(p.FileWriterWorkerCount, 5u);
  EXPECT_EQ(p.IOThreads, 2u);
  EXPECT_EQ(p.CPUThreads, 2u);
  EXPECT_EQ(p.BlockingThreads, 50u);
  EXPECT_EQ(p.IPCChannelCap, 200u);
  EXPECT_EQ(p.LogFilter, "info");
  EXPECT_EQ(p.FileLimit, 32768u);
  EXPECT_EQ(p.BlkSize1MFlushThreshold, 4194304u);
  EXPECT_EQ(p.BlkSize4MFlushThreshold, 16777216u);
  EXPECT_EQ(p.ConnectTimeout, 300000u);
  EXPECT_EQ(p.MetaTimeout, 600000u);
  EXPECT_EQ(p.DataTimeout, 600000u);
  EXPECT_EQ(p.CheckpointSyncDuration, 0u);  // local target keeps 0

  restore::Params cloud = validParams(log);
  cloud.CheckpointTarget = spec::CloudCheckpoint;
  cloud.IPCChannelCap = 50;
  restore::setDefaultParams(cloud);
  EXPECT_EQ(cloud.CheckpointSyncDuration, 15u);
  EXPECT_EQ(cloud.IPCChannelCap, 50u);

  // Checkpoint modes.
  struct Mode {
    std::string path;
    spec::CheckpointLevel level;
    int8_t want;
  } modes[] = {{"", 0, 3}, {"", 1, 3}, {"/ck", 0, 0}, {"/ck", 1, 1}, {"/ck", 7, 0}};
  for (const auto& m : modes) {
    restore::Params q = validParams(log);
    q.CheckpointPath = m.path;
    q.CheckpointLevel = m.level;
    EXPECT_EQ(restore::checkpointMode(q), m.want) << m.path << " " << int(m.level);
  }

  p.CheckpointPath = "/ck";
  p.CheckpointAfter = 3;
  p.DiffBaseSnapshotID = "base";
  p.ExcludeQuarantined = true;
  p.DownloadMetaWorkerCount = 6;
  p.DownloadMetaMaxSize = 7;
  auto rp = restore::getLumarcRestoreParams(p);
  EXPECT_EQ(rp.CheckpointPath, "/ck");
  EXPECT_EQ(rp.CheckpointMode, 0);
  EXPECT_EQ(rp.CheckpointInterval, 3u * 1048576u);
  EXPECT_EQ(rp.DiffBaseSnapshotID, "base");
  EXPECT_TRUE(rp.ExcludeQuarantined);
  EXPECT_EQ(rp.DownloadMetaWorkerCount, 6u);
  EXPECT_EQ(rp.DownloadMetaMaxSize, 7u);
  EXPECT_FALSE(rp.OrderedRestore);
  auto cp = restore::getLumarcCacheParams();
  EXPECT_EQ(cp.MetaAheadCount, 64u);
  EXPECT_EQ(cp.CacheEntries, 256u);
  EXPECT_EQ(cp.ReadAheadCount, 0u);

  p.Proxy.Proxies = {{"http", "proxy.local:3128", "user", "pass", true}};
  p.BWLimit = 500;
  p.BWLimitUnit = spec::KiloBytesPerSecond;
  auto r = restore::getLumarcParams(p);
  EXPECT_EQ(r.Session.RefreshToken, "refresh-secret");
  EXPECT_EQ(r.Session.SessionID, "session-secret");
  EXPECT_EQ(r.SnapshotID, "snap-1");
  EXPECT_EQ(r.BufferAlignment, 1u);
  EXPECT_EQ(r.FileLimit, 32768u);
  EXPECT_EQ(r.FileWeightFactor, 0);
  EXPECT_EQ(r.BWLimitUnit, spec::KiloBytesPerSecond);
  ASSERT_EQ(r.Proxy.Proxies.size(), 1u);
  EXPECT_EQ(r.Proxy.Proxies[0].password, "pass");
  EXPECT_EQ(r.Logger.Kind, lumarc::loggerTypeEnum::stdoutlogger);
  EXPECT_EQ(r.ServiceLogger, log);
}

class ParamLog : public svctest::TempDirTest {};

TEST_F(ParamLog, ShowsNoSecret) {
  auto file = logger::NewFileLogger({dir_, "job.log", 9});
  auto cap = std::make_shared<svctest::CapturingLogger>();
  for (auto log : {std::shared_ptr<logger::Logger>(file), std::shared_ptr<logger::Logger>(cap)}) {
    restore::Params p = validParams(log);
    p.SSLInsecure = true;
    p.Proxy.Proxies = {{"http", "proxy.local:3128", "proxy-user-secret", "proxy-pass-secret", true}};
    p.Proxy.AllowWithoutProxy = true;
    p.RestorePaths = std::vector<std::string>{"/a/b/c", "/a/d"};
    restore::setDefaultParams(p);
    restore::printRestoreParams(p);
  }
  file->Close();
  std::ifstream in(P("job.log"));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  ASSERT_THAT(text, HasSubstr("Restore params received"));
  for (const char* secret : {"tenant-secret", "session-secret", "refresh-secret", "proxy-user-secret",
                             "proxy-pass-secret"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }

  auto lines = cap->Records();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0].Text(), " message=Ostrand initiated Version=v0.10.7");
  EXPECT_EQ(lines[1].Text(),
            "info message=Restore params received Host=https://127.0.0.1:1 StorageID=4 CSetID=5 LogFilter=info "
            "LogFilePath= UseLocalTimeStamp=false StdoutLogger=true RestorePipelineLogDir= "
            "RestorePipelineLogFileNamePrefix= RestorePipelineMaxSizePerLog=0 RestorePipelineMaxLogFilesCount=0 "
            "JobID=77 SSLInsecure=true KWSSLInsecure=false MemLimit=100 BWLimit=0 BlockingThreads=50 "
            "IPCChannelCap=200 IOThreads=2 CPUThreads=2 CheckpointPath= CheckpointAfter=0 CheckpointTarget=0 "
            "CheckpointSyncDuration=0 ConnectTimeout=300000 MetaTimeout=600000 DataTimeout=600000 FileLimit=32768 "
            "WorkloadType=11 DataInFlight=0 DataRetryInitInterval=0 DataRetryMaxInterval=0 DataRetryExponent=0 "
            "DataRetryDuration=0 DataRetryJitter=0 MetaRetryInitInterval=0 MetaRetryMaxInterval=0 "
            "MetaRetryExponent=0 MetaRetryDuration=0 MetaRetryJitter=0 FileWriterWorkerCount=5 "
            "SkipAbortOnDiskSpaceFullError=false NTLMAuthHandler=false KerberosAuthHandler=false "
            "DownloadMetaMaxSize=0 DownloadMetaWorkerCount=0 AttrApplicationStage=0 RestoreParentPathStatAttrs=false "
            "ParentLookupScope=0 Ordering=0 FileWriterConfigHandler=false ServiceLogger=true SnapshotID=snap-1 "
            "BWLimitUnit=0 CheckpointLevel=0 BlkSize1MFlushThreshold=4194304 BlkSize4MFlushThreshold=16777216 "
            "DiffBaseSnapshotID= ExcludeQuarantined=false AttrRestoreOption=0");
  EXPECT_EQ(lines[2].level, "warn");
  EXPECT_EQ(lines[3].Text(), "info message=Proxies received in restore AllowWithoutProxy=true");
  EXPECT_EQ(lines[4].Text(), "info ProxyType=http ProxyAddress=proxy.local:3128 ProxyAuth=true");
  EXPECT_EQ(lines[5].Text(), "info message=Paths received to restore");
  EXPECT_EQ(lines[6].Text(), "info Path=/a/b/c");
  EXPECT_EQ(lines[7].Text(), "info Path=/a/d");
}

// ---------------------------------------------------------------------------
// Construction on the scripted engine

class Scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_shared<svctest::ScriptedEngine>();
    prev_ = restore::NewRead;
    restore::NewRead = [e = engine_](const lumarc::ReadParams& p) { return e->NewRead(p); };
  }
  void TearDown() override { restore::NewRead = prev_; }
  std::shared_ptr<restore::restoreJob> newJob(restore::Params& p) {
    auto j = restore::NewRestoreJob(p);
    EXPECT_TRUE(j.ok()) << j.error().Text();
    return j.ok() ? std::dynamic_pointer_cast<restore::restoreJob>(*j) : nullptr;
  }
  std::shared_ptr<svctest::ScriptedEngine> engine_;
  std::shared_ptr<svctest::CapturingLogger> log_ = std::make_shared<svctest::CapturingLogger>();
  restore::NewReadFunc prev_;
};

TEST_F(Scripted, InvalidRecordOpensNothing) {
  restore::Params p = validParams(log_);
  p.MemLimit = 1;
  auto j = restore::NewRestoreJob(p);
  ASSERT_FALSE(j.ok());
  const auto* je = errors::AsJobError(j.error());
  ASSERT_TRUE(je);
  EXPECT_TRUE(je->IsAbortable());
  EXPECT_EQ(p.FileWriterWorkerCount, 5u);  // defaults written back first
  EXPECT_THAT(engine_->Journal(), IsEmpty());
}

TEST_F(Scripted, EachFailingStepReportsAndLeavesNothingOpen) {
  struct Case {
    const char* call;
    const char* line;
    std::vector<std::string> closes;
  } cases[] = {
      {"NewRead", "Failed to init data pipeline", {}},
      {"InitRestore", "Failed to init restore", {"End", "Close"}},
      {"InitCache", "Failed to init read cache", {"RestoreClose", "End", "Close"}},
  };
  for (const auto& c : cases) {
    engine_ = std::make_shared<svctest::ScriptedEngine>();
    restore::NewRead = [e = engine_](const lumarc::ReadParams& p) { return e->NewRead(p); };
    log_ = std::make_shared<svctest::CapturingLogger>();
    engine_->Script(c.call, {.err = svctest::EngineError(100059, "engine says no", true)});
    // Clean-up failures are logged, not returned.
    engine_->Script("End", {.err = svctest::EngineError(100001, "end failed", false)});
    restore::Params p = validParams(log_);
    auto j = restore::NewRestoreJob(p);
    ASSERT_FALSE(j.ok()) << c.call;
    const auto* je = errors::AsJobError(j.error());
    ASSERT_TRUE(je) << c.call;
    EXPECT_EQ(je->ErrorCode(), 100059) << c.call;
    EXPECT_TRUE(je->IsAbortable()) << c.call;
    EXPECT_EQ(j.error().Text(), "engine says no") << c.call;
    bool logged = false;
    for (const auto& l : log_->Records()) {
      if (l.level == "error" && l.Get("message") == c.line) {
        logged = true;
        EXPECT_EQ(l.Get("Error"), "engine says no");
      }
    }
    EXPECT_TRUE(logged) << c.call;
    EXPECT_EQ(engine_->OpenHandles(), 0) << c.call;
    std::vector<std::string> closes;
    for (const auto& e : engine_->Journal()) {
      if (e.call == "RestoreClose" || e.call == "End" || e.call == "Close" || e.call == "CachedClose") {
        closes.push_back(e.call);
        if (e.call == "End") {
          EXPECT_EQ(e.value, 5);
        }
      }
    }
    EXPECT_EQ(closes, c.closes) << c.call;
    if (!c.closes.empty()) {
      EXPECT_TRUE(log_->Contains("end failed")) << c.call;
    }
  }
}

TEST_F(Scripted, JobGetsTheEngineRecords) {
  restore::Params p = validParams(log_);
  p.CheckpointPath = "/ck";
  p.CheckpointAfter = 2;
  auto job = newJob(p);
  ASSERT_TRUE(job);
  EXPECT_EQ(engine_->LastReadParams()->SnapshotID, "snap-1");
  EXPECT_EQ(engine_->LastRestoreParams()->CheckpointInterval, 2u * 1048576u);
  EXPECT_EQ(engine_->LastCacheParams()->CacheEntries, 256u);
  EXPECT_EQ(engine_->OpenHandles(), 3);
  EXPECT_FALSE(job->itemInfoCache);
  EXPECT_EQ(job->checkpointSyncDuration.count(), 0);
  EXPECT_FALSE(job->EndAndClose(4));
  EXPECT_EQ(engine_->OpenHandles(), 0);
}

TEST_F(Scripted, ParentPathListFollowsTheScope) {
  for (auto [scope, want] : {std::pair{spec::ImmediateParent, std::vector<std::string>{"/a/b", "/a"}},
                             std::pair{spec::AllAncestors, std::vector<std::string>{"/a/b", "/a"}}}) {
    restore::Params p = validParams(log_);
    p.AttrApplicationStage = spec::BeforeDataRestore;
    p.ParentLookupScope = scope;
    p.RestorePaths = std::vector<std::string>{"/a/b/c", "/a/d", "/x"};
    auto job = newJob(p);
    ASSERT_TRUE(job);
    ASSERT_TRUE(job->itemInfoCache);
    EXPECT_EQ(job->itemInfoCache->sortedParentPaths, want);
    job->Close();
  }
  restore::Params p = validParams(log_);
  p.AttrApplicationStage = spec::BeforeDataRestore;
  p.ParentLookupScope = spec::ImmediateParent;
  p.RestorePaths = std::vector<std::string>{"/a/b/c/d"};
  auto job = newJob(p);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->itemInfoCache->sortedParentPaths, std::vector<std::string>{"/a/b/c"});
  job->Close();
}

// ---------------------------------------------------------------------------
// Cloud checkpoint syncer

TEST_F(Scripted, CloudSyncerChoice) {
  ScopedEnv bucket("VZ_BUCKET_NAME", nullptr);
  ScopedEnv prefix("VZ_CONTAINER_NAME_PREFIX", nullptr);
  ScopedEnv account("VZ_ACCOUNT_NAME", "acct");
  ScopedEnv region("AWS_REGION", "us-east-1");  // the S3 client is made, nothing is sent
  struct Case {
    const char* vendor;
    const char* bucket;
    std::string want;  // empty: a syncer
  } cases[] = {
      {nullptr, nullptr, "failed to initialize checkpoint syncer: env var VZ_CLOUD_VENDOR is not set"},
      {"AWS", nullptr, "failed to initialize checkpoint syncer: unsupported cloud vendor: AWS"},
      {"azure", nullptr,
       "failed to initialize checkpoint syncer: failed to get azure checkpoint config: env var "
       "VZ_CONTAINER_NAME_PREFIX is not set"},
      {"aws", nullptr,
       "failed to initialize checkpoint syncer: failed to get aws checkpoint config: env var VZ_BUCKET_NAME is not "
       "set"},
      {"aws", "restore-bucket", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv vendor("VZ_CLOUD_VENDOR", c.vendor);
    ScopedEnv b("VZ_BUCKET_NAME", c.bucket);
    restore::Params p = validParams(log_);
    p.CheckpointPath = "/ck";
    p.CheckpointTarget = spec::CloudCheckpoint;
    auto j = restore::NewRestoreJob(p);
    if (c.want.empty()) {
      ASSERT_TRUE(j.ok()) << (j.ok() ? "" : j.error().Text());
      auto job = std::dynamic_pointer_cast<restore::restoreJob>(*j);
      EXPECT_TRUE(job->checkpointSyncer);
      EXPECT_EQ(job->checkpointSyncDuration, std::chrono::minutes(15));  // 0 became 15
      job->Close();
      continue;
    }
    ASSERT_FALSE(j.ok()) << (c.vendor ? c.vendor : "unset");
    EXPECT_EQ(j.error().Text(), c.want);
    EXPECT_FALSE(errors::AsJobError(j.error()));  // a plain error
    EXPECT_EQ(engine_->OpenHandles(), 0);
  }

  // Cloud target without a checkpoint path: the variable is never read.
  ScopedEnv vendor("VZ_CLOUD_VENDOR", "nonsense");
  restore::Params p = validParams(log_);
  p.CheckpointTarget = spec::CloudCheckpoint;
  auto job = newJob(p);
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->checkpointSyncer);
  EXPECT_EQ(job->checkpointSyncDuration.count(), 0);
  job->Close();
}

// ---------------------------------------------------------------------------
// Life cycle

TEST_F(Scripted, EstimateBuckets) {
  restore::Params p = validParams(log_);
  auto job = newJob(p);
  ASSERT_TRUE(job);
  engine_->SetEstimate({1000, 7, 2, {{100, 300, 5}, {200, 700, 2}}});
  auto est = job->Estimate({100, 200});
  ASSERT_TRUE(est.ok()) << est.error().Text();
  spec::EstimationStats want{1000, 7, 2, {{0, 100, 5, 300}, {100, 200, 2, 700}}};
  EXPECT_EQ(*est, want);
  EXPECT_EQ(job->GetStats()->EstimationStats, want);
  EXPECT_EQ(engine_->JournalOf("Estimate")[0].path, "/a/b/c");

  engine_->SetEstimate({1, 1, 0, {{0, 1, 1}, {100, 0, 0}}});
  EXPECT_EQ(job->Estimate({0, 100}).error().Text(), "estimation distribution cannot have range key as 0");
  engine_->SetEstimate({5, 0, 3, {}});
  est = job->Estimate({});
  ASSERT_TRUE(est.ok());
  EXPECT_THAT(est->SizeBuckets, IsEmpty());

  engine_->Script("Estimate", {.err = svctest::EngineError(100044, "no such path", false)});
  auto failed = job->Estimate({100});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(errors::AsJobError(failed.error())->ErrorCode(), 100044);
  job->Close();
}

TEST_F(Scripted, StatsRates) {
  auto clock = std::make_shared<kit::FakeClock>();
  auto prevClock = kit::SetClock(clock);
  restore::Params p = validParams(log_);
  auto job = newJob(p);
  ASSERT_TRUE(job);
  lumarc::ReadStats es;
  es.NumQNApiNetworkRetries = 3;
  es.S3ApiNetworkRetryDuration = 9;
  es.DataTransferred = 10000;
  es.DataTransferredKW = 44;
  engine_->SetStats(es);
  job->startTime = std::chrono::duration_cast<std::chrono::seconds>(kit::Now().time_since_epoch()).count();
  job->stats.RestoredData = 5000;
  job->stats.WriteTime = 999999999;  // under one second
  clock->Advance(std::chrono::seconds(4));
  auto s = job->GetStats();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->DiskRate, 5000u);
  EXPECT_EQ(s->Bandwidth, 2500u);
  EXPECT_EQ(s->NumQNApiNetworkRetries, 3u);
  EXPECT_EQ(s->S3ApiNetworkRetryDuration, 9u);
  EXPECT_EQ(s->DataTransferredKW, 44u);
  job->stats.WriteTime = 2500000000;  // 2.5 s counts as 2
  EXPECT_EQ(job->GetStats()->DiskRate, 2500u);
  job->Close();
  kit::SetClock(prevClock);
}

TEST_F(Scripted, CloseOnceAndTheTextsAfterIt) {
  restore::Params p = validParams(log_);
  auto job = newJob(p);
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->Done());
  EXPECT_FALSE(job->Done());
  EXPECT_EQ(engine_->JournalOf("ReadDone").size(), 1u);
  EXPECT_FALSE(job->Close());
  EXPECT_FALSE(job->EndAndClose(4));
  EXPECT_FALSE(job->EndAndClose(4));
  EXPECT_THAT(engine_->JournalOf("End"), IsEmpty());
  EXPECT_EQ(engine_->JournalOf("Close").size(), 1u);
  EXPECT_EQ(engine_->OpenHandles(), 0);
  EXPECT_EQ(job->GetStats().error().Text(), "data pipeline read object can't be nil");
  EXPECT_EQ(job->Estimate({1}).error().Text(), "data pipeline restore instance is nil");
  EXPECT_EQ(job->StartRestore().Text(), "data pipeline restore object can't be nil");
  EXPECT_EQ(job->GetTarnholdState().error().Text(), "not supported by a restore job");
  EXPECT_EQ(job->GetMetadata("p", "n").error().Text(), "not supported by a restore job");

  // EndAndClose twice ends once; a failing End and restore Close reach only the debug log.
  engine_ = std::make_shared<svctest::ScriptedEngine>();
  restore::NewRead = [e = engine_](const lumarc::ReadParams& q) { return e->NewRead(q); };
  engine_->Script("End", {.err = svctest::EngineError(100001, "end failed", false)});
  engine_->Script("RestoreClose", {.err = svctest::EngineError(100001, "close failed", false)});
  restore::Params p2 = validParams(log_);
  auto job2 = newJob(p2);
  ASSERT_TRUE(job2);
  EXPECT_FALSE(job2->EndAndClose(4));
  EXPECT_FALSE(job2->EndAndClose(5));
  EXPECT_FALSE(job2->Close());
  auto ends = engine_->JournalOf("End");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].value, 4);
  EXPECT_EQ(engine_->OpenHandles(), 0);
  bool endLogged = false, closeLogged = false;
  for (const auto& l : log_->Records()) {
    if (l.Get("message") == "Failed to end data pipeline read") endLogged = l.level == "debug";
    if (l.Get("message") == "failed to do restore close") closeLogged = l.level == "debug";
  }
  EXPECT_TRUE(endLogged);
  EXPECT_TRUE(closeLogged);
}

TEST_F(Scripted, JobErrorAndAbort) {
  restore::Params p = validParams(log_);
  auto job = newJob(p);
  ASSERT_TRUE(job);
  job->setRestoreJobErr(kit::New("plain"));
  job->setRestoreJobErr(errors::New(kit::New("not abortable"), false));
  job->setJobLevelErrorAndAbortPipeline(errors::New(kit::New("not abortable"), false));
  EXPECT_FALSE(job->jobErr());
  EXPECT_THAT(engine_->JournalOf("Abort"), IsEmpty());

  kit::Error first = kit::Wrap(errors::New(kit::New("first"), true), "worker");
  job->setRestoreJobErr(first);
  job->setJobLevelErrorAndAbortPipeline(errors::New(kit::New("second"), true));
  EXPECT_EQ(job->jobErr().Text(), "worker: first");
  EXPECT_EQ(engine_->JournalOf("Abort").size(), 1u);

  job->Abort();
  job->Abort();
  EXPECT_EQ(engine_->JournalOf("Abort").size(), 2u);  // one from the pipeline error, one from Abort
  EXPECT_TRUE(job->abortCh.Recv() == std::nullopt);     // closed
  bool traced = false;
  for (const auto& l : log_->Records()) {
    if (l.Get("message") == "Aborting ostrand") traced = !l.Get("Trace").empty() && l.Get("Trace") != "<absent>";
  }
  EXPECT_TRUE(traced);
  job->Close();
}

// Counting, stats and an abort from other threads at once (run under TSan).
TEST_F(Scripted, StatsWhileCountingAndAbortFromAnotherThread) {
  restore::Params p = validParams(log_);
  auto job = newJob(p);
  ASSERT_TRUE(job);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        job->stats.RestoredData.fetch_add(10);
        job->stats.RestoredFile.fetch_add(1);
        job->stats.WriteTime.fetch_add(1000);
        if (n == 1000) job->setJobLevelErrorAndAbortPipeline(errors::New(kit::New("disk"), true));
      }
    });
  }
  std::thread reader([&] {
    while (!stop) ASSERT_TRUE(job->GetStats().ok());
  });
  std::thread aborter([&] { job->Abort(); });
  for (auto& w : workers) w.join();
  aborter.join();
  stop = true;
  reader.join();
  auto s = job->GetStats();
  EXPECT_EQ(s->RestoredFile, 6000u);
  EXPECT_EQ(s->RestoredData, 60000u);
  EXPECT_EQ(job->jobErr().Text(), "disk");
  job->Close();
}

}  // namespace
