// The job error record carried in the statistics of a backup or restore job.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "kit/fields.h"
#include "svcerror/svcerror.h"

namespace models {

struct JobError {
  svcerror::SvcErrorCode JobErrorCode = 0;  // a service code or a file-level code
  std::string JobErrorMessage;
  std::optional<std::map<std::string, std::string>> ExtraData;  // null when never set

  static constexpr const char* kKitName = "JobError";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(JobError, JobErrorCode).Json("jobErrorCode"),
                       KIT_FIELD(JobError, JobErrorMessage).Json("jobErrorMsg"),
                       KIT_FIELD(JobError, ExtraData).Json("extraData"));
  }
};

}  // namespace models
