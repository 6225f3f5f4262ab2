#include "migrationutils/migrationutils.h"

#include <sys/stat.h>

#include <cerrno>

#include "dbconnpool/store_util.h"
#include "migrationutils/corvanesmap/corvanesmap.h"
#include "migrationutils/epsmap/epsmap.h"
#include "types/utils.h"

namespace migrationutils {

namespace {

using fset::spec::UncommitedEntry;
using spec::Error;
using types::ObjType;

constexpr const char* kSkipDeleted = "MetaIO is nil, skipping upgrade as it is a deleted fset";

class Log {
 public:
  explicit Log(const storekit::LoggerPtr& l) : l_(l.get()) {}
  // "Module" "migration", then the pairs.
  void Info(std::initializer_list<logger::Value> kv) { line(false, kv, true); }
  void Error(std::initializer_list<logger::Value> kv) { line(true, kv, true); }
  // The step lines carry only "message" and their text.
  void Step(const char* text) {
    if (l_ != nullptr) l_->Info({"message", text});
  }

 private:
  void line(bool error, std::initializer_list<logger::Value> kv, bool module) {
    if (l_ == nullptr) return;
    std::vector<logger::Value> items;
    if (module) {
      items.emplace_back("Module");
      items.emplace_back("migration");
    }
    items.insert(items.end(), kv.begin(), kv.end());
    if (error) {
      l_->ErrorAt(logger::Site::current(), items);
    } else {
      l_->InfoAt(logger::Site::current(), items);
    }
  }
  logger::Logger* l_;
};

UncommitedEntry failedEntry(const std::string& path, ObjType type) {
  UncommitedEntry u;
  u.Path = path;
  u.FailStage = 1;
  u.Type = type;
  return u;
}

bool isNotExist(const kit::Error& e) {
  const auto* ex = kit::As<types::Existence>(e);
  return ex != nullptr && ex->IsNotExist();
}

// The disk type of a path: nullopt when it is gone, Unknown when the look-up
// fails otherwise.
std::optional<ObjType> diskType(Log& log, metaio::MetaIOHandler& mio, const std::string& path, bool* gone) {
  auto r = mio.LookupPath(path, false);
  *gone = false;
  if (!r.err) return r.value.Type;
  if (isNotExist(r.err)) {
    *gone = true;
    return std::nullopt;
  }
  log.Error({"Error", "Failed to get disk entry type", "Path", path, "Cause", r.err.Text()});
  return ObjType::Unknown;
}

Error failAll(screener::spec::SMAPCrud& smap, const std::vector<UncommitedEntry>& entries) {
  if (entries.empty()) return {};
  return storekit::Wrap(smap.Fail(entries), "failed to add entries in failed list");
}

Error upgradeTlog(Log& log, spec::CorvaneSMAP& old, screener::spec::SMAPCrud& smap) {
  std::vector<spec::TLogEntry> rows;
  if (Error e = old.ReadTLog(&rows)) return storekit::Wrap(e, "failed to get tlog entries");
  std::vector<UncommitedEntry> inflight, failed;
  for (auto& row : rows) {
    ObjType t = getObjectType(row.Mode);
    if (row.Path.empty()) {
      log.Error({"message", "Found empty path in tlog entry"});
      row.Path = ".";
    }
    if (t == ObjType::Unknown) {
      failed.push_back(failedEntry(row.Path, t));
    } else {
      UncommitedEntry u;
      u.Path = row.Path;
      u.Type = t;
      inflight.push_back(std::move(u));
    }
  }
  if (!inflight.empty()) {
    if (Error e = smap.AddInFlight(inflight)) return storekit::Wrap(e, "failed to add entries in inFlight list");
  }
  if (Error e = failAll(smap, failed)) return e;
  log.Info({"message", "Successfully upgraded tlog", "Entries", static_cast<uint64_t>(inflight.size())});
  return {};
}

Error upgradeMlog(Log& log, spec::CorvaneSMAP& old, screener::spec::SMAPCrud& smap, metaio::MetaIOHandler& mio) {
  std::vector<std::string> paths;
  if (Error e = old.ReadMLog(&paths)) return storekit::Wrap(e, "failed to get mlog entries");
  std::vector<UncommitedEntry> failed;
  for (const auto& p : paths) {
    bool gone = false;
    auto t = diskType(log, mio, p, &gone);
    if (gone) continue;
    failed.push_back(failedEntry(p, *t));
  }
  if (Error e = failAll(smap, failed)) return e;
  log.Info({"message", "Successfully upgraded mlog", "Entries", static_cast<uint64_t>(failed.size())});
  return {};
}

Error upgradeFFQueue(Log& log, spec::EPSMAP& old, screener::spec::SMAPCrud& smap, metaio::MetaIOHandler& mio) {
  std::vector<std::string> paths;
  if (Error e = old.ReadFFQueue(&paths)) return storekit::Wrap(e, "failed to get mlog entries");
  std::vector<UncommitedEntry> failed;
  for (const auto& p : paths) {
    bool gone = false;
    auto t = diskType(log, mio, p, &gone);
    if (gone) {
      // Gone from disk: only what the new map still holds is recorded.
      std::optional<fset::spec::Entry> row;
      if (Error e = smap.GetObjectByPath(p, &row)) {
        log.Error({"Error", "Failed to get object by path from smap", "Path", p, "Cause", e.Text()});
        return storekit::Wrap(e, "failed to get object by path from smap");
      }
      if (!row) continue;
      t = row->Type;
    }
    failed.push_back(failedEntry(p, *t));
  }
  if (Error e = failAll(smap, failed)) return e;
  log.Info({"message", "Successfully upgraded mlog", "Entries", static_cast<uint64_t>(failed.size())});
  return {};
}

Error upgradeCorvaneFSAndNAS(Log& log, const spec::MigrationParams& p, const std::string& file) {
  std::unique_ptr<spec::CorvaneSMAP> old;
  if (Error e = corvanesmap::InitDB(p.Logger, file, p.NConn, &old)) {
    log.Error({"Error", "Error from corvane smap init", "Cause", e.Text()});
    return e;
  }
  struct Closer {
    spec::CorvaneSMAP* s;
    ~Closer() { s->Close(); }
  } closer{old.get()};
  if (Error e = upgradeTlog(log, *old, *p.NewSmapHandle)) {
    log.Error({"Error", "Error from tlog upgrade", "Cause", e.Text()});
    return e;
  }
  if (Error e = upgradeMlog(log, *old, *p.NewSmapHandle, *p.Metaio)) {
    log.Error({"Error", "Error from mlog upgrade", "Cause", e.Text()});
    return e;
  }
  return {};
}

Error upgradeFS(Log& log, const spec::MigrationParams& p, const std::string& file) {
  log.Step("Starting upgrade for FS");
  if (p.Metaio == nullptr) {
    log.Step(kSkipDeleted);
    return {};
  }
  return upgradeCorvaneFSAndNAS(log, p, file);
}

Error upgradeNAS(Log& log, const spec::MigrationParams& p, const std::string& file) {
  log.Step("Starting upgrade for NAS");
  // Without a metadata handler the set is treated as deleted, as the other
  // workloads do.
  if (p.Metaio == nullptr) {
    log.Step(kSkipDeleted);
    return {};
  }
  return upgradeCorvaneFSAndNAS(log, p, file);
}

Error upgradeEndPoint(Log& log, const spec::MigrationParams& p, const std::string& file) {
  log.Step("Starting upgrade for EndPoint");
  if (p.Metaio == nullptr) {
    log.Step(kSkipDeleted);
    return {};
  }
  std::unique_ptr<spec::EPSMAP> old;
  if (Error e = epsmap::InitDB(p.Logger, file, p.NConn, &old)) {
    log.Error({"Error", "Error from ep smap init", "Cause", e.Text()});
    return e;
  }
  struct Closer {
    spec::EPSMAP* s;
    ~Closer() { s->Close(); }
  } closer{old.get()};
  if (Error e = upgradeFFQueue(log, *old, *p.NewSmapHandle, *p.Metaio)) {
    log.Error({"Error", "Error from mlog upgrade", "Cause", e.Text()});
    return e;
  }
  return {};
}

}  // namespace

types::ObjType getObjectType(uint32_t mode) {
  switch (mode & 0xF000) {
    case 0x4000:
      return ObjType::Folder;
    case 0xA000:
      return ObjType::SoftLinkFile;
    case 0x1000:
    case 0x2000:
    case 0x6000:
    case 0xC000:
      return ObjType::Unknown;
    default:
      return ObjType::RegularFile;
  }
}

Error olderSmapPath(const spec::MigrationParams& p, std::string* out) {
  const std::string dir = utils::CleanPath(p.OlderSmapFilePathDir);
  std::string base = dir;
  std::string name = p.FsetName + ".db";
  switch (p.WorkloadType) {
    case ::spec::WorkloadFileServer:
      base = utils::DirPath(dir);
      break;
    case ::spec::WorkloadEndPoint:
      base = utils::DirPath(utils::DirPath(dir));
      name = p.FsetName + ".smdb";
      break;
    default:
      break;
  }
  // The set name must be one path element before it becomes part of a path.
  std::string checked;
  if (Error e = dbconnpool::StoreFilePath(base, p.FsetName, &checked)) return e;
  return dbconnpool::StoreFilePath(base, name, out);
}

spec::Error DoUpgrade(const spec::MigrationParams& params) {
  if (params.NewSmapHandle == nullptr) return storekit::New("new smap handle cannot be nil");
  Log log(params.Logger);
  std::string file;
  if (Error e = olderSmapPath(params, &file)) return e;
  log.Info({"message", "OlderSMAPFile", "path", file});

  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) {
      log.Info({"message", "Older smap file not found"});
      if (params.WorkloadType == ::spec::WorkloadNAS) return {};
    }
    return kit::NewPathError("stat", file, err);
  }

  switch (params.WorkloadType) {
    case ::spec::WorkloadFileServer:
      return upgradeFS(log, params, file);
    case ::spec::WorkloadNAS:
      return upgradeNAS(log, params, file);
    case ::spec::WorkloadEndPoint:
      return upgradeEndPoint(log, params, file);
    default:
      return storekit::New("unsupported workload type '" + std::to_string(params.WorkloadType) + "'");
  }
}

}  // namespace migrationutils
