// Job errors: an error with the numeric code and the abort hint that the
// service shell turns into a numbered service error and a stop decision.
#pragma once

#include <cstdint>
#include <string>

#include "kit/error.h"
#include "lumarc/lumarc_error.h"
#include "types/types.h"

namespace errors {

// The one "no space left on device" value; IsNoSpaceLeft answers only for it.
extern const kit::Error ErrNoSpaceLeftOnDevice;

class Error : public kit::ErrorValue,
              public types::ErrorCode,
              public types::ConflictCheckerError,
              public types::OstrandError,
              public types::DiskErrors {
 public:
  Error(kit::Error err, int64_t code, bool abortHint) : err_(std::move(err)), code_(code), abortHint_(abortHint) {}

  // The inner error's text, unchanged.
  std::string Text() const override { return err_ ? err_.Text() : std::string(); }
  kit::Error Unwrap() const override { return err_; }
  int64_t Code() const override { return code_; }
  int64_t ErrorCode() const { return code_; }
  bool IsAbortable() const override { return abortHint_; }

  // Callers otherwise test the window error by its code; answering here lets
  // the shared classification see it too.
  bool IsBackupWindowExpired() const override { return code_ == lumarc::ErrBackupWindowExpired; }
  // A job error never stands for a cache-server condition.
  bool IsErrCacheIO() const override { return false; }
  bool IsErrCacheUnavailable() const override { return false; }
  bool IsErrCacheVolumeFull() const override { return false; }
  bool IsErrCacheVolumeUnmounted() const override { return false; }
  bool IsNetworkError() const override { return code_ == lumarc::ErrNetworkIssue; }
  bool IsNetworkInterfaceBlackListedError() const override { return code_ == lumarc::ErrNWInterfaceBlacklisted; }
  bool IsNetworkInterfaceUnavailableError() const override { return code_ == lumarc::ErrNWInterfaceUnavailable; }
  bool IsNetworkInterfaceWhiteListedError() const override { return code_ == lumarc::ErrNWInterfaceWhitelisted; }
  bool IsNoSpaceLeft() const override { return err_ && err_.Get() == ErrNoSpaceLeftOnDevice.Get(); }
  bool IsProxyAuthenticationError() const override { return code_ == lumarc::ErrProxyAuthError; }
  bool IsServerCertificateError() const override { return code_ == lumarc::ErrSSLCertVerifyFailed; }
  bool IsServiceUnavailableError() const override { return code_ == lumarc::ErrServiceUnavailable; }
  bool IsSessionCancelled() const override { return code_ == lumarc::ErrSessionAlreadyCancelled; }
  bool IsSessionRetry() const override { return code_ == lumarc::ErrSessionCorrupted; }
  bool IsTokenExpired() const override { return code_ == lumarc::ErrQNTokenExpired; }

 private:
  kit::Error err_;
  int64_t code_;
  bool abortHint_;
};

// A job error over err; its code is that of the first error in err's chain
// that has one, else 0.
kit::Error New(kit::Error err, bool abortHint);

// An engine error keeps its code and abort hint; anything else becomes
// "data pipeline err translation failed,<text>" with code 0 and no hint.
kit::Error TranslateLuErr(kit::Error err);

// The job error in err's chain, or null.
inline const Error* AsJobError(const kit::Error& err) { return kit::As<Error>(err); }

}  // namespace errors
