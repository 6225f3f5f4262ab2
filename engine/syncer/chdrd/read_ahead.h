#pragma once
// Read-ahead of readers that go front to back through a file. Each read asks for the range
// that follows it; a session remembers, per file, how far ahead it has already asked, so a
// read asks only for what lies beyond (no block is charged twice against the read-ahead
// budget, and a batch holds its permits only for blocks it fetches). A reader that keeps
// going front to back gets up to kMaxExtraWindows further windows in flight, one more per
// window it has read, as far as the read-ahead budget holds them beside the two windows the
// following range spans: with only the next window in flight, each window's download
// starts when the reader is already near it, and a window costs a download-information
// call and a round trip before its first block arrives. Such a run tops up in batches of
// several windows, once half of what it asked for is behind the reader.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "syncer/chdrd/types.h"

namespace syncer::chdrd::read_ahead {

inline constexpr uint64_t kMaxExtraWindows = 6;

class ReadAheadRuns {
 public:
  // For a read of `range` in `file` whose following range is `next` (next_block_info, with
  // `window` = block size * read-ahead count): the range to fetch ahead now, or none when
  // earlier reads of the same run have asked for all of it. `budget` is the read-ahead byte
  // budget (0: none); the extra windows stay within it beside the two the next range spans.
  std::optional<types::ReqBlockInfo> plan(const types::FileStatCacheKey& file, types::ReqBlockInfo range,
                                          types::ReqBlockInfo next, uint64_t window, uint64_t file_size,
                                          uint64_t budget);

 private:
  struct Run {
    types::FileStatCacheKey file;
    uint64_t start = 0;        // where the run began
    uint64_t last_offset = 0;  // the latest read's offset
    uint64_t asked_end = 0;    // the end of what has been asked ahead
  };
  static constexpr size_t kRuns = 16;  // files followed at once; the oldest is forgotten
  std::mutex mu_;
  std::vector<Run> runs_;  // most recent last
};

}  // namespace syncer::chdrd::read_ahead
