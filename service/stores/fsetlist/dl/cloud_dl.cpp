#include <mutex>

#include "errors/errors.h"
#include "fsetlist/dl/dl.h"
#include "fsetlist/fsetlist.h"
#include "types/msgpack.h"

namespace fsetlist::dl {

namespace {

using spec::FsetListState;

// Stored copies carry nil for empty byte fields, as the value is written.
spec::FsetAttr normalized(spec::FsetAttr f) {
  for (kit::Bytes* b : {&f.BkpContent, &f.JournalState, &f.SnapshotState, &f.Cookie}) {
    if (b->empty()) *b = kit::Bytes::Nil();
  }
  return f;
}

class cloudDL : public spec::FsetListDL {
 public:
  cloudDL(storekit::LoggerPtr logger, std::shared_ptr<lumarc::BackupOp> lu)
      : logger_(std::move(logger)), lu_(std::move(lu)) {}

  Error loadFsetListAttr() {
    auto r = lu_->GetCSetAttr({spec::kListAttr}, "");
    if (!r.ok()) return errors::TranslateLuErr(r.error());
    if (!r->NextPageToken().empty()) return storekit::New("non empty next page token received");
    attr_ = spec::FsetListAttr{};
    if (!r->AttrInfoList.empty() && !r->AttrInfoList.front().AttrBuf.empty()) {
      spec::FsetListAttr stored;
      if (Error e = decodeFsetListAttr(r->AttrInfoList.front().AttrBuf.view(), &stored)) return e;
      attr_.Dirty = stored.Dirty;
      for (auto& [k, v] : stored.FsetAttrMap) attr_.FsetAttrMap[k] = normalized(std::move(v));
    }
    return {};
  }

  void Close() override {}

  Error GetCookie(std::string* out) override {
    std::lock_guard l(mu_);
    out->clear();
    if (attr_.Dirty) {
      *out = std::string(spec::RebuildCookie);
      return {};
    }
    // A stored rule this client cannot read fails here, before the value on
    // storage is rewritten.
    for (const auto& [k, v] : attr_.FsetAttrMap) {
      spec::ContentRule rule;
      if (Error e = decodeContentRule(v.BkpContent.view(), &rule)) return e;
    }
    attr_.Dirty = true;
    if (Error e = syncFsetListAttr()) return storekit::Wrap(e, "failed to sync fsetlist attr");
    state_ = FsetListState::Open;
    return {};
  }

  Error SetCookie(const std::string&) override { return {}; }

  Error Insert(const spec::FsetAttr& f) override {
    std::lock_guard l(mu_);
    if (f.DestPath.empty()) return storekit::New("destPath cannot be empty");
    if (Error e = needOpen()) return e;
    if (attr_.FsetAttrMap.count(f.DestPath) != 0) {
      return storekit::New("fset with destPath '" + f.DestPath + "' already exists");
    }
    attr_.FsetAttrMap[f.DestPath] = normalized(f);
    logInfo("Fset entry inserted successfully in fsetlist", f.DestPath);
    return {};
  }

  Error UpdateOrInsert(const spec::FsetAttr& f) override {
    std::lock_guard l(mu_);
    if (f.DestPath.empty()) return storekit::New("destPath cannot be empty");
    if (Error e = needOpen()) return e;
    auto it = attr_.FsetAttrMap.find(f.DestPath);
    if (it == attr_.FsetAttrMap.end()) {
      attr_.FsetAttrMap[f.DestPath] = normalized(f);
      logInfo("No row found to update in fsetlist, inserted new fset entry", f.DestPath);
      return {};
    }
    spec::FsetAttr& s = it->second;
    if (!f.Name.empty()) s.Name = f.Name;
    if (f.BkpContentVer != 0) s.BkpContentVer = f.BkpContentVer;
    if (!f.BkpContent.empty()) s.BkpContent = f.BkpContent;
    if (!f.JournalState.IsNil()) s.JournalState = f.JournalState;
    if (!f.SnapshotState.IsNil()) s.SnapshotState = f.SnapshotState;
    if (!f.Cookie.IsNil()) s.Cookie = f.Cookie;
    s = normalized(std::move(s));
    logInfo("Fset entry updated successfully in fsetlist", f.DestPath);
    return {};
  }

