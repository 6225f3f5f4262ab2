// Reader of the older file server / NAS state map.
#pragma once

#include <memory>
#include <string>

#include "migrationutils/spec.h"

namespace corvanesmap {

migrationutils::spec::Error InitDB(storekit::LoggerPtr logger, const std::string& file, uint32_t nconn,
                                   std::unique_ptr<migrationutils::spec::CorvaneSMAP>* out);

}  // namespace corvanesmap
