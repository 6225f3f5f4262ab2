#include "svctest/fake_backup_op.h"

#include <algorithm>

namespace svctest {

namespace {

class FakeAttr : public lumarc::QnObjAttrOp {
 public:
  FakeAttr(const std::string* id, const std::string* buf) : id_(id), buf_(buf) {}
  std::string_view AttrBuf() override { return *buf_; }
  std::string AttrId() override { return *id_; }

 private:
  const std::string* id_;
  const std::string* buf_;
};

struct PageObject {
  std::string path;
  std::vector<std::pair<std::string, std::string>> attrs;
};

class FakeObj : public lumarc::QnObjOp {
 public:
  explicit FakeObj(PageObject* o) : o_(o) {}
  std::string Path() override { return o_->path; }
  std::vector<std::unique_ptr<lumarc::QnObjAttrOp>> SliceAttrs() override {
    std::vector<std::unique_ptr<lumarc::QnObjAttrOp>> out;
    for (auto& [id, buf] : o_->attrs) out.push_back(std::make_unique<FakeAttr>(&id, &buf));
    return out;
  }

 private:
  PageObject* o_;
};

// Page memory lives until the page object goes; Done spoils it first.
class FakePage : public lumarc::QnObjVecOp {
 public:
  FakePage(std::weak_ptr<FakeBackupOp> owner, std::vector<PageObject> objs)
      : owner_(std::move(owner)), objs_(std::move(objs)) {}
  void Done() override {
    if (auto o = owner_.lock()) o->PageDone(!done_);
    if (done_) return;
    done_ = true;
    for (auto& obj : objs_) {
      for (auto& [id, buf] : obj.attrs) std::fill(buf.begin(), buf.end(), '\xEE');
    }
  }
  std::vector<std::unique_ptr<lumarc::QnObjOp>> Slice() override {
    std::vector<std::unique_ptr<lumarc::QnObjOp>> out;
    for (auto& o : objs_) out.push_back(std::make_unique<FakeObj>(&o));
    return out;
  }

 private:
  std::weak_ptr<FakeBackupOp> owner_;
  std::vector<PageObject> objs_;
  bool done_ = false;
};

class FakeLister : public lumarc::ListObjectsOp {
 public:
  explicit FakeLister(std::shared_ptr<FakeBackupOp> op) : op_(std::move(op)) {}
  kit::Result<std::unique_ptr<lumarc::QnObjVecOp>> ListRootDir() override { return op_->ListRootDir(); }

