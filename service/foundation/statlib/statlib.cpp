#include "statlib/statlib.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <vector>

#include "platform/fsplat/fsplat.h"
#include "types/msgpack.h"
#include "xattrlib/xattrlib.h"

namespace statlib {
namespace {

constexpr int64_t kNanos = 1000000000;

// Objects whose times, owner and mode restore leaves alone (links are handled
// on their own).
bool IsSpecial(types::ObjType t) {
  switch (t) {
    case types::ObjType::BlockDevice:
    case types::ObjType::CharDevice:
    case types::ObjType::Socket:
    case types::ObjType::Pipe:
    case types::ObjType::SoftLinkFile:
    case types::ObjType::SoftLinkFolder:
    case types::ObjType::JunctionPoint:
    case types::ObjType::ReparsePoint:
      return true;
    default:
      return false;
  }
}

struct timespec ToTimespec(int64_t nanos) {
  int64_t sec = nanos / kNanos, ns = nanos % kNanos;
  if (ns < 0) {
    ns += kNanos;
    --sec;
  }
  return timespec{static_cast<time_t>(sec), static_cast<long>(ns)};
}

kit::Result<bool> OnDemand(const std::string& path, const fsplat::StatBuf& st, types::ObjType type) {
  if (type != types::ObjType::RegularFile || st.size == 0 || st.blocks > 0) return false;
  if (path.find(kOneDrivePathPart) != std::string::npos) return true;
  auto target = xattrlib::PathTarget(path);
  auto names = xattrlib::ListNames(*target);
  if (!names.ok()) return names.error();
  for (const auto& n : *names) {
    if (n == kOneDriveRecallAttr) return true;
  }
  return false;
}

kit::Error ParseUint32(std::string_view text, uint32_t& out) {
  size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
  std::string_view t = b == std::string_view::npos ? std::string_view() : text.substr(b, e - b + 1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec == std::errc::result_out_of_range) return kit::New("parsing \"" + std::string(t) + "\": value out of range");
  if (ec != std::errc() || p != t.data() + t.size() || t.empty())
    return kit::New("parsing \"" + std::string(t) + "\": invalid syntax");
  return nullptr;
}

}  // namespace

types::ObjType GetObjType(uint32_t m) {
  using types::ObjType;
  constexpr uint32_t kTypeBits = types::ModeDir | types::ModeSymlink | types::ModeNamedPipe | types::ModeSocket |
                                 types::ModeDevice | types::ModeCharDevice;
  if (m & types::ModeDir) return ObjType::Folder;
  if ((m & kTypeBits) == 0) return ObjType::RegularFile;
  if (m & types::ModeSymlink) return ObjType::SoftLinkFile;
  if (m & types::ModeSocket) return ObjType::Socket;
  if (m & types::ModeNamedPipe) return ObjType::Pipe;
  if (m & types::ModeCharDevice) return ObjType::CharDevice;
  if (m & types::ModeDevice) return ObjType::BlockDevice;
  return ObjType::Unknown;
}

std::string FileOwner::Name(uint32_t uid) {
  {
    std::shared_lock lock(mu_);
    if (auto it = names_.find(uid); it != names_.end()) return it->second;
  }
  std::string name;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_gecos) {
    name = found->pw_gecos;
    name = name.substr(0, name.find(','));
  }
  std::unique_lock lock(mu_);
  names_[uid] = name;
  return name;
}

FileOwner& Owners() {
  static FileOwner owners;
  return owners;
}

kit::Result<kit::Bytes> MarshalACLv3(const fs::UnixACL& acl) {
  auto r = kit::mp::Marshal(acl);
  if (!r.ok()) return kit::Wrap(r.error(), "failed to marshal acl");
  return kit::Bytes(std::move(*r));
}

kit::Result<fs::UnixACL> UnmarshalACLv3(const kit::Bytes& buf) {
  fs::UnixACL acl;
  if (kit::Error e = msgpack::unmarshal(buf.view(), acl, msgpack::kMaxReadSize))
    return kit::Wrap(e, "failed to unmarshal aclBuf");
  return acl;
}

kit::Result<fs::UnixACL> UnmarshalACLv1(const kit::Bytes& buf) {
  if (buf.empty()) return kit::New("empty aclBuf found");
  if (buf.size() < 2) return kit::New("invalid format of aclBuf found, length=" + std::to_string(buf.size()));
  std::string_view body = buf.view().substr(1, buf.size() - 2);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t comma = body.find(',', start);
    parts.push_back(body.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 3)
    return kit::New("invalid format of aclBuf found, wantLen=3, gotLen=" + std::to_string(parts.size()));
  uint32_t v[3];
  for (int i = 0; i < 3; ++i) {
    if (kit::Error e = ParseUint32(parts[i], v[i])) return kit::Wrap(e, "failed to parse uint");
  }
  return fs::UnixACL{v[0], v[1], v[2]};
}

