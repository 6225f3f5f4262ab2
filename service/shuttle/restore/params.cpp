// The restore job's parameter record: defaults, validation, the parameter
// log and the engine records built from it.
#include <string>
#include <vector>

#include "backup/backup.h"
#include "restore/restore.h"
#include "svcerror/datafield.h"

namespace restore {

namespace {

bool hasDotDot(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// A NUL byte must not reach a log line as it stands.
std::string printable(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\0') {
      out += "\\x00";
    } else {
      out += c;
    }
  }
  return out;
}

// The first rule a restore path breaks, or empty.
std::string pathProblem(const std::string& path) {
  if (path == "/") return "RestorePaths: restore of path '/' is not allowed";
  if (path.empty() || path[0] != '/') return "RestorePaths: relative restore paths are not allowed";
  if (path.compare(0, 10, "/.metadata") == 0 && path.size() >= 10) {
    return "RestorePaths: restore of metadata path is not allowed, path: " + path;
  }
  // The write handler maps snapshot paths to local targets: a ".." element
  // or a NUL byte could leave the base folder or cut the path short.
  if (hasDotDot(path) || path.find('\0') != std::string::npos) {
    return "RestorePaths: invalid restore path, path: " + printable(path);
  }
  return {};
}

}  // namespace

void setDefaultParams(Params& p) {
  if (p.FileWriterWorkerCount == 0) p.FileWriterWorkerCount = 5;
  if (p.IOThreads == 0) p.IOThreads = 2;
  if (p.CPUThreads == 0) p.CPUThreads = 2;
  if (p.BlockingThreads == 0) p.BlockingThreads = 50;
  if (p.IPCChannelCap == 0) p.IPCChannelCap = 200;
  if (p.LogFilter.empty()) p.LogFilter = "info";
  if (p.FileLimit == 0) p.FileLimit = 32768;
  if (p.BlkSize1MFlushThreshold == 0) p.BlkSize1MFlushThreshold = 4194304;
  if (p.BlkSize4MFlushThreshold == 0) p.BlkSize4MFlushThreshold = 16777216;
  if (p.ConnectTimeout == 0) p.ConnectTimeout = 300000;
  if (p.MetaTimeout == 0) p.MetaTimeout = 600000;
  if (p.DataTimeout == 0) p.DataTimeout = 600000;
  if (p.CheckpointTarget == spec::CloudCheckpoint && p.CheckpointSyncDuration == 0) p.CheckpointSyncDuration = 15;
}

int8_t checkpointMode(const Params& p) {
  if (p.CheckpointPath.empty()) return kCheckpointNone;
  return p.CheckpointLevel == spec::FileLevel ? kCheckpointFile : kCheckpointBlock;
}

kit::Error validateParams(const Params& p) {
  const std::string empty = "can't be empty", zero = "can't be 0";
  datafield::DataMap rules = {
      {&p.Host, {.Name = "Host", .Required = true, .ErrorMessage = empty}},
      {&p.JobID, {.Name = "JobID", .Required = true, .ErrorMessage = zero}},
      {&p.CSetID, {.Name = "CSetID", .Required = true, .ErrorMessage = zero}},
      {&p.StorageID, {.Name = "StorageID", .Required = true, .ErrorMessage = zero}},
      {&p.SessionID, {.Name = "SessionID", .Required = true, .ErrorMessage = empty}},
      {&p.TenantID, {.Name = "TenantID", .Required = true, .ErrorMessage = empty}},
      {&p.RefreshToken, {.Name = "RefreshToken", .Required = true, .ErrorMessage = empty}},
      {&p.SnapshotID, {.Name = "SnapshotID", .Required = true, .ErrorMessage = empty}},
  };
  std::vector<std::string> msgs;
  for (const auto& e : datafield::Validate(&rules)) msgs.push_back(e.Text());
  auto field = [&](const char* name, const std::string& rule) { msgs.push_back(std::string(name) + ": " + rule); };
  const std::string nil = "can't be nil", invalid = "invalid value";

  if (p.MemLimit < 100) msgs.emplace_back("MemLimit: should be greater than 100 MB");
  if (!spec::IsBackupWorkload(p.WorkloadType)) {
    msgs.push_back("WorkloadType:" + std::to_string(p.WorkloadType) + ", Invalid type");
  }
  if (!p.WriteHandler) field("WriteHandler", nil);
  if (!p.RestorePaths) field("RestorePaths", nil);
  if (!p.MLogger) field("MLogger", nil);
  if (!p.Logger) field("Logger", nil);
  if (!p.StdoutLogger) {
    if (p.LogFilePath.empty()) field("LogFilePath", empty);
    if (p.LumarcLogDir.empty()) field("LumarcLogDir", empty);
    if (p.LumarcLogFileNamePrefix.empty()) field("LumarcLogFileNamePrefix", empty);
    if (p.LumarcMaxSizePerLog == 0) field("LumarcMaxSizePerLog", zero);
  }
  if (!p.Ctx) field("Ctx", nil);
  if (!p.ProgressLogger) field("ProgressLogger", nil);
  if (p.Ordering > spec::BlockOrdered) field("Ordering", invalid);
  if (p.AttrApplicationStage > spec::BeforeDataRestore) field("AttrApplicationStage", invalid);
  bool ordered = p.Ordering == spec::BlockOrdered, before = p.AttrApplicationStage == spec::BeforeDataRestore;
  if (ordered && !before) {
    msgs.emplace_back("Block Ordered restore is only supported with BeforeDataRestore AttrApplicationStage");
  }
  if (p.ParentLookupScope > spec::AllAncestors) field("ParentLookupScope", invalid);
  if (p.ParentLookupScope != spec::NoParentLookup && !before) {
    msgs.emplace_back("ParentLookupScope is only supported with BeforeDataRestore AttrApplicationStage");
  }
  if (p.FileWriterConfigHandler && !ordered) {
    msgs.emplace_back("FileWriterConfigHandler is only supported with ordered restore");
  }
  if (p.RestoreParentPathStatAttrs && before) {
    msgs.emplace_back("RestoreParentPathStatAttrs is not supported with BeforeDataRestore AttrApplicationStage");
  }
  int8_t mode = checkpointMode(p);
  if (mode == kCheckpointFile && !ordered) {
    msgs.emplace_back("FileLevel checkpoint is only supported with BlockOrdered restore");
  }
  if (ordered && mode == kCheckpointBlock) {
    msgs.emplace_back("BlockLevel checkpoint is not supported with BlockOrdered restore");
  }
  if (p.RestorePaths) {
    for (const auto& path : *p.RestorePaths) {
      if (std::string m = pathProblem(path); !m.empty()) msgs.push_back(std::move(m));
    }
  }
  if (msgs.empty()) return nullptr;
  return kit::New("invalid arguments:\n" + backup::JoinTexts(msgs, ",\n"));
}

