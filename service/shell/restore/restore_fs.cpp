#include "restore/restore_fs.h"

#include "statlib/statlib.h"
#include "unicode/unicode.h"

namespace io {

namespace {

class restoreFs : public fs::FileSystem {
 public:
  restoreFs(std::shared_ptr<fs::FileSystem> f, uint32_t uid, uint32_t gid, std::shared_ptr<logger::Logger> l)
      : fsys_(std::move(f)), customRestoreUID_(uid), customRestoreGID_(gid), logger_(std::move(l)) {}

  kit::Error CloseVolumeHandle(fs::VolumeHandle h) override { return fsys_->CloseVolumeHandle(h); }
  kit::Result<fs::FilePtr> Create(const std::string& p) override { return fsys_->Create(p); }
  kit::Result<fs::FilePtr> CreateSpecial(const std::string& p, types::ObjType t) override {
    return fsys_->CreateSpecial(p, t);
  }
  kit::Result<kit::Bytes> GetID(const std::string& p) override { return fsys_->GetID(p); }
  kit::Result<std::vector<std::string>> GetPathByFileID(fs::VolumeHandle h, const std::string& t,
                                                        const kit::Bytes& id) override {
    return fsys_->GetPathByFileID(h, t, id);
  }
  kit::Result<fs::VolumeHandle> GetVolumeHandle(const std::string& p) override { return fsys_->GetVolumeHandle(p); }
  fs::Ret<types::FSDirEntry> LookupPath(const std::string& p, bool s) override { return fsys_->LookupPath(p, s); }
  fs::Ret<types::FileInfo> Lstat(const std::string& p, bool s) override { return fsys_->Lstat(p, s); }
  kit::Error Mkdir(const std::string& p, uint32_t m) override { return fsys_->Mkdir(p, m); }
  kit::Error MkdirAll(const std::string& p, uint32_t m) override { return fsys_->MkdirAll(p, m); }
  kit::Result<fs::FilePtr> Open(const std::string& p) override { return fsys_->Open(p); }
  kit::Result<fs::FilePtr> OpenFile(const std::string& p, int f, uint32_t m) override { return fsys_->OpenFile(p, f, m); }
  kit::Result<fs::FilePtr> OpenFolder(const std::string& p) override { return fsys_->OpenFolder(p); }
  kit::Result<fs::FilePtr> OpenSpecial(const std::string& p, types::ObjType t) override {
    return fsys_->OpenSpecial(p, t);
  }
  kit::Result<std::vector<types::FSDirEntry>> ReadDir(const std::string& p) override { return fsys_->ReadDir(p); }
  kit::Error Remove(const std::string& p) override { return fsys_->Remove(p); }
  kit::Error RemoveAll(const std::string& p) override { return fsys_->RemoveAll(p); }
  kit::Error SetWalkType(types::WalkType w) override { return fsys_->SetWalkType(w); }

  kit::Error Rename(const std::string& from, const std::string& to) override {
    if (shouldSkipRename(to)) {
      if (logger_) {
        logger_->Info({"message", "Skipping override of old file with new file", "oldName", from, "newName", to});
      }
      return {};
    }
    return fsys_->Rename(from, to);
  }

  kit::Error SetStat(const std::string& path, const types::FileInfo& info, types::AttrRestoreOption opt) override {
    if ((customRestoreUID_ == 0 && customRestoreGID_ == 0) || info.Attrs.ACL.empty() || (opt & 1) != 0) {
      return fsys_->SetStat(path, info, opt);
    }
    if (logger_) {
      logger_->Info({"message", "Setting custom file ownership during restore", "path", path, "customRestoreUID",
                     customRestoreUID_, "customRestoreGID", customRestoreGID_});
    }
    if (info.Attrs.ACLVer != 3) return fsys_->SetStat(path, info, opt);
    auto acl = statlib::UnmarshalACLv3(info.Attrs.ACL);
    if (!acl.ok()) return acl.error();
    if (customRestoreUID_ != 0) acl->UID = customRestoreUID_;
    if (customRestoreGID_ != 0) acl->GID = customRestoreGID_;
    auto enc = statlib::MarshalACLv3(*acl);
    if (!enc.ok()) return enc.error();
    types::FileInfo copy = info;
    copy.Attrs.ACL = *enc;
    return fsys_->SetStat(path, copy, opt);
  }

 private:
  static bool shouldSkipRename(const std::string& to) {
    static const std::string folded = unicode::fold_simple(kPreferencesFile);
    return unicode::fold_simple(to) == folded;
  }

  std::shared_ptr<fs::FileSystem> fsys_;
  uint32_t customRestoreUID_;
  uint32_t customRestoreGID_;
  std::shared_ptr<logger::Logger> logger_;
};

}  // namespace

std::shared_ptr<fs::FileSystem> NewRestoreFs(std::shared_ptr<fs::FileSystem> fsys, uint32_t customRestoreUID,
                                             uint32_t customRestoreGID, std::shared_ptr<logger::Logger> logger) {
  return std::make_shared<restoreFs>(std::move(fsys), customRestoreUID, customRestoreGID, std::move(logger));
}

}  // namespace io
