// One backup set's run within a job: the screener's walk, the upload and
// delete pools that send every changed item to the engine, the acknowledgement
// of processed items back to the screener, the backup window and the set's
// commit on storage.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "backup/attrs.h"
#include "backup/backup.h"
#include "dataio/read_handler.h"
#include "itemengine/engine.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/sync.h"
#include "screener/spec.h"
#include "spec/job.h"

namespace backup {

// Interval of the backup-window check.
inline constexpr kit::Duration WindowExpirySleepDuration = std::chrono::seconds(120);
// Records the file-in-progress queue keeps for the statistics callers.
inline constexpr size_t FileInProgressQueueSize = 50;

class fsetBackup;

struct shuttleItem {
  std::string serverPath;  // the set's destination path joined with the item's relative path
  screener::spec::ItemPtr sItem;
};

// One changed object on its way through a pool worker.
class uploadItem : public engine::Item {
 public:
  uploadItem(shuttleItem it, fsetBackup* job) : item(std::move(it)), bJob(job) {}
  // Always succeeds: the outcome travels in the screener item.
  kit::Error Process(const kit::Context& ctx) override;

  kit::Error processItem();
  kit::Error handleDelete();
  kit::Error deleteFolder(const lumarc::AttrMap& attrs);
  kit::Error deleteFile(const lumarc::AttrMap& attrs);
  kit::Error deleteHCInfo();
  kit::Error handleStatChange(dataio::BackupFile& src);
  kit::Error handleUpload(dataio::BackupFile& src);
  kit::Error processFolder(const lumarc::FileStat& st, lumarc::AttrMap& attrs);
  kit::Error processSpecialFile(dataio::BackupFile& src, const lumarc::FileStat& st, lumarc::AttrMap& attrs);
  kit::Error processBlobFile(dataio::BackupFile& src, lumarc::FileStat& st, lumarc::AttrMap& attrs);
  // The checksum map and the buffer to send; the buffer is freed on failure.
  kit::Result<std::pair<std::map<lumarc::HashAlgo, std::string>, lumarc::BufferPtr>> manageBlobChecksum(
      lumarc::BufferPtr buf, lumarc::AttrMap& attrs);
  kit::Result<std::string> calculateCksum(std::span<const uint8_t> data, lumarc::HashAlgo algo);
  kit::Error processBlockFile(uint8_t syncMethod, dataio::BackupFile& src, lumarc::FileStat& st,
                              lumarc::AttrMap& attrs);
  struct readerConfig {
    uint32_t readSize = 0;
    uint32_t readers = 1;
  };
  kit::Result<readerConfig> getFileReaderConfig(uint8_t syncMethod);
  static kit::Result<uint32_t> getDefaultReadSize(uint8_t syncMethod);
  kit::Result<std::string> readAndWriteFileChunks(dataio::BackupFile& src, lumarc::BackupFileOp& file,
                                                  lumarc::FileStat& st, lumarc::AttrMap& attrs, uint32_t readSize);
  kit::Error readAndWriteFileChunksParallel(dataio::BackupFile& src, lumarc::BackupFileOp& file, uint32_t readSize,
                                            uint32_t readers);
  void logFileMetadataAndStats(const std::string& cksum);
  // A logged failure: message, Fset, the key naming the object, Error.
  void logFailure(const char* message, const kit::Error& err, const char* key = "File");
  // The attribute settings of the run for this item.
  AttrSettings attrSettings() const;
  bool cloudHC() const;
  bool aborted() const;
  void gate(const std::string& stage) const;

  shuttleItem item;
  fsetBackup* bJob;
};

// The queue one pool takes its items from.
class itemCollection : public engine::Collection {
 public:
  explicit itemCollection(size_t cap) : itemsCh(cap) {}
  std::pair<std::shared_ptr<engine::Item>, bool> Next(const kit::Context& ctx) override;
  void Close() { itemsCh.Close(); }
  kit::Chan<std::shared_ptr<uploadItem>> itemsCh;
};

// The file-in-progress record for the user interface.
class FileSync {
 public:
  virtual ~FileSync() = default;
  virtual void DrainFileInProgress() = 0;
  virtual spec::FileSync GetFileInProgress() = 0;
  virtual void SetFileInProgress(const spec::FileSync& f) = 0;
};

class syncInfo : public FileSync {
 public:
  syncInfo() : fileSyncQueue(FileInProgressQueueSize) {}
  void DrainFileInProgress() override;
  spec::FileSync GetFileInProgress() override;
  void SetFileInProgress(const spec::FileSync& f) override;

