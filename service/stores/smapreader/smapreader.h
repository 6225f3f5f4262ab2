// Opens the state-map reader of one backup set.
#pragma once

#include <memory>

#include "smapreader/spec.h"

namespace smapreader {

// "<ConfigDirPath>/<FsetName>-smap.db", opened read-only over two
// connections. A missing file fails ("smap doesn't exist for fset: <name>")
// and is never created; a set name that is not a single path element is
// refused.
spec::Error NewFsetSmapReader(const spec::FsetSmapParams& params,
                              std::shared_ptr<spec::FsetSmapReader>* out);

}  // namespace smapreader
