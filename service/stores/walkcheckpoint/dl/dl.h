#pragma once

#include <memory>
#include <string>

#include "walkcheckpoint/spec.h"

namespace checkpoint::dl {

using spec::Error;

inline constexpr uint8_t kVersion = 1;
inline constexpr uint32_t kConns = 2;

// Opens the pool, creates the tables, checks the version, adds the root to a
// file that was not valid and marks the file valid. Closes the pool on error.
Error New(storekit::LoggerPtr logger, const std::string& file_path, bool* valid,
          std::unique_ptr<spec::DL>* out);

}  // namespace checkpoint::dl
