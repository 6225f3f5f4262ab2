#include "restore/spec/spec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/common.h"

namespace rs = brackwell::restore::spec;

namespace {

using ::testing::HasSubstr;

// A start body holding every field of the wire form.
const char* kStartBody = R"({
  "sessionInfo": "c2VhbGVk", "logDirectory": "/logs", "jobId": 18446744073709551615,
  "proxyParams": "cHJveHk=",
  "troubleshootParams": {"isProfilingEnabled": true, "profilePath": "/p", "deviceId": 9, "clientVersion": "1.2"},
  "restoreParams": {
    "snapshotId": "snap-1", "diffBaseSnapshotId": "snap-0",
    "restorePathOptions": [{"id": 7, "restorePath": "/Users/a/Documents/x", "attrRestoreOption": 2,
                            "createDestPath": true},
                           {"id": 8, "restorePath": "/Users/a/Pictures"}],
    "baseDirMap": {"/Users/a": "/Volumes/R/a", "/Users/a/Documents": "/Volumes/R/docs"},
    "preserveUpwardDirectoryPath": true, "skipFset": true, "fileRestoreOption": 2, "attrRestoreOption": 4,
    "sslInsecure": true, "abortDuration": 33, "logFilePath": "/logs/missed", "lumarcLogFileNamePrefix": "lu",
    "lumarcMaxSizePerLog": 10, "lumarcMaxLogFilesCount": 3, "dataPlaneMaxSizePerLog": 5,
    "dataPlaneMaxLogFilesCount": 4, "connectTimeout": 30, "dataTimeout": 60, "metaTimeout": 90,
    "missedLogFileName": "missed.log", "useLocalTimeStamp": true, "logFilter": "debug", "logFileName": "job.log",
    "checkpointPath": "/ckpt", "destPermissionCheck": true, "adminContextRestore": true,
    "customRestoreUid": 501, "customRestoreGid": 20, "memLimit": 1024, "bwLimit": 77, "ioThreads": 8,
    "cpuThreads": 4, "dataInFlight": 64, "fileLimit": 18446744073709551615, "checkpointAfter": 16,
    "proxyParams": {"proxies": [{"proxyType": "HTTP", "proxyAddress": "inner:1"}]},
    "restoreToOriginal": true, "efs": {"efsDbPath": "/efs.db"}
  }
})";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(RestoreRequestRecords, GoldenStartBodyFillsEveryField) {
  rs::DummyRestoreRequest r;
  ASSERT_FALSE(kit::json::Decode(kStartBody, r));
  EXPECT_EQ(r.SessionInfo, "c2VhbGVk");
  EXPECT_EQ(r.LogDirectory, "/logs");
  EXPECT_EQ(r.JobID, 18446744073709551615ULL);
  EXPECT_EQ(r.ProxyParams, "cHJveHk=");
  EXPECT_TRUE(r.TroubleshootParams.IsProfilingEnabled);
  EXPECT_EQ(r.TroubleshootParams.ProfilePath, "/p");
  EXPECT_EQ(r.TroubleshootParams.DeviceId, 9);
  EXPECT_EQ(r.TroubleshootParams.ClientVersion, "1.2");
  const auto& p = r.RestoreParams;
  EXPECT_EQ(p.SnapshotID, "snap-1");
  EXPECT_EQ(p.DiffBaseSnapshotID, "snap-0");
  ASSERT_EQ(p.RestorePathOptions.size(), 2u);
  EXPECT_EQ(p.RestorePathOptions[0], (rs::RestorePathOptions{7, "/Users/a/Documents/x", 2, true}));
  EXPECT_EQ(p.RestorePathOptions[1], (rs::RestorePathOptions{8, "/Users/a/Pictures", 0, false}));
  EXPECT_EQ(p.BaseDirMap, (std::map<std::string, std::string>{{"/Users/a", "/Volumes/R/a"},
                                                              {"/Users/a/Documents", "/Volumes/R/docs"}}));
  EXPECT_TRUE(p.PreserveUpwardDirectoryPath);
  EXPECT_TRUE(p.SkipFset);
  EXPECT_EQ(p.FileRestoreOption, 2);
  EXPECT_EQ(p.AttrRestoreOption, 4);
  EXPECT_TRUE(p.SSLInsecure);
  EXPECT_EQ(p.AbortDuration, 33u);
  EXPECT_EQ(p.LogFilePath, "/logs/missed");
  EXPECT_EQ(p.LumarcLogFileNamePrefix, "lu");
  EXPECT_EQ(p.LumarcMaxSizePerLog, 10u);
  EXPECT_EQ(p.LumarcMaxLogFilesCount, 3u);
  EXPECT_EQ(p.DataPlaneMaxSizePerLog, 5u);
  EXPECT_EQ(p.DataPlaneMaxLogFilesCount, 4u);
  EXPECT_EQ(p.ConnectTimeout, 30u);
  EXPECT_EQ(p.DataTimeout, 60u);
  EXPECT_EQ(p.MetaTimeout, 90u);
  EXPECT_EQ(p.MissedLogFileName, "missed.log");
  EXPECT_TRUE(p.UseLocalTimeStamp);
  EXPECT_EQ(p.LogFilter, "debug");
  EXPECT_EQ(p.LogFileName, "job.log");
  EXPECT_EQ(p.CheckpointPath, "/ckpt");
  EXPECT_TRUE(p.DestPermissionCheck);
  EXPECT_TRUE(p.AdminContextRestore);
  EXPECT_EQ(p.CustomRestoreUid, 501u);
  EXPECT_EQ(p.CustomRestoreGid, 20u);
  EXPECT_EQ(p.MemLimit, 1024u);
  EXPECT_EQ(p.BWLimit, 77u);
  EXPECT_EQ(p.IOThreads, 8u);
  EXPECT_EQ(p.CPUThreads, 4u);
  EXPECT_EQ(p.DataInFlight, 64u);
  EXPECT_EQ(p.FileLimit, 18446744073709551615ULL);
  EXPECT_EQ(p.CheckpointAfter, 16u);
  ASSERT_EQ(p.ProxyParams.Proxies.size(), 1u);
  EXPECT_EQ(p.ProxyParams.Proxies[0].ProxyAddress, "inner:1");
  EXPECT_TRUE(p.RestoreToOriginal);
  ASSERT_TRUE(p.Efs.has_value());
  EXPECT_EQ(p.Efs->EfsDbPath, "/efs.db");
}