fs::Ret<types::FileInfo> Lstat(const std::string& path, bool skipAttrs) {
  fs::Ret<types::FileInfo> out;
  fsplat::StatBuf st;
  if (int e = fsplat::Lstat(path, st)) {
    out.err = kit::Wrap(kit::FromErrno(e), "failed to open file for stat, path=" + path);
    return out;
  }
  types::FileInfo& fi = out.value;
  uint32_t modeWord = fs::ModeWordFromSys(st.mode);
  fi.Stat.Mtime = st.mtime.sec;
  fi.Stat.NanoMtime = st.mtime.Nanos();
  fi.Stat.Size = st.size;
  fi.Stat.DUSize = 0;
  fi.Type = GetObjType(modeWord);
  fi.Flag = 0;
  if (skipAttrs) return out;

  bool onDemand = false;
  auto od = OnDemand(path, st, fi.Type);
  if (od.ok()) {
    onDemand = *od;
  } else {
    fi.Err = kit::Wrap(od.error(), "failed to check onedrive on-demand status for path=" + path);
  }

  auto acl = MarshalACLv3(fs::UnixACL{st.mode, st.uid, st.gid});
  if (!acl.ok()) {
    out.err = kit::Wrap(kit::Wrap(acl.error(), "failed to get acl"), "failed to get attrs for path=" + path);
    return out;
  }
  types::ActiveAttr& a = fi.Attrs;
  a.NanoCreationTime = st.btime.Nanos();
  a.CreationTime = st.btime.sec;
  a.NanoAccessTime = st.atime.Nanos();
  a.NanoChangeTime = st.ctime.Nanos();
  a.NanoMtime = st.mtime.Nanos();
  a.OwnerName = Owners().Name(st.uid);
  a.ACL = std::move(*acl);
  a.ACLVer = kACLVersion3;
  a.Mode = modeWord;
  a.SysMode = st.mode & 0xffff;
  a.OneDriveOnDemand = onDemand;
  return out;
}

kit::Error SetMode(const std::string& path, uint32_t sysMode) {
  // Never through a link: a link swapped in would hand its target our mode.
  for (;;) {
    if (::fchmodat(AT_FDCWD, path.c_str(), sysMode & 07777, AT_SYMLINK_NOFOLLOW) == 0) return nullptr;
    if (errno != EINTR) return kit::NewPathError("chmod", path, errno);
  }
}

kit::Error SetCreationTime(const std::string& path, int64_t sec, int64_t nsec) {
  if (int e = fsplat::SetBirthTime(path, {sec, nsec})) return kit::FromErrno(e);
  return nullptr;
}

kit::Result<DeviceInfo> ReadDeviceInfo(const std::string& path) {
  fsplat::StatBuf st;
  if (int e = fsplat::Lstat(path, st))
    return kit::Wrap(kit::FromErrno(e), "failed to open file for stat, path=" + path);
  auto dev32 = fsplat::DeviceNumber32(st.rdev);
  if (!dev32) return kit::New("device number does not fit 32 bits, path=" + path);
  return DeviceInfo{static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(*dev32))), st.mode & 0xffff};
}

kit::Error RestoreMtime(const std::string& path, const types::FileInfo& info) {
  if (IsSpecial(info.Type)) return nullptr;
  int64_t t = info.Stat.NanoMtime != 0 ? info.Stat.NanoMtime : info.Stat.Mtime * kNanos;
  struct timespec times[2] = {ToTimespec(t), ToTimespec(t)};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return kit::Wrap(kit::NewPathError("chtimes", path, errno), "failed to set mtime");
  return nullptr;
}

kit::Error RestoreTimes(const std::string& path, const types::FileInfo& info) {
  if (IsSpecial(info.Type)) return nullptr;
  if (kit::Error e = RestoreMtime(path, info)) return e;
  int64_t c = info.Attrs.NanoCreationTime != 0 ? info.Attrs.NanoCreationTime : info.Attrs.CreationTime * kNanos;
  struct timespec ct = ToTimespec(c);
  return kit::Wrap(SetCreationTime(path, ct.tv_sec, ct.tv_nsec), "failed to set ctime");
}

kit::Error RestoreOwnership(const std::string& path, const types::FileInfo& info) {
  fs::UnixACL acl;
  switch (info.Attrs.ACLVer) {
    case 1: {
      auto r = UnmarshalACLv1(info.Attrs.ACL);
      if (!r.ok()) return kit::Wrap(r.error(), "failed to unmarshal aclBuf for version 1");
      acl = *r;
      break;
    }
    case kACLVersion3: {
      auto r = UnmarshalACLv3(info.Attrs.ACL);
      if (!r.ok()) return kit::Wrap(r.error(), "failed to unmarshal aclBuf for version 3");
      acl = *r;
      break;
    }
    default:
      return kit::New("invalid ACL version, got=" + std::to_string(info.Attrs.ACLVer));
  }
  if (info.Type == types::ObjType::SoftLinkFile) {
    for (;;) {
      if (::lchown(path.c_str(), acl.UID, acl.GID) == 0) return nullptr;
      if (errno != EINTR)
        return kit::Wrap(kit::NewPathError("lchown", path, errno), "failed to set owner on soft link file");
    }
  }
  if (IsSpecial(info.Type)) return nullptr;
  for (;;) {
    if (::fchownat(AT_FDCWD, path.c_str(), acl.UID, acl.GID, AT_SYMLINK_NOFOLLOW) == 0) break;
    if (errno != EINTR) return kit::Wrap(kit::NewPathError("chown", path, errno), "failed to set file owner");
  }
  return kit::Wrap(SetMode(path, acl.Mode), "failed to set file mode");
}

}  // namespace statlib

namespace utils {

kit::Result<kit::Bytes> ACLSum(const kit::Bytes& acl) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(acl.data(), acl.size(), md, &n, EVP_sha1(), nullptr) != 1) return kit::New("sha1 failed");
  return kit::Bytes(md, n);
}

}  // namespace utils
