// A data-mover backup job and set whose answers a test scripts: statistics,
// estimates, adapters and errors, a StartBackup that can hold until the test
// or an abort releases it, and one journal of the calls made. Test binaries
// only.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/error.h"
#include "spec/job.h"

namespace svctest {

// The calls of a job and its sets, in order: "GetStats", "fset:/a:StartBackup".
class CallJournal {
 public:
  void Add(std::string call) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  size_t Count(const std::string& call) {
    std::lock_guard l(mu_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
  }
  void Clear() {
    std::lock_guard l(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class ScriptedFset : public ::spec::Fset {
 public:
  struct Script {
    ::spec::FsetBackupStats stats;
    kit::Error statsErr;
    types::ScanStats estimate;
    kit::Error estimateErr;
    kit::Error startErr;
    bool fullScan = false;
    bool holdStart = false;  // StartBackup waits for Release or Abort
  };

  explicit ScriptedFset(std::string dest, std::shared_ptr<CallJournal> journal = std::make_shared<CallJournal>())
      : dest_(std::move(dest)), journal_(std::move(journal)) {}

  // Changes the script under the set's lock (safe while other calls run).
  void Update(const std::function<void(Script&)>& fn) {
    std::lock_guard l(mu_);
    fn(s_);
  }

  kit::Result<types::ScanStats> Estimate() override {
    note("Estimate");
    std::lock_guard l(mu_);
    if (s_.estimateErr) return s_.estimateErr;
    return s_.estimate;
  }
  kit::Result<::spec::FsetBackupStats> GetStats() override {
    note("GetStats");
    std::lock_guard l(mu_);
    if (s_.statsErr) return s_.statsErr;
    return s_.stats;
  }
  bool IsFullScan() override {
    std::lock_guard l(mu_);
    return s_.fullScan;
  }
  kit::Error StartBackup() override {
    note("StartBackup");
    std::unique_lock l(mu_);
    started_ = true;
    cv_.notify_all();
    if (s_.holdStart) cv_.wait(l, [&] { return released_ || aborted_; });
    if (aborted_) return kit::New("fset backup aborted");
    return s_.startErr;
  }

  // Lets a held StartBackup return with the scripted result.
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Ends a held StartBackup with an abort error.
  void Abort() {
    note("Abort");
    std::lock_guard l(mu_);
    aborted_ = true;
    cv_.notify_all();
  }
  // Waits until StartBackup was entered.
  bool WaitStarted(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return started_; });
  }
  const std::string& dest() const { return dest_; }

 private:
  void note(const std::string& what) { journal_->Add("fset:" + dest_ + ":" + what); }

  std::string dest_;
  std::shared_ptr<CallJournal> journal_;
  std::mutex mu_;
  std::condition_variable cv_;
  Script s_;
  bool started_ = false;
  bool released_ = false;
  bool aborted_ = false;
};

class ScriptedBackupJob : public ::spec::BackupJob {
 public:
  struct Script {
    ::spec::CumulativeBackupStats stats;
    kit::Error statsErr;
    ::spec::NetworkAdapterInfo dataAdapter, metaAdapter;
    kit::Error dataAdapterErr, metaAdapterErr;
    kit::Error retryErr, commitErr, endErr, initFsetsErr, snapshotAttrErr;
    // InitFsets answers with these sets (by destination path); without
    // them it makes one set per non-ignorable parameter record.
    std::map<std::string, std::shared_ptr<ScriptedFset>> fsets;
  };
  struct Commit {
    int64_t epochTime = 0, utcOffset = 0;
    std::map<std::string, std::string> attrs;
    std::vector<std::string> tags;
  };

  std::shared_ptr<CallJournal> journal = std::make_shared<CallJournal>();

  void Update(const std::function<void(Script&)>& fn) {
    std::lock_guard l(mu_);
    fn(s_);
  }
  // A set sharing this job's journal.
  std::shared_ptr<ScriptedFset> NewFset(const std::string& dest) {
    auto f = std::make_shared<ScriptedFset>(dest, journal);
    std::lock_guard l(mu_);
    s_.fsets[dest] = f;
    return f;
  }

  void Abort() override {
    journal->Add("Abort");
    std::map<std::string, std::shared_ptr<ScriptedFset>> sets;
    {
      std::lock_guard l(mu_);
      sets = s_.fsets;
    }
    for (auto& [_, f] : sets) f->Abort();
  }
  kit::Error CommitV2(int64_t epochTime, int64_t utcOffset, const std::map<std::string, std::string>& attrs,
                      const std::vector<std::string>& tags) override {
    journal->Add("CommitV2");
    std::lock_guard l(mu_);
    commits.push_back({epochTime, utcOffset, attrs, tags});
    return s_.commitErr;
  }
  kit::Error EndAndClose(int8_t state) override {
    journal->Add("EndAndClose:" + std::to_string(state));
    std::lock_guard l(mu_);
    return s_.endErr;
  }
  kit::Result<::spec::NetworkAdapterInfo> GetDataAdapterInfo() override {
    journal->Add("GetDataAdapterInfo");
    std::lock_guard l(mu_);
    if (s_.dataAdapterErr) return s_.dataAdapterErr;
    return s_.dataAdapter;
  }
  kit::Result<::spec::NetworkAdapterInfo> GetMetaAdapterInfo() override {
    journal->Add("GetMetaAdapterInfo");
    std::lock_guard l(mu_);
    if (s_.metaAdapterErr) return s_.metaAdapterErr;
    return s_.metaAdapter;
  }
  kit::Result<::spec::CumulativeBackupStats> GetStats() override {
    journal->Add("GetStats");
    std::lock_guard l(mu_);
    if (s_.statsErr) return s_.statsErr;
    return s_.stats;
  }
  kit::Result<std::map<std::string, std::shared_ptr<::spec::Fset>>> InitFsets(
      std::map<std::string, ::spec::FsetParams>& params) override {
    journal->Add("InitFsets");
    std::lock_guard l(mu_);
    if (s_.initFsetsErr) return s_.initFsetsErr;
    std::map<std::string, std::shared_ptr<::spec::Fset>> out;
    if (!s_.fsets.empty()) {
      for (auto& [dest, f] : s_.fsets) out[dest] = f;
      return out;
    }
    for (auto& [dest, p] : params) {
      if (p.FsetInfo && p.FsetInfo->IsIgnorable) continue;
      auto f = std::make_shared<ScriptedFset>(dest, journal);
      s_.fsets[dest] = f;
      out[dest] = f;
    }
    return out;
  }
  void Pause() override { journal->Add("Pause"); }
  void RefreshBandwidthLimit(uint64_t limit, ::spec::DataRate unit) override {
    journal->Add("RefreshBandwidthLimit:" + std::to_string(limit) + ":" + std::to_string(unit));
  }
  void Resume() override { journal->Add("Resume"); }
  kit::Error SetRetryDuration(uint32_t duration) override {
    journal->Add("SetRetryDuration:" + std::to_string(duration));
    std::lock_guard l(mu_);
    return s_.retryErr;
  }
  kit::Error SetSnapshotAttr(const std::string& key, const std::string& value) override {
    journal->Add("SetSnapshotAttr:" + key + "=" + value);
    std::lock_guard l(mu_);
    return s_.snapshotAttrErr;
  }

  std::vector<Commit> Commits() {
    std::lock_guard l(mu_);
    return commits;
  }

 private:
  std::mutex mu_;
  Script s_;
  std::vector<Commit> commits;
};

}  // namespace svctest
