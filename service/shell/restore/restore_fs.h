// The file system every restore writes through: the local one, with custom
// ownership applied to version-3 ownership records and the network
// preferences file never replaced.
#pragma once

#include <cstdint>
#include <memory>

#include "fs/fs.h"
#include "logger/logger.h"

namespace io {

inline constexpr const char* kPreferencesFile = "/Library/Preferences/SystemConfiguration/preferences.plist";

// uid/gid 0 keep the backed-up owner/group.
std::shared_ptr<fs::FileSystem> NewRestoreFs(std::shared_ptr<fs::FileSystem> fsys, uint32_t customRestoreUID,
                                             uint32_t customRestoreGID, std::shared_ptr<logger::Logger> logger);

}  // namespace io
