// Doubles for what the screener talks to that has no real form here: the
// path conflict checker of an engine session, a MIME detector, the file-sync
// receiver; and a driver that plays the backup job against a screener.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "conflictchecker/spec.h"
#include "kit/chan.h"
#include "kit/error.h"
#include "screener/spec.h"
#include "types/types.h"

namespace svctest {

// A checker error with or without the abort hint.
class FakeCheckerError : public kit::ErrorValue, public types::ConflictCheckerError {
 public:
  FakeCheckerError(std::string text, bool abortable) : text_(std::move(text)), abortable_(abortable) {}
  std::string Text() const override { return text_; }
  bool IsAbortable() const override { return abortable_; }

 private:
  std::string text_;
  bool abortable_;
};

inline kit::Error CheckerError(std::string text, bool abortable) {
  return kit::Make<FakeCheckerError>(std::move(text), abortable);
}

// Hands out sequence ids from 1. Clearance is given at once unless a test
// holds it (Hold, then Clear) or scripts an error; CloseOp of an id it never
// opened (or one scripted to fail) fails.
class FakeConflictChecker : public conflictchecker::spec::ConflictChecker {
 public:
  using Op = conflictchecker::spec::ConflictCheckOperation;
  struct Opened {
    uint64_t seq;
    std::string path;
    Op op;
  };

  kit::Result<uint64_t> OpenOp(const std::string& path, Op op) override {
    std::lock_guard l(mu_);
    if (openErr_) return openErr_;
    uint64_t seq = ++next_;
    opened_.push_back({seq, recordPaths ? path : std::string(), op});
    open_.insert(seq);
    return seq;
  }
  kit::Error GetClearance(uint64_t seq) override {
    kit::Chan<kit::Unit> gate;
    {
      std::lock_guard l(mu_);
      if (auto it = clearErr_.find(seq); it != clearErr_.end()) return it->second;
      if (auto it = holds_.find(seq); it != holds_.end()) gate = it->second;
    }
    if (!gate.IsNil()) gate.Recv();
    return nullptr;
  }
  kit::Error CloseOp(uint64_t seq, uint64_t errCode) override {
    std::lock_guard l(mu_);
    closed_.emplace_back(seq, errCode);
    if (auto it = closeErr_.find(seq); it != closeErr_.end()) return it->second;
    if (!open_.erase(seq)) return kit::New("unknown sequence id " + std::to_string(seq));
    return nullptr;
  }

  bool recordPaths = true;  // off for walks of very long paths

  // Scripting.
  void FailOpen(kit::Error e) { std::lock_guard l(mu_); openErr_ = std::move(e); }
  void FailClearance(uint64_t seq, kit::Error e) { std::lock_guard l(mu_); clearErr_[seq] = std::move(e); }
  void FailClose(uint64_t seq, kit::Error e) { std::lock_guard l(mu_); closeErr_[seq] = std::move(e); }
  void Hold(uint64_t seq) { std::lock_guard l(mu_); holds_[seq] = kit::Chan<kit::Unit>(0); }
  void Clear(uint64_t seq) { std::lock_guard l(mu_); holds_[seq].Close(); }

  // Observations.
  std::vector<Opened> OpenedOps() { std::lock_guard l(mu_); return opened_; }
  std::vector<std::pair<uint64_t, uint64_t>> ClosedOps() { std::lock_guard l(mu_); return closed_; }
  size_t OpenCount() { std::lock_guard l(mu_); return open_.size(); }

 private:
  std::mutex mu_;
  uint64_t next_ = 0;
  std::vector<Opened> opened_;
  std::set<uint64_t> open_;
  std::vector<std::pair<uint64_t, uint64_t>> closed_;
  kit::Error openErr_;
  std::map<uint64_t, kit::Error> clearErr_, closeErr_;
  std::map<uint64_t, kit::Chan<kit::Unit>> holds_;
};

// Answers one MIME type (or an error) and records every question.
class RecordingMimeDetector : public types::MimeDetector {
 public:
  explicit RecordingMimeDetector(std::string answer = "text/plain") : answer_(std::move(answer)) {}
  kit::Result<std::string> GetMimeType(const types::ObjParams& p) override { return Ask("live", p); }
  kit::Result<std::string> GetMimeTypeFromCache(const types::ObjParams& p) override { return Ask("cache", p); }
  void Fail(kit::Error e) { std::lock_guard l(mu_); err_ = std::move(e); }
  // "live:<path>" or "cache:<path>" per question, in order.
  std::vector<std::string> Calls() { std::lock_guard l(mu_); return calls_; }

 private:
  kit::Result<std::string> Ask(const char* how, const types::ObjParams& p) {
    std::lock_guard l(mu_);
    calls_.push_back(std::string(how) + ":" + p.Path);
    if (err_) return err_;
    return answer_;
  }
  std::mutex mu_;
  std::string answer_;
  kit::Error err_;
  std::vector<std::string> calls_;
};

class RecordingFileSync : public screener::spec::FileSyncInfo {
 public:
  void Info(const screener::spec::ItemSyncInfo& info) override { std::lock_guard l(mu_); infos_.push_back(info); }
  std::vector<screener::spec::ItemSyncInfo> Infos() { std::lock_guard l(mu_); return infos_; }

 private:
  std::mutex mu_;
  std::vector<screener::spec::ItemSyncInfo> infos_;
};

// Plays the backup job: NextBatch until an empty list, WaitForConflict per
// item, DoneBatch in groups of at most groupSize, and for what is left of
// each batch. `outcome` decides each item's fate before it is
// acknowledged (set NewCksum, Err or Aborted); by default a checksum of
// "ck:" and the path.
class ScreenerDriver {
 public:
  using Outcome = std::function<void(screener::spec::Item&)>;
  explicit ScreenerDriver(screener::spec::Screener& s, size_t groupSize = 200, Outcome outcome = nullptr)
      : s_(s), groupSize_(groupSize), outcome_(std::move(outcome)) {}

  struct Report {
    std::vector<size_t> batchSizes;
    std::vector<screener::spec::ItemPtr> items;  // in hand-out order
    std::vector<kit::Error> clearanceErrors;
    std::vector<kit::Error> doneErrors;
  };

  // Runs until NextBatch gives an empty list.
  Report Run() {
    Report r;
    screener::spec::ItemList group;
    auto flush = [&] {
      if (group.empty()) return;
      if (auto e = s_.DoneBatch(group)) r.doneErrors.push_back(e);
      group.clear();
    };
    for (;;) {
      auto batch = s_.NextBatch();
      if (batch.empty()) break;
      r.batchSizes.push_back(batch.size());
      for (auto& item : batch) {
        if (auto e = s_.WaitForConflict(item->CCSeqID)) {
          r.clearanceErrors.push_back(e);
          item->Err = e;
        } else if (outcome_) {
          outcome_(*item);
        } else {
          item->NewCksum = "ck:" + item->RelativePath;
        }
        r.items.push_back(item);
        group.push_back(item);
        if (group.size() >= groupSize_) flush();
      }
      // The job's done queue also flushes when idle: a walk may wait for
      // every handed-out item before it sends more.
      flush();
    }
    flush();
    return r;
  }

 private:
  screener::spec::Screener& s_;
  size_t groupSize_;
  Outcome outcome_;
};

}  // namespace svctest
