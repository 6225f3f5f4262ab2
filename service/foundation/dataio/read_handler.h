// How backup reads the objects it backs up: a handler per backup set prepares
// one object at a time below the set's I/O folder and hands back a handle for
// its stat, data, special payload and extended attributes.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "fs/fs.h"
#include "kit/error.h"
#include "kit/result.h"
#include "types/types.h"

namespace logger {
class Logger;
}  // namespace logger

namespace dataio {

// The object to read.
struct BackupObjParams {
  std::string RelPath;  // relative to the set's I/O folder; "." is the folder itself
  types::ObjType ObjType = types::ObjType::Unknown;
  types::EntryFlag Flag = 0;  // bit 0: encrypted on disk
  kit::Bytes ObjCtx;          // carried, not read here
};

struct StatResult {
  int64_t Mtime = 0;  // seconds
  uint64_t Size = 0;
};

class BackupFile {
 public:
  virtual ~BackupFile() = default;
  // Closes the object; the backup error of the object is not used.
  virtual kit::Error Commit(const kit::Error& backupErr) = 0;
  virtual kit::Result<kit::Bytes> GetEAttr() = 0;
  virtual kit::Result<StatResult> GetStat() = 0;
  virtual fs::Ret<uint64_t> ReadAt(std::span<char> buf, uint64_t off) = 0;
  virtual kit::Result<kit::Bytes> ReadSpecial() = 0;
};

class BackupFileV2 : public BackupFile {
 public:
  // Attributes that cannot be read are logged and give no bytes, no error.
  virtual kit::Result<kit::Bytes> GetXAttrs() = 0;
};

class ReadHandler {
 public:
  virtual ~ReadHandler() = default;
  virtual kit::Result<kit::Bytes> GetID(const std::string& path, const std::string& text) = 0;
  virtual kit::Result<std::unique_ptr<BackupFile>> Prepare(const BackupObjParams& params) = 0;
};

// A handler over fsys for the set, without a user-level file system.
std::unique_ptr<ReadHandler> NewReadHandler(std::shared_ptr<fs::FileSystem> fsys, std::shared_ptr<types::Fset> fset,
                                            std::shared_ptr<logger::Logger> logger);

inline constexpr const char* kEncryptedNotSupported =
    "encrypted files are not supported, pass userLevelFsys to support encrypted files";
inline constexpr const char* kUndefinedFileType = "undefined file type";

class readHandle : public ReadHandler {
 public:
  readHandle(std::shared_ptr<fs::FileSystem> fsys, std::shared_ptr<types::Fset> fset,
             std::shared_ptr<fs::FileSystem> userLevelFsys, std::shared_ptr<logger::Logger> logger)
      : fsys_(std::move(fsys)), fset_(std::move(fset)), userLevelFsys_(std::move(userLevelFsys)),
        logger_(std::move(logger)) {}
  kit::Result<kit::Bytes> GetID(const std::string& path, const std::string& text) override;
  kit::Result<std::unique_ptr<BackupFile>> Prepare(const BackupObjParams& params) override;

 private:
  std::shared_ptr<fs::FileSystem> fsys_;
  std::shared_ptr<types::Fset> fset_;
  std::shared_ptr<fs::FileSystem> userLevelFsys_;  // for encrypted files; none here
  std::shared_ptr<logger::Logger> logger_;
};

// One prepared object; used by one worker at a time, from Prepare to Commit.
class readFileHandle : public BackupFileV2 {
 public:
  readFileHandle(BackupObjParams params, std::shared_ptr<fs::FileSystem> fsys, std::shared_ptr<types::Fset> fset,
                 fs::FilePtr file, std::shared_ptr<logger::Logger> logger)
      : params_(std::move(params)), fsys_(std::move(fsys)), fset_(std::move(fset)), fileFD_(std::move(file)),
        logger_(std::move(logger)) {}
  kit::Error Commit(const kit::Error& backupErr) override;
  kit::Result<kit::Bytes> GetEAttr() override;
  kit::Result<StatResult> GetStat() override;
  fs::Ret<uint64_t> ReadAt(std::span<char> buf, uint64_t off) override;
  kit::Result<kit::Bytes> ReadSpecial() override;
  kit::Result<kit::Bytes> GetXAttrs() override;

 private:
  BackupObjParams params_;
  std::shared_ptr<fs::FileSystem> fsys_;  // the one the object was opened on
  std::shared_ptr<types::Fset> fset_;
  fs::FilePtr fileFD_;
  std::shared_ptr<logger::Logger> logger_;
};

}  // namespace dataio
