#include "backup/backup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "errors/errors.h"
#include "fsetlist/fsetlist.h"
#include "lumarc/backup.h"
#include "lumarc/read.h"
#include "svcerror/datafield.h"
#include "utils/utils.h"

namespace backup {

NewBackupFunc newLumarcBackup = [](const lumarc::BackupParams& p) -> kit::Result<std::shared_ptr<lumarc::BackupOp>> {
  auto b = lumarc::NewBackup(p);
  if (!b.ok()) return b.error();
  return std::shared_ptr<lumarc::BackupOp>(*b);
};

NewReadFunc newLumarcRead = [](const lumarc::ReadParams& p) -> kit::Result<std::shared_ptr<lumarc::ReadOp>> {
  auto r = lumarc::NewRead(p);
  if (!r.ok()) return r.error();
  return std::shared_ptr<lumarc::ReadOp>(*r);
};

namespace {

constexpr int8_t kSessionFailed = 5;

// Empties the hash-cache folder and makes it again (0755).
kit::Error resetHCacheDir(const Params& p) {
  const std::string& dir = p.LocalStateParams.HCacheConfigDir;
  if (kit::Error e = utils::CheckHCacheDir(dir)) return e;
  if (kit::Error e = utils::RemoveHCacheDir(dir); e && p.Logger) {
    p.Logger->Error({"message", "Failed to remove sqlite hcache files from local machine", "Error", e.Text()});
  }
  std::filesystem::path cur;
  for (const auto& part : std::filesystem::path(dir).lexically_normal()) {
    cur /= part;
    if (cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return kit::NewPathError("mkdir", cur.string(), errno);
  }
  return nullptr;
}

}  // namespace

std::string JoinTexts(const std::vector<std::string>& texts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? sep : "") + texts[i];
  return out;
}

lumarc::RetryInfo RetryInfoOf(uint32_t init, uint32_t max, float exp, uint32_t dur, uint32_t jitter) {
  lumarc::RetryInfo r;
  r.InitInterval = init;
  r.MaxInterval = max;
  r.Exponent = exp;
  r.Duration = dur;
  r.Jitter = jitter;
  return r;
}

lumarc::Proxy getLumarcProxy(const types::Proxy& p) {
  lumarc::Proxy out;
  for (const auto& pi : p.Proxies) {
    lumarc::IProxy e;
    e.proxyType = pi.ProxyType;
    e.proxyAddress = pi.ProxyAddress;
    e.username = pi.ProxyUserName;
    e.password = pi.ProxyPassword;
    e.shouldAuth = pi.ProxyAuth;
    out.Proxies.push_back(std::move(e));
  }
  out.allowWithoutProxy = p.AllowWithoutProxy;
  out.ntlmAuthInt = p.NTLMAuthHandler;
  out.kerbAuthInt = p.KerberosAuthHandler;
  return out;
}

lumarc::Logger getEngineLogger(const Params& p) {
  if (p.StdoutLogger) return lumarc::NewStdoutLogger();
  return lumarc::NewFileLogger(p.LogFilePath, p.LumarcLogDir, p.LumarcLogFileNamePrefix,
                               lumarc::NewSizeRolling(p.LumarcMaxSizePerLog, p.LumarcMaxLogFilesCount));
}

void setDefaultParams(Params& p) {
  if (p.IOThreads == 0) p.IOThreads = 2;
  if (p.CPUThreads == 0) p.CPUThreads = 2;
  if (p.BlockingThreads == 0) p.BlockingThreads = 50;
  if (p.IPCChannelCap == 0) p.IPCChannelCap = 200;
  if (p.ConnectTimeout == 0) p.ConnectTimeout = 300000;
  if (p.MetaTimeout == 0) p.MetaTimeout = 600000;
  if (p.DataTimeout == 0) p.DataTimeout = 600000;
  if (p.LogFilter.empty()) p.LogFilter = "info";
  if (p.FailedOpLimit == 0) p.FailedOpLimit = 524288;
  if (p.SmapBulkInsertSize <= 0) p.SmapBulkInsertSize = 1000;
  if (p.SmapWriterChSize == 0) p.SmapWriterChSize = 10;
  if (p.LocalStateParams.HCacheConfigDir.empty()) p.LocalStateParams.HCacheConfigDir = p.SqliteHCRootDir;
  if (p.LocalStateParams.RebuildDirtyFilesWorkers == 0) p.LocalStateParams.RebuildDirtyFilesWorkers = 10;
  if (p.LocalStateParams.RebuildHCacheWorkers == 0) p.LocalStateParams.RebuildHCacheWorkers = 10;
}

kit::Error validateParams(Params& p) {
  const std::string empty = "can't be empty string", zero = "can't be 0";
  datafield::DataMap rules = {
      {&p.Host, {.Name = "Host", .Required = true, .ErrorMessage = empty}},
      {&p.SessionID, {.Name = "SessionID", .Required = true, .ErrorMessage = empty}},
      {&p.TenantID, {.Name = "TenantID", .Required = true, .ErrorMessage = empty}},
      {&p.RefreshToken, {.Name = "RefreshToken", .Required = true, .ErrorMessage = empty}},
      {&p.LocalStateParams.HCacheConfigDir, {.Name = "HCacheConfigDir", .Required = true, .ErrorMessage = empty}},
      {&p.JobID, {.Name = "JobID", .Required = true, .ErrorMessage = zero}},
      {&p.CSetID, {.Name = "CSetID", .Required = true, .ErrorMessage = zero}},
      {&p.StorageID, {.Name = "StorageID", .Required = true, .ErrorMessage = zero}},
  };
  std::vector<std::string> msgs;
  for (const auto& e : datafield::Validate(&rules)) msgs.push_back(e.Text());
  auto field = [&](const char* name, const std::string& rule) { msgs.push_back(std::string(name) + ": " + rule); };
  if (!p.Logger) field("Logger", "can't be nil");
  if (!p.ProgressLogger) field("ProgressLogger", "can't be nil");
  if (!p.StdoutLogger) {
    if (p.LogFilePath.empty()) field("LogFilePath", empty);
    if (p.LumarcLogDir.empty()) field("LumarcLogDir", empty);
    if (p.LumarcLogFileNamePrefix.empty()) field("LumarcLogFileNamePrefix", empty);
    if (p.LumarcMaxSizePerLog == 0) field("LumarcMaxSizePerLog", zero);
  }
  if (p.MemLimit < 100) msgs.emplace_back("MemLimit: should be greater than 100 MB");
  if (!spec::IsBackupWorkload(p.WorkloadType)) {
    msgs.push_back("WorkloadType:" + std::to_string(p.WorkloadType) + ", Invalid type");
  }
  for (const auto& a : p.SmapRebuildAttrs) {
    if (std::find(std::begin(types::SupportedSmapRebuildAttrs), std::end(types::SupportedSmapRebuildAttrs), a) ==
        std::end(types::SupportedSmapRebuildAttrs)) {
      msgs.push_back("SmapRebuildAttrs: " + a + ", Invalid attribute");
    }
  }
  bool cloud = p.LocalStateParams.HCacheType == spec::CloudSQLiteHC;
  if (!cloud && p.ConfigDirPath.empty()) field("ConfigDirPath", empty);
  if (cloud && p.SkipBlobHCache) msgs.emplace_back("SkipBlobHCache: true is not supported for CloudSQLiteHC");
  // Every local store of a cloud job lives in the folder each job empties.
  if (cloud) p.ConfigDirPath = p.LocalStateParams.HCacheConfigDir;
  if (msgs.empty()) return nullptr;
  return kit::New("invalid arguments:\n" + JoinTexts(msgs, ",\n"));
}

void printBackupParams(const Params& p) {
  if (!p.Logger) return;
  auto& log = *p.Logger;
  (void)log.Log({"message", "Ostrand initiated", "Version", kVersion});
  const auto& ls = p.LocalStateParams;
  std::string localState = "{HCacheType:" + std::to_string(ls.HCacheType) + " HCacheConfigDir:" + ls.HCacheConfigDir +
                           " RebuildDirtyFilesWorkers:" + std::to_string(ls.RebuildDirtyFilesWorkers) +
                           " RebuildHCacheWorkers:" + std::to_string(ls.RebuildHCacheWorkers) +
                           " TriggerMapRebuild:" + (ls.TriggerMapRebuild ? "true" : "false") + "}";
  (void)log.Log({"message", "Backup params received", "Host", p.Host, "CSetID", p.CSetID, "StorageID", p.StorageID,
                 "LogFilter", p.LogFilter, "UseLocalTimeStamp", p.UseLocalTimeStamp, "StdoutLogger", p.StdoutLogger,
                 "LogFilePath", p.LogFilePath, "BackupPipelineLogDir", p.LumarcLogDir,
                 "BackupPipelineLogFileNamePrefix", p.LumarcLogFileNamePrefix, "BackupPipelineMaxSizePerLog",
                 p.LumarcMaxSizePerLog, "BackupPipelineMaxLogFilesCount", p.LumarcMaxLogFilesCount, "JobID", p.JobID,
                 "LocalStateParams", localState, "SSLInsecure", p.SSLInsecure, "KWSSLInsecure", p.KWSSLInsecure,
                 "MemLimit", p.MemLimit, "BWLimit", p.BWLimit, "BWLimitUnit", p.BWLimitUnit, "KWBWLimit", p.KWBWLimit,
                 "KWBWLimitUnit", p.KWBWLimitUnit, "BatchCommitLimit", p.BatchCommitLimit, "BatchStartLimit",
                 p.BatchStartLimit, "BatchCommitWait", p.BatchCommitWait, "BatchStartWait", p.BatchStartWait,
                 "FailedOpLimit", p.FailedOpLimit, "BlockingThreads", p.BlockingThreads, "IPCChannelCap",
                 p.IPCChannelCap, "IOThreads", p.IOThreads, "CPUThreads", p.CPUThreads, "Expiry", p.Expiry,
                 "ConnectTimeout", p.ConnectTimeout, "MetaTimeout", p.MetaTimeout, "DataTimeout", p.DataTimeout,
                 "WorkloadType", p.WorkloadType, "DataRetryDuration", p.DataRetryDuration, "DataRetryInitInterval",
                 p.DataRetryInitInterval, "DataRetryMaxInterval", p.DataRetryMaxInterval, "DataRetryExponent",
                 std::to_string(p.DataRetryExponent), "DataRetryJitter", p.DataRetryJitter, "MetaRetryDuration",
                 p.MetaRetryDuration, "MetaRetryInitInterval", p.MetaRetryInitInterval, "MetaRetryMaxInterval",
                 p.MetaRetryMaxInterval, "MetaRetryExponent", std::to_string(p.MetaRetryExponent), "MetaRetryJitter",
                 p.MetaRetryJitter, "DataInFlight", p.DataInFlight, "ConfigDirPath", p.ConfigDirPath,
                 "SmapBulkInsertSize", p.SmapBulkInsertSize, "SmapWriterChSize", p.SmapWriterChSize,
                 "SMAPRebuildAttrs", !p.SmapRebuildAttrs.empty(), "FileSyncLogger", p.FileSyncLogger != nullptr,
                 "ServiceLogger", p.Logger != nullptr, "NTLMAuthHandler", p.Proxy.NTLMAuthHandler != nullptr,
                 "KerberosAuthHandler", p.Proxy.KerberosAuthHandler != nullptr, "FileReaderConfigHandler",
                 p.FileReaderConfigHandler != nullptr, "AbortOnAPIError", p.AbortOnAPIError, "SkipBlobHCache",
                 p.SkipBlobHCache});
  if (!p.Proxy.Proxies.empty()) {
    log.Info({"message", "Proxies received in backup", "AllowWithoutProxy", p.Proxy.AllowWithoutProxy});
    for (const auto& pi : p.Proxy.Proxies) {
      log.Info({"message", "Proxy", "ProxyType", pi.ProxyType, "ProxyAddress", pi.ProxyAddress, "ProxyAuth",
                pi.ProxyAuth});
    }
  }
}

lumarc::BackupParams getLumarcParams(const Params& p) {
  lumarc::BackupParams b;
  b.WorkloadType = p.WorkloadType;
  b.Host = p.Host;
  b.StorageID = p.StorageID;
  b.CSetID = p.CSetID;
  b.Session = {p.RefreshToken, p.SessionID};
  b.TenantID = p.TenantID;
  b.MemLimit = p.MemLimit;
  b.SSLInsecure = p.SSLInsecure;
  b.KWSSLInsecure = p.KWSSLInsecure;
  b.BWLimit = p.BWLimit;
  b.BWLimitUnit = p.BWLimitUnit;
  b.KWBWLimit = p.KWBWLimit;
  b.KWBWLimitUnit = p.KWBWLimitUnit;
  b.Proxy = getLumarcProxy(p.Proxy);
  b.ConnectTimeout = p.ConnectTimeout;
  b.MetaTimeout = p.MetaTimeout;
  b.DataTimeout = p.DataTimeout;
  b.FailedOpLimit = p.FailedOpLimit;
  b.IOThreads = p.IOThreads;
  b.CPUThreads = p.CPUThreads;
  b.BlockingThreads = p.BlockingThreads;
  b.IPCChannelCap = p.IPCChannelCap;
  b.Expiry = p.Expiry;
  b.Logger = getEngineLogger(p);
  b.ServiceLogger = p.Logger;
  b.LogOptions = {p.LogFilter, p.UseLocalTimeStamp};
  b.JobID = p.JobID;
  b.MetaRetryInfo = RetryInfoOf(p.MetaRetryInitInterval, p.MetaRetryMaxInterval, p.MetaRetryExponent, p.MetaRetryDuration,
                          p.MetaRetryJitter);
  b.DataRetryInfo = RetryInfoOf(p.DataRetryInitInterval, p.DataRetryMaxInterval, p.DataRetryExponent, p.DataRetryDuration,
                          p.DataRetryJitter);
  b.DataInFlight = p.DataInFlight;
  b.NetworkParams = {p.NetworkBlacklist, p.NetworkWhitelist, p.IsUnlistedWhitelist, p.SSIDDetectionTimeout,
                     p.UseNetworkFiltering};
  b.AbortOnAPIError = p.AbortOnAPIError;
  b.SkipBlobHCache = p.SkipBlobHCache;
  return b;
}

kit::Result<std::shared_ptr<spec::HCBL>> initCloudHC(const Params& p) {
  const char* v = std::getenv("VZ_CLOUD_VENDOR");
  std::string vendor = v ? v : "";
  if (vendor.empty()) return kit::New("env var VZ_CLOUD_VENDOR is not set");
  if (vendor == "azure") {
    auto c = utils::GetAzureConfigForHC(p.Logger, p.StorageID, p.CSetID);
    if (!c.ok()) return kit::Wrap(c.error(), "failed to get azure hcache config");
    return cloudstorage::NewAzureHCBL(&*c);
  }
  if (vendor == "aws") {
    auto c = utils::GetAWSConfigForHC(p.Logger, p.StorageID, p.CSetID);
    if (!c.ok()) return kit::Wrap(c.error(), "failed to get aws hcache config");
    return cloudstorage::NewAWSHCBL(&*c);
  }
  return kit::New("unsupported cloud vendor: " + vendor);
}

// ---------------------------------------------------------------------------
// Construction

namespace {

// What construction opened so far; released unless the job is handed out.
struct opened {
  std::shared_ptr<backupJob> job;
  std::shared_ptr<lumarc::BackupOp> lu;
  std::shared_ptr<fsetlist::spec::FsetList> list;
  std::shared_ptr<logger::Logger> log;
  bool handedOut = false;

