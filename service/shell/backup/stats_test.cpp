#include "backup/stats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "backup/test_job.h"
#include "platform/mainthread.h"
#include "svcerror/fs_error.h"
#include "svctest/temp_dir.h"

namespace brackwell::backup {
namespace {

using svctest::ScriptedBackupJob;
using svctest::ScriptedFset;
using testjob::Parts;

template <size_t N>
std::string S(const char (&bytes)[N]) {
  return std::string(bytes, N - 1);
}

std::string Json(const spec::JobLevelStatsBackup& r) {
  auto t = kit::json::Marshal(r);
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : "";
}

class StatsTest : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    svctest::TempDirTest::SetUp();
    p.missed = logger::NewMissedFileLogger(P(""), "missed.log", logger::kBackupLog, {});
    p.request.BackupParams.RetryDurationForFullScan = 600;
  }
  // A running job: data-mover job present, state 4.
  std::shared_ptr<ScriptedBackupJob> Running() {
    p.job = std::make_shared<ScriptedBackupJob>();
    p.dataPlaneStats.BackupState = spec::State::BackingUp;
    return p.job;
  }
  spec::JobLevelStatsBackup Read(kit::Error* err = nullptr) {
    JobView v = p.View();
    spec::JobLevelStatsBackup out;
    kit::Error e = GetStats(v, &out);
    if (err) *err = e;
    else EXPECT_FALSE(e) << e.Text();
    return out;
  }
  Parts p;
};

