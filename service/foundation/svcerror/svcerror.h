// The service error record: the body of every failed call of the local REST
// interface, with its numbered codes, and the mapping of job errors to codes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "kit/error.h"
#include "kit/fields.h"
#include "kit/json.h"
#include "logger/value.h"

namespace svcerror {

using SvcErrorCode = std::int64_t;

// X(name, code, text, HTTP status): the one table of service codes.
#define SVCERROR_CODE_TABLE(X)                                            \
  X(InternalError, 1000, "Internal Error", 500)                           \
  X(BackupJobAlreadyRunning, 1001, "Backup job is already running", 400)  \
  X(DecryptQuennarParamsFailed, 1002, "Failed to decrypt Quennar parameters", 401) \
  X(ParameterValidationFailed, 1003, "Parameter validation failed", 400)  \
  X(DecryptGCMTokenFailed, 1004, "Failed to decrypt GCM token", 401)      \
  X(TokenExpired, 1005, "Token has expired", 401)                         \
  X(BackupJobNotRunning, 1006, "Backup Job Not Running", 400)             \
  X(ProxyAuthenticationError, 1007, "Proxy Authentication Error", 500)    \
  X(NetworkUnreachable, 1008, "Network Unreachable", 500)                 \
  X(CertificateVerificationFailed, 1009, "Certificate Verification Failed", 500) \
  X(BlockedNetwork, 1010, "Blocked Network", 500)                         \
  X(ServiceUnavailable, 1011, "Service Unavailable", 500)                 \
  X(SessionCancelled, 1012, "Session Cancelled", 500)                     \
  X(NoSpaceLeft, 1013, "No Space Left", 500)                              \
  X(QuennarTokenExpired, 1014, "Quennar Token Expired", 500)              \
  X(UserCancelledBackup, 1015, "User Cancelled backup", 500)              \
  X(RestoreJobNotRunning, 1016, "Restore job not running", 400)           \
  X(RestoreAlreadyInProgress, 1017, "Restore is already in progress", 400) \
  X(NetworkBlackListed, 1018, "Network Black Listed", 500)                \
  X(NetworkWhiteListed, 1019, "Network White Listed", 500)                \
  X(NetworkUnavailable, 1020, "Network Unavailable", 500)

#define SVCERROR_CODE_CONSTANT(name, code, text, status) inline constexpr SvcErrorCode name = code;
SVCERROR_CODE_TABLE(SVCERROR_CODE_CONSTANT)
#undef SVCERROR_CODE_CONSTANT

// The table text of a code; empty for a code not in the table.
std::string ErrorText(SvcErrorCode code);
// The HTTP status the REST interface sends with a code; 500 for unknown codes.
int HTTPStatus(SvcErrorCode code);

// File-level codes accepted as a job's error code.
inline constexpr SvcErrorCode FileErrorsCodes[] = {300001, 300002, 300004, 300005, 300006,
                                                   300007, 300008, 300009, 300010, 300011};

struct ServiceError {
  std::string Err;
  std::string CodePrefix;
  SvcErrorCode Code = 0;
  bool Escape = false;
  bool Retry = false;
  kit::json::Value::Object Data;  // written with its keys in byte order

  static constexpr const char* kKitName = "ServiceError";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(ServiceError, Err).Json("errMsg"),
                       KIT_FIELD(ServiceError, CodePrefix).Json("codePrefix"),
                       KIT_FIELD(ServiceError, Code).Json("errCode"),
                       KIT_FIELD(ServiceError, Escape).Json("escape"),
                       KIT_FIELD(ServiceError, Retry).Json("retryable"),
                       KIT_FIELD(ServiceError, Data).Json("data"));
  }
};

// Key/value items (as logged) to the record's details: an odd list gives its
// last key "MISSING"; pairs with no key, or whose value prints as empty text,
// "[]" or "{}", are left out; a later key overwrites an earlier one.
kit::json::Value::Object ItemsToMap(std::span<const logger::Value> items);

ServiceError NewBasicSvcError(SvcErrorCode code, std::span<const logger::Value> items = {});
inline ServiceError NewBasicSvcError(SvcErrorCode code, std::initializer_list<logger::Value> items) {
  return NewBasicSvcError(code, std::span<const logger::Value>(items.begin(), items.size()));
}
// As NewBasicSvcError, with the message "<table text>: <cause>".
ServiceError NewWrappedSvcError(SvcErrorCode code, const kit::Error& cause,
                                std::span<const logger::Value> items = {});
inline ServiceError NewWrappedSvcError(SvcErrorCode code, const kit::Error& cause,
                                       std::initializer_list<logger::Value> items) {
  return NewWrappedSvcError(code, cause,
                            std::span<const logger::Value>(items.begin(), items.size()));
}

// The service code of a failed job's error (1000 when none fits).
SvcErrorCode GetJobErrorCode(const kit::Error& err);
// True when the job was cancelled.
bool CheckIfAborted(const kit::Error& err);
// The error's file-level code when it is one a job may report, else 1000.
SvcErrorCode GetFileLevelErrorCode(const kit::Error& err);
// The numeric code of the first error in the chain that has one, else -1.
std::int64_t GetErrorCode(const kit::Error& err);

}  // namespace svcerror
