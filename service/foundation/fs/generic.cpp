#include "fs/generic.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/fsplat/fsplat.h"
#include "statlib/statlib.h"
#include "svcerror/fs_error.h"
#include "xattrlib/xattrlib.h"

namespace generic {
namespace {

kit::Error HandleNotImplemented() { return kit::New(kHandleNotImplemented); }
kit::Error FsNotImplemented() { return kit::New(kFsNotImplemented); }

kit::Error PathErr(const char* op, const std::string& path, int e) { return FsErr(kit::NewPathError(op, path, e)); }

kit::Error RemoveAllImpl(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? kit::Error() : kit::NewPathError("lstat", path, errno);
  }
  kit::Error first;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      ::closedir(d);
      for (const auto& n : names) {
        kit::Error e = RemoveAllImpl(path + "/" + n);
        if (e && !first) first = e;
      }
    } else if (errno != ENOENT) {
      first = kit::NewPathError("open", path, errno);
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first) first = kit::NewPathError("unlinkat", path, errno);
    return first;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return kit::NewPathError("unlinkat", path, errno);
  return nullptr;
}

}  // namespace

int64_t GetFSErrorCode(const kit::Error& err) {
  switch (kit::ErrnoOf(err)) {
    case EPERM:
    case EACCES:
      return kFsErrPermission;
    case ENOENT:
      return kFsErrNotExist;
    case EIO:
    case ENXIO:
      return kFsErrIO;
    case ENOSPC:
      return kFsErrNoSpace;
    case ENAMETOOLONG:
      return kFsErrNameTooLong;
    default:
      return kFsErrUnknown;
  }
}

kit::Error FsErr(kit::Error err) {
  if (!err) return err;
  int64_t code = GetFSErrorCode(err);
  return errors::NewFsError(std::move(err), code);
}

const kit::Error& ErrEOF() {
  static const kit::Error eof = kit::New("EOF");
  return eof;
}

bool IsEOF(const kit::Error& err) { return kit::Is(err, ErrEOF()); }