const char* kGoldenAnswer =
    R"({"aggregatedEstimationStats":{"estimationDone":true,"estimatedTotalFiles":10,"estimatedTotalSize":2048,)"
    R"("fileModifiedPrevSize":5,"dataDeleted":7},)"
    R"("progressStats":{"dataSyncedBytes":6,"folderSynced":4,"filesSynced":11,"filesMissed":1,"ignFilesMissed":1,)"
    R"("backupState":4,"jobError":{"jobErrorCode":0,"jobErrorMsg":"","extraData":null},"activeSyncFset":"Docs",)"
    R"("fileSyncInfo":{"filePath":"/Users/u/Documents/a.txt","fileSyncOperation":1},"liveDataBackup":true,)"
    R"("bandwidthUsed":15,"smapRebuildInProgress":true,"filesAdded":1,"filesModified":0,"filesDeleted":0,)"
    R"("inUseNetworkInterfaces":["en0"],)"
    R"("inUseDataNetwork":{"Name":"en0","IP":"10.0.0.2","IsIPv6":false,"FriendlyName":"Wi-Fi",)"
    R"("Description":"AirPort","IsWireless":true,"ConnectedWifiSSID":"home"},)"
    R"("inUseMetaDataNetwork":{"Name":"","IP":"","IsIPv6":false,"FriendlyName":"","Description":"",)"
    R"("IsWireless":false,"ConnectedWifiSSID":""},"missedFilesWithSystemState":false,)"
    R"("unknownBackupErrors":{"boom":1}},)"
    R"("telemetryCumulativeBackupStats":{"lumarcBackupStats":{"NumQNApiNetworkRetries":0,)"
    R"("QNApiNetworkRetryDuration":0,"NumS3ApiNetworkRetries":0,"S3ApiNetworkRetryDuration":0,"DataTransferred":0,)"
    R"("DataTransferredKW":0,"SrcDataTransferredToCloud":2,"SrcDataTransferredToKW":0,"HcacheDeduped":1,)"
    R"("ProbeDeduped":3,"FailedBlocksOnCloud":0,"FailedBlocksOnKW":0,"FailedBlocksOnQuennar":0,)"
    R"("QNBytesTransferedInbound":0,"S3BytesTransferedInbound":0,"KWBytesTransferedInbound":0,)"
    R"("QNBytesTransferedOutbound":8,"S3BytesTransferedOutbound":7,"KWBytesTransferedOutbound":0,)"
    R"("InUseNWInterfaceStats":["en0"],"HcRebuildBlockBMapsWriteElapsed":0,"HcRebuildBlobBMapsWriteElapsed":0,)"
    R"("HcRebuildFetchElapsed":0,"HcRebuildFetchCount":0,"HcRebuildObjectsReceived":0,"HcRebuildBMapsReceived":0,)"
    R"("HcRebuildBlockBMapsWritten":0,"HcRebuildBlobBMapsWritten":0,"SmapRebuildObjectsWritten":0,)"
    R"("SmapRebuildObjectsSent":0,"CheckpointWriteElapsed":0},)"
    R"("smapRebuildStats":{"SmapRebuildEntryCount":9,"SmapRebuildBatchCount":0,"SmapRebuildDiskWriteElapsed":0,)"
    R"("SmapRebuildFetchIDCount":0,"SmapRebuildFetchIDElapsed":0,"SmapRebuildOrphanEntryCount":0},)"
    R"("FolderScanned":0,"FolderAdded":0,"FolderModified":0,"FolderStatModified":0,"FolderDeleted":0,)"
    R"("FolderMissed":0,"FolderSkipped":0,"FolderUnchanged":0,"FolderIneligible":0,"EmptyFolders":0,)"
    R"("AddedEmptyFolders":0,"ModifiedEmptyFolders":0,"StatModifiedEmptyFolders":0,"FileScanned":13,)"
    R"("FileAdded":0,"FileModified":0,"FileStatModified":0,"FileDeleted":0,"FileMissed":0,"FileSkipped":0,)"
    R"("FileUnchanged":0,"UploadFailedCount":0,"FileIneligible":0,"FileUnknown":0,"ReparsePointSkipped":0,)"
    R"("LargeFileSkipped":0,"SpecialFileAdded":0,"SpecialFileModified":0,"SpecialFileDeleted":0,)"
    R"("SpecialFileMissed":0,"SpecialFilesSkipped":0,"SpecialFileUnchanged":0,"FilesSynced":5,"FoldersSynced":4,)"
    R"("SpecialFilesSynced":6,"MaxWidth":0,"MaxDepth":0,"DataScan":0,"DataUnchanged":0,"DiskRate":0,"DataRead":0,)"
    R"("ReadTime":-1,"DirLookupCacheHit":0,"DirLookupCacheMiss":12},)"
    R"("efsStatus":{"successfulEncryptUsingSmap":null,"successfulDecryptUsingSmap":null,"status":0},)"
    R"("forceResyncInfoSuccessful":{"Docs":["a.txt"]},)"
    R"("journalStates":[{"driveName":"","usnJournalId":"","usnJournalFirstUsn":0,"usnJournalNextUsn":0,)"
    R"("usnJournalSize":0,"usnJournalMinVersion":0,"usnJournalMaxVersion":0,"usnJournalCurrentUsn":0,)"
    R"("usnJournalStateJournalId":"","usnJournalStateCurrentUsn":0,"usnJournalStateInvalid":false,)"
    R"("fseventsGuid":"G","fseventsId":"77","fseventsDevId":5}],)"
    R"("activeFsetScanInfo":{"fsetName":"Docs","scanType":2,"liveBackup":true},"locationPermissionEnabled":1})";

