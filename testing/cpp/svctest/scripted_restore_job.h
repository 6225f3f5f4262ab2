// Data-mover restore jobs that follow a script and write every call into one
// shared journal, for tests of the restore front-end and its routes.
//
//   auto script = std::make_shared<svctest::RestoreScript>();
//   brackwell::restore::newShuttleRestoreJob = script->Factory();
//   ... script->Calls() == {"new / ckpt=...", "Estimate /", ...}
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/result.h"
#include "restore/restore.h"
#include "spec/restore.h"

namespace svctest {

class RestoreScript;

class ScriptedRestoreJob : public ::spec::RestoreJob {
 public:
  ScriptedRestoreJob(RestoreScript* script, std::string name) : script_(script), name_(std::move(name)) {}

  void Abort() override;
  kit::Error Close() override;
  kit::Error Done() override;
  kit::Error EndAndClose(int8_t state) override;
  kit::Result<::spec::EstimationStats> Estimate(const std::vector<uint64_t>& keys) override;
  kit::Result<std::string> GetTarnholdState() override { return std::string(); }
  kit::Result<std::string> GetMetadata(const std::string&, const std::string&) override { return std::string(); }
  kit::Result<::spec::RestoreStats> GetStats() override;
  kit::Error StartRestore() override;

  const std::string& name() const { return name_; }

 private:
  RestoreScript* script_;
  std::string name_;  // the job's restore paths, sorted, joined by ","
};

// What the jobs answer, and what they were asked. All members are read and
// written under mu.
class RestoreScript {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  ::spec::EstimationStats estimate{10, 5, 2, {}};
  std::optional<kit::Error> estimateErr;
  std::map<std::string, ::spec::RestoreStats> stats;  // by job name
  std::map<std::string, kit::Error> startErr;         // by job name
  std::map<std::string, kit::Error> newErr;           // by job name
  std::vector<::restore::Params> params;              // as each job was created
  bool holdStart = false;                              // StartRestore waits for Abort
  std::map<std::string, bool> aborted;

  // The replaceable constructor, bound to this script.
  std::function<kit::Result<std::shared_ptr<::spec::RestoreJob>>(::restore::Params&)> Factory() {
    return [this](::restore::Params& p) -> kit::Result<std::shared_ptr<::spec::RestoreJob>> {
      // Sorted: the estimation's paths come back from cleaning in no fixed order.
      std::vector<std::string> paths = p.RestorePaths.value_or(std::vector<std::string>{});
      std::sort(paths.begin(), paths.end());
      std::string name;
      for (const auto& path : paths) name += (name.empty() ? "" : ",") + path;
      std::lock_guard l(mu);
      calls.push_back("new " + name + " ckpt=" + p.CheckpointPath);
      params.push_back(p);
      if (auto it = newErr.find(name); it != newErr.end()) return it->second;
      return std::shared_ptr<::spec::RestoreJob>(std::make_shared<ScriptedRestoreJob>(this, name));
    };
  }
  void Record(std::string call) {
    std::lock_guard l(mu);
    calls.push_back(std::move(call));
    cv.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  // Waits until a call with this text was made.
  bool WaitCall(const std::string& call, std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] {
      for (const auto& c : calls) {
        if (c == call) return true;
      }
      return false;
    });
  }
};

inline void ScriptedRestoreJob::Abort() {
  std::lock_guard l(script_->mu);
  script_->calls.push_back("Abort " + name_);
  script_->aborted[name_] = true;
  script_->cv.notify_all();
}

inline kit::Error ScriptedRestoreJob::Close() {
  script_->Record("Close " + name_);
  return nullptr;
}

inline kit::Error ScriptedRestoreJob::Done() {
  script_->Record("Done " + name_);
  return nullptr;
}

inline kit::Error ScriptedRestoreJob::EndAndClose(int8_t state) {
  script_->Record("EndAndClose " + name_ + " " + std::to_string(state));
  return nullptr;
}

inline kit::Result<::spec::EstimationStats> ScriptedRestoreJob::Estimate(const std::vector<uint64_t>&) {
  script_->Record("Estimate " + name_);
  std::lock_guard l(script_->mu);
  if (script_->estimateErr) return *script_->estimateErr;
  return script_->estimate;
}

inline kit::Result<::spec::RestoreStats> ScriptedRestoreJob::GetStats() {
  std::lock_guard l(script_->mu);
  auto it = script_->stats.find(name_);
  return it == script_->stats.end() ? ::spec::RestoreStats{} : it->second;
}

inline kit::Error ScriptedRestoreJob::StartRestore() {
  std::unique_lock l(script_->mu);
  script_->calls.push_back("StartRestore " + name_);
  script_->cv.notify_all();
  if (script_->holdStart) {
    script_->cv.wait(l, [&] { return script_->aborted[name_]; });
    script_->calls.push_back("StartRestore returns " + name_);
    return kit::New("restore aborted");
  }
  if (auto it = script_->startErr.find(name_); it != script_->startErr.end()) return it->second;
  return nullptr;
}

}  // namespace svctest
