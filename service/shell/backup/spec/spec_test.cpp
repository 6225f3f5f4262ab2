#include "backup/spec/spec.h"

#include <gtest/gtest.h>

#include <string>

namespace bs = brackwell::backup::spec;

namespace {

// A start body holding every field of the wire form.
const char* kStartBody = R"({
  "backupParams": {
    "missedLogFileName": "missed.log", "logFileName": "job.log", "configDBDirPath": "/cfg",
    "memLimit": 1073741824, "abortDuration": -5, "sslInsecure": true,
    "lumarcLogFileNamePrefix": "lu", "lumarcMaxSizePerLog": 10, "lumarcMaxLogFilesCount": 3,
    "dataPlaneMaxLogFilesCount": 4, "dataPlaneMaxSizePerLog": 5, "logFilter": "debug",
    "useLocalTimeStamp": true, "connectTimeout": 30, "dataTimeout": 60, "metaTimeout": 90,
    "retryDurationForFullScan": 600,
    "efs": {"encrypted": ["e"], "decryptUsingSmap": [], "encryptUsingSmap": null, "efsDbPath": "/efs"},
    "forceResyncInfo": {"Docs": ["a/b.txt", "c.txt"]}, "bwLimit": 77, "ioThreads": 8, "cpuThreads": 4,
    "fileWorkerCount": 400, "scanWorkersCount": 75, "dataInFlight": 64, "doneQueueCountThreshold": 100,
    "doneQueueSize": 4294967295,
    "networkFilterParams": {"networkBlackList": ["en1"], "networkWhiteList": ["en0"],
                            "isUnlistedWhiteList": true, "useNetworkFiltering": true},
    "networkBandwidthParams": {"networkBandwidthLimit": 500, "networkBandwidthLimitType": 2},
    "doEstimation": true, "skipLargeFiles": true, "extCatalogue": {"Images": ["jpg", "png"]},
    "suspendSysStateBackup": true, "nonIgnorableErrorCodes": ["300001"], "rebuildFileExtensionStats": true,
    "proxyParams": {"proxies": [{"proxyType": "HTTP", "proxyAddress": "inner:1"}]},
    "networkPaths": ["/Volumes/share"], "networkPathExclusion": 2
  },
  "sessionInfo": "c2VhbGVk", "jobId": 18446744073709551615, "jobType": "ADCBackupJob",
  "fsets": [{"name": "Docs", "sourcePath": "/Users/u/Documents", "destPath": "Docs",
             "backupFilters": {"includeTypes": ["txt"], "excludeTypes": ["tmp"], "includeFolders": ["a"],
                               "excludeFolders": ["b"], "globalExcludeTypes": ["c"], "globalExcludeFolders": ["d"],
                               "globalRegex": ["e.*"], "onlineMailExcludes": ["f"], "pathSelection": ["g"],
                               "mimeTypes": ["image/png"], "adcBaud": true, "useMimeFilter": true,
                               "backupAllUsersData": true, "relativePathExclusion": true, "macDataAccess": true},
             "scanType": 1, "ignorable": true, "customFsetAttrs": "k=v\u0001", "fsetType": 3}],
  "logDirectory": "/logs",
  "mimeConfig": {"magicDLLPath": "/lib/libmagic.so", "magicDBPath": "/share/magic.mgc"},
  "userInformation": {"user": "u", "userGroups": ["staff"], "deniedUserGroups": []},
  "proxyParams": "cHJveHk=",
  "troubleshootParams": {"isProfilingEnabled": true, "profilePath": "/p", "deviceId": 9, "clientVersion": "1.2"}
})";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(BackupRequestRecords, GoldenStartBodyFillsEveryField) {
  bs::DummyBackupRequest r;
  ASSERT_FALSE(kit::json::Decode(kStartBody, r));
  const auto& p = r.BackupParams;
  EXPECT_EQ(p.MissedLogFileName, "missed.log");
  EXPECT_EQ(p.LogFileName, "job.log");
  EXPECT_EQ(p.ConfigDBDirPath, "/cfg");
  EXPECT_EQ(p.MemLimit, 1073741824u);
  EXPECT_EQ(p.AbortDuration, -5);
  EXPECT_TRUE(p.SSLInsecure);
  EXPECT_EQ(p.LumarcLogFileNamePrefix, "lu");
  EXPECT_EQ(p.LumarcMaxSizePerLog, 10u);
  EXPECT_EQ(p.LumarcMaxLogFilesCount, 3u);
  EXPECT_EQ(p.DataPlaneMaxLogFilesCount, 4u);
  EXPECT_EQ(p.DataPlaneMaxSizePerLog, 5u);
  EXPECT_EQ(p.LogFilter, "debug");
  EXPECT_TRUE(p.UseLocalTimeStamp);
  EXPECT_EQ(p.ConnectTimeout, 30u);
  EXPECT_EQ(p.DataTimeout, 60u);
  EXPECT_EQ(p.MetaTimeout, 90u);
  EXPECT_EQ(p.RetryDurationForFullScan, 600u);
  ASSERT_TRUE(p.Efs.has_value());
  EXPECT_EQ(p.Efs->Encrypted, bs::StringList({"e"}));
  EXPECT_FALSE(p.Efs->DecryptUsingSmap.IsNil());
  EXPECT_TRUE(p.Efs->EncryptUsingSmap.IsNil());
  EXPECT_EQ(p.Efs->EfsDbPath, "/efs");
  ASSERT_TRUE(p.ForceResyncInfo.has_value());
  EXPECT_EQ(p.ForceResyncInfo->at("Docs"), bs::StringList({"a/b.txt", "c.txt"}));
  EXPECT_EQ(p.BWLimit, 77u);
  EXPECT_EQ(p.IOThreads, 8u);
  EXPECT_EQ(p.CPUThreads, 4u);
  EXPECT_EQ(p.FileWorkerCount, 400u);
  EXPECT_EQ(p.ScanWorkersCount, 75u);
  EXPECT_EQ(p.DataInFlight, 64u);
  EXPECT_EQ(p.DoneQueueCountThreshold, 100u);
  EXPECT_EQ(p.DoneQueueSize, 4294967295u);
  EXPECT_EQ(p.NetworkFilterParams.NetworkBlackList, bs::StringList({"en1"}));
  EXPECT_EQ(p.NetworkFilterParams.NetworkWhiteList, bs::StringList({"en0"}));
  EXPECT_TRUE(p.NetworkFilterParams.IsUnlistedWhiteList);
  EXPECT_TRUE(p.NetworkFilterParams.UseNetworkFiltering);
  EXPECT_EQ(p.NetworkBandwidthParams.NetworkBandwidthLimit, 500u);
  EXPECT_EQ(p.NetworkBandwidthParams.NetworkBandwidthLimitType, ::spec::KiloBytesPerSecond);
  EXPECT_TRUE(p.DoEstimation);
  EXPECT_TRUE(p.SkipLargeFiles);
  ASSERT_TRUE(p.ExtCatalogue.has_value());
  EXPECT_EQ(p.ExtCatalogue->at("Images"), bs::StringList({"jpg", "png"}));
  EXPECT_TRUE(p.SuspendSysStateBackup);
  EXPECT_EQ(p.NonIgnorableErrorCodes, bs::StringList({"300001"}));
  EXPECT_TRUE(p.RebuildFileExtensionStats);
  ASSERT_EQ(p.ProxyParams.Proxies.size(), 1u);
  EXPECT_EQ(p.NetworkPaths, bs::StringList({"/Volumes/share"}));
  EXPECT_EQ(p.NetworkPathExclusion, 2);

  EXPECT_EQ(r.SessionInfo, "c2VhbGVk");
  EXPECT_EQ(r.JobId, 18446744073709551615u);
  EXPECT_EQ(r.JobType, "ADCBackupJob");
  ASSERT_EQ(r.Fsets.size(), 1u);
  const auto& f = r.Fsets[0];
  EXPECT_EQ(f.Name, "Docs");
  EXPECT_EQ(f.SourcePath, "/Users/u/Documents");
  EXPECT_EQ(f.DestPath, "Docs");
  EXPECT_EQ(f.BackupFilter.MimeTypes, bs::StringList({"image/png"}));
  EXPECT_TRUE(f.BackupFilter.AdcBaud && f.BackupFilter.UseMimeFilter && f.BackupFilter.BackupAllUsersData &&
              f.BackupFilter.RelativePathExclusion && f.BackupFilter.MacDataAccess);
  EXPECT_EQ(f.ScanType, types::ScanType::Full);
  EXPECT_TRUE(f.IsIgnorable);
  EXPECT_EQ(f.CustomFsetAttrs, std::string("k=v\x01"));
  EXPECT_EQ(f.FsetType, 3);
  EXPECT_EQ(r.LogDirectory, "/logs");
  EXPECT_EQ(r.MimeConfig.MagicDLLPath, "/lib/libmagic.so");
  EXPECT_EQ(r.MimeConfig.MagicDBPath, "/share/magic.mgc");
  EXPECT_EQ(r.UserInformation.User, "u");
  EXPECT_EQ(r.UserInformation.UserGroups, bs::StringList({"staff"}));
  EXPECT_FALSE(r.UserInformation.DeniedUserGroups.IsNil());
  EXPECT_EQ(r.ProxyParams, "cHJveHk=");
  EXPECT_TRUE(r.TroubleshootParams.IsProfilingEnabled);
  EXPECT_EQ(r.TroubleshootParams.ProfilePath, "/p");
  EXPECT_EQ(r.TroubleshootParams.DeviceId, 9);
  EXPECT_EQ(r.TroubleshootParams.ClientVersion, "1.2");
}

