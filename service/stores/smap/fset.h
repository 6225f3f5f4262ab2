// The state-map store of one backup set: "<set name>-smap.db" in the job's
// configuration folder.
#pragma once

#include <memory>

#include "smap/spec.h"

namespace fset {

using spec::Error;

inline constexpr const char* kSmapFileFormat = "%s-smap.db";

// Opens or creates the set's state map. A file that proves corrupt at opening
// is deleted and created anew (reported to the progress log; IsValid false);
// a file of another version is refused and left on disk.
//
// With ReadOnly the file is only read: a missing file fails with an error
// whose errno (kit::ErrnoOf) is ENOENT, a corrupt file or one of another
// version fails and stays as it is, and Drop and ReInit are refused.
Error New(storekit::LoggerPtr logger, const spec::SmapFsetParams& params,
          std::shared_ptr<spec::Fset>* out);

// A state map that holds nothing: every object looks new.
std::shared_ptr<spec::Fset> NewEmptySmap();

}  // namespace fset
