// The engine error as the service sees it: the engine's message, its numeric
// code and its abort hint.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kit/error.h"

namespace lumarc {

using LumarcErrorCode = int64_t;

// Errors the engine client raises itself; also the engine's code for a log
// that could not start.
inline constexpr LumarcErrorCode ErrLumarcClient = 400;
// The engine's error kinds the service names; passed through unchanged.
inline constexpr LumarcErrorCode ErrAvoidable = 100023;
inline constexpr LumarcErrorCode ErrSessionCorrupted = 100030;
inline constexpr LumarcErrorCode ErrBackupWindowExpired = 100031;
inline constexpr LumarcErrorCode ErrConflictCheck = 100032;
inline constexpr LumarcErrorCode ErrJobAborted = 100033;
inline constexpr LumarcErrorCode ErrInvalidFileSize = 100041;
inline constexpr LumarcErrorCode ErrFileNotFound = 100042;
inline constexpr LumarcErrorCode ErrFileTypeNotSupported = 100043;
inline constexpr LumarcErrorCode ErrPathNotFound = 100044;
inline constexpr LumarcErrorCode ErrInvalidFileOffset = 100048;
inline constexpr LumarcErrorCode ErrKWVolumeFull = 100053;
inline constexpr LumarcErrorCode ErrKWVolumeUnmounted = 100054;
inline constexpr LumarcErrorCode ErrKWIO = 100055;
inline constexpr LumarcErrorCode ErrKWUnavailable = 100056;
inline constexpr LumarcErrorCode ErrForceFlush = 100057;
inline constexpr LumarcErrorCode ErrInvalidReadParams = 100059;
inline constexpr LumarcErrorCode ErrUnexpectedLargeAttr = 100070;
inline constexpr LumarcErrorCode ErrSessionAlreadyCancelled = 100072;
inline constexpr LumarcErrorCode ErrHCacheNotInitialized = 100073;
inline constexpr LumarcErrorCode ErrSSLCertVerifyFailed = 100074;
inline constexpr LumarcErrorCode ErrSnapshotIdNotFound = 100075;
inline constexpr LumarcErrorCode ErrPartialSparse = 100083;
inline constexpr LumarcErrorCode ErrFullSparse = 100084;
inline constexpr LumarcErrorCode ErrInvalidS3State = 100085;
inline constexpr LumarcErrorCode ErrQNBlockMissing = 100090;
inline constexpr LumarcErrorCode ErrDataBlockMissing = 100091;
inline constexpr LumarcErrorCode ErrKWBlockCorrupted = 100092;
inline constexpr LumarcErrorCode ErrProxyAuthError = 100093;
inline constexpr LumarcErrorCode ErrServiceUnavailable = 100094;
inline constexpr LumarcErrorCode ErrNetworkIssue = 100095;
inline constexpr LumarcErrorCode ErrQNTokenExpired = 100096;
inline constexpr LumarcErrorCode ErrEndWhilePause = 100097;
inline constexpr LumarcErrorCode ErrNWInterfaceUnavailable = 100098;
inline constexpr LumarcErrorCode ErrMapRebuildError = 100099;
inline constexpr LumarcErrorCode ErrSessionAlreadyEnded = 100100;
inline constexpr LumarcErrorCode ErrNWInterfaceBlacklisted = 100101;
inline constexpr LumarcErrorCode ErrNWInterfaceWhitelisted = 100102;
inline constexpr LumarcErrorCode ErrHCacheCorrupted = 100105;

class LumarcError : public kit::ErrorValue {
 public:
  LumarcError(kit::Error err, LumarcErrorCode code, bool abortHint)
      : Err(std::move(err)), Code(code), AbortHint(abortHint) {}

  std::string Text() const override { return Error(); }
  kit::Error Unwrap() const override { return Err; }

  LumarcErrorCode Errcode() const { return Code; }
  bool IsAbortHint() const { return AbortHint; }
  // The inner error's text; "No error" without one.
  std::string Error() const { return Err ? Err.Text() : std::string("No error"); }

  kit::Error Err;
  LumarcErrorCode Code;
  bool AbortHint;
};

inline kit::Error NewLumarcError(kit::Error err, LumarcErrorCode code, bool abortHint) {
  return kit::Make<LumarcError>(std::move(err), code, abortHint);
}

// The binding's error record as the service's engine error: the record is the
// inner error, its code and hint are kept. Any other error becomes a client
// error (400, hint set). Defined in svc_lumarc.
kit::Error FromLumarcSysErr(const kit::Error& err);

}  // namespace lumarc
