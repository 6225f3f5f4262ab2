// How restore writes the objects it restores: a handler per restore path maps
// snapshot paths to local targets below base directories and hands back a
// write handle per object. Files and special files are written into a
// ".restored" sibling that the commit renames over the target; folders are
// created in place. Nothing is written outside a base directory or through a
// symbolic link below one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "kit/error.h"
#include "kit/result.h"
#include "types/types.h"

namespace logger {
class Logger;
}  // namespace logger

namespace dataio {

// Re-encrypts a restored file in place (option 5). No production
// implementation: option 5 is refused without one.
class Encryption {
 public:
  virtual ~Encryption() = default;
  virtual kit::Error Encrypt(const std::string& path) = 0;
};

// File restore options.
inline constexpr types::FileRestoreOption Overwrite = 1;
inline constexpr types::FileRestoreOption SkipExisting = 2;
inline constexpr types::FileRestoreOption RenameExisting = 3;
inline constexpr types::FileRestoreOption SkipIfNewer = 4;
inline constexpr types::FileRestoreOption OverwriteAndEncrypt = 5;

struct WriteConfig {
  std::map<std::string, std::string> BaseDirMap;  // snapshot path prefix -> local base directory
  bool PreserveUpwardDirectoryPath = false;
  types::FileRestoreOption FileRestoreOption = Overwrite;
  std::vector<std::string> RestorePaths;
  bool SkipFset = false;
  types::AttrRestoreOption AttrRestoreOption = 0;
  std::shared_ptr<dataio::Encryption> Encryption;  // none in this system
  uint32_t NOpenFolder = 0;      // 0: 1000; at most 5000
  uint32_t NSetStatAndAttr = 0;  // 0: 1000; at most 5000
};

struct RestoreObjParams {
  std::string Path;  // absolute snapshot path
  types::ObjType ObjType = types::ObjType::Unknown;
  int64_t Mtime = 0;  // seconds
  bool IsResume = false;
  uint64_t Size = 0;
  std::optional<types::ActiveAttr> ActiveAttr;
  kit::Bytes XAttrs;
  kit::Bytes ParentCtx;
  std::optional<types::ActiveAttr> ParentActiveAttr;
  kit::Bytes ParentXAttrs;
};

// The shared value of every "not implemented" answer of a handle.
const kit::Error& ErrNotImplemented();

class RestoreFile {
 public:
  virtual ~RestoreFile() = default;
  // Ends the object with its restore outcome.
  virtual kit::Error Commit(const kit::Error& restoreErr) = 0;
  // After a successful Commit; stat and attr must be given.
  virtual kit::Error SetStatAndAttr(const types::Stat* stat, const types::ActiveAttr* attr, const kit::Bytes& unused) = 0;
  virtual kit::Error Sync() = 0;
  // Positional: several tasks may write different ranges of one handle.
  virtual fs::Ret<uint64_t> WriteAt(std::span<const char> data, uint64_t off) = 0;
  virtual kit::Error WriteSpecial(const kit::Bytes& payload) = 0;
};

class RestoreFileV2 : public RestoreFile {
 public:
  virtual kit::Result<kit::Bytes> GetCtx() = 0;
  virtual kit::Error SetXAttrs(const kit::Bytes& xattrs) = 0;
};

class WriteHandler {
 public:
  virtual ~WriteHandler() = default;
  virtual kit::Result<std::shared_ptr<RestoreFile>> Prepare(const RestoreObjParams& p) = 0;
};

class WriteHandlerV2 : public WriteHandler {
 public:
  // With upward paths preserved, every parent folder of the restore paths
  // (descending byte order); otherwise empty.
  virtual std::vector<std::string> GetRestorePathParentsList() = 0;
};

kit::Result<std::shared_ptr<WriteHandler>> NewWriteHandler(std::shared_ptr<fs::FileSystem> fsys,
                                                           std::shared_ptr<logger::Logger> logger, WriteConfig cfg);

}  // namespace dataio
