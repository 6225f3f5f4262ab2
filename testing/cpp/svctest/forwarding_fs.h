// A file system that forwards to another (the real local one in tests),
// counts calls by operation name, records SetStat and Rename arguments, and
// fails chosen operations on request: for what the real disk cannot produce
// on demand (a full disk, a failing close or rename).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fs/fs.h"

namespace svctest {

class ForwardingFS : public fs::FileSystem {
 public:
  explicit ForwardingFS(std::shared_ptr<fs::FileSystem> inner) : inner_(std::move(inner)) {}

  // The next `times` calls of op fail with err (times -1: every call).
  void Fail(const std::string& op, kit::Error err, int times = -1) {
    std::lock_guard l(mu_);
    faults_[op] = {std::move(err), times};
  }
  int Calls(const std::string& op) {
    std::lock_guard l(mu_);
    return calls_[op];
  }
  // The most calls of op that were running at the same time.
  int MaxInFlight(const std::string& op) {
    std::lock_guard l(mu_);
    return maxInFlight_[op];
  }
  std::vector<std::pair<std::string, types::FileInfo>> SetStats() {
    std::lock_guard l(mu_);
    return setStats_;
  }
  std::vector<std::pair<std::string, std::string>> Renames() {
    std::lock_guard l(mu_);
    return renames_;
  }

  kit::Error CloseVolumeHandle(fs::VolumeHandle h) override {
    if (auto e = hit("CloseVolumeHandle")) return e;
    return inner_->CloseVolumeHandle(h);
  }
  kit::Result<fs::FilePtr> Create(const std::string& p) override {
    if (auto e = hit("Create")) return e;
    return inner_->Create(p);
  }
  kit::Result<fs::FilePtr> CreateSpecial(const std::string& p, types::ObjType t) override {
    if (auto e = hit("CreateSpecial")) return e;
    return inner_->CreateSpecial(p, t);
  }
  kit::Result<kit::Bytes> GetID(const std::string& p) override {
    if (auto e = hit("GetID")) return e;
    return inner_->GetID(p);
  }
  kit::Result<std::vector<std::string>> GetPathByFileID(fs::VolumeHandle h, const std::string& t,
                                                        const kit::Bytes& id) override {
    if (auto e = hit("GetPathByFileID")) return e;
    return inner_->GetPathByFileID(h, t, id);
  }
  kit::Result<fs::VolumeHandle> GetVolumeHandle(const std::string& p) override {
    if (auto e = hit("GetVolumeHandle")) return e;
    return inner_->GetVolumeHandle(p);
  }
  fs::Ret<types::FSDirEntry> LookupPath(const std::string& p, bool s) override {
    if (auto e = hit("LookupPath")) return {{}, e};
    return inner_->LookupPath(p, s);
  }
  fs::Ret<types::FileInfo> Lstat(const std::string& p, bool s) override {
    if (auto e = hit("Lstat")) return {{}, e};
    return inner_->Lstat(p, s);
  }
  kit::Error Mkdir(const std::string& p, uint32_t m) override {
    if (auto e = hit("Mkdir")) return e;
    InFlight f(*this, "Mkdir");
    return inner_->Mkdir(p, m);
  }
  kit::Error MkdirAll(const std::string& p, uint32_t m) override {
    if (auto e = hit("MkdirAll")) return e;
    return inner_->MkdirAll(p, m);
  }
  kit::Result<fs::FilePtr> Open(const std::string& p) override {
    if (auto e = hit("Open")) return e;
    return inner_->Open(p);
  }
  kit::Result<fs::FilePtr> OpenFile(const std::string& p, int f, uint32_t m) override {
    if (auto e = hit("OpenFile")) return e;
    return inner_->OpenFile(p, f, m);
  }
  kit::Result<fs::FilePtr> OpenFolder(const std::string& p) override {
    if (auto e = hit("OpenFolder")) return e;
    InFlight f(*this, "OpenFolder");
    return inner_->OpenFolder(p);
  }
  kit::Result<fs::FilePtr> OpenSpecial(const std::string& p, types::ObjType t) override {
    if (auto e = hit("OpenSpecial")) return e;
    return inner_->OpenSpecial(p, t);
  }
  kit::Result<std::vector<types::FSDirEntry>> ReadDir(const std::string& p) override {
    if (auto e = hit("ReadDir")) return e;
    return inner_->ReadDir(p);
  }
  kit::Error Remove(const std::string& p) override {
    if (auto e = hit("Remove")) return e;
    return inner_->Remove(p);
  }
  kit::Error RemoveAll(const std::string& p) override {
    if (auto e = hit("RemoveAll")) return e;
    return inner_->RemoveAll(p);
  }
  kit::Error Rename(const std::string& from, const std::string& to) override {
    {
      std::lock_guard l(mu_);
      renames_.emplace_back(from, to);
    }
    if (auto e = hit("Rename")) return e;
    return inner_->Rename(from, to);
  }
  kit::Error SetStat(const std::string& p, const types::FileInfo& info, types::AttrRestoreOption o) override {
    {
      std::lock_guard l(mu_);
      setStats_.emplace_back(p, info);
    }
    if (auto e = hit("SetStat")) return e;
    InFlight f(*this, "SetStat");
    return inner_->SetStat(p, info, o);
  }
  kit::Error SetWalkType(types::WalkType w) override {
    if (auto e = hit("SetWalkType")) return e;
    return inner_->SetWalkType(w);
  }

 private:
  struct Fault {
    kit::Error err;
    int times = -1;
  };
  struct InFlight {
    ForwardingFS& f;
    std::string op;
    InFlight(ForwardingFS& fs, std::string o) : f(fs), op(std::move(o)) {
      std::lock_guard l(f.mu_);
      int n = ++f.inFlight_[op];
      if (n > f.maxInFlight_[op]) f.maxInFlight_[op] = n;
    }
    ~InFlight() {
      std::lock_guard l(f.mu_);
      --f.inFlight_[op];
    }
  };
  kit::Error hit(const std::string& op) {
    std::lock_guard l(mu_);
    ++calls_[op];
    auto it = faults_.find(op);
    if (it == faults_.end()) return {};
    kit::Error e = it->second.err;
    if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    return e;
  }

  std::shared_ptr<fs::FileSystem> inner_;
  std::mutex mu_;
  std::map<std::string, int> calls_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, int> inFlight_;
  std::map<std::string, int> maxInFlight_;
  std::vector<std::pair<std::string, types::FileInfo>> setStats_;
  std::vector<std::pair<std::string, std::string>> renames_;
};

}  // namespace svctest
