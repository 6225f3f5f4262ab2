// Reader of the older endpoint state map.
#pragma once

#include <memory>
#include <string>

#include "migrationutils/spec.h"

namespace epsmap {

// Its ReadFFQueue gives paths with "/" between their elements.
migrationutils::spec::Error InitDB(storekit::LoggerPtr logger, const std::string& file, uint32_t nconn,
                                   std::unique_ptr<migrationutils::spec::EPSMAP>* out);

}  // namespace epsmap
