#include "lumarc/params.h"

#include <array>
#include <limits>

#include "lumarc/lumarc_error.h"

namespace lumarc {

namespace {

constexpr std::array<const char*, 30> kWorkloads = {
    "fs",         "nas",        "ahv",          "ec2",         "vmware",      "sql",
    "oracle",     "oraclesbt",  "hyperv",       "saphana",     "azurevm",     "endpoint",
    "azuresql",   "azureblob",  "awss3",        "sharepoint",  "onedrive",    "azurefiles",
    "proxmox",    "activedirectory", "powerbi", "awsefs",      "powerapps",   "awsebs",
    "exchange",   "shareddrive", "openstack",   "fsxwfs",      "m365agents",  "powerautomate"};

uint64_t saturatingMul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
  return r;
}

lumarc_sys::RetryValues retry(const RetryInfo& r) {
  return {r.InitInterval, r.MaxInterval, r.Exponent, r.Duration, r.Jitter};
}

lumarc_sys::NWFilterValues filter(const NetworkFilter& f) {
  return {f.nwblacklist, f.nwwhitelist, f.unlistedIsWhitelist, f.SSIDDetectionTimeout};
}

// Proxies in the configured order, the direct-connection permission, then
// token authentication when both providers are there.
template <class P>
kit::Error fillProxy(const P& params, const Proxy& proxy, lumarc_sys::ProxyAuthHandler& token) {
  for (const auto& p : proxy.Proxies) {
    if (auto err = params.SetProxy({p.proxyType, p.proxyAddress, p.username, p.password, p.shouldAuth}); err)
      return err;
  }
  if (proxy.allowWithoutProxy) params.SetAllowWithoutProxy();
  if (proxy.TokenAuthAllowed()) {
    auto h = params.SetTokenAuthProxy();
    if (!h.ok()) return h.error();
    token = std::move(*h);
  }
  return nullptr;
}

}  // namespace

kit::Result<std::string> WorkloadTypeString(WorkloadType w) {
  if (w < 0 || static_cast<size_t>(w) >= kWorkloads.size())
    return NewLumarcError(kit::New("unsupported workload type"), ErrLumarcClient, true);
  return std::string(kWorkloads[static_cast<size_t>(w)]);
}

uint64_t getBWLimitInBytesPerSecond(uint64_t limit, DataRate unit) {
  switch (unit) {
    case MegaBytesPerSecond:
      return saturatingMul(limit, uint64_t{1} << 20);
    case MegaBitsPerSecond: {
      uint64_t bits = saturatingMul(limit, uint64_t{1} << 20);
      return bits == std::numeric_limits<uint64_t>::max() ? bits : bits / 8;
    }
    case KiloBytesPerSecond:
      return saturatingMul(limit, 1024);
    case BytesPerSecond:
      return limit;
    default:
      return 0;
  }
}

NetworkTimeouts getNetworkTimeoutsWithDefaults(uint64_t connect, uint64_t meta, uint64_t data) {
  return {connect ? connect : defaultConnectTimeoutMS, meta ? meta : defaultMetaTimeoutMS,
          data ? data : defaultDataTimeoutMS};
}

kit::Result<::HCacheType*> getHCache(const HCache& h) {
  kit::Result<::HCacheType*> r = kit::Error();
  switch (h.Kind) {
    case HCacheType::SQLITEHCACHE:
      r = lumarc_sys::GetSqliteHCache(h.Dir);
      break;
    case HCacheType::CloudSQLiteHC:
      r = lumarc_sys::GetCloudSQLiteHC(h.Dir);
      break;
    default:
      return NewLumarcError(kit::New("getHCache: Error creating hcache"), ErrLumarcClient, true);
  }
  if (!r.ok()) return FromLumarcSysErr(r.error());
  if (*r == nullptr) return NewLumarcError(kit::New("getHCache: Error creating hcache"), ErrLumarcClient, true);
  return r;
}

RollingType NewDailyRolling() { return {rollingTypeEnum::dailyrolling, dailyRolling{}}; }
RollingType NewSizeRolling(uint32_t size, uint32_t maxFiles) {
  return {rollingTypeEnum::sizerolling, sizeRolling{size, maxFiles}};
}
Logger NewFileLogger(std::string logBasePath, std::string logFolderName, std::string logFileName, RollingType r) {
  return {loggerTypeEnum::filelogger,
          fileLogger{std::move(logBasePath), std::move(logFolderName), std::move(logFileName), std::move(r)}};
}
Logger NewStdoutLogger() { return {loggerTypeEnum::stdoutlogger, stdoutLogger{}}; }

