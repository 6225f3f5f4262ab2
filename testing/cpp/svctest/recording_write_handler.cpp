#include "svctest/recording_write_handler.h"

namespace svctest {

namespace {

WriteCall mk(const char* call, const std::string& path) {
  WriteCall c;
  c.call = call;
  c.path = path;
  return c;
}

template <class Base>
class RecordingFile : public Base {
 public:
  RecordingFile(RecordingWriteHandler* h, std::string path, std::shared_ptr<dataio::RestoreFile> inner)
      : h_(h), path_(std::move(path)), inner_(std::move(inner)) {}

  kit::Error Commit(const kit::Error& restoreErr) override {
    WriteCall c = mk("Commit", path_);
    c.err = restoreErr ? restoreErr.Text() : "";
    kit::Error injected = h_->Record(std::move(c));
    kit::Error real = inner_->Commit(restoreErr);
    return injected ? injected : real;
  }
  kit::Error SetStatAndAttr(const types::Stat* stat, const types::ActiveAttr* attr, const kit::Bytes& rec) override {
    WriteCall c = mk("SetStatAndAttr", path_);
    if (stat) c.stat = *stat;
    if (attr) c.attr = *attr;
    c.data = rec.str();
    if (kit::Error e = h_->Record(std::move(c))) return e;
    return inner_->SetStatAndAttr(stat, attr, rec);
  }
  kit::Error Sync() override {
    if (kit::Error e = h_->Record(mk("Sync", path_))) return e;
    return inner_->Sync();
  }
  fs::Ret<uint64_t> WriteAt(std::span<const char> data, uint64_t off) override {
    WriteCall c = mk("WriteAt", path_);
    c.data.assign(data.data(), data.size());
    c.offset = off;
    if (kit::Error e = h_->Record(std::move(c))) return {0, e};
    return inner_->WriteAt(data, off);
  }
  kit::Error WriteSpecial(const kit::Bytes& payload) override {
    WriteCall c = mk("WriteSpecial", path_);
    c.data = payload.str();
    if (kit::Error e = h_->Record(std::move(c))) return e;
    return inner_->WriteSpecial(payload);
  }

 protected:
  RecordingWriteHandler* h_;
  std::string path_;
  std::shared_ptr<dataio::RestoreFile> inner_;
};

class RecordingFileV2 : public RecordingFile<dataio::RestoreFileV2> {
 public:
  using RecordingFile::RecordingFile;
  kit::Result<kit::Bytes> GetCtx() override {
    if (kit::Error e = h_->Record(mk("GetCtx", path_))) return e;
    if (auto ctx = h_->CtxFor(path_)) return *ctx;
    if (auto* v2 = dynamic_cast<dataio::RestoreFileV2*>(inner_.get())) return v2->GetCtx();
    return dataio::ErrNotImplemented();
  }
  kit::Error SetXAttrs(const kit::Bytes& xattrs) override {
    WriteCall c = mk("SetXAttrs", path_);
    c.data = xattrs.str();
    if (kit::Error e = h_->Record(std::move(c))) return e;
    if (auto* v2 = dynamic_cast<dataio::RestoreFileV2*>(inner_.get())) return v2->SetXAttrs(xattrs);
    return nullptr;
  }
};

}  // namespace

void RecordingWriteHandler::Fail(const std::string& call, kit::Error err, const std::string& path, int times) {
  std::lock_guard l(mu_);
  failures_.push_back({call, path, std::move(err), times, 0});
}

void RecordingWriteHandler::SetCtx(const std::string& path, kit::Bytes ctx) {
  std::lock_guard l(mu_);
  ctx_[path] = std::move(ctx);
}

void RecordingWriteHandler::UseFirstForm(bool on) {
  std::lock_guard l(mu_);
  firstForm_ = on;
}

void RecordingWriteHandler::SetParentsList(std::vector<std::string> list) {
  std::lock_guard l(mu_);
  parents_ = std::move(list);
}

std::vector<WriteCall> RecordingWriteHandler::Calls() {
  std::lock_guard l(mu_);
  return calls_;
}

std::vector<WriteCall> RecordingWriteHandler::CallsOf(const std::string& call) {
  std::vector<WriteCall> out;
  for (auto& c : Calls()) {
    if (c.call == call) out.push_back(c);
  }
  return out;
}

std::vector<std::string> RecordingWriteHandler::Trace(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (auto& c : Calls()) {
    for (const auto& want : calls) {
      if (c.call == want) out.push_back(c.call + " " + c.path);
    }
  }
  return out;
}

kit::Error RecordingWriteHandler::Record(WriteCall c) {
  std::lock_guard l(mu_);
  kit::Error injected;
  for (auto& f : failures_) {
    if (f.call != c.call || (!f.path.empty() && f.path != c.path)) continue;
    if (f.times != 0 && f.used >= f.times) continue;
    ++f.used;
    injected = f.err;
    break;
  }
  calls_.push_back(std::move(c));
  return injected;
}

std::optional<kit::Bytes> RecordingWriteHandler::CtxFor(const std::string& path) {
  std::lock_guard l(mu_);
  auto it = ctx_.find(path);
  if (it == ctx_.end()) return std::nullopt;
  return it->second;
}

kit::Result<std::shared_ptr<dataio::RestoreFile>> RecordingWriteHandler::Prepare(const dataio::RestoreObjParams& p) {
  WriteCall c = mk("Prepare", p.Path);
  c.params = p;
  if (kit::Error e = Record(std::move(c))) return e;
  auto inner = inner_->Prepare(p);
  if (!inner.ok()) return inner.error();
  bool first;
  {
    std::lock_guard l(mu_);
    first = firstForm_;
  }
  if (first) return std::shared_ptr<dataio::RestoreFile>(std::make_shared<RecordingFile<dataio::RestoreFile>>(this, p.Path, *inner));
  return std::shared_ptr<dataio::RestoreFile>(std::make_shared<RecordingFileV2>(this, p.Path, *inner));
}

std::vector<std::string> RecordingWriteHandler::GetRestorePathParentsList() {
  {
    std::lock_guard l(mu_);
    if (parents_) return *parents_;
  }
  if (auto* v2 = dynamic_cast<dataio::WriteHandlerV2*>(inner_.get())) return v2->GetRestorePathParentsList();
  return {};
}

}  // namespace svctest