const ReadHooks& SystemReadHooks() {
  static const ReadHooks hooks{
      [](int fd, void* buf, size_t n, off_t off) { return ::pread(fd, buf, n, off); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
  return hooks;
}

fs::Ret<uint64_t> ReadRecovery(int fd, std::span<char> buf, int64_t off, uint64_t read, const ReadHooks& hooks) {
  const uint64_t want = buf.size();
  auto delay = kReadFirstDelay;
  for (int attempt = 0; attempt < kReadRetries; ++attempt) {
    if (read >= want) return {read, nullptr};
    if (attempt > 0) {
      hooks.sleep(delay);
      delay *= 2;
    }
    ssize_t n = hooks.pread(fd, buf.data() + read, want - read, static_cast<off_t>(off + static_cast<int64_t>(read)));
    if (n > 0) read += static_cast<uint64_t>(n);
    if (n == 0) {
      if (read >= want) return {read, nullptr};
      return {read, errors::NewFsError(kit::New("unexpected EOF"), kFsErrUnknown)};
    }
  }
  if (read >= want) return {read, nullptr};
  return {read, errors::NewFsError(kit::New("failed to read full buffer after " + std::to_string(kReadRetries) +
                                            " retries (read " + std::to_string(read) + "/" +
                                            std::to_string(want) + ")"),
                                   kFsErrUnknown)};
}

// ---- refFile ----

refFile::~refFile() {
  if (fd_ >= 0) ::close(fd_);
}

kit::Error refFile::Close() {
  if (fd_ < 0) return FsErr(kit::Make<kit::PathError>("close", path_, kit::New("file already closed")));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return PathErr("close", path_, errno);
  return nullptr;
}

fs::Ret<uint64_t> refFile::ReadAt(std::span<char> buf, int64_t off) {
  uint64_t n = 0;
  kit::Error err;
  while (n < buf.size()) {
    ssize_t r = hooks_.pread(fd_, buf.data() + n, buf.size() - n, static_cast<off_t>(off + static_cast<int64_t>(n)));
    if (r < 0) {
      if (errno == EINTR) continue;
      err = kit::NewPathError("read", path_, errno);
      break;
    }
    if (r == 0) {
      err = ErrEOF();
      break;
    }
    n += static_cast<uint64_t>(r);
  }
  if (n == buf.size()) return {n, nullptr};
  if (!IsEOF(err) && n > 0) return ReadRecovery(fd_, buf, off, n, hooks_);
  return {n, FsErr(err)};
}

kit::Result<kit::Bytes> refFile::ReadSpecial() { return HandleNotImplemented(); }

fs::Ret<types::FileInfo> refFile::Stat() {
  auto r = statlib::Lstat(path_, false);
  r.err = FsErr(r.err);
  return r;
}

kit::Error refFile::Sync() {
  if (int e = fsplat::FullFsync(fd_)) return PathErr("sync", path_, e);
  return nullptr;
}

fs::Ret<uint64_t> refFile::WriteAt(std::span<const char> buf, int64_t off) {
  uint64_t n = 0;
  while (n < buf.size()) {
    ssize_t w = ::pwrite(fd_, buf.data() + n, buf.size() - n, static_cast<off_t>(off + static_cast<int64_t>(n)));
    if (w < 0) {
      if (errno == EINTR) continue;
      return {n, PathErr("write", path_, errno)};
    }
    n += static_cast<uint64_t>(w);
  }
  return {n, nullptr};
}

fs::Ret<uint64_t> refFile::WriteSpecial(const kit::Bytes&) { return {0, HandleNotImplemented()}; }

fs::Ret<kit::Bytes> refFile::GetXAttrs() {
  auto r = xattrlib::GetFileXattrs(fd_);
  if (r.err) return {kit::Bytes(), FsErr(r.err)};
  return r;
}

kit::Error refFile::SetXAttrs(const kit::Bytes& blob) { return FsErr(xattrlib::SetFileXattrs(blob, fd_)); }

// ---- refFolder ----

fs::Ret<uint64_t> refFolder::ReadAt(std::span<char>, int64_t) { return {0, HandleNotImplemented()}; }
kit::Result<kit::Bytes> refFolder::ReadSpecial() { return HandleNotImplemented(); }

fs::Ret<types::FileInfo> refFolder::Stat() {
  auto r = statlib::Lstat(path_, false);
  r.err = FsErr(r.err);
  return r;
}

kit::Error refFolder::Sync() { return HandleNotImplemented(); }
fs::Ret<uint64_t> refFolder::WriteAt(std::span<const char>, int64_t) { return {0, HandleNotImplemented()}; }
fs::Ret<uint64_t> refFolder::WriteSpecial(const kit::Bytes&) { return {0, HandleNotImplemented()}; }

fs::Ret<kit::Bytes> refFolder::GetXAttrs() {
  auto r = xattrlib::GetXattrs(path_);
  if (r.err) return {kit::Bytes(), FsErr(r.err)};
  return r;
}

kit::Error refFolder::SetXAttrs(const kit::Bytes& blob) { return FsErr(xattrlib::SetXattrs(blob, path_)); }

// ---- refSpecialFile (base) ----

kit::Error refSpecialFile::Close() { return HandleNotImplemented(); }
fs::Ret<uint64_t> refSpecialFile::ReadAt(std::span<char>, int64_t) { return {0, HandleNotImplemented()}; }
kit::Result<kit::Bytes> refSpecialFile::ReadSpecial() { return HandleNotImplemented(); }
fs::Ret<types::FileInfo> refSpecialFile::Stat() { return {{}, HandleNotImplemented()}; }
kit::Error refSpecialFile::Sync() { return HandleNotImplemented(); }
fs::Ret<uint64_t> refSpecialFile::WriteAt(std::span<const char>, int64_t) { return {0, HandleNotImplemented()}; }
fs::Ret<uint64_t> refSpecialFile::WriteSpecial(const kit::Bytes&) { return {0, HandleNotImplemented()}; }
fs::Ret<kit::Bytes> refSpecialFile::GetXAttrs() { return {kit::Bytes(), HandleNotImplemented()}; }
kit::Error refSpecialFile::SetXAttrs(const kit::Bytes&) { return HandleNotImplemented(); }

// ---- RefFs ----

kit::Result<fs::FilePtr> NewRefFile(const std::string& path, int flags, uint32_t modeWord) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, fs::SysPermFromModeWord(modeWord));
  if (fd < 0) return PathErr("open", path, errno);
  return fs::FilePtr(std::make_unique<refFile>(fd, path, modeWord));
}

