// The backup job: one /backup request's parameter record becomes an engine
// backup session with a started snapshot, the backup-set list, the job's read
// session and, in cloud hash-cache mode, the cloud copy of hash-cache files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fsetlist/spec.h"
#include "kit/chan.h"
#include "kit/result.h"
#include "kit/sync.h"
#include "logger/logger.h"
#include "lumarc/backup_op.h"
#include "lumarc/params.h"
#include "lumarc/read_op.h"
#include "pauser/pauser.h"
#include "screener/spec.h"
#include "spec/job.h"
#include "types/types.h"

namespace backup {

// Shared by the backup and restore parameter checks: the texts joined by `sep`, and the
// engine's retry record from its five settings.
std::string JoinTexts(const std::vector<std::string>& texts, const char* sep);
lumarc::RetryInfo RetryInfoOf(uint32_t init, uint32_t max, float exp, uint32_t dur, uint32_t jitter);

struct LocalStateParams {
  spec::HCacheType HCacheType = spec::SQLiteHC;
  std::string HCacheConfigDir;  // defaults to Params::SqliteHCRootDir
  uint32_t RebuildDirtyFilesWorkers = 0;  // 10 when 0
  uint32_t RebuildHCacheWorkers = 0;      // 10 when 0
  bool TriggerMapRebuild = false;
};

// Filled by the service shell for one job; NewBackupJob writes the defaults
// back. Carries secrets (refresh token, proxy passwords): no printable form.
struct Params {
  std::string Host;
  uint32_t CSetID = 0;
  uint32_t StorageID = 0;
  std::string TenantID;
  std::string SessionID;
  std::string RefreshToken;  // secret
  std::string LogFilter;     // "info" when empty
  bool UseLocalTimeStamp = false;
  bool StdoutLogger = false;
  std::string LogFilePath;
  std::string LumarcLogDir;
  std::string LumarcLogFileNamePrefix;
  uint32_t LumarcMaxSizePerLog = 0;
  uint32_t LumarcMaxLogFilesCount = 0;
  uint64_t JobID = 0;
  std::string SqliteHCRootDir;
  bool SSLInsecure = false;
  bool KWSSLInsecure = false;
  uint64_t MemLimit = 0;  // MiB, at least 100
  uint64_t BWLimit = 0;
  spec::DataRate BWLimitUnit = spec::MegaBytesPerSecond;
  uint64_t KWBWLimit = 0;
  spec::DataRate KWBWLimitUnit = spec::MegaBytesPerSecond;
  uint64_t BatchCommitLimit = 0, BatchStartLimit = 0, BatchCommitWait = 0, BatchStartWait = 0;  // logged only
  uint64_t FailedOpLimit = 0;    // 524288
  uint32_t BlockingThreads = 0;  // 50
  uint32_t IPCChannelCap = 0;    // 200
  uint32_t IOThreads = 0;        // 2
  uint32_t CPUThreads = 0;       // 2
  uint64_t Expiry = 0;
  types::Proxy Proxy;
  uint64_t ConnectTimeout = 0;  // ms, 300000
  uint64_t MetaTimeout = 0;     // ms, 600000
  uint64_t DataTimeout = 0;     // ms, 600000
  spec::WorkloadType WorkloadType = 0;
  uint32_t DataRetryDuration = 0, DataRetryInitInterval = 0, DataRetryMaxInterval = 0;
  float DataRetryExponent = 0;
  uint32_t DataRetryJitter = 0;
  uint32_t MetaRetryDuration = 0, MetaRetryInitInterval = 0, MetaRetryMaxInterval = 0;
  float MetaRetryExponent = 0;
  uint32_t MetaRetryJitter = 0;
  uint32_t DataInFlight = 0;
  bool UseNetworkFiltering = false;
  std::vector<std::string> NetworkBlacklist;
  std::vector<std::string> NetworkWhitelist;
  bool IsUnlistedWhitelist = false;
  uint32_t SSIDDetectionTimeout = 0;
  std::shared_ptr<logger::Logger> Logger;
  std::string ConfigDirPath;  // replaced by HCacheConfigDir in cloud mode
  int64_t SmapBulkInsertSize = 0;  // 1000 when not positive
  uint32_t SmapWriterChSize = 0;   // 10
  std::vector<std::string> SmapRebuildAttrs;
  std::shared_ptr<spec::ProgressLog> ProgressLogger;
  std::shared_ptr<screener::spec::FileSyncInfo> FileSyncLogger;
  std::shared_ptr<spec::FileReaderConfig> FileReaderConfigHandler;
  bool AbortOnAPIError = false;
  bool SkipBlobHCache = false;  // refused in cloud mode
  backup::LocalStateParams LocalStateParams;
};

// The library version the job reports in its first log line.
inline constexpr const char* kVersion = "v0.10.7";

// The started snapshot.
class snapshotInfoRef : public types::SnapshotInfo {
 public:
  snapshotInfoRef(types::ResyncInfo r, std::string id, lumarc::HashAlgo a)
      : resyncInfo_(r), snapID_(std::move(id)), checksumAlgo_(a) {}
  lumarc::HashAlgo GetChecksumAlgo() override { return checksumAlgo_; }
  types::ResyncInfo GetResyncInfo() override { return resyncInfo_; }
  std::string GetSnapID() override { return snapID_; }