 private:
  std::shared_ptr<FakeBackupOp> op_;
};

}  // namespace

kit::Error FakeConflictCheckOp::EngineCheckerError(const std::string& text, bool abortHint) {
  return lumarc::NewLumarcError(kit::New(text), lumarc::ErrConflictCheck, abortHint);
}

void FakeConflictCheckOp::Fail(Call call, kit::Error err) {
  std::lock_guard l(mu_);
  faults_[call].push_back(std::move(err));
}

std::vector<FakeConflictCheckOp::Record> FakeConflictCheckOp::Calls() {
  std::lock_guard l(mu_);
  return calls_;
}

kit::Error FakeConflictCheckOp::take(Call call) {
  auto it = faults_.find(call);
  if (it == faults_.end() || it->second.empty()) return nullptr;
  kit::Error e = it->second.front();
  it->second.erase(it->second.begin());
  return e;
}

kit::Error FakeConflictCheckOp::CloseOp(uint64_t seqID, uint64_t errCode) {
  std::lock_guard l(mu_);
  calls_.push_back({Call::Close, seqID, {}, {}, errCode});
  return take(Call::Close);
}

kit::Error FakeConflictCheckOp::GetClearance(uint64_t seqID) {
  std::lock_guard l(mu_);
  calls_.push_back({Call::Clearance, seqID, {}, {}, 0});
  return take(Call::Clearance);
}

kit::Result<uint64_t> FakeConflictCheckOp::OpenOp(const std::string& path, lumarc::ConflictCheckOperation op) {
  std::lock_guard l(mu_);
  if (auto e = take(Call::Open)) {
    calls_.push_back({Call::Open, 0, path, op, 0});
    return e;
  }
  calls_.push_back({Call::Open, ++next_, path, op, 0});
  return next_;
}

void FakeBackupOp::SetAttr(const std::string& name, const std::string& value) {
  std::lock_guard l(mu_);
  attrs_[name] = value;
}

std::optional<std::string> FakeBackupOp::Attr(const std::string& name) {
  std::lock_guard l(mu_);
  auto it = attrs_.find(name);
  if (it == attrs_.end()) return std::nullopt;
  return it->second;
}

void FakeBackupOp::Inject(Op op, Fault f) {
  std::lock_guard l(mu_);
  faults_[op] = std::move(f);
}

void FakeBackupOp::ClearFaults() {
  std::lock_guard l(mu_);
  faults_.clear();
}

void FakeBackupOp::ScriptRootListing(std::vector<ListedObject> objects) {
  std::lock_guard l(mu_);
  listing_ = std::move(objects);
}

std::vector<FakeBackupOp::FolderCall> FakeBackupOp::FolderCalls() {
  std::lock_guard l(mu_);
  return folders_;
}

int FakeBackupOp::Calls(Op op) {
  std::lock_guard l(mu_);
  return calls_[op];
}

int FakeBackupOp::OpenPages() {
  std::lock_guard l(mu_);
  return openPages_;
}

int FakeBackupOp::DoubleDone() {
  std::lock_guard l(mu_);
  return doubleDone_;
}

std::optional<FakeBackupOp::Fault> FakeBackupOp::takeFault(Op op) {
  ++calls_[op];
  auto it = faults_.find(op);
  if (it == faults_.end()) return std::nullopt;
  Fault f = it->second;
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return f;
}

kit::Error FakeBackupOp::CreateFolderV2(const std::string& path, const lumarc::FileStat& stat,
                                        const lumarc::AttrMap& attrs, bool skipBatchWait) {
  std::lock_guard l(mu_);
  if (auto f = takeFault(Op::CreateFolderV2)) return f->err ? f->err : kit::New("fault without error");
  folders_.push_back({path, stat, attrs, skipBatchWait});
  // The folder's attributes show in later root listings.
  if (listing_) {
    auto it = std::find_if(listing_->begin(), listing_->end(), [&](const ListedObject& o) { return o.path == path; });
    if (it == listing_->end()) {
      listing_->push_back({path, {}});
      it = std::prev(listing_->end());
    }
    for (const auto& [k, v] : attrs) it->attrs[k] = v.AttrBuf.str();
  }
  return {};
}

kit::Result<lumarc::AttrInfoVec> FakeBackupOp::GetCSetAttr(const std::vector<std::string>& attrList,
                                                           const std::string& nextPageToken) {
  std::lock_guard l(mu_);
  auto f = takeFault(Op::GetCSetAttr);
  if (f && f->err) return f->err;
  lumarc::AttrInfoVec out;
  if (f) out.NextQNPageToken = f->nextPageToken;
  if (f && f->emptyAttrs) return out;
  if (!nextPageToken.empty()) return kit::New("fake: unexpected page token '" + nextPageToken + "'");
  for (const auto& name : attrList) {
    auto it = attrs_.find(name);
    // A name never set comes back with an empty value, as storage answers.
    out.AttrInfoList.push_back({name, it == attrs_.end() ? kit::Bytes() : kit::Bytes(it->second)});
  }
  return out;
}

kit::Error FakeBackupOp::SetCSetAttr(const std::map<std::string, std::string>& attrMap) {
  std::lock_guard l(mu_);
  if (auto f = takeFault(Op::SetCSetAttr)) return f->err ? f->err : kit::New("fault without error");
  for (const auto& [k, v] : attrMap) attrs_[k] = v;
  return {};
}

std::shared_ptr<FakeConflictCheckOp> FakeBackupOp::ConflictCheck() {
  std::lock_guard l(mu_);
  if (!checker_) checker_ = std::make_shared<FakeConflictCheckOp>();
  return checker_;
}

std::shared_ptr<lumarc::ConflictCheckOp> FakeBackupOp::GetConflictCheckOp() { return ConflictCheck(); }

std::shared_ptr<lumarc::ListObjectsOp> FakeBackupOp::GetListObjectsOp() {
  return std::make_shared<FakeLister>(shared_from_this());
}

kit::Result<std::unique_ptr<lumarc::QnObjVecOp>> FakeBackupOp::ListRootDir() {
  std::lock_guard l(mu_);
  if (auto f = takeFault(Op::ListRootDir)) return f->err ? f->err : kit::New("fault without error");
  if (!listing_) return kit::New("not scripted");
  std::vector<PageObject> objs;
  for (const auto& o : *listing_) {
    PageObject p{o.path, {}};
    for (const auto& [k, v] : o.attrs) p.attrs.emplace_back(k, v);
    objs.push_back(std::move(p));
  }
  ++openPages_;
  return std::unique_ptr<lumarc::QnObjVecOp>(std::make_unique<FakePage>(weak_from_this(), std::move(objs)));
}

void FakeBackupOp::PageDone(bool first) {
  std::lock_guard l(mu_);
  if (first) {
    --openPages_;
  } else {
    ++doubleDone_;
  }
}

}  // namespace svctest
