#include "dataio/write_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include "kit/sync.h"
#include "logger/logger.h"
#include "statlib/statlib.h"
#include "types/utils.h"

namespace dataio {

namespace {

constexpr uint32_t kDefaultSlots = 1000;
constexpr uint32_t kMaxSlots = 5000;
constexpr const char* kTmpSuffix = ".restored";
constexpr size_t kCheckedFoldersCap = 65536;

bool isNotExist(const kit::Error& e) {
  const auto* x = kit::As<types::Existence>(e);
  return x != nullptr && x->IsNotExist();
}
bool isExist(const kit::Error& e) {
  const auto* x = kit::As<types::Existence>(e);
  return x != nullptr && x->IsExist();
}

std::string join(const std::string& base, const std::string& rest) { return utils::CleanPath(base + "/" + rest); }

bool isLink(types::ObjType t) {
  return t == types::ObjType::SoftLinkFile || t == types::ObjType::SoftLinkFolder ||
         t == types::ObjType::JunctionPoint || t == types::ObjType::ReparsePoint;
}

// A counting limit that also tells how many slots are taken.
class Slots {
 public:
  explicit Slots(uint32_t n) : sem_(n) {}
  int Acquire() {
    sem_.Acquire();
    return ++taken_;
  }
  void Release() {
    --taken_;
    sem_.Release();
  }
  int Taken() const { return taken_.load(); }

 private:
  kit::Semaphore sem_;
  std::atomic<int> taken_{0};
};

struct SlotGuard {
  Slots& s;
  int count;
  explicit SlotGuard(Slots& sl) : s(sl), count(sl.Acquire()) {}
  ~SlotGuard() { s.Release(); }
};

// Folders below a base directory known to be real folders (created or
// checked), so the link check of the parent chain costs about one look-up per
// new folder rather than one per component per file. Bounded: cleared when
// full.
class CheckedFolders {
 public:
  bool Has(const std::string& p) {
    std::lock_guard l(mu_);
    return set_.count(p) != 0;
  }
  void Add(const std::string& p) {
    std::lock_guard l(mu_);
    if (set_.size() >= kCheckedFoldersCap) set_.clear();
    set_.insert(p);
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> set_;
};

struct Shared {
  std::shared_ptr<fs::FileSystem> fsys;
  std::shared_ptr<logger::Logger> logger;
  types::AttrRestoreOption attrOpt = 0;
  std::unique_ptr<Slots> setStatSlots;
};

kit::Error setStatAndAttr(Shared& sh, const char* msg, const std::string& target, types::ObjType type,
                          const types::Stat* stat, const types::ActiveAttr* attr) {
  if (stat == nullptr) return kit::New("stat cannot be nil");
  if (attr == nullptr) return kit::New("attr cannot be nil");
  SlotGuard g(*sh.setStatSlots);
  if (sh.logger) sh.logger->Debug({"message", msg, "Path", target, "semaphoreCount", g.count});
  types::FileInfo info;
  info.Stat.Mtime = stat->Mtime;
  info.Stat.NanoMtime = stat->NanoMtime;
  info.Stat.Size = stat->Size;
  info.Stat.DUSize = stat->DUSize;
  info.Attrs = *attr;
  info.Type = type;
  return sh.fsys->SetStat(target, info, sh.attrOpt);
}

// Stats and attributes given before the commit: kept and applied at the
// commit, after the last write, so the times are not moved by later writes
// (or by the children of a folder) and they land on the file the commit puts
// in place rather than on a target that does not exist yet.
class pendingStat {
 public:
  kit::Error Set(Shared& sh, const char* msg, const std::string& target, types::ObjType type, const types::Stat* stat,
                 const types::ActiveAttr* attr) {
    if (stat == nullptr) return kit::New("stat cannot be nil");
    if (attr == nullptr) return kit::New("attr cannot be nil");
    std::lock_guard l(mu_);
    if (committed_) return setStatAndAttr(sh, msg, target, type, stat, attr);
    kept_.emplace(*stat, *attr);
    return {};
  }
  // At the commit: applies what was kept to `path`; later calls apply at once.
  kit::Error Commit(Shared& sh, const char* msg, const std::string& path, types::ObjType type) {
    std::lock_guard l(mu_);
    committed_ = true;
    if (!kept_) return {};
    auto k = std::move(*kept_);
    kept_.reset();
    return kit::Wrap(setStatAndAttr(sh, msg, path, type, &k.first, &k.second), "failed to set stats and attrs");
  }
  bool Kept() {
    std::lock_guard l(mu_);
    return kept_.has_value();
  }

