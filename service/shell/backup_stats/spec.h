// Records and the store interface of the per-set, per-extension backup
// statistics kept in "BackupStats.db".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/error.h"
#include "kit/fields.h"
#include "types/types.h"

namespace file_extension_stats::spec {

struct FileExtensionStatEntry {
  std::string Fset;
  std::string Extension;  // without the dot, case kept; "" for none
  uint32_t Count = 0;
  uint64_t Size = 0;
  friend bool operator==(const FileExtensionStatEntry&, const FileExtensionStatEntry&) = default;
};

struct FesRebuildTrackerEntry {
  std::string TableName;
  bool RebuildRequired = false;
};

struct ExtensionStats {
  uint32_t Count = 0;
  uint64_t Size = 0;
  // Written into the commit attributes as {"Count", "Size"}.
  static constexpr const char* kKitName = "ExtensionStats";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(ExtensionStats, Count), KIT_FIELD(ExtensionStats, Size));
  }
  friend bool operator==(const ExtensionStats&, const ExtensionStats&) = default;
};

// One committed file.
struct FileSyncOperation {
  uint64_t Size = 0;
  uint64_t PrevSize = 0;
  types::ChType ChangeType = types::ChType::NoChange;
  std::string RelPath;
  std::string FsetName;
};

class BackupStatsDL {
 public:
  virtual ~BackupStatsDL() = default;
  virtual kit::Error AddFesRebuildTracker(const FesRebuildTrackerEntry& e) = 0;
  virtual kit::Error ClearStats() = 0;
  virtual void Close() = 0;
  virtual kit::Error DeleteALL() = 0;
  virtual kit::Error DeleteNullExtensionStats() = 0;
  virtual kit::Error Drop() = 0;
  virtual kit::Error GetFesRebuildTracker(const std::string& tableName, FesRebuildTrackerEntry* out) = 0;
  virtual kit::Error GetFileExtensionStats(std::vector<FileExtensionStatEntry>* out) = 0;
  virtual kit::Error UpdateFesRebuildTracker(const std::string& tableName, bool required) = 0;
  virtual kit::Error UpsertFileExtensionStats(const std::vector<FileExtensionStatEntry>& entries) = 0;
};

inline constexpr const char* kFesTableName = "file_extension_stats";

}  // namespace file_extension_stats::spec
