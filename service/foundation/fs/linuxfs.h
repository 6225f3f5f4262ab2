// The file system of this platform: the base plus stat records, listings,
// special files and attribute restore.
#pragma once

#include <string>

#include "fs/generic.h"
#include "statlib/statlib.h"

namespace linuxfs {

using statlib::UnmarshalACLv3;

// A link, pipe, socket or device node, by path; nothing is opened.
class refSpecialFile : public fs::FileV2 {
 public:
  refSpecialFile(std::string path, uint32_t perm, types::ObjType type)
      : path_(std::move(path)), perm_(perm), type_(type) {}
  kit::Error Close() override { return nullptr; }
  std::string Name() const override { return path_; }
  fs::Ret<uint64_t> ReadAt(std::span<char> buf, int64_t off) override;
  // Link target, device information text, or nothing for pipes and sockets.
  kit::Result<kit::Bytes> ReadSpecial() override;
  fs::Ret<types::FileInfo> Stat() override;
  kit::Error Sync() override;
  fs::Ret<uint64_t> WriteAt(std::span<const char> buf, int64_t off) override;
  // Creates the object from ReadSpecial's bytes; the count is always 0.
  fs::Ret<uint64_t> WriteSpecial(const kit::Bytes& data) override;
  fs::Ret<kit::Bytes> GetXAttrs() override;
  kit::Error SetXAttrs(const kit::Bytes& blob) override;

  uint32_t perm() const { return perm_; }
  types::ObjType type() const { return type_; }

 private:
  std::string path_;
  uint32_t perm_;  // mode word
  types::ObjType type_;
};

struct DeviceFileInfo {
  uint64_t dev = 0;  // as written: a 32-bit number sign-extended to 64 bits
  int64_t mode = 0;
};
// Parses "<mode>:<device number>". The device number is read as written,
// unsigned, and a signed form is accepted too.
kit::Result<DeviceFileInfo> DecodeDeviceFileInfo(const kit::Bytes& text);
// The device information text of a node.
std::string EncodeDeviceFileInfo(uint32_t mode, uint64_t dev);

// Stateless; one value may serve any number of callers.
class LinuxFS : public generic::RefFs {
 public:
  kit::Result<fs::FilePtr> CreateSpecial(const std::string& path, types::ObjType t) override;
  fs::Ret<types::FSDirEntry> LookupPath(const std::string& path, bool skipAttrs) override;
  fs::Ret<types::FileInfo> Lstat(const std::string& path, bool skipAttrs) override;
  kit::Result<fs::FilePtr> OpenSpecial(const std::string& path, types::ObjType t) override;
  kit::Result<std::vector<types::FSDirEntry>> ReadDir(const std::string& path) override;
  kit::Error SetStat(const std::string& path, const types::FileInfo& info, types::AttrRestoreOption opt) override;
};

inline constexpr size_t kReadDirReserve = 1024;
inline constexpr types::AttrRestoreOption kSkipOwnerAndMode = 1;

}  // namespace linuxfs
