// What the change-detection walk asks of the disk: entries of a folder or one
// path below a backup set's root, each with its data change detector
// (modification second and size) and metadata change detector (status-change
// time and a digest of the attribute blob). The detector bytes are stored.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "kit/error.h"
#include "kit/fields.h"
#include "kit/result.h"
#include "types/types.h"

namespace logger {
class Logger;
class MissedFile;
}  // namespace logger

namespace metaio {

class MetaIOHandler {
 public:
  virtual ~MetaIOHandler() = default;
  virtual kit::Result<std::vector<types::DirEntry>> ListDir(const std::string& relDirPath) = 0;
  // The entry comes back even when its Err (also the error) is set.
  virtual fs::Ret<types::DirEntry> LookupPath(const std::string& relPath, bool skipAttrs) = 0;
  virtual kit::Error SetWalkType(types::WalkType w) = 0;
};

// Extensions callers probe for; nothing here implements them.
class MetaIOHandlerV2 : public MetaIOHandler {
 public:
  virtual kit::Result<kit::Bytes> GetACL(const std::string& relPath) = 0;
};

struct ListDirPagedRequest {
  std::string RelDirPath;
  kit::Bytes Token;
};
struct ListDirPagedResponse {
  std::vector<types::DirEntry> Entries;
  kit::Bytes NextToken;
};

class MetaIOHandlerV3 : public MetaIOHandler {
 public:
  virtual kit::Result<ListDirPagedResponse> ListDirPaged(const ListDirPagedRequest& req) = 0;
};

// Data change detector: {"a": modification second (int64), "b": size (uint64)}.
struct refDataCD {
  int64_t Mtime = 0;
  uint64_t Size = 0;
  static constexpr const char* kKitName = "refDataCD";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(refDataCD, Mtime).Mp("a"), KIT_FIELD(refDataCD, Size).Mp("b"));
  }
};

// Metadata change detector: {"a": status-change time in ns (int64), "b":
// SHA-1 of the attribute blob, or empty binary}.
struct refMetaCD {
  int64_t NanoChangeTime = 0;
  kit::Bytes XattrSum = kit::Bytes::Empty();
  static constexpr const char* kKitName = "refMetaCD";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(refMetaCD, NanoChangeTime).Mp("a"), KIT_FIELD(refMetaCD, XattrSum).Mp("b"));
  }
};

kit::Result<kit::Bytes> DataChangeDetector(int64_t mtime, uint64_t size);
kit::Result<kit::Bytes> MetaChangeDetector(int64_t nanoChangeTime, const kit::Bytes& xattrSum);

// Built by filling its fields. Stateless beyond them; any number of walkers
// may call it at once.
struct refMetaIoHandler : public MetaIOHandler {
  std::shared_ptr<fs::FileSystem> fs;
  std::shared_ptr<logger::MissedFile> ml;  // carried; absent for statistics runs
  std::shared_ptr<types::Fset> fset;       // IOPath is read on every call
  std::shared_ptr<logger::Logger> logger;  // may be absent

  kit::Result<std::vector<types::DirEntry>> ListDir(const std::string& relDirPath) override;
  fs::Ret<types::DirEntry> LookupPath(const std::string& relPath, bool skipAttrs) override;
  kit::Error SetWalkType(types::WalkType w) override;

  // The absolute path of a path relative to the set's root ("." is the root).
  std::string Resolve(const std::string& relPath) const;
  // The entry with size rule and detectors applied.
  types::DirEntry Translate(const std::string& path, types::FSDirEntry entry) const;

 private:
  kit::Result<kit::Bytes> MetaCD(const std::string& path, const types::FileInfo& info) const;
  // The attribute blob, or what of it could be read (problems are logged);
  // fails only for a handle without attribute operations.
  kit::Result<kit::Bytes> ReadXattrs(const std::string& path, types::ObjType type) const;
};

}  // namespace metaio
