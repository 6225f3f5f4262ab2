// Records and decoders of the restore routes.
#pragma once

#include <string>

#include "kit/result.h"
#include "restore/spec/spec.h"

namespace restserver {

// The start body decrypted.
kit::Error fetchDecryptQuennarParamsRestore(const std::string& body, const std::string& secret,
                                            brackwell::restore::spec::RestoreRequest* out);
kit::Result<brackwell::restore::spec::RestoreEndRequest> fetchRestoreEndRequestParams(const std::string& body);

}  // namespace restserver
