#include "fs/linuxfs.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/fsplat/fsplat.h"
#include "svcerror/fs_error.h"
#include "types/utils.h"
#include "xattrlib/xattrlib.h"

namespace linuxfs {
namespace {

kit::Error NotImplemented() { return kit::New(generic::kHandleNotImplemented); }

kit::Error Unsupported(types::ObjType t) {
  return errors::NewFsError(kit::New("special file type not supported. Type: " + std::string(types::String(t))),
                            generic::kFsErrUnknown);
}

bool IsLink(types::ObjType t) {
  return t == types::ObjType::SoftLinkFile || t == types::ObjType::SoftLinkFolder ||
         t == types::ObjType::JunctionPoint;
}

types::ObjType TypeOfDirent(unsigned char d) {
  switch (d) {
    case DT_DIR: return types::ObjType::Folder;
    case DT_REG: return types::ObjType::RegularFile;
    case DT_LNK: return types::ObjType::SoftLinkFile;
    case DT_SOCK: return types::ObjType::Socket;
    case DT_FIFO: return types::ObjType::Pipe;
    case DT_CHR: return types::ObjType::CharDevice;
    case DT_BLK:
    case DT_WHT: return types::ObjType::BlockDevice;
    default: return types::ObjType::Unknown;
  }
}

// Runs make(); when the path is taken, removes what is there and tries once more.
template <class F>
int Replace(const std::string& path, F make) {
  int e = make();
  if (e != EEXIST) return e;
  generic::RefFs base;
  if (kit::Error re = base.Remove(path)) {
    int removeErr = kit::ErrnoOf(re);
    return removeErr ? removeErr : EEXIST;
  }
  return make();
}

int Retry(int rc) { return rc == 0 ? 0 : errno; }

kit::Error ParseInt(std::string_view text, int64_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) return kit::New("parsing \"" + std::string(text) + "\": value out of range");
  if (ec != std::errc() || p != text.data() + text.size() || text.empty())
    return kit::New("parsing \"" + std::string(text) + "\": invalid syntax");
  return nullptr;
}

// The last element of a path, trailing separators ignored.
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

std::string EncodeDeviceFileInfo(uint32_t mode, uint64_t dev) { return std::to_string(mode) + ":" + std::to_string(dev); }

kit::Result<DeviceFileInfo> DecodeDeviceFileInfo(const kit::Bytes& text) {
  std::string_view t = text.view();
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || t.find(':', colon + 1) != std::string_view::npos)
    return kit::New("unexpected device file info to decode");
  DeviceFileInfo out;
  if (kit::Error e = ParseInt(t.substr(0, colon), out.mode)) return kit::Wrap(e, "failed to parse device file mode");
  std::string_view devText = t.substr(colon + 1);
  // Written unsigned (a top bit set gives 20 digits): read unsigned first.
  auto [p, ec] = std::from_chars(devText.data(), devText.data() + devText.size(), out.dev);
  if (ec != std::errc() || p != devText.data() + devText.size() || devText.empty()) {
    int64_t signedDev = 0;
    if (kit::Error e = ParseInt(devText, signedDev)) return kit::Wrap(e, "failed to parse device file id");
    out.dev = static_cast<uint64_t>(signedDev);
  }
  return out;
}

// ---- refSpecialFile ----

fs::Ret<uint64_t> refSpecialFile::ReadAt(std::span<char>, int64_t) { return {0, NotImplemented()}; }
fs::Ret<types::FileInfo> refSpecialFile::Stat() { return {{}, NotImplemented()}; }
kit::Error refSpecialFile::Sync() { return NotImplemented(); }
fs::Ret<uint64_t> refSpecialFile::WriteAt(std::span<const char>, int64_t) { return {0, NotImplemented()}; }

kit::Result<kit::Bytes> refSpecialFile::ReadSpecial() {
  using types::ObjType;
  if (IsLink(type_)) {
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(path_.c_str(), buf.data(), buf.size());
      if (n < 0) {
        return kit::Wrap(errors::NewFsError(kit::NewPathError("readlink", path_, errno), generic::kFsErrUnknown),
                         "failed to read sym link in read special for path=" + path_);
      }
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        return kit::Bytes(std::move(buf));
      }
      buf.resize(buf.size() * 2);
    }
  }
  switch (type_) {
    case ObjType::BlockDevice:
    case ObjType::CharDevice: {
      auto info = statlib::ReadDeviceInfo(path_);
      if (!info.ok()) {
        return kit::Wrap(errors::NewFsError(info.error(), generic::kFsErrUnknown),
                         "failed to read device file info in read special for path=" + path_);
      }
      return kit::Bytes(EncodeDeviceFileInfo(info->mode, info->dev));
    }
    case ObjType::Socket:
    case ObjType::Pipe:
      return kit::Bytes::Empty();
    default:
      return Unsupported(type_);
  }
}