void printRestoreParams(const Params& p) {
  if (!p.Logger) return;
  auto& log = *p.Logger;
  (void)log.Log({"message", "Ostrand initiated", "Version", backup::kVersion});
  log.Info({"message", "Restore params received", "Host", p.Host, "StorageID", p.StorageID, "CSetID", p.CSetID,
            "LogFilter", p.LogFilter, "LogFilePath", p.LogFilePath, "UseLocalTimeStamp", p.UseLocalTimeStamp,
            "StdoutLogger", p.StdoutLogger, "RestorePipelineLogDir", p.LumarcLogDir,
            "RestorePipelineLogFileNamePrefix", p.LumarcLogFileNamePrefix, "RestorePipelineMaxSizePerLog",
            p.LumarcMaxSizePerLog, "RestorePipelineMaxLogFilesCount", p.LumarcMaxLogFilesCount, "JobID", p.JobID,
            "SSLInsecure", p.SSLInsecure, "KWSSLInsecure", p.KWSSLInsecure, "MemLimit", p.MemLimit, "BWLimit",
            p.BWLimit, "BlockingThreads", p.BlockingThreads, "IPCChannelCap", p.IPCChannelCap, "IOThreads",
            p.IOThreads, "CPUThreads", p.CPUThreads, "CheckpointPath", p.CheckpointPath, "CheckpointAfter",
            p.CheckpointAfter, "CheckpointTarget", p.CheckpointTarget, "CheckpointSyncDuration",
            p.CheckpointSyncDuration, "ConnectTimeout", p.ConnectTimeout, "MetaTimeout", p.MetaTimeout,
            "DataTimeout", p.DataTimeout, "FileLimit", p.FileLimit, "WorkloadType", p.WorkloadType, "DataInFlight",
            p.DataInFlight, "DataRetryInitInterval", p.DataRetryInitInterval, "DataRetryMaxInterval",
            p.DataRetryMaxInterval, "DataRetryExponent", p.DataRetryExponent, "DataRetryDuration",
            p.DataRetryDuration, "DataRetryJitter", p.DataRetryJitter, "MetaRetryInitInterval",
            p.MetaRetryInitInterval, "MetaRetryMaxInterval", p.MetaRetryMaxInterval, "MetaRetryExponent",
            p.MetaRetryExponent, "MetaRetryDuration", p.MetaRetryDuration, "MetaRetryJitter", p.MetaRetryJitter,
            "FileWriterWorkerCount", p.FileWriterWorkerCount, "SkipAbortOnDiskSpaceFullError",
            p.SkipAbortOnDiskSpaceFullError, "NTLMAuthHandler", p.Proxy.NTLMAuthHandler != nullptr,
            "KerberosAuthHandler", p.Proxy.KerberosAuthHandler != nullptr, "DownloadMetaMaxSize",
            p.DownloadMetaMaxSize, "DownloadMetaWorkerCount", p.DownloadMetaWorkerCount, "AttrApplicationStage",
            p.AttrApplicationStage, "RestoreParentPathStatAttrs", p.RestoreParentPathStatAttrs,
            "ParentLookupScope", p.ParentLookupScope, "Ordering", p.Ordering, "FileWriterConfigHandler",
            p.FileWriterConfigHandler != nullptr, "ServiceLogger", p.Logger != nullptr, "SnapshotID", p.SnapshotID,
            "BWLimitUnit", p.BWLimitUnit, "CheckpointLevel", p.CheckpointLevel, "BlkSize1MFlushThreshold",
            p.BlkSize1MFlushThreshold, "BlkSize4MFlushThreshold", p.BlkSize4MFlushThreshold,
            "DiffBaseSnapshotID", p.DiffBaseSnapshotID, "ExcludeQuarantined", p.ExcludeQuarantined,
            "AttrRestoreOption", p.AttrRestoreOption});
  if (p.SSLInsecure || p.KWSSLInsecure) {
    log.Warn({"message", "TLS certificate verification is off for this restore", "SSLInsecure", p.SSLInsecure,
              "KWSSLInsecure", p.KWSSLInsecure});
  }
  log.Info({"message", "Proxies received in restore", "AllowWithoutProxy", p.Proxy.AllowWithoutProxy});
  for (const auto& pi : p.Proxy.Proxies) {
    log.Info({"ProxyType", pi.ProxyType, "ProxyAddress", pi.ProxyAddress, "ProxyAuth", pi.ProxyAuth});
  }
  log.Info({"message", "Paths received to restore"});
  if (p.RestorePaths) {
    for (const auto& path : *p.RestorePaths) log.Info({"Path", path});
  }
}

