// The paths a backup request asks to upload again, fed to the screener in
// batches of at most 32 files.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "logger/logger.h"
#include "metaio/handlers.h"

namespace forcedresync {

inline constexpr size_t kBatchSize = 32;

using ResyncMap = std::map<std::string, std::vector<std::string>>;  // set name -> paths relative to its source

// None when the map is absent or has no entry for the set.
std::shared_ptr<metaio::IForceResyncHandler> NewForceResyncHandler(std::shared_ptr<logger::Logger> logger,
                                                                   const std::optional<ResyncMap>& paths,
                                                                   const std::string& fsetName,
                                                                   const std::string& sourcePath,
                                                                   std::shared_ptr<fs::FileSystem> fsys);

}  // namespace forcedresync