  Error List(std::vector<spec::FsetAttr>* out) override {
    std::lock_guard l(mu_);
    out->clear();
    if (Error e = needOpen()) return e;
    for (const auto& [k, v] : attr_.FsetAttrMap) out->push_back(v);
    return {};
  }

  Error Delete(const std::string& destPath) override {
    std::lock_guard l(mu_);
    if (destPath.empty()) return storekit::New("destPath cannot be empty");
    if (Error e = needOpen()) return e;
    attr_.FsetAttrMap.erase(destPath);
    return {};
  }

  Error GetFsetCookie(const std::string& destPath, std::string* out) override {
    std::lock_guard l(mu_);
    out->clear();
    if (destPath.empty()) return storekit::New("destPath cannot be empty");
    if (Error e = needOpen()) return e;
    if (auto it = attr_.FsetAttrMap.find(destPath); it != attr_.FsetAttrMap.end()) *out = it->second.Cookie.str();
    return {};
  }

  Error Drop() override {
    std::lock_guard l(mu_);
    attr_ = spec::FsetListAttr{};
    attr_.Dirty = true;
    if (Error e = syncFsetListAttr()) return storekit::Wrap(e, "failed to sync fsetlist attr");
    state_ = FsetListState::Open;
    return {};
  }

  Error Sync() override {
    std::lock_guard l(mu_);
    if (Error e = needOpen()) return e;
    attr_.Dirty = false;
    if (Error e = syncFsetListAttr()) return storekit::Wrap(e, "failed to sync fsetlist attr");
    state_ = FsetListState::Synced;
    return {};
  }

  FsetListState state() {
    std::lock_guard l(mu_);
    return state_;
  }

 private:
  Error needOpen() {
    if (state_ != FsetListState::Open) {
      return storekit::New("unexpected fsetlist state: " + std::to_string(static_cast<int>(state_)));
    }
    return {};
  }

  // Writes the whole value; the caller holds mu_.
  Error syncFsetListAttr() {
    auto enc = msgpack::Marshal(attr_);
    if (!enc.ok()) return storekit::Wrap(enc.error(), "failed to marshal fsetlist attr");
    if (Error e = lu_->SetCSetAttr({{spec::kListAttr, *enc}})) return errors::TranslateLuErr(e);
    return {};
  }

  void logInfo(const char* msg, const std::string& destPath) {
    if (logger_) logger_->Info({"message", msg, "DestPath", destPath});
  }

  storekit::LoggerPtr logger_;
  spec::FsetListAttr attr_;
  std::mutex mu_;
  std::shared_ptr<lumarc::BackupOp> lu_;
  FsetListState state_ = FsetListState::Loaded;
};

}  // namespace

Error NewCloudDL(storekit::LoggerPtr logger, std::shared_ptr<lumarc::BackupOp> lu,
                 std::unique_ptr<spec::FsetListDL>* out) {
  if (logger == nullptr) return storekit::New("logger cannot be nil");
  if (lu == nullptr) return storekit::New("lu cannot be nil");
  auto d = std::make_unique<cloudDL>(std::move(logger), std::move(lu));
  if (Error e = d->loadFsetListAttr()) return storekit::Wrap(e, "failed to load fsetlist attr");
  *out = std::move(d);
  return {};
}

spec::FsetListState CloudState(spec::FsetListDL& d) {
  auto* c = dynamic_cast<cloudDL*>(&d);
  return c != nullptr ? c->state() : spec::FsetListState::Loaded;
}


}  // namespace fsetlist::dl
