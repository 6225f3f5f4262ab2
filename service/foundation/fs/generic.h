// The platform-neutral base of the file system: error classification, the
// descriptor handle with its retrying read, the folder handle, and the base
// file system that the platform implementation extends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "fs/fs.h"

namespace generic {

// File-level error codes.
inline constexpr int64_t kFsErrUnknown = 300000;
inline constexpr int64_t kFsErrNotExist = 300001;
inline constexpr int64_t kFsErrIO = 300003;
inline constexpr int64_t kFsErrPermission = 300004;
inline constexpr int64_t kFsErrNameTooLong = 300007;
inline constexpr int64_t kFsErrNoSpace = 300011;

inline constexpr int kReadRetries = 10;
inline constexpr std::chrono::milliseconds kReadFirstDelay{10};

// The code of the first system error number in err's chain.
int64_t GetFSErrorCode(const kit::Error& err);
// errors::FsError of err with its code.
kit::Error FsErr(kit::Error err);

// End of file, as reads report it.
const kit::Error& ErrEOF();
bool IsEOF(const kit::Error& err);

// What a handle answers for an operation it does not have, and what the
// base answers for the operations only a platform gives.
inline constexpr const char* kHandleNotImplemented = "not implemented";
inline constexpr const char* kFsNotImplemented = "Not Implemented";

// The system calls ReadRecovery makes; tests script them.
struct ReadHooks {
  std::function<ssize_t(int fd, void* buf, size_t n, off_t off)> pread;
  std::function<void(std::chrono::milliseconds)> sleep;
};
const ReadHooks& SystemReadHooks();

// Up to 10 more positional reads, with a back-off from 10 ms, to fill the
// rest of buf after `read` bytes.
fs::Ret<uint64_t> ReadRecovery(int fd, std::span<char> buf, int64_t off, uint64_t read,
                               const ReadHooks& hooks = SystemReadHooks());

// A handle on an open descriptor.
class refFile : public fs::FileV2 {
 public:
  refFile(int fd, std::string path, uint32_t perm, const ReadHooks& hooks = SystemReadHooks())
      : fd_(fd), path_(std::move(path)), perm_(perm), hooks_(hooks) {}
  ~refFile() override;
  refFile(const refFile&) = delete;
  refFile& operator=(const refFile&) = delete;

  kit::Error Close() override;
  std::string Name() const override { return path_; }
  fs::Ret<uint64_t> ReadAt(std::span<char> buf, int64_t off) override;
  kit::Result<kit::Bytes> ReadSpecial() override;
  fs::Ret<types::FileInfo> Stat() override;
  kit::Error Sync() override;
  fs::Ret<uint64_t> WriteAt(std::span<const char> buf, int64_t off) override;
  fs::Ret<uint64_t> WriteSpecial(const kit::Bytes& data) override;
  fs::Ret<kit::Bytes> GetXAttrs() override;
  kit::Error SetXAttrs(const kit::Bytes& blob) override;

  int fd() const { return fd_; }
  uint32_t perm() const { return perm_; }

 private:
  int fd_;  // -1 once closed
  std::string path_;
  uint32_t perm_;  // mode word it was opened with
  const ReadHooks& hooks_;
};

// A folder, by path only; opening it makes no system call.
class refFolder : public fs::FileV2 {
 public:
  explicit refFolder(std::string path) : path_(std::move(path)) {}
  kit::Error Close() override { return nullptr; }
  std::string Name() const override { return path_; }
  fs::Ret<uint64_t> ReadAt(std::span<char> buf, int64_t off) override;
  kit::Result<kit::Bytes> ReadSpecial() override;
  fs::Ret<types::FileInfo> Stat() override;
  kit::Error Sync() override;
  fs::Ret<uint64_t> WriteAt(std::span<const char> buf, int64_t off) override;
  fs::Ret<uint64_t> WriteSpecial(const kit::Bytes& data) override;
  fs::Ret<kit::Bytes> GetXAttrs() override;
  kit::Error SetXAttrs(const kit::Bytes& blob) override;

 private:
  std::string path_;
};

// The base's special file: the platform replaces it.
class refSpecialFile : public fs::FileV2 {
 public:
  kit::Error Close() override;
  std::string Name() const override { return {}; }
  fs::Ret<uint64_t> ReadAt(std::span<char> buf, int64_t off) override;
  kit::Result<kit::Bytes> ReadSpecial() override;
  fs::Ret<types::FileInfo> Stat() override;
  kit::Error Sync() override;
  fs::Ret<uint64_t> WriteAt(std::span<const char> buf, int64_t off) override;
  fs::Ret<uint64_t> WriteSpecial(const kit::Bytes& data) override;
  fs::Ret<kit::Bytes> GetXAttrs() override;
  kit::Error SetXAttrs(const kit::Bytes& blob) override;
};

// Opens path with flags (close-on-exec added) and the mode word's permission.
kit::Result<fs::FilePtr> NewRefFile(const std::string& path, int flags, uint32_t modeWord);

// Stateless; one value may serve any number of callers.
class RefFs : public fs::FileSystem {
 public:
  kit::Error CloseVolumeHandle(fs::VolumeHandle h) override;
  kit::Result<fs::FilePtr> Create(const std::string& path) override;
  kit::Result<fs::FilePtr> CreateSpecial(const std::string& path, types::ObjType t) override;
  kit::Result<kit::Bytes> GetID(const std::string& path) override;
  kit::Result<std::vector<std::string>> GetPathByFileID(fs::VolumeHandle h, const std::string& text,
                                                        const kit::Bytes& id) override;
  kit::Result<fs::VolumeHandle> GetVolumeHandle(const std::string& path) override;
  fs::Ret<types::FSDirEntry> LookupPath(const std::string& path, bool skipAttrs) override;
  fs::Ret<types::FileInfo> Lstat(const std::string& path, bool skipAttrs) override;
  kit::Error Mkdir(const std::string& path, uint32_t modeWord) override;
  kit::Error MkdirAll(const std::string& path, uint32_t modeWord) override;
  kit::Result<fs::FilePtr> Open(const std::string& path) override;
  kit::Result<fs::FilePtr> OpenFile(const std::string& path, int flags, uint32_t modeWord) override;
  kit::Result<fs::FilePtr> OpenFolder(const std::string& path) override;
  kit::Result<fs::FilePtr> OpenSpecial(const std::string& path, types::ObjType t) override;
  kit::Result<std::vector<types::FSDirEntry>> ReadDir(const std::string& path) override;
  kit::Error Remove(const std::string& path) override;
  kit::Error RemoveAll(const std::string& path) override;
  kit::Error Rename(const std::string& from, const std::string& to) override;
  kit::Error SetStat(const std::string& path, const types::FileInfo& info, types::AttrRestoreOption opt) override;
  kit::Error SetWalkType(types::WalkType w) override;
};

}  // namespace generic
