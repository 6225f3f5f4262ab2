#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "incrementaldb/spec.h"

namespace incrementaldb {

using spec::Error;

inline constexpr uint32_t kDefaultConns = 4;

// "<jobID>-<set name>-incremental.db" in the configuration folder; a set name
// that would put the file elsewhere is refused.
Error FilePath(const std::string& config_dir, int64_t job_id, const std::string& fset_name,
               std::string* out);

// Opens or creates the store at file_path; a corrupt file is recreated empty.
Error New(storekit::LoggerPtr logger, const std::string& file_path, uint32_t n_conn,
          std::shared_ptr<spec::IncrementalTree>* out);

}  // namespace incrementaldb