namespace {

kit::Error clientError(const char* text) { return NewLumarcError(kit::New(text), ErrLumarcClient, true); }

kit::Result<lumarc_sys::RollingType> getRolling(const RollingType& r) {
  switch (r.Kind) {
    case rollingTypeEnum::dailyrolling:
      if (!std::holds_alternative<dailyRolling>(r.Record))
        return clientError("getLogger: typecast to dailyRolling failed");
      return lumarc_sys::GetDailyRolling();
    case rollingTypeEnum::sizerolling: {
      const auto* s = std::get_if<sizeRolling>(&r.Record);
      if (s == nullptr) return clientError("getLogger: typecast to sizeRolling failed");
      auto made = lumarc_sys::GetSizeRolling(s->size, s->maxFiles);
      if (!made.ok()) return FromLumarcSysErr(made.error());
      return made;
    }
  }
  return clientError("getLogger: Error creating loggerType");
}

}  // namespace

kit::Result<lumarc_sys::LoggerType> getLogger(const Logger& l) {
  switch (l.Kind) {
    case loggerTypeEnum::stdoutlogger:
      return lumarc_sys::GetStdoutLogger();
    case loggerTypeEnum::filelogger: {
      const auto* f = std::get_if<fileLogger>(&l.Record);
      if (f == nullptr) return clientError("getLogger: typecast to fileLogger failed");
      // The rolling choice cannot be given back, so the texts are checked first.
      if (auto err = lumarc_sys::TextsOK({f->logBasePath, f->logFolderName, f->logFileName}, "log file path", true); err)
        return FromLumarcSysErr(err);
      auto rolling = getRolling(f->rollingType);
      if (!rolling.ok()) return rolling.error();
      auto sink = lumarc_sys::GetFileLogger(f->logBasePath, f->logFolderName, f->logFileName, std::move(*rolling));
      if (!sink.ok()) return FromLumarcSysErr(sink.error());
      return sink;
    }
  }
  return clientError("getLogger: Error creating loggerType");
}

kit::Error initEngineLog(const Logger& l, const LogOptions& o) {
  auto sink = getLogger(l);
  if (!sink.ok()) return sink.error();
  if (auto err = lumarc_sys::InitLogger(o.Filter, o.UseLocalTimeStamp, std::move(*sink)); err)
    return FromLumarcSysErr(err);
  return nullptr;
}

kit::Result<Filled<lumarc_sys::BackupParams>> fillBackupParams(const BackupParams& p) {
  // The workload name first: a refused workload leaves no session record behind.
  auto workload = WorkloadTypeString(p.WorkloadType);
  if (!workload.ok()) return workload.error();
  auto bp = lumarc_sys::NewBackupParams(p.Host, p.StorageID, p.CSetID, {p.Session.SessionID, p.Session.RefreshToken},
                                        p.TenantID, p.JobID, *workload);
  if (!bp.ok()) return FromLumarcSysErr(bp.error());
  Filled<lumarc_sys::BackupParams> f{std::move(*bp), {}};
  const auto& o = f.Params;
  if (auto err = fillProxy(o, p.Proxy, f.Token); err) return FromLumarcSysErr(err);
  if (p.NetworkParams.useNWFiltering) {
    if (auto err = o.SetNWFilterParams(filter(p.NetworkParams)); err) return FromLumarcSysErr(err);
  }
  o.SSLInsecure(p.SSLInsecure);
  o.KWSSLInsecure(p.KWSSLInsecure);
  o.AbortOnAPIError(p.AbortOnAPIError);
  o.SkipBlobHCache(p.SkipBlobHCache);
  o.MemLimit(p.MemLimit);
  o.FailedOpLimit(p.FailedOpLimit);
  o.IOThreads(p.IOThreads);
  o.CPUThreads(p.CPUThreads);
  o.BlockingThreads(p.BlockingThreads);
  o.BWLimit(getBWLimitInBytesPerSecond(p.BWLimit, p.BWLimitUnit));
  o.KWBWLimit(getBWLimitInBytesPerSecond(p.KWBWLimit, p.KWBWLimitUnit));
  auto t = getNetworkTimeoutsWithDefaults(p.ConnectTimeout, p.MetaTimeout, p.DataTimeout);
  o.NetworkTimeouts(t.Connect, t.Meta, t.Data);
  o.Expiry(p.Expiry);
  o.BufferAlignment(p.BufferAlignment);
  o.DataInFlight(p.DataInFlight);
  o.MetaRetryInfo(retry(p.MetaRetryInfo));
  o.DataRetryInfo(retry(p.DataRetryInfo));
  return f;
}

