// The service's one folder statistics aggregator: per set, a counting walk
// of the source (estimation) or the state map's totals, each run in the
// background and kept for later questions.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "folderstataggregator/spec.h"
#include "folderstatsaggregation/spec.h"
#include "kit/sync.h"

namespace folderstataggregator {

// The per-set statistics source; tests put a scripted one in its place.
using NewStatsSourceFunc = std::function<kit::Result<std::shared_ptr<folderstatsaggregation::spec::FolderStatsAggregator>>(
    const folderstatsaggregation::spec::Params&)>;
extern NewStatsSourceFunc newStatsSource;

// The longest path the counting walk follows.
inline constexpr uint64_t kMaxAllowedPathLength = 8000;

std::shared_ptr<spec::FolderStatsAggregator> New();

class fsa : public spec::FolderStatsAggregator, public std::enable_shared_from_this<fsa> {
 public:
  kit::Result<std::vector<spec::FSAStatus>> GetFolderStatsFromEstimation() override;
  kit::Result<std::vector<spec::FSAStatus>> GetFolderStatsFromSmap() override;
  kit::Result<spec::AggregationResponse> StartAggregation(const spec::StartAggregationParameters& p) override;

  // Waits for every aggregation task started so far (tests).
  void waitTasks() { tasks_.Wait(); }

 private:
  struct Run;
  void folderStats(std::shared_ptr<Run> run);

  std::mutex fsaLock;  // guards both collections and the statuses in them
  std::vector<std::shared_ptr<spec::FSAStatus>> folderStatsSmapList;
  std::map<std::string, std::shared_ptr<spec::FSAStatus>> folderStatsEstimationMap;
  kit::WaitGroup tasks_;
};

}  // namespace folderstataggregator