TEST(RestoreRequestRecords, KeysInOtherCasesAndUnknownKeysAreAccepted) {
  std::string body = replaced(kStartBody, R"("snapshotId")", R"("SNAPSHOTID")");
  body = replaced(body, R"("restorePath": "/Users/a/Pictures")", R"("RestorePath": "/Users/a/Pictures")");
  body = replaced(body, R"("jobId")", R"("unknownKey": {"deep": [1, 2]}, "JobID")");
  rs::DummyRestoreRequest r;
  ASSERT_FALSE(kit::json::Decode(body, r));
  EXPECT_EQ(r.RestoreParams.SnapshotID, "snap-1");
  EXPECT_EQ(r.RestoreParams.RestorePathOptions[1].RestorePath, "/Users/a/Pictures");
  EXPECT_EQ(r.JobID, 18446744073709551615ULL);
}

TEST(RestoreRequestRecords, ValuesOutsideTheirFieldRefuseTheBody) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("fileLimit": 18446744073709551615)", R"("fileLimit": 18446744073709551616)"},
      {R"("attrRestoreOption": 2)", R"("attrRestoreOption": 256)"},
      {R"("sslInsecure": true)", R"("sslInsecure": "yes")"},
      {R"("baseDirMap": {)", R"("baseDirMap": {"/x": 1, )"},
  };
  for (const auto& [from, to] : cases) {
    rs::DummyRestoreRequest r;
    EXPECT_TRUE(kit::json::Decode(replaced(kStartBody, from, to), r)) << to;
  }
}

