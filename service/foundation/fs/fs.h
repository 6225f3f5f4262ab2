// The one interface through which the service touches the local disk, the
// handles it returns, and the records stored with every object (mode word,
// ACL record, attribute pair).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kit/error.h"
#include "kit/fields.h"
#include "kit/result.h"
#include "kit/slice.h"
#include "types/types.h"

namespace fs {

// A value that comes back together with an error: a partial count, the
// attributes read so far, a partly filled stat record.
template <class T>
struct Ret {
  T value{};
  kit::Error err;
};

// An opaque volume handle; nothing on this platform makes one.
using VolumeHandle = uintptr_t;

// Version-3 ACL record: the system mode, owner and group.
struct UnixACL {
  uint32_t Mode = 0;
  uint32_t UID = 0;
  uint32_t GID = 0;

  static constexpr const char* kKitName = "UnixACL";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(UnixACL, Mode).Mp("Mode"), KIT_FIELD(UnixACL, UID).Mp("UID"),
                       KIT_FIELD(UnixACL, GID).Mp("GID"));
  }
  friend bool operator==(const UnixACL&, const UnixACL&) = default;
};

// One extended attribute as the attribute blob stores it.
struct Xattr {
  std::string Xkey;
  kit::Bytes Xvalue = kit::Bytes::Empty();  // binary, never nil

  static constexpr const char* kKitName = "Xattr";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(Xattr, Xkey).Mp("a"), KIT_FIELD(Xattr, Xvalue).Mp("b"));
  }
  friend bool operator==(const Xattr&, const Xattr&) = default;
};

// Converts a system mode (type, permission, set-id and sticky bits) to the
// portable mode word of types::ActiveAttr::Mode.
uint32_t ModeWordFromSys(uint32_t sysMode);
// The permission, set-id and sticky bits of a mode word as a system mode.
uint32_t SysPermFromModeWord(uint32_t modeWord);

// A handle on one object. Used by one task at a time; the caller closes it.
class File {
 public:
  virtual ~File() = default;
  virtual kit::Error Close() = 0;
  virtual std::string Name() const = 0;
  virtual Ret<uint64_t> ReadAt(std::span<char> buf, int64_t off) = 0;
  virtual kit::Result<kit::Bytes> ReadSpecial() = 0;
  virtual Ret<types::FileInfo> Stat() = 0;
  virtual kit::Error Sync() = 0;
  virtual Ret<uint64_t> WriteAt(std::span<const char> buf, int64_t off) = 0;
  virtual Ret<uint64_t> WriteSpecial(const kit::Bytes& data) = 0;
};

// A handle that also reads and writes the object's attribute blob. Callers
// that need attributes ask a File for this view (dynamic_cast).
class FileV2 : public File {
 public:
  virtual Ret<kit::Bytes> GetXAttrs() = 0;
  virtual kit::Error SetXAttrs(const kit::Bytes& blob) = 0;
};

using FilePtr = std::unique_ptr<File>;

// Open flags of OpenFile are the system's open flags.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual kit::Error CloseVolumeHandle(VolumeHandle h) = 0;
  virtual kit::Result<FilePtr> Create(const std::string& path) = 0;
  virtual kit::Result<FilePtr> CreateSpecial(const std::string& path, types::ObjType t) = 0;
  virtual kit::Result<kit::Bytes> GetID(const std::string& path) = 0;
  virtual kit::Result<std::vector<std::string>> GetPathByFileID(VolumeHandle h, const std::string& text,
                                                                const kit::Bytes& id) = 0;
  virtual kit::Result<VolumeHandle> GetVolumeHandle(const std::string& path) = 0;
  virtual Ret<types::FSDirEntry> LookupPath(const std::string& path, bool skipAttrs) = 0;
  virtual Ret<types::FileInfo> Lstat(const std::string& path, bool skipAttrs) = 0;
  virtual kit::Error Mkdir(const std::string& path, uint32_t modeWord) = 0;
  virtual kit::Error MkdirAll(const std::string& path, uint32_t modeWord) = 0;
  virtual kit::Result<FilePtr> Open(const std::string& path) = 0;
  virtual kit::Result<FilePtr> OpenFile(const std::string& path, int flags, uint32_t modeWord) = 0;
  virtual kit::Result<FilePtr> OpenFolder(const std::string& path) = 0;
  virtual kit::Result<FilePtr> OpenSpecial(const std::string& path, types::ObjType t) = 0;
  virtual kit::Result<std::vector<types::FSDirEntry>> ReadDir(const std::string& path) = 0;
  virtual kit::Error Remove(const std::string& path) = 0;
  virtual kit::Error RemoveAll(const std::string& path) = 0;
  virtual kit::Error Rename(const std::string& from, const std::string& to) = 0;
  virtual kit::Error SetStat(const std::string& path, const types::FileInfo& info,
                             types::AttrRestoreOption opt) = 0;
  virtual kit::Error SetWalkType(types::WalkType w) = 0;
};

}  // namespace fs
