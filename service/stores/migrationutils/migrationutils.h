// Upgrade from an older client's database: on the first backup of a set after
// the move, the older client's pending items become in-flight entries and its
// failed items failed entries of the set's new state map. The older file is
// opened read-only and left exactly as it was.
#pragma once

#include "migrationutils/spec.h"

namespace migrationutils {

spec::Error DoUpgrade(const spec::MigrationParams& params);

// Object type of a pending row from its mode's file-type bits.
types::ObjType getObjectType(uint32_t mode);

// Where the older file of a workload lies; FsetName must be a single path
// element.
spec::Error olderSmapPath(const spec::MigrationParams& params, std::string* out);

}  // namespace migrationutils
