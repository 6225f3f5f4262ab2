// Per-set, per-extension statistics of backed-up files: the store opening,
// the syncer fed by every committed file, the commit categorisation and the
// rebuild from the state maps.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup_stats/db/dl.h"
#include "backup_stats/spec.h"
#include "dataplanewg/dataplanewg.h"
#include "kit/chan.h"
#include "kit/sync.h"
#include "smapreader/spec.h"

namespace file_extension_stats {

using StorePtr = std::shared_ptr<spec::BackupStatsDL>;

// The extension of a path's last element: the text after its last ".", when
// something follows it; "" otherwise. Case kept.
std::string extensionOf(std::string_view relPath);

// Opens "BackupStats.db" at path; *rebuildRequired tells that the file was
// missing or had to be recreated.
kit::Error InitBackupStatsDL(const std::string& path, std::shared_ptr<logger::Logger> logger, StorePtr* out,
                             bool* rebuildRequired);

// Sets the tracker flag when rebuildRequired; otherwise leaves an existing
// flag as it is (a failed rebuild is retried) and creates a cleared row only
// when there is none.
kit::Error InitFesRebuildTracker(spec::BackupStatsDL& store, bool rebuildRequired, logger::Logger* logger);

struct FsetExtensionKey {
  std::string Fset;
  std::string Extension;
  auto operator<=>(const FsetExtensionKey&) const = default;
};

struct ExtensionStatsValue {
  uint32_t Count = 0;
  uint64_t Size = 0;
  bool Synced = false;
};

using ExtensionMap = std::map<FsetExtensionKey, ExtensionStatsValue>;

class FileExtensionStatsSyncer {
 public:
  virtual ~FileExtensionStatsSyncer() = default;
  virtual void CollectOperations(const spec::FileSyncOperation& op) = 0;
  virtual void EndAndClose() = 0;
  virtual std::map<std::string, spec::ExtensionStats> GetFileExtensionStatsForCommit() = 0;
  virtual void SyncFileExtensionStats() = 0;
};

class FileExtensionStats : public FileExtensionStatsSyncer {
 public:
  FileExtensionStats(std::shared_ptr<logger::Logger> logger, StorePtr store,
                     std::map<std::string, std::vector<std::string>> extCatalogue);
  ~FileExtensionStats() override;

  // Waits until the syncer task takes op; after EndAndClose op is dropped
  // and logged.
  void CollectOperations(const spec::FileSyncOperation& op) override;
  // Closes the hand-over and waits for the task to end. The store stays open.
  void EndAndClose() override;
  // Reads the store, sums by category ("other" always present), closes it.
  std::map<std::string, spec::ExtensionStats> GetFileExtensionStatsForCommit() override;
  // The task body; run once, on its own thread (Start).
  void SyncFileExtensionStats() override;
  // Starts the task on a kit thread.
  kit::Error Start();

 private:
  void apply(const spec::FileSyncOperation& op);
  void flush();

  ExtensionMap currentFileExtensionStats_;
  std::shared_ptr<logger::Logger> logger_;
  kit::Chan<spec::FileSyncOperation> fesStatsCh_;
  StorePtr fesDL_;
  kit::WaitGroup fesSyncerCloseWG_;
  uint64_t threshold_ = 0;
  bool loadFailed_ = false;
  std::map<std::string, std::vector<std::string>> extCatalogue_;
  std::once_flag closeOnce_;
};

class fileExtensionStatsRebuild {
 public:
  fileExtensionStatsRebuild(std::vector<smapreader::spec::FsetSmapParams> params, utils::DataplaneWG* dataPlaneWaitGroup,
                            std::shared_ptr<logger::Logger> logger, StorePtr fesDL);
  // REQUIRES: dataPlaneWaitGroup->Add(1) was called for this rebuild.
  void RebuildStats();

 private:
  void rebuildStatsForFset(const smapreader::spec::FsetSmapParams& p);

  std::vector<smapreader::spec::FsetSmapParams> fsetSmapParamList_;
  std::mutex mu_;
  std::vector<ExtensionMap> smapSyncedExtensions_;
  utils::DataplaneWG* dataPlaneWaitGroup_;
  std::shared_ptr<logger::Logger> logger_;
  StorePtr fesDL_;
};

}  // namespace file_extension_stats
