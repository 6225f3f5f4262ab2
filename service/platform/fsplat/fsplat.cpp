#include "fsplat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace fsplat {
namespace {

Timespec FromStatx(const struct statx_timestamp& t) { return Timespec{t.tv_sec, t.tv_nsec}; }

// Linux attribute namespaces.
constexpr std::string_view kNamespaces[] = {"security.", "system.", "trusted.", "user."};
constexpr std::string_view kUser = "user.";

bool HasNamespace(std::string_view name) {
  for (auto ns : kNamespaces) {
    if (name.substr(0, ns.size()) == ns) return true;
  }
  return false;
}

}  // namespace

int Lstat(const std::string& path, StatBuf& out) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return errno;
  out.mode = sx.stx_mode;
  out.uid = sx.stx_uid;
  out.gid = sx.stx_gid;
  out.size = sx.stx_size;
  out.blocks = static_cast<int64_t>(sx.stx_blocks);
  out.dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.ino = sx.stx_ino;
  out.rdev = ::makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  out.atime = FromStatx(sx.stx_atime);
  out.mtime = FromStatx(sx.stx_mtime);
  out.ctime = FromStatx(sx.stx_ctime);
  out.btime = (sx.stx_mask & STATX_BTIME) ? FromStatx(sx.stx_btime) : Timespec{};
  return 0;
}

int SetBirthTime(const std::string& path, Timespec) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

int FullFsync(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int RenameWith(const std::string& from, const std::string& to, const IdentifyFn& identify) {
  ObjectID dst;
  if (identify(to, dst) == 0 && dst.isDir) {
    ObjectID src;
    if (int e = identify(from, src)) return e;
    if (src.dev != dst.dev || src.ino != dst.ino) return EEXIST;
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int Rename(const std::string& from, const std::string& to) {
  return RenameWith(from, to, [](const std::string& path, ObjectID& out) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    out = ObjectID{S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return 0;
  });
}

std::optional<uint32_t> DeviceNumber32(uint64_t rdev) {
  uint64_t major = ::major(rdev), minor = ::minor(rdev);
  if (major >= (1u << 12) || minor >= (1u << 20)) return std::nullopt;
  return static_cast<uint32_t>((minor & 0xff) | (major << 8) | ((minor & ~uint64_t{0xff}) << 12));
}

uint64_t DeviceFromNumber32(uint32_t dev32) {
  uint32_t major = (dev32 >> 8) & 0xfff;
  uint32_t minor = (dev32 & 0xff) | ((dev32 >> 12) & 0xfff00);
  return ::makedev(major, minor);
}

std::string XattrNameToSystem(std::string_view name) {
  if (HasNamespace(name)) return std::string(name);
  return std::string(kUser) + std::string(name);
}

std::string XattrNameFromSystem(std::string_view sysName) {
  if (sysName.substr(0, kUser.size()) == kUser) {
    std::string_view rest = sysName.substr(kUser.size());
    // "user.system.x" must not come back as "system.x".
    if (!HasNamespace(rest)) return std::string(rest);
  }
  return std::string(sysName);
}

ssize_t LListXattr(const std::string& path, char* buf, size_t size) {
  ssize_t n = ::llistxattr(path.c_str(), buf, size);
  return n < 0 ? -errno : n;
}

ssize_t FListXattr(int fd, char* buf, size_t size) {
  ssize_t n = ::flistxattr(fd, buf, size);
  return n < 0 ? -errno : n;
}

ssize_t LGetXattr(const std::string& path, const std::string& name, char* buf, size_t size) {
  ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), buf, size);
  return n < 0 ? -errno : n;
}

ssize_t FGetXattr(int fd, const std::string& name, char* buf, size_t size) {
  ssize_t n = ::fgetxattr(fd, name.c_str(), buf, size);
  return n < 0 ? -errno : n;
}

int LSetXattr(const std::string& path, const std::string& name, std::string_view value) {
  return ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : -errno;
}

int FSetXattr(int fd, const std::string& name, std::string_view value) {
  return ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : -errno;
}

}  // namespace fsplat
