// Records of the listing, statistics, aggregation and can-terminate routes.
#pragma once

#include <string>

#include "folderlist/spec.h"
#include "folderstataggregator/spec.h"
#include "kit/fields.h"
#include "kit/slice.h"
#include "troubleshoot/profiler.h"

namespace restserver {

struct CanTerminateResponse {
  bool Status = false;

  static constexpr const char* kKitName = "CanTerminateResponse";
  static constexpr auto kitFields() { return kit::Fields(KIT_FIELD(CanTerminateResponse, Status).Json("status")); }
};

struct FolderListResponse {
  kit::Slice<folderlist::spec::DirEntry> Message;

  static constexpr const char* kKitName = "FolderListResponse";
  static constexpr auto kitFields() { return kit::Fields(KIT_FIELD(FolderListResponse, Message).Json("message")); }
};

struct SmapListResponse {
  kit::Slice<folderlist::spec::SmapEntry> SmapEntries;
  std::string Cookie;

  static constexpr const char* kKitName = "SmapListResponse";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(SmapListResponse, SmapEntries).Json("smapEntries"),
                       KIT_FIELD(SmapListResponse, Cookie).Json("cookie"));
  }
};

struct DirPathFilterResponse {
  kit::Slice<folderlist::spec::DirpathEntry> Message;

  static constexpr const char* kKitName = "DirPathFilterResponse";
  static constexpr auto kitFields() { return kit::Fields(KIT_FIELD(DirPathFilterResponse, Message).Json("message")); }
};

struct StartAggregationResponse {
  folderstataggregator::spec::AggregationResponse Message;

  static constexpr const char* kKitName = "StartAggregationResponse";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(StartAggregationResponse, Message).Json("message"));
  }
};

struct GetFoldersAggregationStatsResponse {
  kit::Slice<folderstataggregator::spec::FSAStatus> Message;

  static constexpr const char* kKitName = "GetFoldersAggregationStatsResponse";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(GetFoldersAggregationStatsResponse, Message).Json("message"));
  }
};

// The body of "/aggregation/start".
struct AggregationRequest {
  std::string ConfigDBDirPath;
  int64_t CpuPriority = 0;  // read, not used
  std::string LogDirectory;
  std::string LogFileName;  // read, not used
  brackwell::backup::spec::Fset Fset;
  kit::Slice<std::string> NetworkPathsToExclude;  // read, not used
  std::string MissedFileLoggerName;
  brackwell::backup::spec::MimeConfig MimeConfig;
  brackwell::backup::spec::UserInformation UserInformation;
  uint32_t ScanWorkerCount = 0;
  troubleshoot::TroubleshootParams TroubleshootParams;
  kit::Slice<std::string> NetworkPaths;
  brackwell::backup::spec::NetworkPathExclusion NetworkPathExclusion = 0;

  static constexpr const char* kKitName = "AggregationRequest";
  static constexpr auto kitFields() {
    using R = AggregationRequest;
    return kit::Fields(KIT_FIELD(R, ConfigDBDirPath).Json("config_db_dir_path"),
                       KIT_FIELD(R, CpuPriority).Json("cpu_priority"),
                       KIT_FIELD(R, LogDirectory).Json("log_directory"),
                       KIT_FIELD(R, LogFileName).Json("log_file_name"), KIT_FIELD(R, Fset).Json("fset"),
                       KIT_FIELD(R, NetworkPathsToExclude).Json("network_paths_to_exclude"),
                       KIT_FIELD(R, MissedFileLoggerName).Json("missed_file_logger_name"),
                       KIT_FIELD(R, MimeConfig).Json("mimeConfig"),
                       KIT_FIELD(R, UserInformation).Json("userInformation"),
                       KIT_FIELD(R, ScanWorkerCount).Json("scanWorkersCount"),
                       KIT_FIELD(R, TroubleshootParams).Json("troubleshootParams"),
                       KIT_FIELD(R, NetworkPaths).Json("networkPaths"),
                       KIT_FIELD(R, NetworkPathExclusion).Json("networkPathExclusion"));
  }
};

}  // namespace restserver