TEST(RestoreRequestRecords, TheTokenReplacesInnerProxyParams) {
  rs::DummyRestoreRequest wire;
  ASSERT_FALSE(kit::json::Decode(kStartBody, wire));
  proxyutil::ProxyParams token;
  token.ClientAPIServerURL = "http://127.0.0.1:9";
  token.Proxies = kit::Slice<proxyutil::ProxyConfig>{{{"SOCKS5", "outer:2", "u", "pw", true}}};
  models::SessionInfo session{"storage.local", 5, 4, "t", "s", "r"};
  auto r = rs::ToRestoreRequest(wire, session, token);
  EXPECT_EQ(r.RestoreParams.ProxyParams, token);
  EXPECT_EQ(r.SessionInfo, session);
  EXPECT_EQ(r.JobID, wire.JobID);
  EXPECT_EQ(r.LogDirectory, "/logs");
  EXPECT_EQ(r.RestoreParams.SnapshotID, "snap-1");
  EXPECT_TRUE(r.TroubleshootParams.IsProfilingEnabled);
}

rs::RestoreRequest validRequest() {
  rs::DummyRestoreRequest wire;
  EXPECT_FALSE(kit::json::Decode(kStartBody, wire));
  return rs::ToRestoreRequest(wire, {"storage.local", 5, 4, "t", "s", "r"}, {});
}

TEST(RestoreRequestRecords, ValidationNamesEachBrokenRule) {
  ASSERT_FALSE(rs::ValidateRestoreRequest(validRequest()));
  struct Case {
    const char* name;
    void (*mutate)(rs::RestoreRequest&);
    const char* want;
  };
  const Case cases[] = {
      {"empty snapshot", [](rs::RestoreRequest& r) { r.RestoreParams.SnapshotID.clear(); }, "SnapshotID"},
      {"no paths", [](rs::RestoreRequest& r) { r.RestoreParams.RestorePathOptions = {}; }, "RestorePathOptions"},
      {"no base dirs", [](rs::RestoreRequest& r) { r.RestoreParams.BaseDirMap.clear(); }, "BaseDirMap"},
      {"empty session", [](rs::RestoreRequest& r) { r.SessionInfo.RefreshToken.clear(); }, "RefreshToken"},
      {"no log dir", [](rs::RestoreRequest& r) { r.LogDirectory.clear(); }, "LogDirectory"},
      {"relative log dir", [](rs::RestoreRequest& r) { r.LogDirectory = "logs"; }, "LogDirectory"},
      {"relative missed dir", [](rs::RestoreRequest& r) { r.RestoreParams.LogFilePath = "m"; }, "LogFilePath"},
      {"log name with a folder", [](rs::RestoreRequest& r) { r.RestoreParams.LogFileName = "a/b"; }, "LogFileName"},
      {"log name ..", [](rs::RestoreRequest& r) { r.RestoreParams.LogFileName = ".."; }, "LogFileName"},
      {"missed name with a folder", [](rs::RestoreRequest& r) { r.RestoreParams.MissedLogFileName = "../m"; },
       "MissedLogFileName"},
      {"engine prefix with a folder",
       [](rs::RestoreRequest& r) { r.RestoreParams.LumarcLogFileNamePrefix = "x/lu"; }, "LumarcLogFileNamePrefix"},
      {"climbing restore path",
       [](rs::RestoreRequest& r) { r.RestoreParams.RestorePathOptions[0].RestorePath = "../x"; }, "'../x'"},
      {"climbing inside a path",
       [](rs::RestoreRequest& r) { r.RestoreParams.RestorePathOptions[0].RestorePath = "/Users/a/../../etc"; },
       "RestorePath"},
      {"NUL in a path",
       [](rs::RestoreRequest& r) { r.RestoreParams.RestorePathOptions[0].RestorePath = std::string("/a\0b", 4); },
       "RestorePath"},
      {"climbing prefix", [](rs::RestoreRequest& r) { r.RestoreParams.BaseDirMap["/a/.."] = "/v"; }, "prefix"},
      {"relative base dir", [](rs::RestoreRequest& r) { r.RestoreParams.BaseDirMap["/b"] = "v"; },
       "must be an absolute path"},
  };
  for (const auto& c : cases) {
    auto r = validRequest();
    c.mutate(r);
    kit::Error err = rs::ValidateRestoreRequest(r);
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.Text(), HasSubstr(c.want)) << c.name;
  }
  // The log rules alone, for the route's check before it opens the log.
  auto r = validRequest();
  r.RestoreParams.SnapshotID.clear();
  EXPECT_FALSE(rs::ValidateJobLogLocation(r));
  r.RestoreParams.LogFileName = "a/b";
  EXPECT_TRUE(rs::ValidateJobLogLocation(r));
}

