// An in-memory cloud copy of hash-cache files for tests of the jobs: files
// and dirty markers by cloud file name, every call recorded, and failures
// scripted per operation (and per file name where one is given).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "spec.h"  // spec::HCBL of the cloud copy

namespace svctest {

class MemoryHCBL : public spec::HCBL {
 public:
  enum class Op { DeleteFile, Drop, Get, ListFilesToRebuild, Sync };
  struct SyncCall {
    std::string source, cloudName;
    bool force = false;
  };

  // Setup.
  void MarkDirty(const std::string& cloudName, const std::string& localPath) {
    std::lock_guard l(mu_);
    dirty_[cloudName] = localPath;
    order_.push_back(cloudName);
  }
  // Calls of op (for a file name, only those naming it) fail with err.
  void Fail(Op op, kit::Error err, const std::string& name = "") {
    std::lock_guard l(mu_);
    faults_[{op, name}] = std::move(err);
  }

  // Inspection.
  std::map<std::string, std::string> Dirty() {
    std::lock_guard l(mu_);
    return dirty_;
  }
  std::map<std::string, std::string> Files() {
    std::lock_guard l(mu_);
    return files_;
  }
  std::vector<SyncCall> Syncs() {
    std::lock_guard l(mu_);
    return syncs_;
  }

  kit::Error DeleteFile(const std::string& cloudFileName) override {
    std::lock_guard l(mu_);
    if (auto e = fault(Op::DeleteFile, cloudFileName)) return e;
    files_.erase(cloudFileName);
    return nullptr;
  }
  kit::Error Drop() override {
    std::lock_guard l(mu_);
    if (auto e = fault(Op::Drop, "")) return e;
    files_.clear();
    dirty_.clear();
    return nullptr;
  }
  kit::Error Get(const std::string& orgFilePath, const std::string& cloudFileName, const std::string&) override {
    std::lock_guard l(mu_);
    if (auto e = fault(Op::Get, cloudFileName)) return e;
    dirty_[cloudFileName] = orgFilePath;
    return nullptr;
  }
  spec::CloudStorageStats GetStats() override { return {}; }
  kit::Result<std::vector<std::string>> ListFilesToRebuild() override {
    std::lock_guard l(mu_);
    if (auto e = fault(Op::ListFilesToRebuild, "")) return e;
    // The names the markers hold, in the order they were made.
    std::vector<std::string> out;
    for (const auto& n : order_)
      if (auto it = dirty_.find(n); it != dirty_.end()) out.push_back(it->second);
    return out;
  }
  kit::Error Sync(const std::string& sourceFilePath, const std::string& destCloudFileName, bool forceSync) override {
    std::lock_guard l(mu_);
    syncs_.push_back({sourceFilePath, destCloudFileName, forceSync});
    if (auto e = fault(Op::Sync, destCloudFileName)) return e;
    files_[destCloudFileName] = sourceFilePath;
    if (!forceSync) dirty_.erase(destCloudFileName);
    return nullptr;
  }

 private:
  kit::Error fault(Op op, const std::string& name) {
    if (auto it = faults_.find({op, name}); it != faults_.end()) return it->second;
    if (auto it = faults_.find({op, ""}); it != faults_.end()) return it->second;
    return nullptr;
  }

  std::mutex mu_;
  std::map<std::string, std::string> dirty_;  // cloud name -> local path
  std::vector<std::string> order_;
  std::map<std::string, std::string> files_;  // cloud name -> source path synced
  std::vector<SyncCall> syncs_;
  std::map<std::pair<Op, std::string>, kit::Error> faults_;
};

}  // namespace svctest
