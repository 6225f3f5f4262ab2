#include "dataio/read_handler.h"

#include "logger/logger.h"
#include "types/utils.h"

namespace dataio {

std::unique_ptr<ReadHandler> NewReadHandler(std::shared_ptr<fs::FileSystem> fsys, std::shared_ptr<types::Fset> fset,
                                            std::shared_ptr<logger::Logger> logger) {
  return std::make_unique<readHandle>(std::move(fsys), std::move(fset), nullptr, std::move(logger));
}

kit::Result<kit::Bytes> readHandle::GetID(const std::string&, const std::string&) { return kit::Bytes(); }

kit::Result<std::unique_ptr<BackupFile>> readHandle::Prepare(const BackupObjParams& params) {
  using types::ObjType;
  auto joined = [&] { return utils::CleanPath(fset_->IOPath + "/" + params.RelPath); };
  std::shared_ptr<fs::FileSystem> used = fsys_;
  kit::Result<fs::FilePtr> file = kit::New(kUndefinedFileType);
  switch (params.ObjType) {
    case ObjType::Folder:
      file = fsys_->OpenFolder(params.RelPath == types::BaseFsetDirectoryPath ? fset_->IOPath : joined());
      break;
    case ObjType::RegularFile:
      if (params.Flag & types::Encrypted) {
        if (!userLevelFsys_) return kit::New(kEncryptedNotSupported);
        used = userLevelFsys_;
      }
      file = used->Open(joined());
      break;
    case ObjType::BlockDevice:
    case ObjType::CharDevice:
    case ObjType::Socket:
    case ObjType::Pipe:
    case ObjType::SoftLinkFile:
    case ObjType::SoftLinkFolder:
    case ObjType::JunctionPoint:
    case ObjType::ReparsePoint:
      file = fsys_->OpenSpecial(joined(), params.ObjType);
      break;
    default:
      return kit::New(kUndefinedFileType);
  }
  if (!file.ok()) return file.error();
  return std::unique_ptr<BackupFile>(
      std::make_unique<readFileHandle>(params, std::move(used), fset_, std::move(*file), logger_));
}

kit::Error readFileHandle::Commit(const kit::Error&) { return fileFD_->Close(); }

kit::Result<kit::Bytes> readFileHandle::GetEAttr() { return kit::Bytes(); }

kit::Result<StatResult> readFileHandle::GetStat() {
  auto st = fileFD_->Stat();
  if (st.err) return st.err;
  if (st.value.Err && logger_) {
    logger_->Error({"Error", "non-critical error in GetStat", "path", params_.RelPath, "error", st.value.Err.Text()});
  }
  return StatResult{st.value.Stat.Mtime, st.value.Stat.Size};
}

fs::Ret<uint64_t> readFileHandle::ReadAt(std::span<char> buf, uint64_t off) {
  return fileFD_->ReadAt(buf, static_cast<int64_t>(off));
}

kit::Result<kit::Bytes> readFileHandle::ReadSpecial() { return fileFD_->ReadSpecial(); }

kit::Result<kit::Bytes> readFileHandle::GetXAttrs() {
  auto* v2 = dynamic_cast<fs::FileV2*>(fileFD_.get());
  if (!v2) return kit::Bytes();
  auto r = v2->GetXAttrs();
  if (r.err) {
    if (logger_) logger_->Error({"message", "xattrs error in dataio GetXAttrs", "path", params_.RelPath, "Error", r.err});
    return std::move(r.value);
  }
  return std::move(r.value);
}

}  // namespace dataio
