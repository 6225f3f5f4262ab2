#pragma once
// The restore estimate: lists the requested paths recursively, page by page, and sums the
// files and folders a restore of them would write, with a size distribution.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "syncer/error.h"
#include "syncer/rst/estimate.h"

namespace syncer::context {
class Context;
}

namespace syncer::rst::restore_lib {

struct EstimateArgs {
  std::vector<std::string> paths;  // sorted, none below another
  std::vector<uint64_t> keys;      // ascending, distinct, the largest u64 last
  std::optional<std::string> diff_base_snapshot_id;
  bool exclude_quarantined = false;
};

// A failed listing call fails the whole estimate.
boost::asio::awaitable<infra::Expected<EstimateStats, error::Error>> estimate(std::shared_ptr<context::Context> ctx,
                                                                              EstimateArgs args);

// EstimateStats { file_distribution: [..], size: N, file_count: N, folder_count: N }
std::string debug_form(const EstimateStats& e);

}  // namespace syncer::rst::restore_lib
