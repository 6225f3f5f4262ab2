// The front objects: hash-cache files with dirty markers, and single synced
// files. Every name is checked before a request; keys never leave the prefix.
#include "cloudcopy.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/cloudutil.h"

namespace cloudstorage {
namespace {

constexpr const char* kHCacheDir = "hcache";
constexpr const char* kDirtyDir = "dirty";

// A name for an error text: quoted, with control bytes escaped.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

std::string BaseName(const std::string& name) { return name.substr(name.rfind('/') + 1); }

std::string LocalPath(const std::string& dir, const std::string& base) {
  if (dir.empty()) return base;
  return (std::filesystem::path(dir) / base).string();
}

// One operation's three counters.
struct OpCounters {
  std::atomic<uint64_t> total{0}, ok{0}, failed{0};
  kit::Error Count(kit::Error err) {
    (err ? failed : ok)++;
    return err;
  }
};

class hcBLImpl final : public spec::HCBL {
 public:
  hcBLImpl(std::shared_ptr<spec::CloudStorageDL> storage, std::string prefix)
      : storage_(std::move(storage)), commonPrefix_(std::move(prefix)) {}

  kit::Error DeleteFile(const std::string& cloudFileName) override {
    hcStats_.del.total++;
    return hcStats_.del.Count(deleteFile(cloudFileName));
  }

  kit::Error Drop() override {
    hcStats_.drop.total++;
    return hcStats_.drop.Count(drop());
  }

  kit::Error Get(const std::string& orgFilePath, const std::string& cloudFileName,
                 const std::string& destConfigDir) override {
    hcStats_.get.total++;
    return hcStats_.get.Count(get(orgFilePath, cloudFileName, destConfigDir));
  }

  spec::CloudStorageStats GetStats() override {
    spec::CloudStorageStats s;
    s.NetworkStats = storage_->GetNetworkStats();
    s.TotalSyncRequests = hcStats_.sync.total;
    s.SuccessfulSyncs = hcStats_.sync.ok;
    s.FailedSyncs = hcStats_.sync.failed;
    s.TotalGetRequests = hcStats_.get.total;
    s.SuccessfulGets = hcStats_.get.ok;
    s.FailedGets = hcStats_.get.failed;
    s.TotalDeleteRequests = hcStats_.del.total;
    s.SuccessfulDeletes = hcStats_.del.ok;
    s.FailedDeletes = hcStats_.del.failed;
    s.TotalListRequests = hcStats_.list.total;
    s.SuccessfulLists = hcStats_.list.ok;
    s.FailedLists = hcStats_.list.failed;
    s.TotalDropRequests = hcStats_.drop.total;
    s.SuccessfulDrops = hcStats_.drop.ok;
    s.FailedDrops = hcStats_.drop.failed;
    return s;
  }

  kit::Result<std::vector<std::string>> ListFilesToRebuild() override {
    hcStats_.list.total++;
    auto r = listFilesToRebuild();
    hcStats_.list.Count(r.ok() ? kit::Error() : r.error());
    return r;
  }

  kit::Error Sync(const std::string& sourceFilePath, const std::string& destCloudFileName, bool forceSync) override {
    hcStats_.sync.total++;
    return hcStats_.sync.Count(sync(sourceFilePath, destCloudFileName, forceSync));
  }

 private:
  std::string hcKey(const std::string& name) const { return JoinKey({commonPrefix_, kHCacheDir, name}); }
  std::string dirtyKey(const std::string& name) const { return JoinKey({commonPrefix_, kDirtyDir, name}); }

