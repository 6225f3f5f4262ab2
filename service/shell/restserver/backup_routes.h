// Records of the backup routes.
#pragma once

#include "backup/spec/spec.h"
#include "kit/fields.h"
#include "kit/slice.h"

namespace restserver {

// The answer of "/backup/end": the sets whose folder statistics started.
struct BackupEndResponse {
  kit::Slice<brackwell::backup::spec::FsetsOngoingAggregationObj> Message;

  static constexpr const char* kKitName = "BackupEndResponse";
  static constexpr auto kitFields() { return kit::Fields(KIT_FIELD(BackupEndResponse, Message).Json("message")); }
};

// The small bodies of the job routes.
kit::Result<brackwell::backup::spec::CommitStats> fetchCommitStats(const std::string& body);
kit::Result<brackwell::backup::spec::BackupEndRequest> fetchBackupEndRequestParams(const std::string& body);

}  // namespace restserver