TEST_F(StatsTest, GoldenAnswer) {
  ASSERT_EQ(platform::locationPermissionRequestCompleted(), 0) << "the flag test runs in a child process";
  auto job = Running();
  p.dataPlaneStats.AggregatedEstimationStats = {true, 10, 2048, 5, 7};
  p.dataPlaneStats.ActiveSyncFset = "Docs";
  job->Update([](ScriptedBackupJob::Script& s) {
    auto& l = s.stats.LumarcBackupStats;
    l.HcacheDeduped = 1;
    l.SrcDataTransferredToCloud = 2;
    l.ProbeDeduped = 3;
    l.S3BytesTransferedOutbound = 7;
    l.QNBytesTransferedOutbound = 8;
    l.InUseNWInterfaceStats = {"en0"};
    s.stats.SmapRebuildStats.SmapRebuildEntryCount = 9;
    s.stats.FoldersSynced = 4;
    s.stats.FilesSynced = 5;
    s.stats.SpecialFilesSynced = 6;
    s.stats.SmapRebuildInProgress = true;
    s.stats.ReadTime = -1;
    s.stats.DirLookupCacheMiss = 12;
    s.stats.FileScanned = 13;
    s.dataAdapter = {"en0", "10.0.0.2", false, "Wi-Fi", "AirPort", true, "home"};
    s.metaAdapterErr = kit::New("no route");
  });
  auto cur = job->NewFset("/Docs");
  cur->Update([](ScriptedFset::Script& s) {
    s.stats.FileInProcess = {"/Users/u/Documents/a.txt", true};
    s.stats.ScanStats.ScanType = types::ScanType::Incremental;
  });
  p.current = cur;
  ASSERT_FALSE(p.missed->Log("/x", "1", kit::New("boom")));
  ASSERT_FALSE(p.missed->Log("/y", "1", errors::NewFsError(kit::New("gone"), 300001)));
  p.sync = std::make_shared<fileSyncInfo>(std::map<std::string, spec::StringList>{{"Docs", {"a.txt"}}}, nullptr);
  p.sync->Info({"Docs", "/Users/u/Documents", "a.txt", types::ObjType::RegularFile, types::ChType::Added, 1, 0});
  spec::JournalStates js;
  js.FseventsGuid = "G";
  js.FseventsId = "77";
  js.FseventsDevId = 5;
  p.journalStates = {js};

  EXPECT_EQ(Json(Read()), kGoldenAnswer);
  EXPECT_EQ(Json(p.last), kGoldenAnswer) << "the answer is also the job's last record";
  EXPECT_TRUE(p.log->Contains("Failed to get meta data adapter info"));
  EXPECT_EQ(job->journal->Count("SetRetryDuration:600"), 0u) << "an incremental set keeps its retry duration";
}

TEST_F(StatsTest, KeysLeftOutAndNullTelemetry) {
  // Neither a sync receiver nor set statistics: both keys are left out, and
  // without job statistics the telemetry is null.
  spec::JobLevelStatsBackup rec;
  JobView v = p.View();
  v.fileSyncLogger = nullptr;
  updateJobLevelStats(v, rec, p.dataPlaneStats, nullptr, nullptr, nullptr, nullptr);
  std::string text = Json(rec);
  EXPECT_EQ(text.find("forceResyncInfoSuccessful"), std::string::npos);
  EXPECT_EQ(text.find("activeFsetScanInfo"), std::string::npos);
  EXPECT_NE(text.find("\"telemetryCumulativeBackupStats\":null"), std::string::npos);
  EXPECT_NE(text.find("\"unknownBackupErrors\":null"), std::string::npos);
  EXPECT_NE(text.find("\"inUseNetworkInterfaces\":null"), std::string::npos);
  EXPECT_NE(text.find("\"journalStates\":null"), std::string::npos);

  // A receiver with an empty success map still leaves the key out; set
  // statistics without an active set name leave the scan info out.
  p.sync = std::make_shared<fileSyncInfo>(std::map<std::string, spec::StringList>{{"Docs", {"a"}}}, nullptr);
  v = p.View();
  ::spec::FsetBackupStats fs;
  updateJobLevelStats(v, rec, p.dataPlaneStats, &fs, nullptr, nullptr, nullptr);
  text = Json(rec);
  EXPECT_EQ(text.find("forceResyncInfoSuccessful"), std::string::npos);
  EXPECT_EQ(text.find("activeFsetScanInfo"), std::string::npos);
}