  kit::Error get(const std::string& orgFilePath, const std::string& cloudFileName, const std::string& destConfigDir) {
    if (kit::Error e = CheckCloudFileName("cloudFileName", cloudFileName)) return e;
    // The marker's content comes back from ListFilesToRebuild as a local path.
    if (orgFilePath.empty() || orgFilePath.find('\0') != std::string::npos) {
      return kit::New("orgFilePath " + Quote(orgFilePath) + " is not a usable path");
    }
    const std::string dest = LocalPath(destConfigDir, BaseName(cloudFileName));
    if (kit::Error e = storage_->Download(hcKey(cloudFileName), dest); e && !storage_->IsNotFoundError(e)) {
      return kit::Wrap(e, "failed to download file");
    }
    return kit::Wrap(storage_->UploadContent(dirtyKey(cloudFileName), orgFilePath), "failed to mark file as dirty");
  }

  kit::Error sync(const std::string& src, const std::string& name, bool force) {
    if (kit::Error e = CheckCloudFileName("destCloudFileName", name)) return e;
    if (kit::Error e = storage_->UploadFile(src, hcKey(name))) return kit::Wrap(e, "failed to upload file");
    if (force) return kit::Error();
    // A marker the store reports as missing is a failure too.
    return kit::Wrap(storage_->Delete(dirtyKey(name)), "failed to unmark file as dirty");
  }

  kit::Error deleteFile(const std::string& name) {
    if (kit::Error e = CheckCloudFileName("cloudFileName", name)) return e;
    kit::Error e = storage_->Delete(hcKey(name));
    if (e && !storage_->IsNotFoundError(e)) return kit::Wrap(e, "failed to delete file");
    return kit::Error();
  }

  kit::Result<std::vector<std::string>> listFilesToRebuild() {
    const std::string listPrefix = JoinKey({commonPrefix_, kDirtyDir}) + "/";
    auto names = storage_->List(listPrefix);
    if (!names.ok()) return kit::Wrap(names.error(), "failed to list dirty files");
    std::vector<std::string> paths;
    paths.reserve(names->size());
    for (const auto& name : *names) {
      auto path = readMarker(listPrefix, name);
      if (!path.ok()) return kit::Wrap(path.error(), "failed to get original path for dirty file");
      paths.push_back(std::move(*path));
    }
    return paths;
  }

  // The marker's content, a local path; a marker whose name or content the
  // store could only have been handed by someone else is refused.
  kit::Result<std::string> readMarker(const std::string& listPrefix, const std::string& name) {
    if (CheckCloudFileName("marker name", name)) {
      return kit::New("dirty marker " + Quote(listPrefix + name) + " has an unusable name");
    }
    const std::string key = dirtyKey(name);
    auto content = storage_->Get(key);
    if (!content.ok()) return kit::Wrap(content.error(), "dirty marker " + Quote(key));
    if (content->empty()) return kit::New("dirty marker " + Quote(key) + " is empty");
    if (content->find('\0') != std::string::npos) return kit::New("dirty marker " + Quote(key) + " holds a zero byte");
    return content;
  }

  kit::Error drop() {
    // Every key of the layout lies under prefix + "/"; deleting under the bare
    // prefix would reach copies whose prefix merely begins the same way.
    const std::string p = JoinKey({commonPrefix_});
    if (commonPrefix_.empty() || CoversWholeContainer(p)) {
      return kit::Wrap(kit::New("refusing to drop with the prefix " + Quote(commonPrefix_) +
                                ": it would cover the whole bucket or container"),
                       "failed to drop all files");
    }
    return kit::Wrap(storage_->DeleteAll(p + "/"), "failed to drop all files");
  }

  struct {
    OpCounters get, sync, del, list, drop;
  } hcStats_;
  std::shared_ptr<spec::CloudStorageDL> storage_;
  std::string commonPrefix_;
};

class fileSyncerBLImpl final : public spec::FileSyncerBL {
 public:
  fileSyncerBLImpl(std::shared_ptr<spec::CloudStorageDL> storage, std::string prefix)
      : storage_(std::move(storage)), commonPrefix_(std::move(prefix)) {}

  kit::Error Delete(const std::string& cloudFileName) override {
    fileStats_.del.total++;
    return fileStats_.del.Count(del(cloudFileName));
  }

