#include "metaio/metaio.h"

#include "logger/logger.h"
#include "statlib/statlib.h"
#include "types/msgpack.h"
#include "types/utils.h"

namespace metaio {
namespace {

// Types whose size is not data: their detectors carry size 0.
bool HasNoDataSize(types::ObjType t) {
  switch (t) {
    case types::ObjType::RegularFile:
    case types::ObjType::Unknown:
      return false;
    default:
      return true;
  }
}

bool IsSpecialType(types::ObjType t) {
  auto v = static_cast<uint8_t>(t);
  return v >= static_cast<uint8_t>(types::ObjType::BlockDevice) && v <= static_cast<uint8_t>(types::ObjType::ReparsePoint);
}

}  // namespace

kit::Result<kit::Bytes> DataChangeDetector(int64_t mtime, uint64_t size) {
  auto r = msgpack::Marshal(refDataCD{mtime, size});
  if (!r.ok()) return r.error();
  return kit::Bytes(std::move(*r));
}

kit::Result<kit::Bytes> MetaChangeDetector(int64_t nanoChangeTime, const kit::Bytes& xattrSum) {
  refMetaCD cd{nanoChangeTime, xattrSum.IsNil() ? kit::Bytes::Empty() : xattrSum};
  auto r = msgpack::Marshal(cd);
  if (!r.ok()) return r.error();
  return kit::Bytes(std::move(*r));
}

std::string refMetaIoHandler::Resolve(const std::string& relPath) const {
  if (relPath == types::BaseFsetDirectoryPath) return fset->IOPath;
  return utils::CleanPath(fset->IOPath + "/" + relPath);
}

kit::Result<std::vector<types::DirEntry>> refMetaIoHandler::ListDir(const std::string& relDirPath) {
  std::string dir = Resolve(relDirPath);
  auto entries = fs->ReadDir(dir);
  if (!entries.ok()) return entries.error();
  std::vector<types::DirEntry> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    std::string path = utils::CleanPath(dir + "/" + e.Name);
    out.push_back(Translate(path, std::move(e)));
  }
  return out;
}

fs::Ret<types::DirEntry> refMetaIoHandler::LookupPath(const std::string& relPath, bool skipAttrs) {
  std::string path = Resolve(relPath);
  auto r = fs->LookupPath(path, skipAttrs);
  if (r.err) return {{}, r.err};
  types::DirEntry entry = Translate(path, std::move(r.value));
  kit::Error err = entry.Err;
  return {std::move(entry), err};
}

kit::Error refMetaIoHandler::SetWalkType(types::WalkType w) {
  if (logger) {
    logger->Info({"message", "setting walk type", "walkType", static_cast<int>(w), "fset", fset ? fset->Name : ""});
  }
  return fs->SetWalkType(w);
}

types::DirEntry refMetaIoHandler::Translate(const std::string& path, types::FSDirEntry entry) const {
  types::DirEntry out;
  static_cast<types::FSDirEntry&>(out) = std::move(entry);
  if (HasNoDataSize(out.Type)) {
    out.FileInfo.Stat.Size = 0;
    out.FileInfo.Stat.DUSize = 0;
  }
  if (out.Err) return out;
  auto data = DataChangeDetector(out.FileInfo.Stat.Mtime, out.FileInfo.Stat.Size);
  if (!data.ok()) {
    out.Err = kit::Wrap(data.error(), "failed to fetch dataCD");
    return out;
  }
  out.DataChangeDetector = std::move(*data);
  auto meta = MetaCD(path, out.FileInfo);
  if (!meta.ok()) {
    out.Err = kit::Wrap(meta.error(), "failed to fetch metaCD");
    return out;
  }
  out.MetaChangeDetector = std::move(*meta);
  return out;
}

kit::Result<kit::Bytes> refMetaIoHandler::ReadXattrs(const std::string& path, types::ObjType type) const {
  if (type != types::ObjType::RegularFile && type != types::ObjType::Folder && !IsSpecialType(type)) {
    if (logger) {
      logger->Error({"message", "object type not supported to get xattrs", "path", path, "type", types::String(type)});
    }
    return kit::Bytes();
  }
  auto file = type == types::ObjType::RegularFile ? fs->Open(path)
              : type == types::ObjType::Folder    ? fs->OpenFolder(path)
                                                  : fs->OpenSpecial(path, type);
  if (!file.ok()) {
    if (logger) {
      logger->Error({"message", "failed to open file to read xattrs in getXAttrs", "path", path, "Error", file.error()});
    }
    return kit::Bytes();
  }
  fs::FilePtr handle = std::move(*file);
  auto* v2 = dynamic_cast<fs::FileV2*>(handle.get());
  if (!v2) {
    handle->Close();
    return kit::New("fs not supported to get xattrs");
  }
  auto blob = v2->GetXAttrs();
  handle->Close();
  if (blob.err && logger) logger->Error({"message", "xattrs error in getXAttrs", "path", path, "Error", blob.err});
  return std::move(blob.value);
}

kit::Result<kit::Bytes> refMetaIoHandler::MetaCD(const std::string& path, const types::FileInfo& info) const {
  auto read = ReadXattrs(path, info.Type);
  if (!read.ok()) return kit::Wrap(read.error(), "failed to get xattrs");
  const kit::Bytes& blob = *read;
  kit::Bytes digest = kit::Bytes::Empty();
  if (!blob.empty()) {
    auto sum = utils::ACLSum(blob);
    if (sum.ok()) {
      digest = std::move(*sum);
    } else if (logger) {
      logger->Error({"message", "failed to get xattr checksum in getMetaCD", "path", path, "Error", sum.error()});
    }
  }
  return MetaChangeDetector(info.Attrs.NanoChangeTime, digest);
}

}  // namespace metaio
