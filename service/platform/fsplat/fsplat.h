// The file-system services the service takes from macOS, done the Linux way in
// one place: stat with birth time, extended-attribute names, full flush,
// device numbers, creation time and the rename rule. Every call reports a
// failure as an errno value (by its name, never by a number of the other
// platform); nothing here follows a final symbolic link unless it says so.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fsplat {

struct Timespec {
  int64_t sec = 0;
  int64_t nsec = 0;
  int64_t Nanos() const { return sec * 1000000000 + nsec; }
};

// One lstat, birth time included.
struct StatBuf {
  uint32_t mode = 0;  // type and permission bits
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  int64_t blocks = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t rdev = 0;  // the system's device number of a device node
  Timespec atime, mtime, ctime;
  Timespec btime;  // zero when the file system keeps no birth time
};

// lstat of the path; 0 or an errno value.
int Lstat(const std::string& path, StatBuf& out);

// Birth time cannot be set on Linux. This checks that the path (itself, not a
// link's target) exists, so a missing object still fails as it would where the
// call exists, and otherwise leaves the object unchanged. 0 or an errno value.
int SetBirthTime(const std::string& path, Timespec t);

// Flushes a descriptor to stable storage (the full flush of the other
// platform is fsync here); an interrupted call is repeated. 0 or an errno.
int FullFsync(int fd);

// A rename that refuses to replace an existing directory (EEXIST) unless both
// names are the same object (on a case-insensitive volume, a rename that only
// changes letter case); Linux would silently replace an empty one.
int Rename(const std::string& from, const std::string& to);

// Which object a name stands for, as the rename rule compares them.
struct ObjectID {
  bool isDir = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
};
// 0 and the object, or an errno value.
using IdentifyFn = std::function<int(const std::string& path, ObjectID& out)>;
// Rename with the names resolved by identify (lstat in production; tests
// give it a volume this platform does not have).
int RenameWith(const std::string& from, const std::string& to, const IdentifyFn& identify);

// The 32-bit device number stored with a device node. Linux's own 32-bit
// encoding; empty when the node's number does not fit it.
std::optional<uint32_t> DeviceNumber32(uint64_t rdev);
// The system device number of a stored 32-bit one.
uint64_t DeviceFromNumber32(uint32_t dev32);

// Attribute names are kept in the form of the platform the product comes
// from: a Linux "user." name is stored without its prefix (unless what is
// left would itself look like a Linux name), and a stored name is put into
// "user." unless it already names a Linux namespace. Every stored name maps
// back to the system name it came from.
std::string XattrNameToSystem(std::string_view name);
std::string XattrNameFromSystem(std::string_view sysName);

// Raw attribute calls, by path without following a final link, or through a
// descriptor. Names are system names. Sizes, or -errno.
ssize_t LListXattr(const std::string& path, char* buf, size_t size);
ssize_t FListXattr(int fd, char* buf, size_t size);
ssize_t LGetXattr(const std::string& path, const std::string& name, char* buf, size_t size);
ssize_t FGetXattr(int fd, const std::string& name, char* buf, size_t size);
int LSetXattr(const std::string& path, const std::string& name, std::string_view value);
int FSetXattr(int fd, const std::string& name, std::string_view value);

}  // namespace fsplat
