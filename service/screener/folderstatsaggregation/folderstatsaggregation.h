#pragma once

#include <memory>

#include "folderstatsaggregation/spec.h"
#include "kit/result.h"

namespace fset::spec {
class Fset;
}

namespace folderstatsaggregation {

kit::Result<std::shared_ptr<spec::FolderStatsAggregator>> New(const spec::Params& params);

// The failed entries' share of the set: sizes grown or shrunk for stored
// paths, counts and sizes for new ones. Sums wrap modulo 2^64, so a shrunk
// file comes out right once added to the store's totals.
kit::Result<types::FsetStats> getFailedEntryStats(metaio::MetaIOHandler& meta, logger::Logger& log,
                                                  fset::spec::Fset& store);

}  // namespace folderstatsaggregation