 private:
  types::ResyncInfo resyncInfo_;
  std::string snapID_;
  lumarc::HashAlgo checksumAlgo_;
};

struct csetConfig {
  uint64_t maxSmallAttrSize = 0;
};

// Engine sessions the job opens; tests may replace them.
using NewBackupFunc = std::function<kit::Result<std::shared_ptr<lumarc::BackupOp>>(const lumarc::BackupParams&)>;
using NewReadFunc = std::function<kit::Result<std::shared_ptr<lumarc::ReadOp>>(const lumarc::ReadParams&)>;

class fsetBackup;

class backupJob : public spec::BackupJob {
 public:
  ~backupJob() override;

  void Abort() override;
  kit::Error CommitV2(int64_t epochTime, int64_t utcOffset, const std::map<std::string, std::string>& eventAttrs,
                      const std::vector<std::string>& tags) override;
  kit::Error EndAndClose(int8_t sessionState) override;
  kit::Result<spec::NetworkAdapterInfo> GetDataAdapterInfo() override;
  kit::Result<spec::NetworkAdapterInfo> GetMetaAdapterInfo() override;
  kit::Result<spec::CumulativeBackupStats> GetStats() override;
  kit::Result<std::map<std::string, std::shared_ptr<spec::Fset>>> InitFsets(
      std::map<std::string, spec::FsetParams>& params) override;
  void Pause() override;
  void RefreshBandwidthLimit(uint64_t limit, spec::DataRate unit) override;
  void Resume() override;
  kit::Error SetRetryDuration(uint32_t duration) override;
  kit::Error SetSnapshotAttr(const std::string& key, const std::string& value) override;

  // The job's read session on the started snapshot.
  kit::Error initLumarcRead();
  lumarc::ReadParams getLumarcRestoreParams();
  // Once per job; close failures are only logged.
  void closeLumarcRead();
  // Rebuilds and uploads the hash-cache files the cloud copy marks dirty.
  kit::Error rebuildHCFiles();

  // Set initialisation.
  kit::Result<std::vector<std::shared_ptr<types::FsetEntry>>> reconcileFsets(
      const std::vector<std::shared_ptr<types::Fset>>& fsets);
  void printFsetParams(const std::map<std::string, spec::FsetParams>& params);
  kit::Result<std::shared_ptr<screener::spec::Screener>> getScreener(
      const std::shared_ptr<fset::spec::Fset>& smap, const std::shared_ptr<types::FsetEntry>& entry,
      spec::FsetParams& p, std::shared_ptr<types::LookupCache> walkerCache,
      std::shared_ptr<types::LookupCache> estimatorCache);
  kit::Result<std::shared_ptr<spec::Fset>> newShuttleFset(const spec::ShuttleFsetParams& p);
  // Brings the sets' records on storage and in the set list up to date after
  // reconciliation.
  kit::Error validateAndRebuildSmap(std::map<std::string, spec::FsetHelper>& helpers);
  // Rewrites the sets' state maps from the server's listing.
  kit::Error rebuild(std::map<std::string, spec::FsetHelper>& helpers);
  // A set moved from the older local format gets its pending rows; when that
  // fails, a pending full scan on storage and in the list.
  kit::Error upgradeState(fsetBackup& run, const std::shared_ptr<screener::spec::SMAPCrud>& smap,
                          const std::string& destPath, int64_t prevMtime);
  kit::Error setPendingFullScan(const std::string& destPath, int64_t prevMtime, const types::Fset& info);
  // The engine session under the shared side of luMu; none after EndAndClose.
  std::shared_ptr<lumarc::BackupOp> session();
  std::vector<std::shared_ptr<fsetBackup>> runs();