kit::Result<Filled<lumarc_sys::ReadParams>> fillReadParams(const ReadParams& p) {
  auto workload = WorkloadTypeString(p.WorkloadType);
  if (!workload.ok()) return workload.error();
  auto rp = lumarc_sys::NewReadParams(p.Host, p.StorageID, p.CSetID, {p.Session.SessionID, p.Session.RefreshToken},
                                      p.SnapshotID, p.TenantID, p.JobID, *workload);
  if (!rp.ok()) return FromLumarcSysErr(rp.error());
  Filled<lumarc_sys::ReadParams> f{std::move(*rp), {}};
  const auto& o = f.Params;
  if (auto err = fillProxy(o, p.Proxy, f.Token); err) return FromLumarcSysErr(err);
  o.SSLInsecure(p.SSLInsecure);
  o.KWSSLInsecure(p.KWSSLInsecure);
  auto t = getNetworkTimeoutsWithDefaults(p.ConnectTimeout, p.MetaTimeout, p.DataTimeout);
  o.NetworkTimeouts(t.Connect, t.Meta, t.Data);
  o.MemLimit(p.MemLimit);
  o.IOThreads(p.IOThreads);
  o.CPUThreads(p.CPUThreads);
  o.BlockingThreads(p.BlockingThreads);
  o.BWLimit(getBWLimitInBytesPerSecond(p.BWLimit, p.BWLimitUnit));
  o.BufferAlignment(p.BufferAlignment);
  o.MetaRetryInfo(retry(p.MetaRetryInfo));
  o.DataRetryInfo(retry(p.DataRetryInfo));
  o.DataInFlight(p.DataInFlight);
  o.SetFileLimit(p.FileLimit);
  o.SetFileWeightFactor(p.FileWeightFactor);
  return f;
}

kit::Result<lumarc_sys::RestoreParams> fillRestoreParams(const RestoreParams& p) {
  // The engine has no release call for restore parameters, so every text is
  // checked before the object is made.
  if (auto t = lumarc_sys::CText::Make(p.DiffBaseSnapshotID, "base snapshot id", true); !t.ok())
    return FromLumarcSysErr(t.error());
  for (const auto& c : p.IncludeContainers)
    if (auto t = lumarc_sys::CText::Make(c, "path", false); !t.ok()) return FromLumarcSysErr(t.error());
  auto rp = lumarc_sys::NewRestoreParams(p.CheckpointPath, p.CheckpointInterval);
  if (!rp.ok()) return FromLumarcSysErr(rp.error());
  const auto& o = *rp;
  o.DownloadMetaWorkerCount(p.DownloadMetaWorkerCount);
  o.DownloadMetaMaxSize(p.DownloadMetaMaxSize);
  if (!p.DiffBaseSnapshotID.empty()) {
    if (auto err = o.SetDiffBaseSnapshotID(p.DiffBaseSnapshotID); err) return FromLumarcSysErr(err);
  }
  o.SetExcludeQuarantined(p.ExcludeQuarantined);
  o.SetOrderedRestore(p.OrderedRestore);
  o.SetCheckpointMode(p.CheckpointMode);
  o.SetRestoreContainers(p.RestoreContainers);
  o.SetCheckpointAfterContainer(p.CheckpointAfterContainer);
  if (!p.IncludeContainers.empty()) {
    if (auto err = o.SetIncludeContainers(p.IncludeContainers); err) return FromLumarcSysErr(err);
  }
  return std::move(*rp);
}

kit::Result<lumarc_sys::CacheParams> fillCacheParams(const CacheParams& p) {
  auto c = lumarc_sys::NewCacheParams(p.MetaAheadCount, p.CacheEntries, p.ReadAheadCount);
  if (!c.ok()) return FromLumarcSysErr(c.error());
  return std::move(*c);
}

kit::Result<Filled<lumarc_sys::NetworkCheckParams>> fillNetworkCheckParams(const NetworkCheckParams& p) {
  auto np = lumarc_sys::NewNetworkCheckParams(p.Host, p.JobID);
  if (!np.ok()) return FromLumarcSysErr(np.error());
  Filled<lumarc_sys::NetworkCheckParams> f{std::move(*np), {}};
  const auto& o = f.Params;
  if (auto err = fillProxy(o, p.Proxy, f.Token); err) return FromLumarcSysErr(err);
  if (p.NetworkParams.useNWFiltering) {
    if (auto err = o.SetNWFilterParams(filter(p.NetworkParams)); err) return FromLumarcSysErr(err);
  }
  for (const auto& t : p.TargetStores) {
    if (auto err = o.AddTargetStoreURL(t.URL, t.StoreType); err) return FromLumarcSysErr(err);
  }
  o.SSLInsecure(p.SSLInsecure, p.KWSSLInsecure);
  auto t = getNetworkTimeoutsWithDefaults(p.ConnectTimeout, p.MetaTimeout, p.DataTimeout);
  o.NetworkTimeouts(t.Connect, t.Meta, t.Data);
  o.RetryInfo(retry(p.RetryInfo));
  return f;
}

}  // namespace lumarc