TEST(BackupRequestRecords, DecodingTable) {
  struct Case {
    const char* name;
    std::string body;
    bool refused;
    std::function<void(const bs::DummyBackupRequest&)> check;
  };
  const std::string body = kStartBody;
  std::vector<Case> cases = {
      {"keys in other letter cases",
       replaced(replaced(replaced(body, "\"backupParams\"", "\"BACKUPPARAMS\""), "\"doneQueueSize\"",
                         "\"DoneQueueSIZE\""),
                "\"jobId\"", "\"JOBID\""),
       false,
       [](const bs::DummyBackupRequest& r) {
         EXPECT_EQ(r.BackupParams.DoneQueueSize, 4294967295u);
         EXPECT_EQ(r.JobId, 18446744073709551615u);
       }},
      {"unknown keys ignored",
       replaced(replaced(body, "\"jobId\"", "\"somethingNew\": {\"x\": [1, 2]}, \"jobId\""), "\"memLimit\"",
                "\"futureKnob\": true, \"memLimit\""),
       false, [](const bs::DummyBackupRequest& r) { EXPECT_EQ(r.BackupParams.MemLimit, 1073741824u); }},
      {"doneQueueSize above 32 bits", replaced(body, "4294967295", "4294967296"), true, nullptr},
      {"a string for a number", replaced(body, "\"memLimit\": 1073741824", "\"memLimit\": \"1\""), true, nullptr},
      {"networkPathExclusion above 8 bits", replaced(body, "\"networkPathExclusion\": 2", "\"networkPathExclusion\": 128"),
       true, nullptr},
      {"a list where a record is", replaced(body, "\"mimeConfig\": {", "\"mimeConfig\": [], \"x\": {"), true,
       nullptr},
      {"jobType in another case is an ordinary backup",
       replaced(body, "\"ADCBackupJob\"", "\"adcbackupjob\""), false,
       [](const bs::DummyBackupRequest& r) {
         bs::BackupRequest d = bs::ToBackupRequest(r, {}, {});
         EXPECT_FALSE(d.IsADCBackupJob());
       }},
      {"jobType exact", body, false,
       [](const bs::DummyBackupRequest& r) { EXPECT_TRUE(bs::ToBackupRequest(r, {}, {}).IsADCBackupJob()); }},
      {"efs null", replaced(body, "\"efs\": {", "\"efs\": null, \"efsOld\": {"), false,
       [](const bs::DummyBackupRequest& r) { EXPECT_FALSE(r.BackupParams.Efs.has_value()); }},
      {"no forceResyncInfo", replaced(body, "\"forceResyncInfo\"", "\"forceResyncInfoX\""), false,
       [](const bs::DummyBackupRequest& r) { EXPECT_FALSE(r.BackupParams.ForceResyncInfo.has_value()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bs::DummyBackupRequest r;
    kit::Error err = kit::json::Decode(c.body, r);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << (err ? err.Text() : "");
    if (!c.refused && c.check) c.check(r);
  }
}

TEST(BackupRequestRecords, DecryptedFormTakesTheTopLevelProxies) {
  bs::DummyBackupRequest wire;
  ASSERT_FALSE(kit::json::Decode(kStartBody, wire));
  models::SessionInfo session;
  session.QuennarAddr = "q.example";
  proxyutil::ProxyParams proxies;
  proxies.ClientAPIServerURL = "https://127.0.0.1:1";
  bs::BackupRequest d = bs::ToBackupRequest(wire, session, proxies);
  EXPECT_EQ(d.BackupParams.ProxyParams, proxies);
  EXPECT_EQ(d.SessionInfo, session);
  EXPECT_EQ(d.JobId, wire.JobId);
  EXPECT_EQ(d.Fsets.size(), 1u);
  EXPECT_EQ(d.TroubleshootParams.ClientVersion, "1.2");
  // The decrypted form has no top-level proxy key and an object session.
  auto text = kit::json::Marshal(d);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"sessionInfo\":{\"quennarAddr\":\"q.example\""), std::string::npos);
  EXPECT_NE(text->find("\"mimeConfig\":{\"magicDLLPath\""), std::string::npos);
  EXPECT_EQ(text->find("\"proxyParams\":\"cHJveHk=\""), std::string::npos);
}

TEST(BackupRequestRecords, SetConversionAndTheNetworkPathRule) {
  bs::DummyBackupRequest wire;
  ASSERT_FALSE(kit::json::Decode(kStartBody, wire));
  const bs::Fset& in = wire.Fsets[0];
  for (int8_t excl : {0, 1, 2, 3}) {
    SCOPED_TRACE(excl);
    types::Fset f = bs::ToTypesFset(in, excl);
    EXPECT_EQ(f.Name, "Docs");
    EXPECT_EQ(f.SourcePath, "/Users/u/Documents");
    EXPECT_EQ(f.IOPath, "/Users/u/Documents");
    EXPECT_EQ(f.DestPath, "/Docs");
    EXPECT_EQ(f.WorkloadCustomAttrs, kit::Bytes(std::string("k=v\x01")));
    EXPECT_TRUE(f.IsIgnorable);
    EXPECT_EQ(f.Type, 3);
    const types::ContentRule& rule = f.BackupContents;
    EXPECT_EQ(rule.NetworkPathExclusion, excl == 2);
    EXPECT_EQ(rule.IncludeTypes, bs::StringList({"txt"}));
    EXPECT_EQ(rule.ExcludeTypes, bs::StringList({"tmp"}));
    EXPECT_EQ(rule.IncludeFolders, bs::StringList({"a"}));
    EXPECT_EQ(rule.ExcludeFolders, bs::StringList({"b"}));
    EXPECT_EQ(rule.GlobalExcludeTypes, bs::StringList({"c"}));
    EXPECT_EQ(rule.GlobalExcludeFolders, bs::StringList({"d"}));
    EXPECT_EQ(rule.GlobalRegex, bs::StringList({"e.*"}));
    EXPECT_EQ(rule.OnlineMailExcludes, bs::StringList({"f"}));
    EXPECT_EQ(rule.PathSelection, bs::StringList({"g"}));
    EXPECT_EQ(rule.MimeTypes, bs::StringList({"image/png"}));
    EXPECT_TRUE(rule.AdcBaud);
    EXPECT_TRUE(rule.RelativePathExclusion);
    EXPECT_TRUE(rule.DataAccessAllowed);
    EXPECT_FALSE(rule.CaseInsensitiveIncExc || rule.SkipEmptyFolders || rule.ExcludeTRM || rule.FsetAtStorageAccount);
    EXPECT_TRUE(rule.AccessTierPolicy.empty());
  }
  // An empty attribute text still becomes a (set, empty) byte string; a
  // missing filter list stays nil.
  bs::Fset bare;
  bare.DestPath = "x";
  types::Fset f = bs::ToTypesFset(bare, 0);
  EXPECT_EQ(f.DestPath, "/x");
  EXPECT_TRUE(f.BackupContents.IncludeTypes.IsNil());
}

TEST(BackupRequestRecords, CommitEndAndBandwidthBodies) {
  struct Case {
    const char* body;
    std::string raw;  // kept text; "" when absent
  };
  const Case cases[] = {
      {R"({"cumulatedStats": {}, "fullDiskAccess": true})", ""},
      {R"({"clientBackupMetrics": null})", "null"},
      {R"({"clientBackupMetrics": 5})", "5"},
      {R"({"ClientBackupMetrics": {"clientVersion": "1.0", "x": [1]}})", R"({"clientVersion": "1.0", "x": [1]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    bs::CommitStats s;
    ASSERT_FALSE(kit::json::Decode(c.body, s));
    EXPECT_EQ(s.ClientBackupMetrics.text, c.raw);
    EXPECT_EQ(s.HasClientBackupMetrics(), !c.raw.empty());
  }
  bs::CommitStats s;
  ASSERT_FALSE(kit::json::Decode(
      R"({"cumulatedStats": {"TotalFilesSynced": 1, "totalfilesmissed": 2, "TotalIgnoreFilesMissed": 3,
          "TotalBandwidthUsed": 4, "FsetAdded": ["a"], "FsetDeleted": [], "NumberOfFilesAdded": 5,
          "NumberOfFilesUpdated": 6, "NumberOfFilesDeleted": 7}, "fullDiskAccess": true})",
      s));
  EXPECT_EQ(s.CumulatedStats.TotalFilesMissed, 2u);
  EXPECT_EQ(s.CumulatedStats.NumberOfFilesDeleted, 7u);
  EXPECT_TRUE(s.FullDiskAccessGiven);
  EXPECT_TRUE(kit::json::Decode(R"({"cumulatedStats": {"TotalFilesSynced": -1}})", s));

  bs::BackupEndRequest end;
  ASSERT_FALSE(kit::json::Decode(R"({"state": 6})", end));
  EXPECT_EQ(end.State, 6);
  EXPECT_TRUE(kit::json::Decode(R"({"state": 256})", end));

  bs::NetworkBandwidthParams bw;
  ASSERT_FALSE(kit::json::Decode(R"({"networkBandwidthLimit": 10, "networkBandwidthLimitType": 3})", bw));
  EXPECT_EQ(bw.NetworkBandwidthLimit, 10u);
  EXPECT_EQ(bw.NetworkBandwidthLimitType, ::spec::BytesPerSecond);

  auto agg = kit::json::Marshal(std::vector<bs::FsetsOngoingAggregationObj>{{"Docs"}});
  ASSERT_TRUE(agg.ok());
  EXPECT_EQ(*agg, R"([{"folder_name":"Docs"}])");
}

TEST(BackupRequestRecords, NoActiveBackupIsOneValueFoundWhenWrapped) {
  EXPECT_EQ(bs::ErrNoActiveBackup.Text(), "no active backup job running");
  kit::Error wrapped = kit::Wrap(kit::Wrap(bs::ErrNoActiveBackup, "inner"), "outer");
  EXPECT_TRUE(kit::Is(wrapped, bs::ErrNoActiveBackup));
  // Equal text is not the value.
  EXPECT_FALSE(kit::Is(kit::New("no active backup job running"), bs::ErrNoActiveBackup));
}

TEST(BackupRequestRecords, ConstantTables) {
  EXPECT_EQ(bs::MacSystemStateFsets.front(), "{{Safari$}}");
  EXPECT_EQ(bs::MacSystemStateFsets.back(), "{{Preferences_Mail_App$}}");
  EXPECT_EQ(bs::WinSysStateDestPath.size(), 17u);
  EXPECT_EQ(bs::SkipScreenerLookupErrors, (std::array<int64_t, 3>{300004, 300005, 300012}));
}

}  // namespace
