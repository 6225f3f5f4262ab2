#include "backup/filesyncinfo.h"

#include "backup/stats.h"

namespace brackwell::backup {

using screener::spec::ItemSyncInfo;
using types::ChType;
using types::ObjType;

fileSyncInfo::fileSyncInfo(const std::optional<std::map<std::string, spec::StringList>>& forceResyncInfo,
                           std::shared_ptr<file_extension_stats::FileExtensionStatsSyncer> syncer)
    : fesSyncer_(std::move(syncer)) {
  if (!forceResyncInfo) return;
  forcedResyncFilesInfo_.emplace();
  forceResyncInfoSuccessful_.emplace();
  for (const auto& [fset, paths] : *forceResyncInfo) {
    auto& set = (*forcedResyncFilesInfo_)[fset];
    set.insert(paths.begin(), paths.end());
  }
}

void fileSyncInfo::Info(const ItemSyncInfo& item) {
  // The hand-over to the syncer waits for its task; no lock is held then.
  if (fesSyncer_ && item.ObjType == ObjType::RegularFile) {
    fesSyncer_->CollectOperations({item.Size, item.PrevSize, item.ChType, item.RelativePath, item.FsetName});
  }
  std::lock_guard l(mu_);
  if (forcedResyncFilesInfo_) {
    auto it = forcedResyncFilesInfo_->find(item.FsetName);
    if (it != forcedResyncFilesInfo_->end() && it->second.contains(item.RelativePath)) {
      (*forceResyncInfoSuccessful_)[item.FsetName].push_back(item.RelativePath);
    }
  }
  if (!isSystemStateFset(item.FsetName)) updateLocked(item);
}

void fileSyncInfo::updateFileSyncStats(const ItemSyncInfo& item) {
  std::lock_guard l(mu_);
  updateLocked(item);
}

void fileSyncInfo::updateLocked(const ItemSyncInfo& item) {
  switch (item.ObjType) {
    case ObjType::RegularFile:
    case ObjType::BlockDevice:
    case ObjType::CharDevice:
    case ObjType::Socket:
    case ObjType::Pipe:
    case ObjType::SoftLinkFile:
    case ObjType::SoftLinkFolder:
    case ObjType::JunctionPoint:
    case ObjType::ReparsePoint:
      break;
    default:
      return;  // folders and unknown kinds count nowhere
  }
  switch (item.ChType) {
    case ChType::Added:
      ++fileSyncStats_.FilesAdded;
      break;
    case ChType::Modified:
    case ChType::StatModified:
      ++fileSyncStats_.FilesModified;
      break;
    case ChType::Deleted:
      ++fileSyncStats_.FilesDeleted;
      break;
    default:
      break;
  }
}

spec::FileSyncStats fileSyncInfo::GetFileSyncStats() {
  std::lock_guard l(mu_);
  return fileSyncStats_;
}

std::optional<std::map<std::string, std::vector<std::string>>> fileSyncInfo::GetForceResyncInfoSuccessful() {
  std::lock_guard l(mu_);
  return forceResyncInfoSuccessful_;
}

}  // namespace brackwell::backup
