// Data layers of the backup-set list: the SQLite file and the storage-resident
// value.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fsetlist/spec.h"

namespace fsetlist::dl {

using spec::Error;

inline constexpr const char* kFileName = "fsetlist.db";
inline constexpr uint32_t kDefaultConns = 4;

Error New(storekit::LoggerPtr logger, const std::string& configDir, uint32_t nconn,
          std::unique_ptr<spec::FsetListDL>* out);

// Loads the list value from storage.
Error NewCloudDL(storekit::LoggerPtr logger, std::shared_ptr<lumarc::BackupOp> lu,
                 std::unique_ptr<spec::FsetListDL>* out);

// The state of a cloud data layer (for tests).
spec::FsetListState CloudState(spec::FsetListDL& dl);

}  // namespace fsetlist::dl