TEST_F(StatsTest, FailureBeforeTheDataMoverJobExisted) {
  p.dataPlaneStats.BackupState = spec::State::Failed;
  p.dataPlaneStats.JobError.JobErrorCode = 1012;
  p.dataPlaneStats.JobError.JobErrorMessage = "Failed:content filter";
  kit::Error err;
  auto rec = Read(&err);
  EXPECT_FALSE(err);
  EXPECT_EQ(rec.ProgressStats.BackupState, spec::State::Failed);
  EXPECT_EQ(rec.ProgressStats.JobError.JobErrorCode, 1012);
  EXPECT_EQ(rec.ProgressStats.JobError.JobErrorMessage, "Failed:content filter");
  EXPECT_EQ(rec.ProgressStats.FilesSynced, 0u);
  EXPECT_EQ(rec.ProgressStats.FilesMissed, 0u);
  ASSERT_TRUE(rec.TelemetryCumulativeBackupStats.has_value());
  std::string text = Json(rec);
  EXPECT_NE(text.find("\"FolderScanned\":0"), std::string::npos);
  EXPECT_NE(text.find("\"unknownBackupErrors\":{}"), std::string::npos);
  EXPECT_TRUE(p.log->Contains("Job Error Code in GetStats JobErrorCode=1012"));
}

TEST_F(StatsTest, NothingRunningYet) {
  p.last.ProgressStats.ActiveSyncFset = "previous";
  kit::Error err;
  auto rec = Read(&err);
  EXPECT_TRUE(kit::Is(err, spec::ErrNoActiveBackup));
  EXPECT_EQ(rec.ProgressStats.ActiveSyncFset, "previous") << "the last record comes back";
}

TEST_F(StatsTest, JobStatisticsFailure) {
  auto job = Running();
  job->Update([](ScriptedBackupJob::Script& s) { s.statsErr = kit::New("engine gone"); });
  kit::Error err;
  Read(&err);
  EXPECT_EQ(err.Text(), "failed to get job stats from VZ: engine gone");
}

TEST_F(StatsTest, FiftyOneUnknownErrorsGiveTheFirstFifty) {
  Running();
  for (int i = 0; i < 51; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "e%02d", i);
    ASSERT_FALSE(p.missed->Log("/f", "1", kit::New(name)));
  }
  auto rec = Read();
  ASSERT_TRUE(rec.ProgressStats.UnknownBackupErrors.has_value());
  const auto& errs = *rec.ProgressStats.UnknownBackupErrors;
  EXPECT_EQ(errs.size(), 50u);
  EXPECT_TRUE(errs.contains("e00"));
  EXPECT_TRUE(errs.contains("e49"));
  EXPECT_FALSE(errs.contains("e50"));
  EXPECT_EQ(rec.ProgressStats.FilesMissed, 51u);
}

TEST_F(StatsTest, FolderSyncedIsCorrectedOnceAtState14) {
  auto job = Running();
  job->Update([](ScriptedBackupJob::Script& s) { s.stats.FoldersSynced = 5; });
  auto inc = job->NewFset("/Docs");
  inc->Update([](ScriptedFset::Script& s) { s.stats.ScanStats.ScanType = types::ScanType::Incremental; });
  auto full = job->NewFset("/Pics");
  full->Update([](ScriptedFset::Script& s) { s.stats.ScanStats.ScanType = types::ScanType::Full; });
  p.fsets = {{"/Docs", inc}, {"/Pics", full}};

  EXPECT_EQ(Read().ProgressStats.FolderSynced, 5u) << "no correction before state 14";
  p.dataPlaneStats.BackupState = spec::State::UploadDone;
  EXPECT_EQ(Read().ProgressStats.FolderSynced, 4u);
  EXPECT_EQ(Read().ProgressStats.FolderSynced, 5u);
  EXPECT_TRUE(p.syncDoneStatUpdated);
}