  // The record; later steps of the job work on it.
  std::shared_ptr<types::SnapshotInfo> snapInfo;
  std::shared_ptr<logger::Logger> logger;
  // The job's own copy of the caller's record (defaults filled in): the caller's record may be
  // gone long before the job is committed and ended.
  Params ownParams;
  Params* params = nullptr;
  std::shared_ptr<lumarc::BackupOp> lu;
  std::shared_ptr<spec::ProgressLog> progressLogger;
  std::shared_ptr<fsetlist::spec::FsetList> fsetList;
  kit::Chan<bool> abortCh{0};  // closed once when the job aborts
  kit::Once once;
  std::shared_ptr<pauser::spec::Pauser> pauser;
  std::atomic<bool> smapRebuildInProgress{false};
  std::shared_ptr<types::LookupCache> walkerDirLookupCacheRef;
  std::shared_ptr<types::LookupCache> estimatorDirLookupCacheRef;
  std::shared_ptr<lumarc::ReadOp> luReadSession;
  std::shared_ptr<lumarc::CachedReadOp> luCachedRd;
  kit::Once readSessionOnce;
  bool smapRebuildDone = false;
  std::shared_ptr<spec::FileReaderConfig> fileReaderConfigHandler;
  std::shared_ptr<spec::HCBL> hcSyncer;
  backup::csetConfig csetConfig;
  std::shared_mutex statsMtx;
  std::map<std::string, spec::SmapRebuildStats> smapRebuildStats;  // under statsMtx
  // Held shared by every call that uses the engine session; EndAndClose takes
  // it exclusively, so the session is never closed under a running call.
  std::shared_mutex luMu;
  bool ended = false;  // under luMu
  std::mutex fsetsMu;
  std::map<std::string, std::shared_ptr<fsetBackup>> fsetsObjMap;  // under fsetsMu
  bool screenerBuilt = false;
};

// Fset parameter checks of InitFsets.
kit::Error validateFsetParams(const spec::FsetParams* p);
kit::Error validateFset(const types::Fset* f);
kit::Error validateAndSanitizeFsetList(const std::vector<std::shared_ptr<types::Fset>>& fsets);
// The record whose settings size the directory look-up caches, or none.
const spec::FsetParams* getFsetParamForCache(const std::vector<std::shared_ptr<types::FsetEntry>>& entries,
                                             const std::map<std::string, spec::FsetParams>& params);
// The caches' total size for that record (unsigned 32-bit, at least 65536).
uint32_t dirLookupCacheSize(const spec::FsetParams& p);
// Adds one set's figures to the job's.
void accumulateStats(spec::CumulativeBackupStats& total, types::ScanStats& scanTotal,
                     const spec::FsetBackupStats& s);

// Steps of the construction, each over the caller's record.
void setDefaultParams(Params& p);
kit::Error validateParams(Params& p);
void printBackupParams(const Params& p);
lumarc::BackupParams getLumarcParams(const Params& p);
kit::Result<std::shared_ptr<spec::HCBL>> initCloudHC(const Params& p);
lumarc::Proxy getLumarcProxy(const types::Proxy& p);
lumarc::Logger getEngineLogger(const Params& p);

// Openers the job uses; set at start to the engine client's and the cloud
// copy's constructors.
extern NewBackupFunc newLumarcBackup;
extern NewReadFunc newLumarcRead;

// Turns the record into a running job (see the file comment). The caller's
// record must outlive the job. A failure leaves nothing open.
kit::Result<std::shared_ptr<spec::BackupJob>> NewBackupJob(Params& p);

}  // namespace backup
