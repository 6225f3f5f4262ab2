#pragma once

#include <memory>
#include <string>

#include "walkcheckpoint/spec.h"

namespace checkpoint {

using spec::Error;

// Opens or creates the checkpoint at file_path (see utils::GetCheckpointPath).
// *valid tells whether an earlier opening had initialised the file; a new or
// recreated file is not valid and holds the root "." as its one folder.
Error New(storekit::LoggerPtr logger, const std::string& file_path, bool* valid,
          std::shared_ptr<spec::Checkpoint>* out);

}  // namespace checkpoint
