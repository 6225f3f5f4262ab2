// The folder statistics aggregator as its users see it: one per process,
// made by the REST server and handed to every backup job, which starts a
// state-map count per set when a committed job ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/spec/spec.h"
#include "filter/filter.h"
#include "kit/error.h"
#include "kit/fields.h"
#include "kit/result.h"
#include "kit/slice.h"
#include "logger/logger.h"
#include "logger/missed_file.h"
#include "troubleshoot/profiler.h"
#include "types/types.h"
#include "usertaskprocessor/usertaskprocessor.h"

namespace folderstataggregator::spec {

struct FsetStats {
  uint64_t FileCount = 0;
  uint64_t FolderCount = 0;
  uint64_t SpecialFileCount = 0;
  uint64_t FileSize = 0;

  static constexpr const char* kKitName = "FsetStats";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(FsetStats, FileCount).Json("file_count"),
                       KIT_FIELD(FsetStats, FolderCount).Json("folder_count"),
                       KIT_FIELD(FsetStats, SpecialFileCount).Json("special_file_count"),
                       KIT_FIELD(FsetStats, FileSize).Json("file_size"));
  }
};

// The state of one aggregation.
struct FSAStatus {
  FsetStats FsetStat;
  std::string FsetName;
  bool Estimating = false;

  static constexpr const char* kKitName = "FSAStatus";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(FSAStatus, FsetStat).Json("fset_stat"),
                       KIT_FIELD(FSAStatus, FsetName).Json("fset_name"),
                       KIT_FIELD(FSAStatus, Estimating).Json("estimating"));
  }
};

// The answer of a start.
struct AggregationResponse {
  std::string FsetName;

  static constexpr const char* kKitName = "AggregationResponse";
  static constexpr auto kitFields() { return kit::Fields(KIT_FIELD(AggregationResponse, FsetName).Json("folder_name")); }
};

// What a caller hands to StartAggregation (in memory only).
struct StartAggregationParameters {
  std::shared_ptr<logger::Logger> Logger;
  types::Fset Fset;
  std::string ConfigDirPath;  // the folder of the sets' state maps
  std::shared_ptr<filter::Filter> FilterHandle;  // none: one is built
  bool UseEstimate = false;  // true: a counting walk; false: the state map's totals
  std::shared_ptr<logger::MissedFile> Mlogger;  // must be present
  brackwell::backup::spec::MimeConfig MimeConfig;
  brackwell::backup::spec::UserInformation UserInformation;  // carried, not used
  bool BackupAllUsersData = false;                             // carried, not used
  kit::Chan<tasks::TaskChannel> UserTaskChan;  // carried, not used
  uint32_t ScanWorkerCount = 0;
  troubleshoot::TroubleshootParams TroubleshootParams;
  std::vector<std::string> NetworkPathsToExclude;
};

class FolderStatsAggregator {
 public:
  virtual ~FolderStatsAggregator() = default;
  virtual kit::Result<std::vector<FSAStatus>> GetFolderStatsFromEstimation() = 0;
  virtual kit::Result<std::vector<FSAStatus>> GetFolderStatsFromSmap() = 0;
  // Starts one aggregation in the background and answers at once.
  virtual kit::Result<AggregationResponse> StartAggregation(const StartAggregationParameters& p) = 0;
};

}  // namespace folderstataggregator::spec
