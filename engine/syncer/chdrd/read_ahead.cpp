#include "syncer/chdrd/read_ahead.h"

#include <algorithm>
#include <limits>

namespace syncer::chdrd::read_ahead {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

}  // namespace

std::optional<types::ReqBlockInfo> ReadAheadRuns::plan(const types::FileStatCacheKey& file, types::ReqBlockInfo range,
                                                       types::ReqBlockInfo next, uint64_t window, uint64_t file_size,
                                                       uint64_t budget) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(runs_.begin(), runs_.end(), [&](const Run& r) { return r.file == file; });
  Run run;
  // A read goes on with the run when it lies between the previous read and what has been
  // asked ahead; anything else (a jump back or past it) starts a new run.
  if (it != runs_.end()) {
    if (range.offset >= it->last_offset && range.offset < it->asked_end) run = *it;
    runs_.erase(it);
  }
  if (run.asked_end == 0) run = Run{file, range.offset, range.offset, 0};
  run.last_offset = range.offset;
  const uint64_t read_end = sat_add(range.offset, range.size);

  uint64_t extra = 0;
  if (window != 0) {
    const uint64_t fits = budget / window;
    const uint64_t most = budget == 0 ? kMaxExtraWindows : fits > 2 ? std::min(kMaxExtraWindows, fits - 2) : 0;
    extra = std::min(most, (read_end > run.start ? read_end - run.start : 0) / window);
  }
  const uint64_t end = std::min(file_size, sat_add(sat_add(next.offset, next.size), sat_mul(extra, window)));
  const uint64_t begin = std::max(next.offset, run.asked_end);
  // With extra windows, a run tops up only once less than half of the span ahead of the
  // reader has been asked for: each batch then covers several windows for one
  // download-information call, while the other half is still arriving.
  const bool enough = extra != 0 && run.asked_end > read_end && end > read_end &&
                      run.asked_end - read_end > (end - read_end) / 2;
  std::optional<types::ReqBlockInfo> out;
  if (begin < end && !enough) {
    out = types::ReqBlockInfo{begin, end - begin};
    run.asked_end = end;
  }
  runs_.push_back(std::move(run));
  if (runs_.size() > kRuns) runs_.erase(runs_.begin());
  return out;
}

}  // namespace syncer::chdrd::read_ahead