TEST_F(StatsTest, FullScanRetryDurationOncePerSet) {
  auto job = Running();
  auto a = job->NewFset("/A");
  a->Update([](ScriptedFset::Script& s) { s.stats.ScanStats.ScanType = types::ScanType::Full; });
  auto b = job->NewFset("/B");
  b->Update([](ScriptedFset::Script& s) { s.stats.ScanStats.ScanType = types::ScanType::Full; });
  p.dataPlaneStats.ActiveSyncFset = "A";
  p.current = a;
  Read();
  Read();
  EXPECT_EQ(job->journal->Count("SetRetryDuration:600"), 1u);
  EXPECT_TRUE(p.retryStateMap.at(a.get()));
  EXPECT_TRUE(p.log->Contains("Updated retry duration Fset=A Retry Duration=600"));

  // A failing call still marks the set, so it is not retried on every read.
  job->Update([](ScriptedBackupJob::Script& s) { s.retryErr = kit::New("no session"); });
  p.dataPlaneStats.ActiveSyncFset = "B";
  p.current = b;
  Read();
  Read();
  EXPECT_EQ(job->journal->Count("SetRetryDuration:600"), 2u);
  EXPECT_TRUE(p.log->Contains("Failed to update retry duration"));
}

TEST_F(StatsTest, SetStatisticsAndAdapterFailuresOnlyLog) {
  auto job = Running();
  job->Update([](ScriptedBackupJob::Script& s) {
    s.dataAdapterErr = kit::New("d");
    s.metaAdapter = {"en1", "", false, "", "", false, ""};
  });
  auto cur = job->NewFset("/Docs");
  cur->Update([](ScriptedFset::Script& s) { s.statsErr = kit::New("stats down"); });
  p.current = cur;
  p.dataPlaneStats.ActiveSyncFset = "Docs";
  auto rec = Read();
  EXPECT_FALSE(rec.ActiveFsetScanInfo.has_value());
  EXPECT_EQ(rec.ProgressStats.InUseMetaDataNetwork.Name, "en1");
  EXPECT_EQ(rec.LocationPermissionEnabled, 0);
  EXPECT_TRUE(p.log->Contains("Error Retrieving fsetStats error=stats down"));
  EXPECT_TRUE(p.log->Contains("Failed to get data adapter info Error=d"));

  // Without a current set the read says so at debug level.
  p.current = nullptr;
  Read();
  EXPECT_TRUE(p.log->Contains("No fset Object is in process for fset stat"));
}

