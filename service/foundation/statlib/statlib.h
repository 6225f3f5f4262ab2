// One path as the service's stat record and back: lstat with captured
// attributes (owner name, version-3 ACL record, mode words, on-demand flag),
// object-type classification, the owner-name cache, ACL records, and the
// restore of times, ownership and mode.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fs/fs.h"
#include "kit/error.h"
#include "kit/result.h"
#include "types/types.h"

namespace statlib {

inline constexpr uint8_t kACLVersion3 = 3;
inline constexpr std::string_view kOneDrivePathPart = "/Library/CloudStorage/OneDrive-";
inline constexpr std::string_view kOneDriveRecallAttr = "com.microsoft.OneDrive.RecallOnOpen";

// The stat record of the path itself (links are not followed). A failed
// attribute step still returns what was filled, with the error.
fs::Ret<types::FileInfo> Lstat(const std::string& path, bool skipAttrs);

types::ObjType GetObjType(uint32_t modeWord);

kit::Result<kit::Bytes> MarshalACLv3(const fs::UnixACL& acl);
kit::Result<fs::UnixACL> UnmarshalACLv3(const kit::Bytes& buf);
// The version-1 text: one enclosing character at each end, three
// comma-separated numbers (mode, user id, group id).
kit::Result<fs::UnixACL> UnmarshalACLv1(const kit::Bytes& buf);

// Account full names by user id; one per process, never emptied.
class FileOwner {
 public:
  // The full name cut at its first comma; empty (and cached) when unknown.
  std::string Name(uint32_t uid);

 private:
  std::shared_mutex mu_;
  std::unordered_map<uint32_t, std::string> names_;
};
FileOwner& Owners();

// Permission, set-id and sticky bits of sysMode onto the path itself.
kit::Error SetMode(const std::string& path, uint32_t sysMode);
// Creation time of the path itself; an errno error on failure.
kit::Error SetCreationTime(const std::string& path, int64_t sec, int64_t nsec);

struct DeviceInfo {
  uint64_t dev = 0;  // the 32-bit device number sign-extended to 64 bits
  uint32_t mode = 0;
};
kit::Result<DeviceInfo> ReadDeviceInfo(const std::string& path);

// The record's modification (and access) time onto the path (not for links, devices, sockets, pipes).
kit::Error RestoreMtime(const std::string& path, const types::FileInfo& info);
// Times of the record onto the path (not for links, devices, sockets, pipes).
kit::Error RestoreTimes(const std::string& path, const types::FileInfo& info);
// Owner, group and mode of the record's ACL onto the path.
kit::Error RestoreOwnership(const std::string& path, const types::FileInfo& info);

}  // namespace statlib

namespace utils {
// SHA-1 of an ACL record, 20 bytes.
kit::Result<kit::Bytes> ACLSum(const kit::Bytes& acl);
}  // namespace utils