  ~opened() {
    if (handedOut) return;
    if (job) job->closeLumarcRead();
    if (list) list->Close();
    if (lu) {
      if (kit::Error e = lu->End(kSessionFailed); e && log) {
        log->Error({"message", "Failed to end data pipeline session after a failed job start", "Error", e.Text()});
      }
      lu->Close();
    }
  }
};

}  // namespace

kit::Result<std::shared_ptr<spec::BackupJob>> NewBackupJob(Params& p) {
  setDefaultParams(p);
  if (kit::Error e = validateParams(p)) return errors::New(e, true);
  printBackupParams(p);
  bool cloud = p.LocalStateParams.HCacheType == spec::CloudSQLiteHC;
  if (cloud) {
    if (kit::Error e = resetHCacheDir(p)) return kit::Wrap(e, "failed to create sqlite hcache root directory");
  }

  opened o;
  o.log = p.Logger;
  auto lu = newLumarcBackup(getLumarcParams(p));
  if (!lu.ok()) return errors::TranslateLuErr(lu.error());
  o.lu = *lu;

  if (kit::Error e = utils::CreateMetadataDir(p.ConfigDirPath)) {
    return kit::Wrap(e, "failed to create metadata directory inside config directory");
  }
  auto start = o.lu->Start();
  if (!start.ok()) return errors::TranslateLuErr(start.error());
  auto algo = utils::ValidateAndParseChecksumAlgo(start->ChecksumAlgo);
  if (!algo.ok()) return algo.error();
  auto snap = std::make_shared<snapshotInfoRef>(start->ResyncInfo, start->SnapId, *algo);

  p.Logger->Info({"message", "Creating fset list handle"});
  std::shared_ptr<spec::HCBL> hc;
  if (cloud) {
    if (kit::Error e = fsetlist::NewCloudFsetList(p.Logger, p.ProgressLogger, o.lu, &o.list)) {
      return kit::Wrap(e, "failed to create fset list");
    }
    auto h = initCloudHC(p);
    if (!h.ok()) return kit::Wrap(h.error(), "failed to initialize cloud hcache syncer");
    hc = *h;
  } else if (kit::Error e = fsetlist::New(p.Logger, p.ProgressLogger, p.ConfigDirPath, 4, &o.list)) {
    return kit::Wrap(e, "failed to create fset list");
  }

  auto maxAttr = o.lu->GetMaxSmallAttrSize();
  if (!maxAttr.ok()) return errors::TranslateLuErr(maxAttr.error());
  (void)p.Logger->Log({"message", "Cset config", "MaxSmallAttrSize", *maxAttr});

  auto job = std::make_shared<backupJob>();
  o.job = job;
  job->snapInfo = snap;
  job->logger = p.Logger;
  job->ownParams = p;
  job->params = &job->ownParams;
  job->lu = o.lu;
  job->progressLogger = p.ProgressLogger;
  job->fsetList = o.list;
  job->pauser = std::make_shared<pauser::pauser>(p.Logger);
  job->fileReaderConfigHandler = p.FileReaderConfigHandler;
  job->hcSyncer = hc;
  job->csetConfig.maxSmallAttrSize = *maxAttr;

  // Nothing in the job reads through the read session: one the engine cannot open (an engine
  // without a read road answers "not available") costs the backup nothing, so it goes on.
  if (kit::Error e = job->initLumarcRead()) {
    p.Logger->Info({"message", "Backup goes on without the read session", "error", e});
  }
  o.handedOut = true;
  return std::shared_ptr<spec::BackupJob>(job);
}

// ---------------------------------------------------------------------------
// Read session

lumarc::ReadParams backupJob::getLumarcRestoreParams() {
  const Params& p = *params;
  lumarc::ReadParams r;
  r.Host = p.Host;
  r.StorageID = p.StorageID;
  r.CSetID = p.CSetID;
  r.SnapshotID = snapInfo->GetSnapID();
  r.Session = {p.RefreshToken, p.SessionID};
  r.TenantID = p.TenantID;
  r.WorkloadType = p.WorkloadType;
  r.MemLimit = p.MemLimit;
  r.SSLInsecure = p.SSLInsecure;
  r.KWSSLInsecure = p.KWSSLInsecure;
  r.BWLimit = p.BWLimit;
  // The limit means nothing without its unit: 500 KB/s must not become 500 MB/s.
  r.BWLimitUnit = p.BWLimitUnit;
  r.Proxy = getLumarcProxy(p.Proxy);
  r.ConnectTimeout = p.ConnectTimeout;
  r.MetaTimeout = p.MetaTimeout;
  r.DataTimeout = p.DataTimeout;
  r.IOThreads = p.IOThreads;
  r.CPUThreads = p.CPUThreads;
  r.BlockingThreads = p.BlockingThreads;
  r.IPCChannelCap = p.IPCChannelCap;
  r.LogOptions = {p.LogFilter, p.UseLocalTimeStamp};
  r.Logger = getEngineLogger(p);
  r.ServiceLogger = p.Logger;
  r.JobID = p.JobID;
  r.BufferAlignment = 1;
  r.MetaRetryInfo = RetryInfoOf(p.MetaRetryInitInterval, p.MetaRetryMaxInterval, p.MetaRetryExponent, p.MetaRetryDuration,
                          p.MetaRetryJitter);
  r.DataRetryInfo = RetryInfoOf(p.DataRetryInitInterval, p.DataRetryMaxInterval, p.DataRetryExponent, p.DataRetryDuration,
                          p.DataRetryJitter);
  r.DataInFlight = p.DataInFlight;
  return r;
}

kit::Error backupJob::initLumarcRead() {
  auto rd = newLumarcRead(getLumarcRestoreParams());
  if (!rd.ok()) {
    logger->Error({"message", "Failed to initialize lumarc read session", "Error", rd.error().Text()});
    return errors::TranslateLuErr(rd.error());
  }
  luReadSession = *rd;
  lumarc::CacheParams cp;
  cp.MetaAheadCount = 64;
  cp.CacheEntries = 256;
  cp.ReadAheadCount = 0;
  auto cached = luReadSession->InitCache(cp);
  if (!cached.ok()) {
    logger->Error({"message", "Failed to initialize data pipeline cached read session", "Error", cached.error().Text()});
    return errors::TranslateLuErr(cached.error());
  }
  luCachedRd = std::move(*cached);
  return nullptr;
}

void backupJob::closeLumarcRead() {
  readSessionOnce.Do([this] {
    if (luCachedRd) {
      if (kit::Error e = luCachedRd->Close()) {
        logger->Error({"message", "failed to close lumarc cached read", "Error", e.Text()});
      }
      luCachedRd.reset();
    }
    if (luReadSession) {
      luReadSession->Close();
      luReadSession.reset();
    }
  });
}

// ---------------------------------------------------------------------------
// Job control. The shell's operations beyond construction grow here; until
// then the ones below keep the engine session and the job's own parts in step.

}  // namespace backup
