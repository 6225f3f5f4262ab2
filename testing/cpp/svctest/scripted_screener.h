// A screener whose walk is a script, for tests of the backup-set run: batches
// pushed by the test (or all at once), the live-backup answer, conflict-wait
// errors and waits per sequence id, DoneBatch groups recorded with their time
// on the service clock, failures per group, statistics, estimates and states.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "kit/chan.h"
#include "kit/clock.h"
#include "screener/spec.h"

namespace svctest {

class ScriptedScreener : public screener::spec::Screener {
 public:
  struct Group {
    screener::spec::ItemList items;
    kit::Time at;
  };

  ScriptedScreener() : batches_(1 << 16) {}

  // ---- Script.
  void Push(screener::spec::ItemList b) { batches_.Send(std::move(b)); }
  // Ends the walk after the batches pushed so far.
  void Finish() { batches_.Close(); }
  void SetLive(bool live) { live_ = live; }
  void FailConflict(uint64_t seq, kit::Error e) {
    std::lock_guard l(mu_);
    conflictErr_[seq] = std::move(e);
  }
  // WaitForConflict of seq blocks until Release(seq) or Abort.
  void HoldConflict(uint64_t seq) {
    std::lock_guard l(mu_);
    held_[seq] = kit::Chan<kit::Unit>(0);
  }
  void Release(uint64_t seq) {
    std::lock_guard l(mu_);
    if (auto it = held_.find(seq); it != held_.end()) it->second.Close();
  }
  // Every DoneBatch from the n-th (0-based) on fails with e.
  void FailDoneFrom(size_t n, kit::Error e) {
    std::lock_guard l(mu_);
    failDoneFrom_ = n;
    doneErr_ = std::move(e);
  }
  void SetStats(types::ScanStats s) {
    std::lock_guard l(mu_);
    stats_ = std::move(s);
  }
  void SetEstimate(types::ScanStats s, kit::Error e = nullptr) {
    std::lock_guard l(mu_);
    estimate_ = std::move(s);
    estimateErr_ = std::move(e);
  }
  void SetStates(screener::spec::JournalAndSnapState s) {
    std::lock_guard l(mu_);
    states_ = std::move(s);
  }
  void SetSelectiveDeletion(kit::Result<screener::spec::ItemList> r) {
    std::lock_guard l(mu_);
    selective_ = std::move(r);
  }
  void SetError(kit::Error e) {
    std::lock_guard l(mu_);
    walkErr_ = std::move(e);
  }

  // ---- Inspection.
  std::vector<Group> Groups() {
    std::lock_guard l(mu_);
    return groups_;
  }
  int Aborts() const { return aborts_.load(); }
  int Closes() const { return closes_.load(); }
  int Walks() const { return walks_.load(); }
  int BatchesTaken() const { return taken_.load(); }
  // WaitForConflict calls blocked on a held sequence id right now.
  int HeldWaits() const { return heldWaits_.load(); }

  // ---- screener::spec::Screener
  void Abort() override {
    ++aborts_;
    batches_.Close();
    std::lock_guard l(mu_);
    for (auto& [k, c] : held_) c.Close();
  }
  kit::Error Clean() override { return nullptr; }
  kit::Error Close() override {
    ++closes_;
    return nullptr;
  }
  kit::Error DoneBatch(const screener::spec::ItemList& items) override {
    std::lock_guard l(mu_);
    groups_.push_back({items, kit::Now()});
    if (failDoneFrom_ && groups_.size() > *failDoneFrom_) return doneErr_;
    return nullptr;
  }
  std::pair<types::ScanStats, kit::Error> Estimate() override {
    std::lock_guard l(mu_);
    if (estimateErr_) return {types::ScanStats{}, estimateErr_};
    return {estimate_, nullptr};
  }
  kit::Error GetError() override {
    std::lock_guard l(mu_);
    return walkErr_;
  }
  kit::Result<screener::spec::JournalAndSnapState> GetJournalAndSnapState() override {
    std::lock_guard l(mu_);
    return states_;
  }
  kit::Result<screener::spec::ItemList> GetSelectiveDeletionItems() override {
    std::lock_guard l(mu_);
    return selective_;
  }
  kit::Result<std::shared_ptr<screener::spec::SMAPCrud>> GetSmapHandle() override {
    return kit::New("no state map in the scripted screener");
  }
  types::ScanStats GetStats() override {
    std::lock_guard l(mu_);
    return stats_;
  }
  bool IsLiveBackup() override { return live_.load(); }
  // Nothing more once aborted, as the walk stops producing.
  screener::spec::ItemList NextBatch() override {
    if (aborts_.load() > 0) return {};
    auto b = batches_.Recv();
    if (aborts_.load() > 0) return {};
    if (!b) return {};
    ++taken_;
    return *b;
  }
  void Pause() override {}
  void Resume() override {}
  kit::Error WaitForConflict(uint64_t seq) override {
    kit::Chan<kit::Unit> wait;
    {
      std::lock_guard l(mu_);
      if (auto it = conflictErr_.find(seq); it != conflictErr_.end()) return it->second;
      if (auto it = held_.find(seq); it != held_.end()) wait = it->second;
    }
    if (!wait.IsNil()) {
      ++heldWaits_;
      wait.Recv();
      --heldWaits_;
    }
    return nullptr;
  }
  void Walk() override { ++walks_; }

 private:
  kit::Chan<screener::spec::ItemList> batches_;
  std::atomic<bool> live_{true};
  std::mutex mu_;
  std::map<uint64_t, kit::Error> conflictErr_;
  std::map<uint64_t, kit::Chan<kit::Unit>> held_;
  std::optional<size_t> failDoneFrom_;
  kit::Error doneErr_;
  types::ScanStats stats_, estimate_;
  kit::Error estimateErr_;
  screener::spec::JournalAndSnapState states_;
  kit::Result<screener::spec::ItemList> selective_ = screener::spec::ItemList{};
  kit::Error walkErr_;
  std::vector<Group> groups_;
  std::atomic<int> aborts_{0}, closes_{0}, walks_{0}, taken_{0}, heldWaits_{0};
};

}  // namespace svctest
