#include "errors/errors.h"

#include "lumarc/lumarc_error.h"

namespace errors {

const kit::Error ErrNoSpaceLeftOnDevice = kit::New("no space left on device");

kit::Error New(kit::Error err, bool abortHint) {
  int64_t code = 0;
  if (const auto* c = kit::As<types::ErrorCode>(err)) code = c->Code();
  return kit::Make<Error>(std::move(err), code, abortHint);
}

kit::Error TranslateLuErr(kit::Error err) {
  if (const auto* lu = kit::As<lumarc::LumarcError>(err)) {
    return kit::Make<Error>(kit::Make<lumarc::LumarcError>(*lu), lu->Errcode(), lu->IsAbortHint());
  }
  return kit::Make<Error>(kit::New("data pipeline err translation failed," + err.Text()), 0, false);
}

}  // namespace errors
