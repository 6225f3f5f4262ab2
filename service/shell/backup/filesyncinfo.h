// The receiver of per-item sync events: it feeds the file-extension
// statistics, the forced-resync success list and the added, modified and
// deleted counters of the progress report.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/spec/spec.h"
#include "backup_stats/file_extension_stats.h"
#include "screener/spec.h"

namespace brackwell::backup {

class fileSyncInfo : public screener::spec::FileSyncInfo {
 public:
  // forceResyncInfo: the request's "forceResyncInfo" (absent: no success list
  // is kept). syncer: receiver of regular files, or none.
  fileSyncInfo(const std::optional<std::map<std::string, spec::StringList>>& forceResyncInfo,
               std::shared_ptr<file_extension_stats::FileExtensionStatsSyncer> syncer);
  fileSyncInfo(const fileSyncInfo&) = delete;
  fileSyncInfo& operator=(const fileSyncInfo&) = delete;

  // Called by the scan's acknowledgement once per committed item.
  void Info(const screener::spec::ItemSyncInfo& item) override;
  void updateFileSyncStats(const screener::spec::ItemSyncInfo& item);

  spec::FileSyncStats GetFileSyncStats();
  // Forced paths synced so far; absent when the request had none.
  std::optional<std::map<std::string, std::vector<std::string>>> GetForceResyncInfoSuccessful();

 private:
  void updateLocked(const screener::spec::ItemSyncInfo& item);

  std::mutex mu_;  // guards everything below but the syncer
  std::optional<std::map<std::string, std::set<std::string>>> forcedResyncFilesInfo_;
  std::optional<std::map<std::string, std::vector<std::string>>> forceResyncInfoSuccessful_;
  spec::FileSyncStats fileSyncStats_;
  std::shared_ptr<file_extension_stats::FileExtensionStatsSyncer> fesSyncer_;
};

}  // namespace brackwell::backup
