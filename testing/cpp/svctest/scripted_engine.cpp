#include "svctest/scripted_engine.h"

#include <thread>

#include "lumarc/lumarc_error.h"

namespace svctest {

namespace {

std::string bigEndian(uint64_t v, int n) {
  std::string out(n, '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
  return out;
}

kit::Error clientErr(const std::string& what) {
  return lumarc::NewLumarcError(kit::New(what + " after it was given back"), lumarc::ErrLumarcClient, false);
}

class ScriptedBlock : public lumarc::BlockDataOp {
 public:
  ScriptedBlock(std::shared_ptr<ScriptedEngine> e, std::string path, FixtureBlock b)
      : e_(std::move(e)), path_(std::move(path)), b_(std::move(b)) {}
  std::string BlockType() override { return b_.type; }
  kit::Error CleanupAndCheckpoint(bool writeError) override {
    if (confirmed_) return clientErr("block record");
    confirmed_ = true;
    return e_->Enter("CleanupAndCheckpoint", path_, writeError, static_cast<int64_t>(b_.offset));
  }
  kit::Error FreeMem() override {
    if (freed_) return clientErr("block buffer");
    freed_ = true;
    kit::Error err = e_->Enter("FreeMem", path_, false, static_cast<int64_t>(b_.offset));
    b_.data.clear();
    return err;
  }
  uint64_t Length() override { return b_.length; }
  uint64_t Offset() override { return b_.offset; }
  std::string Path() override { return path_; }
  void SetLen(uint64_t n) override { b_.length = n; }
  std::string_view Slice() override { return freed_ ? std::string_view() : std::string_view(b_.data); }

 private:
  std::shared_ptr<ScriptedEngine> e_;
  std::string path_;
  FixtureBlock b_;
  bool confirmed_ = false, freed_ = false;
};

class ScriptedObject : public lumarc::ObjectDataOp {
 public:
  ScriptedObject(std::shared_ptr<ScriptedEngine> e, const FixtureNode* n) : e_(std::move(e)), n_(n) {}
  uint64_t DUSize() override { return done_ ? 0 : n_->duSize; }
  kit::Error Done(bool writeError) override {
    if (done_) return clientErr("object");
    kit::Error err = e_->Enter("Done", n_->path, writeError);
    done_ = true;
    return err;
  }
  bool Dummy() override { return !done_ && n_->dummy; }
  std::string Error() override { return done_ ? "" : n_->error; }
  kit::Error FolderInitDone() override {
    if (done_) return clientErr("object");
    return e_->Enter("FolderInitDone", n_->path);
  }
  int64_t Mtime() override { return done_ ? 0 : n_->mtime; }
  lumarc::NextResult<lumarc::AttrObj> NextAttribute() override {
    lumarc::NextResult<lumarc::AttrObj> r;
    if (done_) {
      r.Err = clientErr("object");
      return r;
    }
    if ((r.Err = e_->Enter("NextAttribute", n_->path))) return r;
    auto it = n_->attrs.begin();
    std::advance(it, static_cast<long>(attr_));
    if (it == n_->attrs.end()) {
      r.Done = true;
      return r;
    }
    ++attr_;
    r.Value.Path = n_->path;
    r.Value.Attr.AttrID = it->first;
    r.Value.Attr.AttrBuf = kit::Bytes(it->second);
    return r;
  }
  lumarc::NextResult<std::unique_ptr<lumarc::BlockDataOp>> NextBlock() override {
    lumarc::NextResult<std::unique_ptr<lumarc::BlockDataOp>> r;
    if (done_) {
      r.Err = clientErr("object");
      return r;
    }
    if ((r.Err = e_->Enter("NextBlock", n_->path))) return r;
    if (block_ == n_->blocks.size()) {
      r.Done = true;
      return r;
    }
    r.Value = std::make_unique<ScriptedBlock>(e_, n_->path, n_->blocks[block_++]);
    return r;
  }
  lumarc::NextResult<std::unique_ptr<lumarc::ObjectDataOp>> NextObject() override {
    lumarc::NextResult<std::unique_ptr<lumarc::ObjectDataOp>> r;
    if (done_) {
      r.Err = clientErr("object");
      return r;
    }
    if ((r.Err = e_->Enter("NextObject", n_->path))) return r;
    if (child_ == n_->children.size()) {
      r.Done = true;
      return r;
    }
    r.Value = std::make_unique<ScriptedObject>(e_, &n_->children[child_++]);
    return r;
  }
  std::string Path() override { return done_ ? "" : n_->path; }
  bool Resume() override { return !done_ && n_->resume; }
  uint64_t Size() override { return done_ ? 0 : n_->size; }
  std::string_view StatAttr() override { return done_ ? std::string_view() : std::string_view(n_->statAttr); }
  std::string SyncMethod() override { return done_ ? "" : n_->syncMethod; }

 private:
  std::shared_ptr<ScriptedEngine> e_;
  const FixtureNode* n_;
  size_t attr_ = 0, block_ = 0, child_ = 0;
  bool done_ = false;
};

class ScriptedRestore : public lumarc::RestoreOp {
 public:
  explicit ScriptedRestore(std::shared_ptr<ScriptedEngine> e) : e_(std::move(e)) {}
  ~ScriptedRestore() override = default;
  void Abort() override { (void)e_->Enter("Abort", ""); }
  kit::Error Close() override {
    kit::Error err = e_->Enter("RestoreClose", "");
    std::lock_guard l(mu_);
    if (!closed_) e_->Opened(-1);
    closed_ = true;
    return err;
  }
  kit::Result<lumarc::EstimateStats> Estimate(const std::vector<std::string>& paths,
                                              const std::vector<uint64_t>&) override {
    if (kit::Error err = e_->Enter("Estimate", paths.empty() ? "" : paths[0])) return err;
    return e_->EstimateAnswer();
  }
  std::string GetCheckpointFileName() override {
    if (e_->Enter("GetCheckpointFileName", "")) return "";
    return e_->CheckpointName();
  }
  kit::Result<std::unique_ptr<lumarc::ObjectDataOp>> Start(const lumarc::StartRestoreParams& p) override {
    e_->KeepParams(p);
    if (kit::Error err = e_->Enter("Start", "")) return err;
    return std::unique_ptr<lumarc::ObjectDataOp>(std::make_unique<ScriptedObject>(e_, &e_->Root()));
  }

 private:
  std::shared_ptr<ScriptedEngine> e_;
  std::mutex mu_;
  bool closed_ = false;
};

class ScriptedCached : public lumarc::CachedReadOp {
 public:
  explicit ScriptedCached(std::shared_ptr<ScriptedEngine> e) : e_(std::move(e)) {}
  kit::Error Close() override {
    kit::Error err = e_->Enter("CachedClose", "");
    std::lock_guard l(mu_);
    if (!closed_) e_->Opened(-1);
    closed_ = true;
    return err;
  }

 private:
  std::shared_ptr<ScriptedEngine> e_;
  std::mutex mu_;
  bool closed_ = false;
};

class ScriptedRead : public lumarc::ReadOp {
 public:
  explicit ScriptedRead(std::shared_ptr<ScriptedEngine> e) : e_(std::move(e)) {}
  void Close() override {
    (void)e_->Enter("Close", "");
    std::lock_guard l(mu_);
    if (!closed_) e_->Opened(-1);
    closed_ = true;
  }
  void Done() override { (void)e_->Enter("ReadDone", ""); }
  kit::Error End(int8_t state) override { return e_->Enter("End", "", false, state); }
  std::shared_ptr<lumarc::ListObjectsOp> GetListObjectsOp() override { return nullptr; }
  lumarc::ReadStats GetStats() override { return e_->StatsAnswer(); }
  kit::Result<std::unique_ptr<lumarc::CachedReadOp>> InitCache(const lumarc::CacheParams& p) override {
    e_->KeepParams(p);
    if (kit::Error err = e_->Enter("InitCache", "")) return err;
    e_->Opened(1);
    return std::unique_ptr<lumarc::CachedReadOp>(std::make_unique<ScriptedCached>(e_));
  }
  kit::Result<std::unique_ptr<lumarc::RestoreOp>> InitRestore(const lumarc::RestoreParams& p) override {
    e_->KeepParams(p);
    if (kit::Error err = e_->Enter("InitRestore", "")) return err;
    e_->Opened(1);
    return std::unique_ptr<lumarc::RestoreOp>(std::make_unique<ScriptedRestore>(e_));
  }
  kit::Result<lumarc::QnObjInfo> Lookup(const std::string& path, const std::vector<std::string>&) override {
    if (kit::Error err = e_->Enter("Lookup", path)) return err;
    auto info = e_->LookupAnswer(path);
    if (!info) return EngineError(lumarc::ErrPathNotFound, "path not found: " + path, false);
    return *info;
  }

 private:
  std::shared_ptr<ScriptedEngine> e_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

FixtureNode Folder(std::string path, std::vector<FixtureNode> children, std::map<std::string, std::string> attrs) {
  FixtureNode n;
  n.path = std::move(path);
  n.syncMethod = "Folder";
  n.children = std::move(children);
  n.attrs = std::move(attrs);
  return n;
}

FixtureNode File(std::string path, const std::string& content, std::string syncMethod, uint64_t blockSize,
                 std::map<std::string, std::string> attrs) {
  FixtureNode n;
  n.path = std::move(path);
  n.syncMethod = std::move(syncMethod);
  n.size = n.duSize = content.size();
  n.attrs = std::move(attrs);
  for (uint64_t off = 0; off < content.size(); off += blockSize) {
    FixtureBlock b;
    b.offset = off;
    b.length = std::min<uint64_t>(blockSize, content.size() - off);
    b.data = content.substr(off, b.length);
    b.type = b.data.find_first_not_of('\0') == std::string::npos ? "Zero" : "Block";
    if (b.type == "Zero") b.data.clear();
    n.blocks.push_back(std::move(b));
  }
  return n;
}

FixtureNode Blob(std::string path, const std::string& content, std::map<std::string, std::string> attrs) {
  FixtureNode n = File(std::move(path), content, "FileBlob", content.empty() ? 1 : content.size(), std::move(attrs));
  return n;
}

FixtureNode Special(std::string path, const std::string& data, std::map<std::string, std::string> attrs) {
  FixtureNode n;
  n.path = std::move(path);
  n.syncMethod = "FileBlob";
  n.attrs = std::move(attrs);
  n.attrs["i"] = data;
  return n;
}

FixtureNode ErrorEntry(std::string path, std::string reason) {
  FixtureNode n;
  n.path = std::move(path);
  n.error = std::move(reason);
  return n;
}

std::map<std::string, std::string> StoredAttrs(int64_t nanoMtime, uint32_t mode) {
  return {{"CTime", bigEndian(static_cast<uint64_t>(nanoMtime), 8)},
          {"a", bigEndian(static_cast<uint64_t>(nanoMtime), 8)},
          {"c", bigEndian(mode, 4)},
          {"g", bigEndian(0, 4)}};
}

lumarc::QnObjInfo LookedUpFolder(const std::string& path, int64_t mtime, int64_t nanoMtime, uint64_t size) {
  lumarc::QnObjInfo i;
  i.ObjectPath = path;
  i.ObjectMtime = mtime;
  i.ObjectSize = size;
  i.ObjectDuSize = size;
  i.ObjectSyncMethod = "Folder";
  i.ObjectAttrs = StoredAttrs(nanoMtime);
  i.Success = true;
  return i;
}

kit::Error EngineError(int64_t code, const std::string& text, bool abortHint) {
  return lumarc::NewLumarcError(kit::New(text), static_cast<lumarc::LumarcErrorCode>(code), abortHint);
}

void ScriptedEngine::SetTree(FixtureNode root) {
  std::lock_guard l(mu_);
  root_ = std::move(root);
}

void ScriptedEngine::SetLookup(const std::string& path, lumarc::QnObjInfo info) {
  std::lock_guard l(mu_);
  lookups_[path] = std::move(info);
}

void ScriptedEngine::SetEstimate(lumarc::EstimateStats est) {
  std::lock_guard l(mu_);
  est_ = std::move(est);
}

void ScriptedEngine::SetStats(lumarc::ReadStats s) {
  std::lock_guard l(mu_);
  stats_ = s;
}

void ScriptedEngine::SetCheckpointFileName(std::string name) {
  std::lock_guard l(mu_);
  ckptName_ = std::move(name);
}

void ScriptedEngine::FailAfterAbort(kit::Error err) {
  std::lock_guard l(mu_);
  afterAbort_ = std::move(err);
}

void ScriptedEngine::Script(const std::string& call, Fault f, const std::string& path) {
  std::lock_guard l(mu_);
  scripts_[call].push_back({path, std::move(f), 0});
}

bool ScriptedEngine::AwaitHeld(const std::string& call, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return waiting_[call] > 0; });
}

void ScriptedEngine::Release(const std::string& call) {
  std::lock_guard l(mu_);
  released_[call] = true;
  cv_.notify_all();
}

std::vector<JournalEntry> ScriptedEngine::Journal() {
  std::lock_guard l(mu_);
  return journal_;
}

std::vector<JournalEntry> ScriptedEngine::JournalOf(const std::string& call) {
  std::vector<JournalEntry> out;
  for (auto& j : Journal()) {
    if (j.call == call) out.push_back(j);
  }
  return out;
}

int ScriptedEngine::OpenHandles() {
  std::lock_guard l(mu_);
  return open_;
}

kit::Result<std::shared_ptr<lumarc::ReadOp>> ScriptedEngine::NewRead(const lumarc::ReadParams& p) {
  {
    std::lock_guard l(mu_);
    readParams_ = p;
  }
  if (kit::Error err = Enter("NewRead", "")) return err;
  Opened(1);
  return std::shared_ptr<lumarc::ReadOp>(std::make_shared<ScriptedRead>(shared_from_this()));
}

std::optional<lumarc::ReadParams> ScriptedEngine::LastReadParams() {
  std::lock_guard l(mu_);
  return readParams_;
}

std::optional<lumarc::RestoreParams> ScriptedEngine::LastRestoreParams() {
  std::lock_guard l(mu_);
  return restoreParams_;
}

std::optional<lumarc::CacheParams> ScriptedEngine::LastCacheParams() {
  std::lock_guard l(mu_);
  return cacheParams_;
}

kit::Error ScriptedEngine::Enter(const std::string& call, const std::string& path, bool flag, int64_t value) {
  Fault f;
  bool scripted = false;
  {
    std::lock_guard l(mu_);
    journal_.push_back({call, path, flag, value});
    if (call == "Abort") aborted_ = true;
    if (aborted_ && afterAbort_ && (call == "NextObject" || call == "NextBlock" || call == "NextAttribute")) {
      return afterAbort_;
    }
    for (auto& s : scripts_[call]) {
      if (!s.path.empty() && s.path != path) continue;
      if (s.fault.times != 0 && s.used >= s.fault.times) continue;
      ++s.used;
      f = s.fault;
      scripted = true;
      break;
    }
  }
  if (!scripted) return nullptr;
  if (f.delay.count() > 0) std::this_thread::sleep_for(f.delay);
  if (f.hold) {
    std::unique_lock l(mu_);
    ++waiting_[call];
    cv_.notify_all();
    cv_.wait(l, [&] { return released_[call]; });
    --waiting_[call];
  }
  return f.err;
}

void ScriptedEngine::Opened(int delta) {
  std::lock_guard l(mu_);
  open_ += delta;
}

std::optional<lumarc::QnObjInfo> ScriptedEngine::LookupAnswer(const std::string& path) {
  std::lock_guard l(mu_);
  auto it = lookups_.find(path);
  if (it == lookups_.end()) return std::nullopt;
  return it->second;
}

lumarc::EstimateStats ScriptedEngine::EstimateAnswer() {
  std::lock_guard l(mu_);
  return est_;
}

lumarc::ReadStats ScriptedEngine::StatsAnswer() {
  std::lock_guard l(mu_);
  return stats_;
}

std::string ScriptedEngine::CheckpointName() {
  std::lock_guard l(mu_);
  return ckptName_;
}

void ScriptedEngine::KeepParams(const lumarc::RestoreParams& p) {
  std::lock_guard l(mu_);
  restoreParams_ = p;
}

void ScriptedEngine::KeepParams(const lumarc::StartRestoreParams& p) {
  std::lock_guard l(mu_);
  startParams_ = p;
}

std::optional<lumarc::StartRestoreParams> ScriptedEngine::LastStartParams() {
  std::lock_guard l(mu_);
  return startParams_;
}

void ScriptedEngine::KeepParams(const lumarc::CacheParams& p) {
  std::lock_guard l(mu_);
  cacheParams_ = p;
}

}  // namespace svctest