  kit::Chan<spec::FileSync> fileSyncQueue;
  spec::FileSync lastFileSync;  // under mu
  std::shared_mutex mu;
};

// The run's settings taken from the job and the set's parameters.
struct fsetSettings {
  spec::FsetParams* input = nullptr;  // the caller's record; defaults are written back
  std::shared_ptr<screener::spec::SMAPCrud> smapHandle;
  std::shared_ptr<screener::spec::Screener> screener;
  std::shared_ptr<screener::spec::Screener> forceDeleteScreener;  // optional
  std::shared_ptr<types::FsetEntry> fset;
  std::shared_ptr<types::SnapshotInfo> snapInfo;
  std::shared_ptr<lumarc::BackupOp> lu;
  std::shared_ptr<fsetlist::spec::FsetList> fsetList;
  std::shared_ptr<spec::ProgressLog> progressLogger;
  std::shared_ptr<pauser::spec::Pauser> pauser;
  std::shared_ptr<logger::Logger> logger;
  std::shared_ptr<spec::HCBL> hcSyncer;
  std::shared_ptr<spec::FileReaderConfig> fileReaderConfigHandler;
  spec::HCacheType hcacheType = spec::SQLiteHC;
  std::string hcConfigDir;
  kit::Bytes smapCookie;
  uint64_t maxSmallAttrSize = 0;
};

class fsetBackup : public spec::Fset, public std::enable_shared_from_this<fsetBackup> {
 public:
  ~fsetBackup() override = default;

  kit::Result<types::ScanStats> Estimate() override;
  kit::Result<spec::FsetBackupStats> GetStats() override;
  bool IsFullScan() override;
  kit::Error StartBackup() override;

  kit::Error startBackup();
  void itemsDoneWorker();
  void handleDoneErr(const kit::Error& err);
  void setBackupError(const kit::Error& err);
  kit::Error backupError();
  void abort();
  void updateFileInProcess(const screener::spec::Item& it);
  kit::Error commit();
  kit::Error updateContentRule(bool skipSourceDetailsUpdate);
  void abortOnWindowExpired(kit::Chan<kit::Unit> stop);
  void handleWindowExpiry();
  bool isAborted() const;
  // True for a force-deletion run (or a set that was removed from the request).
  bool isDeletion();
  // Passes the job's gate; a paused pass also ends when the run aborts.
  void enforce(const std::string& stage) const;

  uint32_t doneQueueCountThreshold = 200;
  kit::Duration doneQueueTimeThreshold = std::chrono::seconds(2);
  bool statBeforeUpload = false;
  uint32_t fileWorkerCount = 400;
  uint32_t fileDeleteWorkerCount = 1024;
  std::shared_ptr<dataio::ReadHandler> readHandler;
  std::shared_ptr<metaio::MetaIOHandler> metaHandler;
  std::shared_ptr<screener::spec::SMAPCrud> smapHandle;
  std::shared_ptr<spec::HCBL> hcSyncer;
  kit::WaitGroup itemsDoneWg;
  kit::Chan<screener::spec::ItemPtr> doneChan;
  std::shared_ptr<screener::spec::Screener> screener;
  std::atomic<int64_t> readTime{0};
  std::atomic<uint64_t> dataRead{0};
  kit::Bytes smapCookie;
  std::shared_ptr<fsetlist::spec::FsetList> fsetList;
  std::shared_ptr<spec::ProgressLog> progressLogger;
  int64_t prevMtime = 0;
  std::shared_ptr<pauser::spec::Pauser> pauser;
  kit::Chan<kit::Unit> abortCh{0};
  std::shared_ptr<logger::Logger> logger;
  kit::Once once;
  std::shared_ptr<types::FsetEntry> fset;
  types::Fset info;  // the set entry's record, read once
  kit::Once errOnce;
  std::mutex errMu;
  kit::Error err;
  kit::Context ctx;
  std::shared_ptr<lumarc::BackupOp> lu;
  std::shared_ptr<FileSync> fileInProcess;
  types::AttrBackupOption attrBackupOption = 0;
  std::shared_ptr<spec::FileReaderConfig> fileReaderConfigHandler;
  bool cTimeInSec = false;
  bool overrideSyncMethodTo8M = false;
  std::atomic<bool> isLiveBackup{false};
  std::shared_ptr<fsetBackup> fsetDeletor;
  bool forceDeleteOnSourcePathChange = false;
  std::string hcConfigDir;
  spec::HCacheType hcacheType = spec::SQLiteHC;
  bool logFileStatAndMetadata = false;
  std::shared_ptr<types::SnapshotInfo> snapInfo;
  backup::csetConfig csetConfig;
  bool isDeletor = false;  // the force-deletion run of a set

 private:
  kit::Once deletorAbortOnce;
};

// Builds a set's run (and its force-deletion run when a screener for it is
// given) and writes the defaults back into the caller's record.
kit::Result<std::shared_ptr<fsetBackup>> newFset(const fsetSettings& s);

// Merges the force-deletion run's scan statistics into the main run's.
types::ScanStats accumulateScanStats(const types::ScanStats& main, const types::ScanStats& del);

}  // namespace backup