lumarc::ReadParams getLumarcParams(const Params& p) {
  lumarc::ReadParams r;
  r.Host = p.Host;
  r.StorageID = p.StorageID;
  r.CSetID = p.CSetID;
  r.SnapshotID = p.SnapshotID;
  r.TenantID = p.TenantID;
  r.Session = {p.RefreshToken, p.SessionID};
  r.MemLimit = p.MemLimit;
  r.SSLInsecure = p.SSLInsecure;
  r.KWSSLInsecure = p.KWSSLInsecure;
  r.BWLimit = p.BWLimit;
  r.BWLimitUnit = p.BWLimitUnit;
  r.Proxy = backup::getLumarcProxy(p.Proxy);
  r.ConnectTimeout = p.ConnectTimeout;
  r.MetaTimeout = p.MetaTimeout;
  r.DataTimeout = p.DataTimeout;
  r.IOThreads = p.IOThreads;
  r.CPUThreads = p.CPUThreads;
  r.BlockingThreads = p.BlockingThreads;
  r.IPCChannelCap = p.IPCChannelCap;
  r.Logger = p.StdoutLogger ? lumarc::NewStdoutLogger()
                            : lumarc::NewFileLogger(p.LogFilePath, p.LumarcLogDir, p.LumarcLogFileNamePrefix,
                                                    lumarc::NewSizeRolling(p.LumarcMaxSizePerLog,
                                                                           p.LumarcMaxLogFilesCount));
  r.ServiceLogger = p.Logger;
  r.LogOptions = {p.LogFilter, p.UseLocalTimeStamp};
  r.JobID = p.JobID;
  r.WorkloadType = p.WorkloadType;
  r.MetaRetryInfo = backup::RetryInfoOf(p.MetaRetryInitInterval, p.MetaRetryMaxInterval, p.MetaRetryExponent, p.MetaRetryDuration,
                          p.MetaRetryJitter);
  r.DataRetryInfo = backup::RetryInfoOf(p.DataRetryInitInterval, p.DataRetryMaxInterval, p.DataRetryExponent, p.DataRetryDuration,
                          p.DataRetryJitter);
  r.DataInFlight = p.DataInFlight;
  r.FileLimit = p.FileLimit;
  r.BufferAlignment = 1;
  return r;
}

lumarc::RestoreParams getLumarcRestoreParams(const Params& p) {
  lumarc::RestoreParams r;
  r.CheckpointPath = p.CheckpointPath;
  r.CheckpointMode = checkpointMode(p);
  r.CheckpointInterval = p.CheckpointAfter * 1048576;
  r.DiffBaseSnapshotID = p.DiffBaseSnapshotID;
  r.ExcludeQuarantined = p.ExcludeQuarantined;
  r.DownloadMetaWorkerCount = p.DownloadMetaWorkerCount;
  r.DownloadMetaMaxSize = p.DownloadMetaMaxSize;
  r.OrderedRestore = p.Ordering != spec::Unordered;
  return r;
}

lumarc::CacheParams getLumarcCacheParams() {
  lumarc::CacheParams c;
  c.MetaAheadCount = 64;
  c.CacheEntries = 256;
  c.ReadAheadCount = 0;
  return c;
}

}  // namespace restore
