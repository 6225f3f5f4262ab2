// What the service shell asks about a backup set for the folders a user
// selects: how much the source holds now and how much the state map holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kit/result.h"
#include "logger/logger.h"
#include "logger/missed_file.h"
#include "types/types.h"

namespace filter {
class Filter;
}
namespace metaio {
class MetaIOHandler;
}

namespace folderstatsaggregation::spec {

struct Params {
  types::Fset Fset;
  std::shared_ptr<metaio::MetaIOHandler> MetaIO;
  std::shared_ptr<logger::Logger> Logger;
  std::string ConfigDirPath;  // folder of the set's local stores
  std::shared_ptr<filter::Filter> FilterHandle;
  std::shared_ptr<logger::ProgressLog> ProgressLogger;
  bool SupportEncrypted = false;
  types::SpecialFileType BackupSpecialFiles = types::SpecialFileType::KeepLinksOnly;
  bool SkipLargeFiles = false;
  uint64_t LargeFileSize = 0;
  bool SkipEmptyDir = false;
  std::shared_ptr<types::MimeDetector> MimeDetector;
  uint32_t ScanWorkersCount = 0;  // 5 when 0
  uint64_t MaxAllowedPathLength = 0;
};

class FolderStatsAggregator {
 public:
  virtual ~FolderStatsAggregator() = default;
  // What the source holds now: a counting-only walk against an empty map.
  virtual kit::Result<types::FsetStats> FolderStats() = 0;
  // What the state map holds, plus what its failed entries would add. Only
  // reads the map, also while a backup writes it.
  virtual kit::Result<types::FsetStats> SmapStats() = 0;
};

}  // namespace folderstatsaggregation::spec
