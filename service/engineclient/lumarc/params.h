// The settings of engine sessions and operations as the jobs give them, and
// the fills that turn them into the engine's parameter objects in the order
// the engine expects. None of these records has a printable form: they carry
// refresh tokens and proxy passwords.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kit/error.h"
#include "kit/result.h"
#include "lumarc-sys/params.h"
#include "logger/logger.h"
#include "types/types.h"

namespace lumarc {

// Workload kinds, known to the engine by short names (codes 0 to 29).
using WorkloadType = int8_t;
// The short name, or "unsupported workload type" (400, abort hint).
kit::Result<std::string> WorkloadTypeString(WorkloadType w);

// Bandwidth units.
using DataRate = int8_t;
inline constexpr DataRate MegaBytesPerSecond = 0;
inline constexpr DataRate MegaBitsPerSecond = 1;
inline constexpr DataRate KiloBytesPerSecond = 2;
inline constexpr DataRate BytesPerSecond = 3;
// Bytes per second; any other unit gives 0, a product beyond 64 bits saturates.
uint64_t getBWLimitInBytesPerSecond(uint64_t limit, DataRate unit);

inline constexpr uint64_t defaultConnectTimeoutMS = 300000;
inline constexpr uint64_t defaultMetaTimeoutMS = 3600000;
inline constexpr uint64_t defaultDataTimeoutMS = 600000;
struct NetworkTimeouts {
  uint64_t Connect = 0, Meta = 0, Data = 0;
};
// A time-out of 0 takes its default.
NetworkTimeouts getNetworkTimeoutsWithDefaults(uint64_t connect, uint64_t meta, uint64_t data);

struct RetryInfo {
  uint32_t InitInterval = 0;
  uint32_t MaxInterval = 0;
  float Exponent = 0;
  uint32_t Duration = 0;
  uint32_t Jitter = 0;
};

// Token providers of NTLM and Kerberos proxy authentication; the proxy-token
// loop asks them for tokens.
// Both take (proxy address, cookie, challenge) for the authenticate token;
// proxyutil::ProxyAuth implements them.
using NTLMProxyAuthInt = types::NTLMProxyAuth;
using KERBProxyAuthInt = types::KerberosProxyAuth;

struct IProxy {
  std::string proxyType;
  std::string proxyAddress;
  std::string username;
  std::string password;  // secret: never logged
  bool shouldAuth = false;
  const std::string& GetProxyAddress() const { return proxyAddress; }
  const std::string& GetUsername() const { return username; }
  const std::string& GetPassword() const { return password; }
  bool GetShouldAuth() const { return shouldAuth; }
};

struct Proxy {
  std::vector<IProxy> Proxies;
  bool allowWithoutProxy = false;
  std::shared_ptr<NTLMProxyAuthInt> ntlmAuthInt;
  std::shared_ptr<KERBProxyAuthInt> kerbAuthInt;
  // Only with both providers.
  bool TokenAuthAllowed() const { return ntlmAuthInt && kerbAuthInt; }
};

struct NetworkFilter {
  std::vector<std::string> nwblacklist;
  std::vector<std::string> nwwhitelist;
  bool unlistedIsWhitelist = false;
  uint32_t SSIDDetectionTimeout = 0;
  bool useNWFiltering = false;
};

struct Session {
  std::string RefreshToken;  // secret: never logged
  std::string SessionID;
};

struct LogOptions {
  std::string Filter;
  bool UseLocalTimeStamp = false;
};

// The engine log sink. The kind tag names the record the variant must hold;
// a mismatch is refused by getLogger rather than read as the wrong record.
enum class rollingTypeEnum : int8_t { dailyrolling = 0, sizerolling = 1 };
struct dailyRolling {};
struct sizeRolling {
  uint32_t size = 0;  // MiB
  uint32_t maxFiles = 0;
};
struct RollingType {
  rollingTypeEnum Kind = rollingTypeEnum::dailyrolling;
  std::variant<dailyRolling, sizeRolling> Record;
};
RollingType NewDailyRolling();
RollingType NewSizeRolling(uint32_t size, uint32_t maxFiles);

enum class loggerTypeEnum : int8_t { filelogger = 0, stdoutlogger = 1 };
struct fileLogger {
  std::string logBasePath;
  std::string logFolderName;
  std::string logFileName;
  RollingType rollingType;
};
struct stdoutLogger {};
struct Logger {
  loggerTypeEnum Kind = loggerTypeEnum::stdoutlogger;
  std::variant<stdoutLogger, fileLogger> Record;
};
Logger NewFileLogger(std::string logBasePath, std::string logFolderName, std::string logFileName, RollingType r);
Logger NewStdoutLogger();

// The engine sink for init_logger; failures are client errors (400, hint).
kit::Result<lumarc_sys::LoggerType> getLogger(const Logger& l);
// getLogger, then init_logger with the filter and time-stamp choice.
kit::Error initEngineLog(const Logger& l, const LogOptions& o);

struct BackupParams {
  std::string Host;
  uint32_t StorageID = 0;
  uint32_t CSetID = 0;
  lumarc::Session Session;
  std::string TenantID;
  lumarc::WorkloadType WorkloadType = 0;
  uint64_t MemLimit = 0;
  uint64_t FailedOpLimit = 0;
  bool SSLInsecure = false;
  bool KWSSLInsecure = false;
  uint64_t BWLimit = 0;
  DataRate BWLimitUnit = 0;
  uint64_t KWBWLimit = 0;
  DataRate KWBWLimitUnit = 0;
  lumarc::Proxy Proxy;
  uint64_t ConnectTimeout = 0;
  uint64_t MetaTimeout = 0;
  uint64_t DataTimeout = 0;
  uint32_t IOThreads = 0;
  uint32_t CPUThreads = 0;
  uint32_t BlockingThreads = 0;
  uint32_t IPCChannelCap = 0;
  uint64_t Expiry = 0;
  lumarc::LogOptions LogOptions;
  lumarc::Logger Logger;
  std::shared_ptr<::logger::Logger> ServiceLogger;
  uint64_t JobID = 0;
  uint64_t BufferAlignment = 0;
  RetryInfo MetaRetryInfo;
  RetryInfo DataRetryInfo;
  uint32_t DataInFlight = 0;
  NetworkFilter NetworkParams;
  bool AbortOnAPIError = false;
  bool SkipBlobHCache = false;
};

struct ReadParams {
  std::string Host;
  uint32_t StorageID = 0;
  uint32_t CSetID = 0;
  lumarc::Session Session;
  std::string SnapshotID;
  std::string TenantID;
  lumarc::WorkloadType WorkloadType = 0;
  uint64_t JobID = 0;
  lumarc::Proxy Proxy;
  bool SSLInsecure = false;
  bool KWSSLInsecure = false;
  uint64_t ConnectTimeout = 0;
  uint64_t MetaTimeout = 0;
  uint64_t DataTimeout = 0;
  uint64_t MemLimit = 0;
  uint32_t IOThreads = 0;
  uint32_t CPUThreads = 0;
  uint32_t BlockingThreads = 0;
  uint32_t IPCChannelCap = 0;
  uint64_t BWLimit = 0;
  DataRate BWLimitUnit = 0;
  uint64_t BufferAlignment = 0;
  RetryInfo MetaRetryInfo;
  RetryInfo DataRetryInfo;
  uint32_t DataInFlight = 0;
  uint64_t FileLimit = 0;
  uint8_t FileWeightFactor = 0;
  lumarc::LogOptions LogOptions;
  lumarc::Logger Logger;
  std::shared_ptr<::logger::Logger> ServiceLogger;
};

struct RestoreParams {
  std::string CheckpointPath;
  uint64_t CheckpointInterval = 0;
  uint32_t DownloadMetaWorkerCount = 0;
  uint32_t DownloadMetaMaxSize = 0;
  std::string DiffBaseSnapshotID;
  bool ExcludeQuarantined = false;
  bool OrderedRestore = false;
  int8_t CheckpointMode = 0;
  bool RestoreContainers = false;
  std::vector<std::string> IncludeContainers;
  uint64_t CheckpointAfterContainer = 0;
};

struct CacheParams {
  uint64_t MetaAheadCount = 0;
  uint64_t CacheEntries = 0;
  uint64_t ReadAheadCount = 0;
};

struct TargetStoreURL {
  std::string URL;
  std::string StoreType;
};

struct NetworkCheckParams {
  std::string Host;
  uint64_t JobID = 0;
  lumarc::Proxy Proxy;
  NetworkFilter NetworkParams;
  std::vector<TargetStoreURL> TargetStores;
  bool SSLInsecure = false;
  bool KWSSLInsecure = false;
  uint64_t ConnectTimeout = 0;
  uint64_t MetaTimeout = 0;
  uint64_t DataTimeout = 0;
  lumarc::RetryInfo RetryInfo;
  lumarc::LogOptions LogOptions;
  lumarc::Logger Logger;
  std::shared_ptr<::logger::Logger> ServiceLogger;
};

// Hash-cache choice for the map rebuild.
enum class HCacheType : int8_t { NOHCACHE = 0, SQLITEHCACHE = 1, CloudSQLiteHC = 2 };
struct HCache {
  HCacheType Kind = HCacheType::NOHCACHE;
  std::string Dir;  // root directory (local database) or work directory (cloud database)
};
// The engine's kind object, taken over by init_map.
kit::Result<::HCacheType*> getHCache(const HCache& h);

// A filled parameter object with the token exchange point when proxies
// authenticate with tokens (the caller starts the proxy-token loop on it).
template <class P>
struct Filled {
  P Params;
  lumarc_sys::ProxyAuthHandler Token;
};

kit::Result<Filled<lumarc_sys::BackupParams>> fillBackupParams(const BackupParams& p);
kit::Result<Filled<lumarc_sys::ReadParams>> fillReadParams(const ReadParams& p);
kit::Result<lumarc_sys::RestoreParams> fillRestoreParams(const RestoreParams& p);
kit::Result<lumarc_sys::CacheParams> fillCacheParams(const CacheParams& p);
kit::Result<Filled<lumarc_sys::NetworkCheckParams>> fillNetworkCheckParams(const NetworkCheckParams& p);

}  // namespace lumarc
