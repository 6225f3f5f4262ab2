#include "folderlist/folderlist.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "common/common.h"
#include "filter/halvo.h"
#include "filter/paths.h"
#include "fs/linuxfs.h"
#include "mime/mime.h"
#include "smapreader/smapreader.h"
#include "types/utils.h"

namespace folderlist {

namespace bspec = brackwell::backup::spec;

types::ContentRule contentRuleOf(const bspec::Fset& f, bool networkPathExclusion) {
  return bspec::ToTypesFset(f, networkPathExclusion ? bspec::ExcludeInFilter : 0).BackupContents;
}

namespace {

types::ContentRule selectAll(types::ContentRule rule) {
  rule.PathSelection = kit::Slice<std::string>{kSelectAllRule};
  return rule;
}

bool isListedKind(types::ObjType t) {
  switch (t) {
    case types::ObjType::RegularFile:
    case types::ObjType::Folder:
    case types::ObjType::SoftLinkFile:
    case types::ObjType::SoftLinkFolder:
    case types::ObjType::JunctionPoint:
    case types::ObjType::ReparsePoint:
      return true;
    default:
      return false;
  }
}

bool isLinkKind(types::ObjType t) {
  return t == types::ObjType::SoftLinkFile || t == types::ObjType::SoftLinkFolder ||
         t == types::ObjType::JunctionPoint || t == types::ObjType::ReparsePoint;
}

}  // namespace

kit::Result<std::shared_ptr<spec::ListFolderHandle>> New(std::shared_ptr<logger::Logger> log,
                                                         const spec::FolderListingRequest& req) {
  auto l = std::make_shared<folderListing>();
  if (req.Fset.BackupFilter.UseMimeFilter) {
    auto pool = magicmime::NewMagicPool(1, req.MimeConfig.MagicDLLPath, req.MimeConfig.MagicDBPath);
    if (!pool.ok()) return kit::Wrap(pool.error(), "magicmime.NewMagicPool failed");
    auto set = std::make_shared<types::Fset>(bspec::ToTypesFset(req.Fset, 0));
    auto fsys = std::make_shared<linuxfs::LinuxFS>();
    auto detector = mime::NewMimeTypeDetector({log, fsys, nullptr, *pool, set});
    if (!detector.ok()) {
      (*pool)->Close();
      return kit::Wrap(detector.error(), "mime.NewMimeTypeDetector failed");
    }
    l->magicPool = *pool;
    l->mimeDetector = *detector;
  }
  l->logger = std::move(log);
  l->fset = req.Fset;
  l->relativePath = req.RelativePath;
  l->fs = std::make_shared<linuxfs::LinuxFS>();
  l->networkPaths.assign(req.NetworkPaths.begin(), req.NetworkPaths.end());
  l->networkPathExclusion = req.NetworkPathExclusion;
  return std::shared_ptr<spec::ListFolderHandle>(std::move(l));
}

void folderListing::Close() {
  if (magicPool) magicPool->Close();
  magicPool.reset();
  mimeDetector.reset();
}

// The listed folder must lie inside the set's source: no ".." that climbs
// out of it, and no symbolic link on the way down from the source (a link
// would lead the listing anywhere on the disk).
kit::Error folderListing::checkListedFolder() const {
  if (relativePath.find('\0') != std::string::npos) return kit::New("relative path holds a NUL byte");
  std::string rel = relativePath;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  rel = utils::CleanPath(rel);
  if (rel == ".." || rel.starts_with("../")) {
    return kit::New("relative path '" + relativePath + "' leaves the source folder");
  }
  if (rel == ".") return nullptr;
  std::string walked = fset.SourcePath;
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t end = rel.find('/', pos);
    if (end == std::string::npos) end = rel.size();
    walked = halvo::JoinPath(walked, std::string_view(rel).substr(pos, end - pos));
    struct stat st {};
    if (::lstat(walked.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return kit::New("relative path '" + relativePath + "' passes the link " + walked);
    }
    pos = end + 1;
  }
  return nullptr;
}

kit::Slice<spec::DirEntry> folderListing::ListFolder() {
  kit::Slice<spec::DirEntry> out = kit::Slice<spec::DirEntry>::Empty();
  const bool exclusionOn = networkPathExclusion == bspec::ExcludeInFilter;
  std::vector<std::string> excluded;
  if (exclusionOn) excluded = networkPaths;

  const types::ContentRule rule = contentRuleOf(fset, exclusionOn);
  auto filterA = halvo::NewFilter(logger, fset.SourcePath, excluded, rule);
  if (!filterA.ok()) {
    logger->Error({"Error", "Failed to create filter handle", "Reason", filterA.error().Text()});
    return out;
  }
  auto filterB = halvo::NewFilter(logger, fset.SourcePath, excluded, selectAll(rule));
  if (!filterB.ok()) {
    logger->Error({"Error", "Failed to create filter handle", "Reason", filterB.error().Text()});
    return out;
  }

  const std::string folder = halvo::JoinPath(fset.SourcePath, relativePath);
  if (kit::Error err = checkListedFolder()) {
    logger->Error({"Error", "Failed to list directory", "Reason", err.Text()});
    return out;
  }
  auto entries = fs->ReadDir(folder);
  if (!entries.ok()) {
    logger->Error({"Error", "Failed to list directory", "Reason", entries.error().Text()});
    return out;
  }

  const std::string relBase = fset.Name == kAllDrivesFsetName ? fset.SourcePath : relativePath;
  for (const auto& e : *entries) {
    if (!isListedKind(e.Type)) continue;
    spec::DirEntry d;
    d.Name = e.Name;
    d.IsDir = e.Type == types::ObjType::Folder;
    d.IsReparsePoint = isLinkKind(e.Type);

    const std::string entryRel = halvo::JoinPath(relBase, e.Name);
    const std::string entryAbs = halvo::JoinPath(folder, e.Name);

    std::string mimeType;
    if (mimeDetector) {
      auto m = mimeDetector->GetMimeType({entryRel, e.Type, e.Flag});
      if (!m.ok()) {
        logger->Error({"Error", "Failed to detect mime type", "Reason", m.error().Text()});
      } else {
        mimeType = *m;
      }
    }
    d.IsHidden = common::isFileHidden(entryAbs);

    types::ActiveAttr attrs;
    attrs.OneDriveOnDemand = e.FileInfo.Attrs.OneDriveOnDemand;
    attrs.MIMEType = mimeType;
    if (!(*filterB)->IsPathAllowed(entryRel, e.Type, attrs)) {
      d.IsExcluded = true;
      d.IsPathExcluded = false;
    } else {
      d.IsExcluded = false;
      d.IsPathExcluded = (*filterA)->IsPathAllowed(entryRel, e.Type, attrs);
    }
    out.push_back(std::move(d));
  }
  return out;
}

kit::Slice<spec::DirpathEntry> directoryFiltering::FilterDirectoryPaths() {
  kit::Slice<spec::DirpathEntry> out = kit::Slice<spec::DirpathEntry>::Empty();
  for (const auto& set : fsetList_) {
    auto f = halvo::NewFilter(logger_, set.SourcePath, {}, selectAll(contentRuleOf(set, false)));
    if (!f.ok()) {
      logger_->Error({"Error", "Failed to create filter handle", "Reason", f.error().Text()});
      break;
    }
    bool allowed = (*f)->IsPathAllowed("", types::ObjType::Folder, types::ActiveAttr{});
    out.push_back({set.SourcePath, !allowed});
  }
  return out;
}

SmapListing::~SmapListing() {
  std::lock_guard l(mu_);
  for (auto& [cookie, e] : cache_.smapReaderMap) e.reader->Close();
}

size_t SmapListing::Open() {
  std::lock_guard l(mu_);
  return cache_.smapReaderMap.size();
}

// A listing the client walked away from would hold its reader (and the
// state map's file) for the life of the process.
void SmapListing::releaseAbandonedLocked(kit::Time now) {
  const auto idle = std::chrono::seconds(kSmapReaderIdleSeconds);
  for (auto it = cache_.smapReaderMap.begin(); it != cache_.smapReaderMap.end();) {
    if (now - it->second.lastUse > idle) {
      logger_->Info({"message", "Releasing abandoned smap listing", "cookie", it->first});
      it->second.reader->Close();
      cache_.released.insert(it->first);
      it = cache_.smapReaderMap.erase(it);
    } else {
      ++it;
    }
  }
}

kit::Error SmapListing::ListSmap(const spec::FolderListingRequest& req, kit::Slice<spec::SmapEntry>* entries,
                                 std::string* cookie) {
  *entries = kit::Slice<spec::SmapEntry>::Empty();
  cookie->clear();
  std::lock_guard l(mu_);
  const kit::Time now = kit::Now();

  SmapReaderCache::Entry* current = nullptr;
  std::string key = req.SmapListingCookie;
  if (!key.empty()) {
    if (auto it = cache_.smapReaderMap.find(key); it != cache_.smapReaderMap.end()) {
      current = &it->second;
    } else if (cache_.released.count(key)) {
      return kit::Wrap(kit::New("Connection already closed"), "failed to cache entries");
    }
  }
  if (current == nullptr) {
    releaseAbandonedLocked(now);
    smapreader::spec::FsetSmapParams p;
    p.Logger = logger_;
    p.ConfigDirPath = (std::filesystem::path(req.ConfigDir) / "smap").string();
    p.FsetName = req.Fset.Name;  // the reader refuses a name that is not one path element
    p.ConnectionTimeout = kSmapReaderIdleSeconds;
    p.CacheSize = kSmapPageSize;
    std::shared_ptr<smapreader::spec::FsetSmapReader> reader;
    if (kit::Error err = smapreader::NewFsetSmapReader(p, &reader)) return err;
    std::unique_ptr<smapreader::spec::RecordIterator> iter;
    if (kit::Error err = reader->ListAll(&iter)) {
      reader->Close();
      return kit::Wrap(err, "failed to list smap reader");
    }
    key = std::to_string(++cache_.prevCookie);
    current = &cache_.smapReaderMap[key];
    current->reader = std::move(reader);
    current->iter = std::move(iter);
  }
  current->lastUse = now;

  for (uint64_t n = 0; n < kSmapPageSize; ++n) {
    std::optional<smapreader::spec::Record> rec;
    if (kit::Error err = current->iter->Get(&rec)) return err;
    if (!rec) {
      current->reader->Close();
      cache_.smapReaderMap.erase(key);
      return nullptr;
    }
    entries->push_back({rec->Path});
    current->iter->Incr();
  }
  *cookie = key;
  return nullptr;
}

}  // namespace folderlist