TEST_F(StatsTest, LocationFlagAddsItsEntryOncePerRead) {
  // The flag is process-wide and never cleared: set it in a child process.
  EXPECT_EXIT(
      {
        auto job = Running();
        job->Update([](ScriptedBackupJob::Script& s) { s.stats.LumarcBackupStats.InUseNWInterfaceStats = {"en0"}; });
        platform::markLocationPermissionRequestCompleted();
        bool ok = true;
        for (int i = 0; i < 3; ++i) {
          auto rec = Read();
          ok = ok && rec.ProgressStats.InUseNetworkInterfaces ==
                         spec::StringList({"en0", std::string(kLocationRequestCompleted)});
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Commit attributes.

class CommitTest : public StatsTest {
 protected:
  void SetUp() override {
    StatsTest::SetUp();
    auto job = Running();
    p.dataPlaneStats.BackupState = spec::State::UploadDone;
    p.dataPlaneStats.AggregatedEstimationStats = {true, 3, 4096, 0, 0};
    p.dataPlaneStats.JobError = {1003, "E:x", std::nullopt};
    job->Update([](ScriptedBackupJob::Script& s) {
      s.stats.LumarcBackupStats.HcacheDeduped = 100;
      s.stats.FilesSynced = 20;
      s.stats.LumarcBackupStats.S3BytesTransferedOutbound = 50;
    });
    auto docs = job->NewFset("/Docs");
    docs->Update([](ScriptedFset::Script& s) {
      s.stats.ScanStats.ScanType = types::ScanType::Incremental;
      s.stats.IsFsetModified = true;
    });
    auto safari = job->NewFset("/{{Safari$}}");
    safari->Update([](ScriptedFset::Script& s) {
      auto& st = s.stats.ScanStats;
      st.ScanType = types::ScanType::Full;  // a system-state set's full scan does not count
      st.FolderAdded = 1;
      st.FileAdded = 2;
      st.FileUnchanged = 3;
      st.SpecialFileModified = 4;
      st.FileDeleted = 100;  // not an item of the total
      st.DataScan = 1000;
      st.DataUnchanged = 24;
    });
    p.fsets = {{"/Docs", docs}, {"/{{Safari$}}", safari}};
    p.sysState.SysstateStatus = 2;
    ASSERT_FALSE(p.missed->Log("/locked", "1", errors::NewFsError(kit::New("locked"), 300006)));
    auto syncer = std::make_shared<testjob::RecordingSyncer>();
    syncer->commit = {{"Images", {2, 300}}, {"other", {1, 5}}};
    p.syncer = syncer;

    commit.CumulatedStats = {1, 2, 3, 0x0102030405060708, {"{{Safari$}}", "Docs"}, {"/{{WinSysState$}}"}, 5, 6, 7};
    commit.FullDiskAccessGiven = true;
  }
  std::map<std::string, std::string> Attrs() {
    JobView v = p.View();
    auto r = getCommitEventAttributes(v, commit);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : std::map<std::string, std::string>{};
  }
  spec::CommitStats commit;
};

TEST_F(CommitTest, AllAttributesGolden) {
  commit.ClientBackupMetrics.text = R"({"clientVersion": "9.1", "vzStats": {"FileScanned": 3}})";
  const std::map<std::string, std::string> want = {
      {"TotalFilesSynced", S("\0\0\0\0\0\0\0\x01")},
      {"TotalFilesMissed", S("\0\0\0\0\0\0\0\x02")},
      {"TotalIgnoreFilesMissed", S("\0\0\0\0\0\0\0\x03")},
      {"TotalBandwidthUsed", S("\x01\x02\x03\x04\x05\x06\x07\x08")},
      {"EstimatedData", S("\0\0\0\0\0\0\x10\0")},
      {"EstimatedFiles", S("\0\0\0\0\0\0\0\x03")},
      {"SessionDataDone", S("\0\0\0\0\0\0\0\x64")},
      {"SessionFileDone", S("\0\0\0\0\0\0\0\x14")},
      {"SessionFilesMissed", S("\0\0\0\0\0\0\0\x01")},
      {"SessionBandwidthUsed", S("\0\0\0\0\0\0\0\x32")},
      {"SystemStateSyncStatus", S("\x02")},
      {"LargeFileSyncStatus", S("\x01")},
      {"BackupFilterChanged", S("\x01")},
      {"FullScanEnabled", S("\0")},
      {"NumberOfFsetAdded", S("\0\0\0\0\0\0\0\x01")},
      {"NumberOfFsetDeleted", S("\0\0\0\0\0\0\0\0")},
      {"NumberOfFilesAdded", S("\0\0\0\0\0\0\0\x05")},
      {"NumberOfFilesUpdated", S("\0\0\0\0\0\0\0\x06")},
      {"NumberOfFilesDeleted", S("\0\0\0\0\0\0\0\x07")},
      {"SystemStateFileCurrent", S("\0\0\0\0\0\0\0\x0a")},
      {"SystemStateFsCurrent", S("\0\0\0\0\0\0\x04\0")},
      {"FileExtensionStats", R"({"Images":{"Count":2,"Size":300},"other":{"Count":1,"Size":5}})"},
      {"Error", "E:x"},
      {"FullDiskAccess", S("\x01")},
      {"MissedFileErrorCountMap",
       R"({"EFILEPATHLONG":0,"EFSINTERNAL":0,"EINVALIDENCODING":0,"ERFILELOCKED":1,"EVIRUSINFECTED":0})"},
      {"ClientBackupMetrics", R"({"clientVersion": "9.1", "vzStats": {"FileScanned": 3}})"},
  };
  auto got = Attrs();
  EXPECT_EQ(got.size(), 26u);
  for (const auto& [name, bytes] : want) {
    ASSERT_TRUE(got.contains(name)) << name;
    EXPECT_EQ(got[name], bytes) << name;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(p.sysState.Ssfilescurrentu, 10u);
  EXPECT_EQ(p.sysState.Sscurrentu, 1024u);
  EXPECT_TRUE(p.log->Contains("backup end stats"));
  EXPECT_TRUE(p.log->Contains("backup telemetry"));
}

TEST_F(CommitTest, ClientBackupMetricsTable) {
  struct Case {
    std::string raw;
    bool present;
    std::string stored;
    bool logsFailure;
  };
  const Case cases[] = {
      {"", false, "", false},
      {"null", true, "null", false},
      {"5", true, "{}", true},
      {R"({"clientVersion": 7})", true, "{}", true},
      {R"({"fsetDetails": [{"fsetName": "Docs", "liveBackup": 1}]})", true,
       R"({"fsetDetails": [{"fsetName": "Docs", "liveBackup": 1}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    p.log = std::make_shared<svctest::CapturingLogger>();
    p.syncDoneStatUpdated = false;
    commit.ClientBackupMetrics.text = c.raw;
    auto got = Attrs();
    EXPECT_EQ(got.contains("ClientBackupMetrics"), c.present);
    if (c.present) {
      EXPECT_EQ(got["ClientBackupMetrics"], c.stored);
    }
    EXPECT_EQ(p.log->Contains("Failed to unmarshal client backup metrics"), c.logsFailure);
  }
}

TEST_F(CommitTest, AdcJobAndSystemStateNames) {
  p.request.JobType = "ADCBackupJob";
  p.request.BackupParams.SkipLargeFiles = true;
  commit.CumulatedStats.FsetAdded = {"/{{Safari$}}", "{{WinSysState$}}", "{{Email$}}x", "Docs"};
  auto got = Attrs();
  EXPECT_EQ(got["FileExtensionStats"], "{}");
  EXPECT_EQ(got["LargeFileSyncStatus"], S("\0"));
  EXPECT_EQ(got["NumberOfFsetAdded"], S("\0\0\0\0\0\0\0\x02"));

  EXPECT_TRUE(isSystemStateFset("{{Keychain$}}"));
  EXPECT_TRUE(isSystemStateFset("/{{WinSysState$}}"));
  EXPECT_FALSE(isSystemStateFset("//{{Safari$}}"));
  EXPECT_FALSE(isSystemStateFset("{{safari$}}"));
}

TEST_F(CommitTest, FullScanAndFailingSetStatistics) {
  auto docs = std::static_pointer_cast<ScriptedFset>(p.fsets.at("/Docs"));
  docs->Update([](ScriptedFset::Script& s) {
    s.stats.ScanStats.ScanType = types::ScanType::Full;
    s.stats.IsFsetModified = false;
  });
  auto got = Attrs();
  EXPECT_EQ(got["FullScanEnabled"], S("\x01"));
  EXPECT_EQ(got["BackupFilterChanged"], S("\0"));

  docs->Update([](ScriptedFset::Script& s) { s.statsErr = kit::New("closed"); });
  JobView v = p.View();
  auto r = getCommitEventAttributes(v, commit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "failed to get commit event attributes: failed to get fset stats from shuttle: closed");

  p.job->Update([](ScriptedBackupJob::Script& s) { s.statsErr = kit::New("gone"); });
  v = p.View();
  r = getCommitEventAttributes(v, commit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "failed to get commit event attributes: failed to get job stats from VZ: "
            "failed to get job stats from VZ: gone");
}

TEST(CommitErrorNames, CodesBecomeNames) {
  // 300003 and an unnamed code; two unnamed codes share "" and the last wins.
  EXPECT_EQ(missedFileErrorCountMapText({{300003, 1}, {300006, 2}, {7, 4}, {9, 5}}),
            R"({"":5,"EMEDIA":1,"ERFILELOCKED":2})");
  EXPECT_EQ(missedFileErrorCountMapText({}), "{}");
}

}  // namespace
}  // namespace brackwell::backup
