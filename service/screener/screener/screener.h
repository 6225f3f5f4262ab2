// Building a screener for one backup set and job.
#pragma once

#include <memory>

#include "kit/result.h"
#include "screener/spec.h"

namespace screener {

// Checks the parameters, writes the defaults back into *params, opens the
// state map when none was given and builds the walk and the estimate walk.
// The state map it opens is the caller's to close (GetSmapHandle).
kit::Result<std::shared_ptr<spec::Screener>> getScreenerObj(spec::Params* params, bool useCheckpoint);

}  // namespace screener