  kit::Error Get(const std::string& cloudFileName, const std::string& destConfigDir) override {
    fileStats_.get.total++;
    return fileStats_.get.Count(get(cloudFileName, destConfigDir));
  }

  spec::CloudStorageStats GetStats() override {
    spec::CloudStorageStats s;
    s.NetworkStats = storage_->GetNetworkStats();
    s.TotalSyncRequests = fileStats_.sync.total;
    s.SuccessfulSyncs = fileStats_.sync.ok;
    s.FailedSyncs = fileStats_.sync.failed;
    s.TotalGetRequests = fileStats_.get.total;
    s.SuccessfulGets = fileStats_.get.ok;
    s.FailedGets = fileStats_.get.failed;
    s.TotalDeleteRequests = fileStats_.del.total;
    s.SuccessfulDeletes = fileStats_.del.ok;
    s.FailedDeletes = fileStats_.del.failed;
    return s;
  }

  kit::Error Sync(const std::string& sourceFilePath, const std::string& destCloudFileName) override {
    fileStats_.sync.total++;
    return fileStats_.sync.Count(sync(sourceFilePath, destCloudFileName));
  }

 private:
  std::string key(const std::string& name) const { return JoinKey({commonPrefix_, name}); }

  kit::Error get(const std::string& name, const std::string& dir) {
    if (kit::Error e = CheckCloudFileName("cloudFileName", name)) return e;
    kit::Error e = storage_->Download(key(name), LocalPath(dir, BaseName(name)));
    if (e && !storage_->IsNotFoundError(e)) return kit::Wrap(e, "failed to download file");
    return kit::Error();
  }

  kit::Error sync(const std::string& src, const std::string& name) {
    if (kit::Error e = CheckCloudFileName("destCloudFileName", name)) return e;
    return kit::Wrap(storage_->UploadFile(src, key(name)), "failed to upload file");
  }

  kit::Error del(const std::string& name) {
    if (kit::Error e = CheckCloudFileName("cloudFileName", name)) return e;
    kit::Error e = storage_->Delete(key(name));
    if (e && !storage_->IsNotFoundError(e)) return kit::Wrap(e, "failed to delete file");
    return kit::Error();
  }

  struct {
    OpCounters get, sync, del;
  } fileStats_;
  std::shared_ptr<spec::CloudStorageDL> storage_;
  std::string commonPrefix_;
};

}  // namespace

kit::Error CheckCloudFileName(const std::string& what, const std::string& name) {
  if (name.empty()) return kit::New(what + " is empty");
  bool bad = name.front() == '/' || name.find('\0') != std::string::npos;
  for (size_t start = 0; !bad && start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string_view el(name.data() + start, end - start);
    bad = el.empty() || el == "." || el == "..";
    start = end + 1;
  }
  if (bad) return kit::New(what + " " + Quote(name) + " is not a relative name of plain elements");
  return kit::Error();
}

bool IsPlainBaseName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string JoinKey(std::initializer_list<std::string> parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return "";
  // Cleaned as a path: empty and "." elements go, ".." takes back one.
  const bool rooted = joined.front() == '/';
  std::vector<std::string_view> out;
  for (size_t start = 0; start <= joined.size();) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string_view el(joined.data() + start, end - start);
    start = end + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string clean = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) clean += '/';
    clean += out[i];
  }
  return clean.empty() ? "." : clean;
}

std::shared_ptr<spec::HCBL> NewHCBL(std::shared_ptr<spec::CloudStorageDL> storage, std::string prefix) {
  return std::make_shared<hcBLImpl>(std::move(storage), std::move(prefix));
}

std::shared_ptr<spec::FileSyncerBL> NewFileSyncerBL(std::shared_ptr<spec::CloudStorageDL> storage,
                                                    std::string prefix) {
  return std::make_shared<fileSyncerBLImpl>(std::move(storage), std::move(prefix));
}

}  // namespace cloudstorage