 private:
  std::mutex mu_;
  bool committed_ = false;
  std::optional<std::pair<types::Stat, types::ActiveAttr>> kept_;
};

kit::Error setXAttrs(fs::File* f, const kit::Bytes& x) {
  auto* v2 = dynamic_cast<fs::FileV2*>(f);
  if (v2 == nullptr) return kit::New("failed to find an XAttr compliant fd object");
  return v2->SetXAttrs(x);
}

// The rename over the target reaches the disk only with its folder.
void syncParent(const std::string& target) {
  int fd = ::open(utils::DirPath(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

class noOpWriteHandle : public RestoreFile {
 public:
  kit::Error Commit(const kit::Error&) override { return {}; }
  kit::Error SetStatAndAttr(const types::Stat*, const types::ActiveAttr*, const kit::Bytes&) override { return {}; }
  kit::Error Sync() override { return {}; }
  fs::Ret<uint64_t> WriteAt(std::span<const char> data, uint64_t) override { return {data.size(), {}}; }
  kit::Error WriteSpecial(const kit::Bytes&) override { return {}; }
};

std::shared_ptr<RestoreFile> noOp() {
  static const auto h = std::make_shared<noOpWriteHandle>();
  return h;
}

// A resumed file an earlier run already put in place: its data stays as it
// is, but its stats and attributes are applied again, since that run may have
// been stopped between putting the file in place and applying them.
class committedTargetHandle : public noOpWriteHandle {
 public:
  committedTargetHandle(std::shared_ptr<Shared> sh, std::string target, types::ObjType type)
      : sh_(std::move(sh)), target_(std::move(target)), type_(type) {}
  kit::Error SetStatAndAttr(const types::Stat* st, const types::ActiveAttr* a, const kit::Bytes&) override {
    return setStatAndAttr(*sh_, "Setting stat and attr for file", target_, type_, st, a);
  }

 private:
  std::shared_ptr<Shared> sh_;
  std::string target_;
  types::ObjType type_;
};

// The object's modification time on the temporary file before it takes the
// target's name. Stats given only after the commit land a moment later; a
// stop in between must still leave a target that resume recognises as
// committed (size and modification time), not one it refuses.
void markCommitted(const std::string& path, const RestoreObjParams& p) {
  types::FileInfo info;
  info.Type = p.ObjType;
  info.Stat.Mtime = p.Mtime;
  if (p.ActiveAttr) info.Stat.NanoMtime = p.ActiveAttr->NanoMtime;
  (void)statlib::RestoreMtime(path, info);  // best effort: the stats follow
}

// What file and special-file handles share: the temporary file and the commit.
class tmpHandle : public RestoreFileV2 {
 public:
  tmpHandle(std::shared_ptr<Shared> sh, fs::FilePtr fd, std::string writePath, std::string targetPath,
            std::string originalFile, types::FileRestoreOption opt, RestoreObjParams params)
      : sh_(std::move(sh)),
        fd_(std::move(fd)),
        writePath_(std::move(writePath)),
        targetPath_(std::move(targetPath)),
        originalFile_(std::move(originalFile)),
        restoreOption_(opt),
        params_(std::move(params)) {}

  kit::Result<kit::Bytes> GetCtx() override { return ErrNotImplemented(); }
  kit::Error SetXAttrs(const kit::Bytes& x) override { return setXAttrs(fd_.get(), x); }

 protected:
  // A failed restore: the moved-aside target back, the temporary file gone.
  kit::Error abandon() {
    revertOriginal();
    if (kit::Error e = closeFd(); e && sh_->logger) {
      sh_->logger->Error({"message", "Failed to close temporary file FD", "writePath", writePath_, "Error", e.Text()});
    }
    if (kit::Error e = sh_->fsys->Remove(writePath_); e && sh_->logger) {
      sh_->logger->Error({"message", "Failed to remove temporary file", "writePath", writePath_, "Error", e.Text()});
    }
    return {};
  }

  // A commit that failed itself keeps the temporary file for resume; the
  // moved-aside target goes back when its name is free.
  kit::Error commitFailed(kit::Error e) {
    if (restoreOption_ == RenameExisting && !originalFile_.empty()) {
      auto r = sh_->fsys->Lstat(targetPath_, true);
      if (r.err && isNotExist(r.err)) revertOriginal();
    }
    return e;
  }

  kit::Error closeAndRename(const char* statMsg) {
    if (kit::Error e = closeFd()) return commitFailed(kit::Wrap(e, "failed to close file fd"));
    if (kit::Error e = stat_.Commit(*sh_, statMsg, writePath_, params_.ObjType)) return commitFailed(e);
    if (kit::Error e = sh_->fsys->Rename(writePath_, targetPath_)) {
      return commitFailed(kit::Wrap(e, "failed to rename target file"));
    }
    syncParent(targetPath_);
    return {};
  }

  kit::Error closeFd() {
    std::lock_guard l(fdMu_);
    if (closed_) return {};
    closed_ = true;
    return fd_->Close();
  }

  void revertOriginal() {
    if (restoreOption_ != RenameExisting || originalFile_.empty()) return;
    if (kit::Error e = sh_->fsys->Rename(originalFile_, targetPath_); e && sh_->logger) {
      sh_->logger->Error({"message", "Failed to revert original file path", "renamedFile", originalFile_, "targetPath",
                          targetPath_, "Error", e.Text()});
    }
  }

  std::shared_ptr<Shared> sh_;
  fs::FilePtr fd_;
  std::mutex fdMu_;
  bool closed_ = false;
  std::string writePath_;
  std::string targetPath_;
  std::string originalFile_;
  types::FileRestoreOption restoreOption_;
  RestoreObjParams params_;
  pendingStat stat_;
};

class writeFileHandle : public tmpHandle {
 public:
  writeFileHandle(std::shared_ptr<Shared> sh, fs::FilePtr fd, std::string writePath, std::string targetPath,
                  std::string originalFile, types::FileRestoreOption opt, RestoreObjParams params,
                  std::shared_ptr<Encryption> enc, bool encrypted)
      : tmpHandle(std::move(sh), std::move(fd), std::move(writePath), std::move(targetPath), std::move(originalFile),
                  opt, std::move(params)),
        encryption_(std::move(enc)),
        isOriginalFileEncrypted_(encrypted) {}

  fs::Ret<uint64_t> WriteAt(std::span<const char> data, uint64_t off) override {
    return fd_->WriteAt(data, static_cast<int64_t>(off));
  }
  kit::Error WriteSpecial(const kit::Bytes&) override { return ErrNotImplemented(); }
  kit::Error Sync() override { return fd_->Sync(); }
  kit::Error SetStatAndAttr(const types::Stat* st, const types::ActiveAttr* a, const kit::Bytes&) override {
    return stat_.Set(*sh_, "Setting stat and attr for file", targetPath_, params_.ObjType, st, a);
  }

  kit::Error Commit(const kit::Error& restoreErr) override {
    if (restoreErr) return abandon();
    if (params_.IsResume) {
      auto st = fd_->Stat();
      if (st.err) {
        closeFd();
        return commitFailed(kit::Wrap(st.err, "failed to stat on tmp file"));
      }
      if (st.value.Stat.Size != params_.Size) {
        closeFd();
        return commitFailed(kit::New("final size mismatch for '" + writePath_ + "' want=" + std::to_string(params_.Size) +
                                     ", got=" + std::to_string(st.value.Stat.Size)));
      }
    }
    if (!stat_.Kept()) markCommitted(writePath_, params_);
    if (kit::Error e = closeAndRename("Setting stat and attr for file")) return e;
    if (encryption_ != nullptr && isOriginalFileEncrypted_) {
      if (kit::Error e = encryption_->Encrypt(targetPath_)) return kit::Wrap(e, "failed to encrypt file");
    }
    return {};
  }

 private:
  std::shared_ptr<Encryption> encryption_;
  bool isOriginalFileEncrypted_;
};

class writeSpecialFileHandle : public tmpHandle {
 public:
  using tmpHandle::tmpHandle;
  fs::Ret<uint64_t> WriteAt(std::span<const char>, uint64_t) override { return {0, ErrNotImplemented()}; }
  kit::Error WriteSpecial(const kit::Bytes& payload) override { return fd_->WriteSpecial(payload).err; }
  kit::Error Sync() override { return {}; }
  kit::Error SetStatAndAttr(const types::Stat* st, const types::ActiveAttr* a, const kit::Bytes&) override {
    return stat_.Set(*sh_, "Setting stat and attr for special file", targetPath_, params_.ObjType, st, a);
  }
  kit::Error Commit(const kit::Error& restoreErr) override {
    if (restoreErr) return abandon();
    return closeAndRename("Setting stat and attr for special file");
  }
};

class writeFolderHandle : public RestoreFileV2 {
 public:
  writeFolderHandle(std::shared_ptr<Shared> sh, fs::FilePtr fd, std::string target, RestoreObjParams p)
      : sh_(std::move(sh)), fd_(std::move(fd)), targetPath_(std::move(target)), params_(std::move(p)) {}
  fs::Ret<uint64_t> WriteAt(std::span<const char>, uint64_t) override { return {0, kit::New("invalid operation")}; }
  kit::Error WriteSpecial(const kit::Bytes&) override { return kit::New("invalid operation"); }
  kit::Error Sync() override { return {}; }
  kit::Result<kit::Bytes> GetCtx() override { return ErrNotImplemented(); }
  kit::Error SetXAttrs(const kit::Bytes& x) override { return setXAttrs(fd_.get(), x); }
  kit::Error SetStatAndAttr(const types::Stat* st, const types::ActiveAttr* a, const kit::Bytes&) override {
    return stat_.Set(*sh_, "Setting stat and attr for folder", targetPath_, types::ObjType::Folder, st, a);
  }
  // The folder stays whatever its restore gave; its times go on last.
  kit::Error Commit(const kit::Error&) override {
    if (kit::Error e = fd_->Close()) return e;
    return stat_.Commit(*sh_, "Setting stat and attr for folder", targetPath_, types::ObjType::Folder);
  }

 private:
  std::shared_ptr<Shared> sh_;
  fs::FilePtr fd_;
  std::string targetPath_;
  RestoreObjParams params_;
  pendingStat stat_;
};

class writeHandle : public WriteHandlerV2 {
 public:
  writeHandle(WriteConfig cfg, std::shared_ptr<fs::FileSystem> fsys, std::shared_ptr<logger::Logger> logger)
      : cfg_(std::move(cfg)), sh_(std::make_shared<Shared>()) {
    sh_->fsys = std::move(fsys);
    sh_->logger = std::move(logger);
    sh_->attrOpt = cfg_.AttrRestoreOption;
  }

  kit::Error init() {
    if (cfg_.RestorePaths.empty()) return kit::New("invalid path prefixes");
    for (const auto& [k, v] : cfg_.BaseDirMap) {
      const char* bad = nullptr;
      if (k.empty()) {
        bad = "Invalid prefix, Prefix can't be empty";
      } else if (k[0] != '/') {
        bad = "Invalid prefix, Prefix should start with '/'";
      } else if (k != "/" && k.back() == '/') {
        bad = "Invalid prefix, Prefix should not end with '/'";
      }
      if (bad != nullptr) {
        if (sh_->logger) sh_->logger->Error({"message", bad, "Prefix", k, "BaseDir", v});
        return kit::New("invalid base dir map");
      }
    }
    for (const auto& [k, v] : cfg_.BaseDirMap) {
      if (sh_->logger) sh_->logger->Info({"message", "Restore base dir", "Prefix", k, "BaseDir", v});
      if (kit::Error e = sh_->fsys->MkdirAll(v, 0755); e && !isExist(e)) {
        return kit::Wrap(e, "failed to create baseDir '" + v + "'");
      }
      baseDirPrefixes_.push_back(k);
    }
    auto depth = [](std::string k) {
      if (!k.empty() && k.back() == '/') k.pop_back();
      return std::count(k.begin(), k.end(), '/');
    };
    std::stable_sort(baseDirPrefixes_.begin(), baseDirPrefixes_.end(),
                     [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
    if (cfg_.PreserveUpwardDirectoryPath) {
      if (kit::Error e = createUpwardFolders()) return e;
    } else {
      commonPrefix_ = utils::DirPath(cfg_.RestorePaths[0]);
      for (const auto& p : cfg_.RestorePaths) {
        if (utils::DirPath(p) != commonPrefix_) return kit::New("Invalid restore job paths");
      }
    }
    if (cfg_.Encryption == nullptr && cfg_.FileRestoreOption == OverwriteAndEncrypt) {
      return kit::New("encryption param can't be nil for OverwriteAndEncrypt file restore option");
    }
    uint32_t nOpen = cfg_.NOpenFolder == 0 ? kDefaultSlots : cfg_.NOpenFolder;
    if (nOpen > kMaxSlots) return kit::New("NOpenFolder cannot be greater than 5000, got=" + std::to_string(nOpen));
    uint32_t nSet = cfg_.NSetStatAndAttr == 0 ? kDefaultSlots : cfg_.NSetStatAndAttr;
    if (nSet > kMaxSlots) return kit::New("NSetStatAndAttr cannot be greater than 5000, got=" + std::to_string(nSet));
    openFolderSlots_ = std::make_unique<Slots>(nOpen);
    sh_->setStatSlots = std::make_unique<Slots>(nSet);
    return {};
  }

  std::vector<std::string> GetRestorePathParentsList() override {
    if (!cfg_.PreserveUpwardDirectoryPath) return {};
    return utils::GetParentPathList(cfg_.RestorePaths, false);
  }

  kit::Result<std::shared_ptr<RestoreFile>> Prepare(const RestoreObjParams& p) override {
    std::string target, base;
    if (kit::Error e = targetPath(p.Path, &target, &base)) return kit::Wrap(e, "failed to get target path");
    // Nothing is written through a link below the base directory.
    if (kit::Error e = checkParents(base, utils::DirPath(target))) return e;
    if (p.ObjType == types::ObjType::Folder) return prepareFolder(p, target, base);

    if (p.IsResume) {
      if (sh_->logger) sh_->logger->Info({"message", "Resuming from checkpoint", "File", target});
      auto tmp = sh_->fsys->LookupPath(target + kTmpSuffix, true);
      if (tmp.err) {
        if (!isNotExist(tmp.err)) return kit::Wrap(tmp.err, "failed to stat tmp restored file '" + target + "'");
        return resumeWithoutTmp(p, target);
      }
    }
    std::string moved;
    bool skip = false, encrypted = false;
    if (kit::Error e = applyRestoreOption(target, p.Mtime, &moved, &skip, &encrypted)) {
      return kit::Wrap(e, "failed to get restore path");
    }
    if (skip) return noOp();
    const std::string tmpPath = target + kTmpSuffix;
    const int t = static_cast<int>(p.ObjType);
    const bool special = t >= 4 && t <= 11;
    if (special || !p.IsResume) {
      // A leftover of an earlier run: a file starts empty, a special file anew.
      if (kit::Error e = sh_->fsys->Remove(tmpPath); e && !isNotExist(e)) {
        return revertAnd(moved, target, kit::Wrap(e, "failed to create file=" + tmpPath));
      }
    }
    auto f = special ? sh_->fsys->CreateSpecial(tmpPath, p.ObjType) : sh_->fsys->Create(tmpPath);
    if (!f.ok()) return revertAnd(moved, target, kit::Wrap(f.error(), "failed to create file=" + tmpPath));
    if (special) {
      return std::shared_ptr<RestoreFile>(std::make_shared<writeSpecialFileHandle>(
          sh_, std::move(*f), tmpPath, target, moved, cfg_.FileRestoreOption, p));
    }
    return std::shared_ptr<RestoreFile>(std::make_shared<writeFileHandle>(
        sh_, std::move(*f), tmpPath, target, moved, cfg_.FileRestoreOption, p, cfg_.Encryption, encrypted));
  }

 private:
  // The object cannot be written: a target moved aside goes back.
  kit::Error revertAnd(const std::string& moved, const std::string& target, kit::Error e) {
    if (!moved.empty()) sh_->fsys->Rename(moved, target);
    return e;
  }

  kit::Error createUpwardFolders() {
    std::set<std::string> done;
    for (const auto& rp : cfg_.RestorePaths) {
      const std::string placed = cfg_.SkipFset ? cutFset(rp) : rp;
      const std::string parent = utils::DirPath(placed);
      if (parent == "/" || parent == "." || !done.insert(parent).second) continue;
      std::string prefix;
      if (!baseDirPrefix(rp, &prefix)) return kit::New("base dir not found for path=" + rp);
      const std::string dir = join(cfg_.BaseDirMap.at(prefix), parent);
      if (kit::Error e = sh_->fsys->MkdirAll(dir, 0755); e && !isExist(e)) {
        return kit::Wrap(e, "failed to create directory, path=" + dir);
      }
    }
    return {};
  }

  static std::string cutFset(const std::string& p) {
    const size_t s = p.find('/', 1);
    return s == std::string::npos ? std::string("/") : p.substr(s);
  }

  bool baseDirPrefix(const std::string& p, std::string* out) const {
    if (p.empty()) return false;
    for (const auto& k : baseDirPrefixes_) {
      std::string key = k;
      if (key == p) {
        *out = k;
        return true;
      }
      if (!key.empty() && key.back() == '/') key.pop_back();
      if (p.rfind(key + "/", 0) == 0) {
        *out = k;
        return true;
      }
    }
    return false;
  }

  kit::Error targetPath(const std::string& p, std::string* target, std::string* base) const {
    if (p.empty() || p[0] != '/' || p == "/") return kit::New("invalid path=" + p);
    // A ".." component would leave the base directory once joined.
    if (p.find('\0') != std::string::npos) return kit::New("invalid path=" + p);
    for (size_t i = 0; i <= p.size();) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      if (p.compare(i, j - i, "..") == 0 && j - i == 2) return kit::New("invalid path=" + p);
      i = j + 1;
    }
    std::string prefix;
    if (!baseDirPrefix(p, &prefix)) return kit::New("base dir not found for path=" + p);
    *base = utils::CleanPath(cfg_.BaseDirMap.at(prefix));
    if (!cfg_.PreserveUpwardDirectoryPath && commonPrefix_ != "/") {
      if (p.rfind(commonPrefix_, 0) != 0) {
        return kit::New("Invalid path, path=" + p + ", commonPrefix=" + commonPrefix_);
      }
      *target = join(*base, p.substr(commonPrefix_.size()));
    } else {
      *target = join(*base, cfg_.SkipFset ? cutFset(p) : p);
    }
    return {};
  }

  // Every folder from below base down to dir must be a real folder or absent.
  kit::Error checkParents(const std::string& base, const std::string& dir) {
    if (dir == base || dir.size() <= base.size()) return {};
    std::vector<std::string> chain;
    for (std::string d = dir; d.size() > base.size() && d != base; d = utils::DirPath(d)) {
      if (checked_.Has(d)) break;
      chain.push_back(d);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      auto r = sh_->fsys->Lstat(*it, true);
      if (r.err) {
        if (isNotExist(r.err)) return {};  // nothing below it exists either
        return kit::Wrap(r.err, "failed to check folder=" + *it);
      }
      if (r.value.Type != types::ObjType::Folder) {
        return kit::New("refusing to write below " + *it + ": it is not a folder" +
                        (isLink(r.value.Type) ? " but a symbolic link" : ""));
      }
      checked_.Add(*it);
    }
    return {};
  }

  kit::Result<std::shared_ptr<RestoreFile>> prepareFolder(const RestoreObjParams& p, const std::string& target,
                                                          const std::string& base) {
    SlotGuard g(*openFolderSlots_);
    auto st = sh_->fsys->Lstat(target, true);
    if (st.err) {
      if (!isNotExist(st.err)) return kit::Wrap(st.err, "failed to lstat folder before create=" + target);
      if (kit::Error e = sh_->fsys->Mkdir(target, 0777)) return kit::Wrap(e, "failed to create folder=" + target);
    } else if (st.value.Type != types::ObjType::Folder && target != base) {
      // An existing non-folder (a planted link included) is never used.
      return kit::New("failed to create folder=" + target + ": a " + std::string(types::String(st.value.Type)) +
                      " is in its place");
    }
    auto f = sh_->fsys->OpenFolder(target);
    if (!f.ok()) return kit::Wrap(f.error(), "failed to open folder=" + target);
    checked_.Add(target);
    return std::shared_ptr<RestoreFile>(std::make_shared<writeFolderHandle>(sh_, std::move(*f), target, p));
  }

  kit::Result<std::shared_ptr<RestoreFile>> resumeWithoutTmp(const RestoreObjParams& p, const std::string& target) {
    auto r = sh_->fsys->LookupPath(target, true);
    if (r.err) {
      if (isNotExist(r.err)) {
        return kit::New("original file and tmp file not present in resume case for file '" + target + "'");
      }
      return kit::Wrap(r.err, "failed to stat original restored file '" + target + "'");
    }
    const auto& s = r.value.FileInfo.Stat;
    if (s.Mtime == p.Mtime && s.Size == p.Size) {
      if (sh_->logger) {
        sh_->logger->Debug({"message", "Original file present with correct stats, skipping restore", "File", target});
      }
      return std::shared_ptr<RestoreFile>(std::make_shared<committedTargetHandle>(sh_, target, p.ObjType));
    }
    return kit::New("original file '" + target + "' present with older stats, fileSize: " + std::to_string(s.Size) +
                    ", wantSize: " + std::to_string(p.Size) + ", fileMtime: " + std::to_string(s.Mtime) +
                    ", wantMtime: " + std::to_string(p.Mtime));
  }

  kit::Error applyRestoreOption(const std::string& target, int64_t mtime, std::string* moved, bool* skip,
                                bool* encrypted) {
    const auto opt = cfg_.FileRestoreOption;
    if (opt == Overwrite) return {};
    const bool withAttrs = cfg_.Encryption != nullptr && opt == OverwriteAndEncrypt;
    auto r = sh_->fsys->LookupPath(target, !withAttrs);
    if (r.err) {
      if (isNotExist(r.err)) return {};
      return kit::Wrap(r.err, "failed to check for conflict");
    }
    switch (opt) {
      case SkipExisting:
        *skip = true;
        return {};
      case RenameExisting:
        return moveAside(target, moved);
      case SkipIfNewer:
        *skip = r.value.FileInfo.Stat.Mtime > mtime;
        return {};
      case OverwriteAndEncrypt:
        *encrypted = ((r.value.Flag | r.value.FileInfo.Flag) & types::Encrypted) != 0;
        return {};
      default:
        return kit::New("Unsupported restore option=" + std::to_string(opt));
    }
  }

  kit::Error moveAside(const std::string& target, std::string* moved) {
    for (uint64_t i = 0;; ++i) {
      const std::string cand = target + ".orig" + (i == 0 ? std::string() : std::to_string(i));
      auto r = sh_->fsys->LookupPath(cand, true);
      if (!r.err) continue;
      if (!isNotExist(r.err)) return kit::Wrap(r.err, "failed to check file stat, target=" + cand);
      if (kit::Error e = sh_->fsys->Rename(target, cand)) {
        return kit::Wrap(e, "failed to rename file, source=" + target + ", target=" + cand);
      }
      *moved = cand;
      return {};
    }
  }

  WriteConfig cfg_;
  std::shared_ptr<Shared> sh_;
  std::string commonPrefix_;
  std::vector<std::string> baseDirPrefixes_;
  std::unique_ptr<Slots> openFolderSlots_;
  CheckedFolders checked_;
};

}  // namespace

const kit::Error& ErrNotImplemented() {
  static const kit::Error e = kit::New("not implemented");
  return e;
}

kit::Result<std::shared_ptr<WriteHandler>> NewWriteHandler(std::shared_ptr<fs::FileSystem> fsys,
                                                           std::shared_ptr<logger::Logger> logger, WriteConfig cfg) {
  auto h = std::make_shared<writeHandle>(std::move(cfg), std::move(fsys), std::move(logger));
  if (kit::Error e = h->init()) return e;
  return std::shared_ptr<WriteHandler>(std::move(h));
}

}  // namespace dataio