TEST(RestoreRequestRecords, GoldenStatisticsAnswer) {
  rs::RestoreStatsObj s;
  auto empty = kit::json::Marshal(s);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty,
            R"({"estimationDone":false,"estimatedTotalFiles":0,"estimatedTotalSizeInBytes":0,"dataRestoredInBytes":0,)"
            R"("filesRestored":0,"filesMissed":0,"state":0,)"
            R"("jobError":{"jobErrorCode":0,"jobErrorMsg":"","extraData":null},)"
            R"("qnApiNetworkRetries":0,"qnApiRetryDuration":0,"s3ApiNetworkRetries":0,"s3ApiRetryDuration":0,)"
            R"("dataTransferred":0,"restoreMissed":0,"coldBlockRestores":0,"restoredData":0,"restoredFile":0,)"
            R"("foldersRestored":0,"diskWriteRate":0,"networkBandwidth":0,"totalWriteTime":0,)"
            R"("folderStatFailures":0,"fileStatFailures":0})");

  s.EstimationDone = true;
  s.EstimatedTotalFiles = 3;
  s.EstimatedTotalSizeInBytes = 4;
  s.DataRestoredInBytes = 5;
  s.FilesRestored = 12;
  s.FilesMissed = 1;
  s.State = 8;
  s.JobError.JobErrorCode = 300001;
  s.JobError.JobErrorMessage = "gone";
  s.JobError.ExtraData = std::map<std::string, std::string>{{"path", "/p"}, {"mount_loc", "/"}};
  s.Update() = {1, 2, 3, 4, 5, 1, 0, 5, 12, 2, 30, 40, -7, 8, 9};
  auto full = kit::json::Marshal(s);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full,
            R"({"estimationDone":true,"estimatedTotalFiles":3,"estimatedTotalSizeInBytes":4,"dataRestoredInBytes":5,)"
            R"("filesRestored":12,"filesMissed":1,"state":8,)"
            R"("jobError":{"jobErrorCode":300001,"jobErrorMsg":"gone","extraData":{"mount_loc":"/","path":"/p"}},)"
            R"("qnApiNetworkRetries":1,"qnApiRetryDuration":2,"s3ApiNetworkRetries":3,"s3ApiRetryDuration":4,)"
            R"("dataTransferred":5,"restoreMissed":1,"coldBlockRestores":0,"restoredData":5,"restoredFile":12,)"
            R"("foldersRestored":2,"diskWriteRate":30,"networkBandwidth":40,"totalWriteTime":-7,)"
            R"("folderStatFailures":8,"fileStatFailures":9})");
}

TEST(RestoreRequestRecords, EndBodyAndConstants) {
  rs::RestoreEndRequest e;
  ASSERT_FALSE(kit::json::Decode(R"({"STATE": 6})", e));
  EXPECT_EQ(e.State, 6);
  EXPECT_TRUE(kit::json::Decode(R"({"state": 256})", e));

  kit::Error wrapped = kit::Wrap(kit::Wrap(rs::ErrAllInvalidRestorePathString, "a"), "b");
  EXPECT_TRUE(kit::Is(wrapped, rs::ErrAllInvalidRestorePathString));
  EXPECT_FALSE(kit::Is(kit::New("no valid restore paths found"), rs::ErrAllInvalidRestorePathString));
  EXPECT_EQ(rs::ErrAllInvalidRestorePathString.Text(), "no valid restore paths found");

  EXPECT_EQ(rs::EstimationSizeBucketRange, (std::vector<uint64_t>{1, 10, 100, 100000}));
  auto wc = rs::EstimationWriteIOConfig();
  EXPECT_TRUE(wc.BaseDirMap.empty());
  EXPECT_EQ(wc.RestorePaths, std::vector<std::string>{"/"});
  EXPECT_EQ(wc.FileRestoreOption, 0);
  EXPECT_FALSE(wc.PreserveUpwardDirectoryPath);
}

TEST(CommonExtractFirstDir, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/c", "/a"}, {"//x/y", "/x"}, {"/", ""}, {"", ""}, {"/Users/a", "/Users"}, {"./a/b", "/a"}, {"/a", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(common::ExtractFirstDir(in), want) << in;
}

}  // namespace
