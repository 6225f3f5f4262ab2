#include "fsetlist/fsetlist.h"

#include <algorithm>
#include <map>
#include <set>

#include "dbconnpool/store_util.h"
#include "errors/errors.h"
#include "fsetlist/dl/dl.h"
#include "kit/json.h"
#include "types/msgpack.h"
#include "types/utils.h"

namespace fsetlist {

namespace {

using FsetPtr = std::shared_ptr<types::Fset>;
using EntryPtr = std::shared_ptr<types::FsetEntry>;

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string ruleText(const types::ContentRule& r) {
  auto j = kit::json::Marshal(r);
  return j.ok() ? *j : std::string("<unprintable>");
}

void info(const storekit::LoggerPtr& l, std::initializer_list<logger::Value> kv) {
  if (l) l->InfoAt(logger::Site::current(), {kv.begin(), kv.size()});
}
void error(const storekit::LoggerPtr& l, std::initializer_list<logger::Value> kv) {
  if (l) l->ErrorAt(logger::Site::current(), {kv.begin(), kv.size()});
}

// Two lists are the same when they hold the same texts the same number of
// times, in any order.
bool sameList(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string> x(a.begin(), a.end()), y(b.begin(), b.end());
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

// ---------------------------------------------------------------- entries

class fsetEntry : public types::FsetEntry {
 public:
  fsetEntry(FsetPtr fset, FsetState state, std::shared_ptr<lumarc::BackupOp> lu, std::shared_ptr<spec::FsetList> list,
            bool sourcePathChanged)
      : fset_(std::move(fset)),
        state_(state),
        lu_(std::move(lu)),
        list_(std::move(list)),
        sourcePathChanged_(sourcePathChanged) {}

  int64_t GetPrevMtime() override { return prevMtime_; }
  bool HasSourcePathChanged() override { return sourcePathChanged_; }
  types::Fset Info() override { return *fset_; }
  bool IsAdded() override { return state_ == FsetState::Added; }
  bool IsDeleted() override { return state_ == FsetState::Deleted; }
  bool IsFullScan() override {
    return fullScan_ || state_ == FsetState::Added || state_ == FsetState::Modified ||
           (fset_->GetPendingFullScan() && state_ != FsetState::Deleted);
  }
  bool IsModified() override { return state_ == FsetState::Modified; }
  void SetFullScan() override { fullScan_ = true; }
  void SetIOPath(const std::string& p) override { fset_->IOPath = p; }
  kit::Error SetJournalState(const kit::Bytes& s) override {
    if (s.IsNil()) return storekit::New("journal state cannot be nil");
    spec::FsetAttr rec;
    rec.DestPath = fset_->DestPath;
    rec.JournalState = s;
    return store(spec::kJournalAttr, s, rec);
  }
  void SetPrevMtime(int64_t t) override { prevMtime_ = t; }
  kit::Error SetSnapState(const kit::Bytes& s) override {
    if (s.IsNil()) return storekit::New("snapshot state cannot be nil");
    spec::FsetAttr rec;
    rec.DestPath = fset_->DestPath;
    rec.SnapshotState = s;
    return store(spec::kSnapshotAttr, s, rec);
  }
  void SetSnapshotPath(const std::string& p) override { fset_->SetSnapshotPath(p); }

 private:
  // The folder's attribute first, then the list, keeping its other fields.
  kit::Error store(const char* attr, const kit::Bytes& s, const spec::FsetAttr& rec) {
    lumarc::FileStat st;
    st.Mtime = prevMtime_;
    st.PrevMtime = prevMtime_;
    lumarc::AttrMap attrs;
    attrs[attr] = lumarc::AttrValue{s.IsNil() ? kit::Bytes::Empty() : s, ""};
    if (kit::Error e = lu_->CreateFolderV2(fset_->DestPath, st, attrs, true)) return errors::TranslateLuErr(e);
    if (kit::Error e = list_->UpdateOrInsert(rec)) {
      return storekit::Wrap(e, "failed to update entry in fset list db for fset " + fset_->DestPath);
    }
    return {};
  }

  FsetPtr fset_;
  FsetState state_;
  std::shared_ptr<lumarc::BackupOp> lu_;
  std::shared_ptr<spec::FsetList> list_;
  bool fullScan_ = false;
  int64_t prevMtime_ = 0;
  bool sourcePathChanged_;
};

// ------------------------------------------------------ shared reconcile

Error getSmapList(spec::FsetListDL& dl, std::vector<FsetPtr>* out) {
  std::vector<spec::FsetAttr> recs;
  if (Error e = dl.List(&recs)) return e;
  out->clear();
  for (const auto& r : recs) {
    spec::ContentRule rule;
    if (Error e = decodeContentRule(r.BkpContent.view(), &rule)) return e;
    auto f = std::make_shared<types::Fset>();
    f->Name = r.Name;
    f->DestPath = r.DestPath;
    f->SourcePath = rule.SourcePath;
    f->IOPath = rule.SourcePath;
    f->BackupContents = rule.BackupContents;
    f->SetPrevJournalState(r.JournalState);
    f->SetPrevSnapshotState(r.SnapshotState);
    f->SetPendingFullScan(rule.PendingFullScan);
    out->push_back(std::move(f));
  }
  return {};
}

Error reconcile(const storekit::LoggerPtr& log, const storekit::ProgressLogPtr& progress,
                const std::shared_ptr<spec::FsetList>& list, const std::shared_ptr<lumarc::BackupOp>& lu,
                const std::vector<FsetPtr>& policy, const std::vector<FsetPtr>& stored, std::vector<EntryPtr>* out) {
  std::map<std::string, FsetPtr> storedBy;
  for (const auto& s : stored) storedBy[s->DestPath] = s;
  std::set<std::string> inPolicy;
  for (const auto& p : policy) inPolicy.insert(p->DestPath);

  auto make = [&](const FsetPtr& f, FsetState st, bool spc, const char* what) -> Error {
    EntryPtr e;
    if (Error err = NewFsetEntry(f, st, lu, list, spc, &e)) return storekit::Wrap(err, what);
    out->push_back(std::move(e));
    return {};
  };

  out->clear();
  for (const auto& s : stored) {
    if (inPolicy.count(s->DestPath) != 0) continue;
    info(log, {"message", "Reconciling fsets", "Fset", s->Name, "State", "Deleted"});
    if (Error e = make(s, FsetState::Deleted, false, "failed to create deleted fset entry")) return e;
  }
  for (const auto& p : policy) {
    auto it = storedBy.find(p->DestPath);
    if (it == storedBy.end()) {
      info(log, {"message", "Reconciling fsets", "Fset", p->Name, "State", "Added"});
      if (Error e = make(p, FsetState::Added, false, "failed to create added fset entry")) return e;
      continue;
    }
    const types::Fset& s = *it->second;
    p->SetPrevJournalState(s.GetPrevJournalState());
    p->SetPrevSnapshotState(s.GetPrevSnapshotState());
    p->SetPrevSourcePath(s.SourcePath);
    p->SetPrevBackupContents(s.BackupContents);
    if (isFsetModified(*p, s)) {
      const bool spc = p->SourcePath != s.SourcePath;
      info(log, {"message", "Converting to full scan due to change in content rule", "Fset", p->Name,
                 "OldContentRule", ruleText(s.BackupContents), "NewContentRule", ruleText(p->BackupContents),
                 "OldSourcePath", s.SourcePath, "NewSourcePath", p->SourcePath});
      if (progress) {
        progress->Log(spc ? "Converting to full scan because of source path change for fset: " + p->Name
                          : "Converting to full scan because of policy content change for fset: " + p->Name);
      }
      info(log, {"message", "Reconciling fsets", "Fset", p->Name, "State", "Modified"});
      if (Error e = make(p, FsetState::Modified, spc, "failed to create modified fset entry")) return e;
      continue;
    }
    if (s.GetPendingFullScan()) {
      p->SetPendingFullScan(true);
      info(log, {"message", "Fset has pending full scan", "Fset", p->Name});
    }
    info(log, {"message", "Reconciling fsets", "Fset", p->Name, "State", "NoChange"});
    if (Error e = make(p, FsetState::NoChange, false, "failed to create unchanged fset entry")) return e;
  }
  return {};
}

// Reads every set folder of the root listing into records. Nothing is
// changed here, so a listing that does not read right leaves both the list
// and storage as they were.
Error collectFsets(const storekit::LoggerPtr& log, lumarc::BackupOp& lu, std::vector<spec::FsetAttr>* out,
                   size_t* listed) {
  info(log, {"message", "Rebuilding fset list"});
  auto lister = lu.GetListObjectsOp();
  if (lister == nullptr) return storekit::New("no object listing on the backup session");
  auto page = lister->ListRootDir();
  if (!page.ok()) {
    error(log, {"message", "Error from ListFsets", "Error", page.error().Text()});
    return errors::TranslateLuErr(page.error());
  }
  struct Giver {
    lumarc::QnObjVecOp* p;
    ~Giver() { p->Done(); }
  } giver{page->get()};

  auto objs = (*page)->Slice();
  if (objs.empty()) return storekit::New("zero length response from list object");
  *listed = objs.size() - 1;
  out->clear();
  for (size_t i = 1; i < objs.size(); ++i) {
    const std::string path = objs[i]->Path();
    if (path.rfind("/.metadata", 0) == 0) {
      info(log, {"message", "Skipping metadata fset", "Path", path});
      continue;
    }
    info(log, {"message", "Rebuilding fset", "DestPath", path});
    std::map<std::string, std::string> attrs;
    std::string ids;
    for (const auto& a : objs[i]->SliceAttrs()) {
      std::string id = a->AttrId();
      ids += ids.empty() ? id : "," + id;
      attrs[id] = std::string(a->AttrBuf());  // copied before the page goes back
    }
    info(log, {"message", "AttrList", "AttrIDs", ids});

    auto get = [&](const char* k) -> std::string {
      auto it = attrs.find(k);
      return it == attrs.end() ? std::string() : it->second;
    };
    uint8_t ver = spec::kContentRuleVersion;
    std::string rule;
    if (!get(spec::kRuleVersionAttr).empty() && !get(spec::kRuleAttr).empty()) {
      ver = static_cast<uint8_t>(get(spec::kRuleVersionAttr)[0]);
      rule = get(spec::kRuleAttr);
    } else {
      info(log, {"message", "Content rule attr version and content rule not found on storage, setting dummy values"});
      auto enc = msgpack::Marshal(spec::ContentRule{});
      if (!enc.ok()) return storekit::Wrap(enc.error(), "failed to marshal content rule");
      rule = *enc;
    }
    if (ver != spec::kContentRuleVersion) {
      return storekit::New("content rule attr version " + std::to_string(ver) + " is not supported");
    }
    spec::ContentRule check;
    if (Error e = decodeContentRule(rule, &check)) return e;

    spec::FsetAttr rec;
    rec.Name = get(spec::kNameAttr);
    rec.DestPath = path;
    rec.BkpContentVer = spec::kContentRuleVersion;
    rec.BkpContent = kit::Bytes(rule);
    for (auto [field, key] : {std::pair{&rec.JournalState, spec::kJournalAttr},
                              std::pair{&rec.SnapshotState, spec::kSnapshotAttr},
                              std::pair{&rec.Cookie, spec::kCookieAttr}}) {
      if (attrs.count(key) != 0) *field = kit::Bytes(attrs[key]);
    }
    out->push_back(std::move(rec));
  }
  return {};
}

Error fillFsetList(const storekit::LoggerPtr& log, spec::FsetListDL& dl, const std::vector<spec::FsetAttr>& recs,
                   size_t listed) {
  for (const auto& r : recs) {
    if (Error e = dl.Insert(r)) return storekit::Wrap(e, "failed to insert fset " + r.Name + " entry in list db");
  }
  info(log, {"message", "Fset list rebuilt successfully with " + std::to_string(listed) + " fsets"});
  return {};
}

// ------------------------------------------------------------ local list

class flist : public spec::FsetList, public std::enable_shared_from_this<flist> {
 public:
  flist(uint32_t nconn, storekit::LoggerPtr logger, std::unique_ptr<spec::FsetListDL> dl, std::string configDir,
        storekit::ProgressLogPtr progress)
      : nconn_(nconn),
        logger_(std::move(logger)),
        dl_(std::move(dl)),
        configDir_(std::move(configDir)),
        progress_(std::move(progress)) {}

  void Close() override { dl_->Close(); }
  Error Delete(const std::string& d) override { return dl_->Delete(d); }
  Error GetFsetCookie(const std::string& d, std::string* out) override { return dl_->GetFsetCookie(d, out); }
  Error Insert(const spec::FsetAttr& f) override { return dl_->Insert(f); }
  Error Sync() override { return {}; }
  Error UpdateOrInsert(const spec::FsetAttr& f) override {
    if (f.DestPath.empty()) return storekit::New("destPath cannot be empty");
    return dl_->UpdateOrInsert(f);
  }

  Error Reconcile(const std::vector<FsetPtr>& fsets, const std::shared_ptr<lumarc::BackupOp>& lu,
                  std::vector<EntryPtr>* out) override {
    if (lu == nullptr) return storekit::New("data pipeline cannot be nil");
    if (Error e = validateAndConstruct(*lu)) return storekit::Wrap(e, "failed to validate and construct fset list");
    std::vector<FsetPtr> stored;
    if (Error e = getSmapList(*dl_, &stored)) return storekit::Wrap(e, "failed to get fsets list from smap");
    if (Error e = reconcile(logger_, progress_, shared_from_this(), lu, fsets, stored, out)) {
      return storekit::Wrap(e, "failed to reconcile fsets");
    }
    return {};
  }

 private:
  Error validateAndConstruct(lumarc::BackupOp& lu) {
    std::string local;
    if (Error e = dl_->GetCookie(&local)) return storekit::Wrap(e, "failed to get local fsetlist cookie");
    if (local.empty()) return rebuild(lu);
    auto r = lu.GetCSetAttr({spec::kListCookieAttr}, "");
    if (!r.ok()) {
      error(logger_, {"message", "Failed to get cset attr", "Error", r.error().Text()});
      return errors::TranslateLuErr(r.error());
    }
    if (!r->NextPageToken().empty()) return storekit::New("non empty next page token received");
    if (r->AttrInfoList.empty()) return storekit::New("no attr info found for fsetlist cookie");
    const std::string storage = r->AttrInfoList.front().AttrBuf.str();
    if (storage == local) return updateCookie(lu);
    info(logger_, {"message", "Fset list cookie mismatch", "LocalCookie", hex(local), "StorageCookie", hex(storage)});
    return rebuild(lu);
  }

  Error rebuild(lumarc::BackupOp& lu) {
    std::vector<spec::FsetAttr> recs;
    size_t listed = 0;
    if (Error e = collectFsets(logger_, lu, &recs, &listed)) return storekit::Wrap(e, "failed to rebuild fset list");
    if (Error e = reInit()) return storekit::Wrap(e, "failed to reinit fset list db");
    if (Error e = fillFsetList(logger_, *dl_, recs, listed)) return storekit::Wrap(e, "failed to rebuild fset list");
    return updateCookie(lu);
  }

  Error reInit() {
    if (Error e = dl_->Drop()) return storekit::Wrap(e, "failed to drop fset list db");
    std::unique_ptr<spec::FsetListDL> d;
    if (Error e = dl::New(logger_, configDir_, nconn_, &d)) {
      return storekit::Wrap(e, "failed to reinitialize fset list dl");
    }
    dl_ = std::move(d);
    return {};
  }

  // Storage first: a failure between the two writes leaves a mismatch that
  // the next job repairs by a rebuild.
  Error updateCookie(lumarc::BackupOp& lu) {
    info(logger_, {"message", "Updating fset list cookie"});
    const std::string cookie = utils::GenerateCookie();
    if (Error e = lu.SetCSetAttr({{spec::kListCookieAttr, cookie}})) {
      error(logger_, {"message", "Failed to set cset attr", "Error", e.Text()});
      return errors::TranslateLuErr(e);
    }
    if (Error e = dl_->SetCookie(cookie)) return storekit::Wrap(e, "failed to set fset list cookie locally");
    return {};
  }

  uint32_t nconn_;
  storekit::LoggerPtr logger_;
  std::unique_ptr<spec::FsetListDL> dl_;
  std::string configDir_;
  storekit::ProgressLogPtr progress_;
};

// ------------------------------------------------------------ cloud list

class cloudFsetList : public spec::FsetList, public std::enable_shared_from_this<cloudFsetList> {
 public:
  cloudFsetList(storekit::LoggerPtr logger, std::unique_ptr<spec::FsetListDL> dl, storekit::ProgressLogPtr progress)
      : logger_(std::move(logger)), dl_(std::move(dl)), progress_(std::move(progress)) {}

  void Close() override { dl_->Close(); }
  Error Delete(const std::string& d) override { return dl_->Delete(d); }
  Error GetFsetCookie(const std::string& d, std::string* out) override { return dl_->GetFsetCookie(d, out); }
  Error Insert(const spec::FsetAttr& f) override { return dl_->Insert(f); }
  Error Sync() override { return dl_->Sync(); }
  Error UpdateOrInsert(const spec::FsetAttr& f) override { return dl_->UpdateOrInsert(f); }

  Error Reconcile(const std::vector<FsetPtr>& fsets, const std::shared_ptr<lumarc::BackupOp>& lu,
                  std::vector<EntryPtr>* out) override {
    if (lu == nullptr) return storekit::New("data pipeline cannot be nil");
    if (Error e = validateAndConstruct(*lu)) return storekit::Wrap(e, "failed to validate and construct fset list");
    std::vector<FsetPtr> stored;
    if (Error e = getSmapList(*dl_, &stored)) return storekit::Wrap(e, "failed to get fset list from smap");
    if (Error e = reconcile(logger_, progress_, shared_from_this(), lu, fsets, stored, out)) {
      return storekit::Wrap(e, "failed to reconcile fsets");
    }
    return {};
  }

 private:
  Error validateAndConstruct(lumarc::BackupOp& lu) {
    std::string cookie;
    if (Error e = dl_->GetCookie(&cookie)) return storekit::Wrap(e, "failed to get local fsetlist cookie");
    if (cookie != spec::RebuildCookie) return {};
    std::vector<spec::FsetAttr> recs;
    size_t listed = 0;
    if (Error e = collectFsets(logger_, lu, &recs, &listed)) return storekit::Wrap(e, "failed to rebuild fset list");
    if (Error e = dl_->Drop()) return storekit::Wrap(e, "failed to drop fset list");
    if (Error e = fillFsetList(logger_, *dl_, recs, listed)) return storekit::Wrap(e, "failed to rebuild fset list");
    return {};
  }

  storekit::LoggerPtr logger_;
  std::unique_ptr<spec::FsetListDL> dl_;
  storekit::ProgressLogPtr progress_;
};

}  // namespace

// ---------------------------------------------------------------- public

bool isFsetModified(const types::Fset& policy, const types::Fset& stored) {
  if (policy.SourcePath != stored.SourcePath) return true;
  const types::ContentRule& p = policy.BackupContents;
  const types::ContentRule& s = stored.BackupContents;
  if (p.CaseInsensitiveIncExc != s.CaseInsensitiveIncExc || p.AdcBaud != s.AdcBaud ||
      p.NetworkPathExclusion != s.NetworkPathExclusion || p.RelativePathExclusion != s.RelativePathExclusion ||
      p.SkipEmptyFolders != s.SkipEmptyFolders || p.DataAccessAllowed != s.DataAccessAllowed ||
      p.FsetAtStorageAccount != s.FsetAtStorageAccount) {
    return true;
  }
  const kit::Slice<std::string> types::ContentRule::*lists[] = {
      &types::ContentRule::PathSelection,      &types::ContentRule::IncludeTypes,
      &types::ContentRule::ExcludeTypes,       &types::ContentRule::IncludeFolders,
      &types::ContentRule::ExcludeFolders,     &types::ContentRule::OnlineMailExcludes,
      &types::ContentRule::MimeTypes,          &types::ContentRule::GlobalExcludeTypes,
      &types::ContentRule::GlobalExcludeFolders, &types::ContentRule::GlobalRegex};
  for (auto m : lists) {
    if (!sameList(p.*m, s.*m)) return true;
  }
  if (p.AccessTierPolicy.str() != s.AccessTierPolicy.str()) return true;
  // Turning ExcludeTRM on needs no full walk; turning it off does.
  return s.ExcludeTRM && !p.ExcludeTRM;
}

Error decodeContentRule(std::string_view data, spec::ContentRule* out) {
  *out = spec::ContentRule{};
  return storekit::Wrap(msgpack::unmarshal(data, *out, msgpack::kMaxReadSize),
                        "failed to unmarshal content rule attr buf");
}

Error decodeFsetListAttr(std::string_view data, spec::FsetListAttr* out) {
  *out = spec::FsetListAttr{};
  out->Version = 0;  // must come from the value
  if (Error e = msgpack::unmarshal(data, *out, msgpack::kMaxReadSize)) {
    return storekit::Wrap(e, "failed to unmarshal fsetlist attr");
  }
  if (out->Version != spec::kFsetListAttrVersion) {
    return storekit::New("unsupported fsetlist attr version: " + std::to_string(out->Version));
  }
  return {};
}

Error New(storekit::LoggerPtr logger, storekit::ProgressLogPtr progress, const std::string& configDir,
          uint32_t nconn, std::shared_ptr<spec::FsetList>* out) {
  if (logger == nullptr || progress == nullptr) return storekit::New("logger and progress logger cannot be nil");
  std::unique_ptr<spec::FsetListDL> d;
  if (Error e = dl::New(logger, configDir, nconn, &d)) {
    if (!dbconnpool::IsCorruptDBError(e)) return storekit::Wrap(e, "failed to initialize fset list dl");
    std::string file;
    if (Error pe = dbconnpool::StoreFilePath(configDir, dl::kFileName, &file)) return pe;
    logger->Info({"message", "Failed to init fset list dl, creating a new fset list(rebuild required)", "Error",
                  e.Text()});
    progress->Log("Failed to init fset list dl, dropping and downloading latest fset list from server. DB file path: " +
                  file);
    if (Error re = dbconnpool::RemoveDbFile(file, true)) return storekit::Wrap(re, "failed to remove corrupt fset list db");
    if (Error ne = dl::New(logger, configDir, nconn, &d)) return storekit::Wrap(ne, "failed to initialize fset list dl");
  }
  *out = std::make_shared<flist>(nconn, std::move(logger), std::move(d), configDir, std::move(progress));
  return {};
}

Error NewCloudFsetList(storekit::LoggerPtr logger, storekit::ProgressLogPtr progress,
                       std::shared_ptr<lumarc::BackupOp> lu, std::shared_ptr<spec::FsetList>* out) {
  std::unique_ptr<spec::FsetListDL> d;
  if (Error e = dl::NewCloudDL(logger, std::move(lu), &d)) return storekit::Wrap(e, "failed to initialize fset list dl");
  *out = std::make_shared<cloudFsetList>(std::move(logger), std::move(d), std::move(progress));
  return {};
}

Error NewFsetEntry(std::shared_ptr<types::Fset> fset, FsetState state, std::shared_ptr<lumarc::BackupOp> lu,
                   std::shared_ptr<spec::FsetList> list, bool sourcePathChanged, std::shared_ptr<types::FsetEntry>* out) {
  if (fset == nullptr) return storekit::New("fset cannot be nil");
  if (lu == nullptr) return storekit::New("data pipeline cannot be nil");
  if (list == nullptr) return storekit::New("fset list cannot be nil");
  *out = std::make_shared<fsetEntry>(std::move(fset), state, std::move(lu), std::move(list), sourcePathChanged);
  return {};
}

}  // namespace fsetlist