kit::Error RefFs::CloseVolumeHandle(fs::VolumeHandle) { return nullptr; }

// Open and Create never go through a final link: as root, a link planted
// where a file was listed would read or overwrite what it points to.
kit::Result<fs::FilePtr> RefFs::Create(const std::string& path) {
  return NewRefFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
}

kit::Result<fs::FilePtr> RefFs::CreateSpecial(const std::string&, types::ObjType) {
  return fs::FilePtr(std::make_unique<refSpecialFile>());
}

kit::Result<kit::Bytes> RefFs::GetID(const std::string&) { return FsNotImplemented(); }

kit::Result<std::vector<std::string>> RefFs::GetPathByFileID(fs::VolumeHandle, const std::string&, const kit::Bytes&) {
  return FsNotImplemented();
}

kit::Result<fs::VolumeHandle> RefFs::GetVolumeHandle(const std::string&) { return FsNotImplemented(); }

fs::Ret<types::FSDirEntry> RefFs::LookupPath(const std::string&, bool) { return {{}, FsNotImplemented()}; }

fs::Ret<types::FileInfo> RefFs::Lstat(const std::string&, bool) { return {{}, FsNotImplemented()}; }

kit::Error RefFs::Mkdir(const std::string& path, uint32_t modeWord) {
  if (::mkdir(path.c_str(), fs::SysPermFromModeWord(modeWord)) != 0) return PathErr("mkdir", path, errno);
  return nullptr;
}

kit::Error RefFs::MkdirAll(const std::string& path, uint32_t modeWord) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return PathErr("mkdir", path, ENOTDIR);
  }
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (kit::Error e = MkdirAll(p.substr(0, slash), modeWord)) return e;
  }
  if (::mkdir(p.c_str(), fs::SysPermFromModeWord(modeWord)) != 0) {
    int e = errno;
    // Someone else may have made it in between.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return PathErr("mkdir", path, e);
  }
  return nullptr;
}

kit::Result<fs::FilePtr> RefFs::Open(const std::string& path) { return NewRefFile(path, O_RDONLY | O_NOFOLLOW, 0); }

kit::Result<fs::FilePtr> RefFs::OpenFile(const std::string& path, int flags, uint32_t modeWord) {
  return NewRefFile(path, flags, modeWord);
}

kit::Result<fs::FilePtr> RefFs::OpenFolder(const std::string& path) {
  return fs::FilePtr(std::make_unique<refFolder>(path));
}

kit::Result<fs::FilePtr> RefFs::OpenSpecial(const std::string&, types::ObjType) {
  return fs::FilePtr(std::make_unique<refSpecialFile>());
}

kit::Result<std::vector<types::FSDirEntry>> RefFs::ReadDir(const std::string&) { return FsNotImplemented(); }

kit::Error RefFs::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return nullptr;
  int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return nullptr;
  int rmdirErr = errno;
  return PathErr("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

kit::Error RefFs::RemoveAll(const std::string& path) { return FsErr(RemoveAllImpl(path)); }

kit::Error RefFs::Rename(const std::string& from, const std::string& to) {
  if (int e = fsplat::Rename(from, to)) return FsErr(kit::Make<kit::PathError>("rename", from + " " + to, kit::FromErrno(e)));
  return nullptr;
}

kit::Error RefFs::SetStat(const std::string&, const types::FileInfo&, types::AttrRestoreOption) {
  return FsNotImplemented();
}

kit::Error RefFs::SetWalkType(types::WalkType w) {
  if (w == types::WalkType::PathWalk) return nullptr;
  return kit::New("invalid walk type '" + std::to_string(static_cast<int>(w)) + "' found");
}

}  // namespace generic
