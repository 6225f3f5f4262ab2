// The service's MIME detector: libmagic over the first 4 KiB of a regular
// file below a backup set's I/O path.
#pragma once

#include <memory>

#include "fs/fs.h"
#include "logger/logger.h"
#include "mime/magicmime.h"
#include "types/types.h"

namespace mime {

inline constexpr size_t kMimeReadSize = 4096;

struct Params {
  std::shared_ptr<logger::Logger> Logger;
  std::shared_ptr<fs::FileSystem> FS;
  std::shared_ptr<fs::FileSystem> UserFS;  // for entries flagged encrypted; may be none
  std::shared_ptr<magicmime::types::MagicMimePool> MagicMimePool;
  std::shared_ptr<::types::Fset> Fset;
};

// "MagicMimePool not provided" without a pool.
kit::Result<std::shared_ptr<::types::MimeDetector>> NewMimeTypeDetector(const Params& p);

}  // namespace mime