fs::Ret<uint64_t> refSpecialFile::WriteSpecial(const kit::Bytes& data) {
  using types::ObjType;
  int e = 0;
  kit::Error cause;
  if (IsLink(type_)) {
    std::string target(data.view());
    e = Replace(path_, [&] {
      for (;;) {
        if (::symlink(target.c_str(), path_.c_str()) == 0) return 0;
        if (errno != EINTR) return errno;
      }
    });
    if (e) cause = kit::Make<kit::PathError>("symlink", target + " " + path_, kit::FromErrno(e));
  } else if (type_ == ObjType::Pipe) {
    e = Replace(path_, [&] { return Retry(::mkfifo(path_.c_str(), 0666)); });
    if (e) cause = kit::NewPathError("mkfifo", path_, e);
  } else if (type_ == ObjType::BlockDevice || type_ == ObjType::CharDevice) {
    auto info = DecodeDeviceFileInfo(data);
    if (!info.ok()) {
      cause = info.error();
    } else {
      // A stored number is a 32-bit value sign-extended; anything else is not one.
      int64_t asSigned = static_cast<int64_t>(info->dev);
      if (info->dev > 0xffffffffull && (asSigned < INT32_MIN || asSigned > INT32_MAX)) {
        cause = kit::New("device file id out of range: " + std::to_string(info->dev));
      } else {
        dev_t dev = fsplat::DeviceFromNumber32(static_cast<uint32_t>(info->dev));
        mode_t mode = (type_ == ObjType::CharDevice ? S_IFCHR : S_IFBLK) | (static_cast<mode_t>(info->mode) & 0777);
        e = Replace(path_, [&] { return Retry(::mknod(path_.c_str(), mode, dev)); });
        if (e) cause = kit::NewPathError("mknod", path_, e);
      }
    }
  } else if (type_ == ObjType::Socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(addr.sun_path)) {
      cause = kit::NewPathError("bind", path_, ENAMETOOLONG);
    } else {
      std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        cause = kit::NewPathError("socket", path_, errno);
      } else {
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) cause = kit::NewPathError("bind", path_, errno);
        ::close(fd);
      }
    }
  } else {
    return {0, Unsupported(type_)};
  }
  if (cause) {
    return {0, generic::FsErr(kit::Wrap(cause, "failed to create special file of type=" +
                                                  std::to_string(static_cast<int>(type_)) +
                                                  " in write special for path=" + path_))};
  }
  return {0, nullptr};
}

fs::Ret<kit::Bytes> refSpecialFile::GetXAttrs() {
  auto r = xattrlib::GetXattrs(path_);
  r.err = generic::FsErr(r.err);
  return r;
}

kit::Error refSpecialFile::SetXAttrs(const kit::Bytes& blob) {
  return generic::FsErr(xattrlib::SetXattrs(blob, path_));
}

// ---- LinuxFS ----

kit::Result<fs::FilePtr> LinuxFS::CreateSpecial(const std::string& path, types::ObjType t) {
  return fs::FilePtr(std::make_unique<refSpecialFile>(path, 0666, t));
}

kit::Result<fs::FilePtr> LinuxFS::OpenSpecial(const std::string& path, types::ObjType t) {
  return fs::FilePtr(std::make_unique<refSpecialFile>(path, 0, t));
}

fs::Ret<types::FileInfo> LinuxFS::Lstat(const std::string& path, bool skipAttrs) {
  auto r = statlib::Lstat(path, skipAttrs);
  r.err = generic::FsErr(r.err);
  return r;
}

fs::Ret<types::FSDirEntry> LinuxFS::LookupPath(const std::string& path, bool skipAttrs) {
  auto st = Lstat(path, skipAttrs);
  if (st.err) return {{}, st.err};
  fs::Ret<types::FSDirEntry> out;
  out.value.Name = BaseName(path);
  out.value.Type = st.value.Type;
  out.value.Flag = st.value.Flag;
  out.value.FileInfo = std::move(st.value);
  return out;
}

kit::Result<std::vector<types::FSDirEntry>> LinuxFS::ReadDir(const std::string& path) {
  std::vector<types::FSDirEntry> entries;
  entries.reserve(kReadDirReserve);
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    int e = errno;
    kit::Error pe = kit::NewPathError("open", path, e);
    if (e == ENOENT) return errors::NewFsError(pe, 0);
    return generic::FsErr(kit::Wrap(pe, "failed to open path=" + path + " in read dir"));
  }
  kit::Error readErr;
  for (;;) {
    errno = 0;
    dirent* de = ::readdir(d);
    if (!de) {
      if (errno == EINTR) continue;
      if (errno != 0) readErr = kit::NewPathError("readdirent", path, errno);
      break;
    }
    if (de->d_ino == 0) continue;  // deleted, not yet removed
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    types::FSDirEntry entry;
    entry.Name = std::string(name);
    entry.Type = TypeOfDirent(de->d_type);
    if (de->d_type == DT_UNKNOWN) {
      struct stat st {};
      std::string full = path + "/" + entry.Name;
      if (::lstat(full.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        readErr = kit::NewPathError("lstat", full, errno);
        break;
      }
      entry.Type = statlib::GetObjType(fs::ModeWordFromSys(st.st_mode));
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  if (readErr) return generic::FsErr(kit::Wrap(readErr, "failed to get entries from read dir for path=" + path));

  for (auto& entry : entries) {
    auto st = Lstat(utils::CleanPath(path + "/" + entry.Name), false);
    if (st.err) {
      entry.Err = st.err;
      continue;
    }
    entry.Flag = st.value.Flag;
    entry.Type = st.value.Type;
    entry.FileInfo = std::move(st.value);
  }
  return entries;
}

kit::Error LinuxFS::SetStat(const std::string& path, const types::FileInfo& info, types::AttrRestoreOption opt) {
  if (kit::Error e = statlib::RestoreTimes(path, info)) return generic::FsErr(kit::Wrap(e, "failed to set file time"));
  if (opt & kSkipOwnerAndMode) return nullptr;
  if (kit::Error e = statlib::RestoreOwnership(path, info)) return generic::FsErr(kit::Wrap(e, "failed to set ACL"));
  return nullptr;
}

}  // namespace linuxfs
