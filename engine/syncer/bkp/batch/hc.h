#pragma once
// The hash-cache commit stage's record of committed or deduplicated blocks of one
// file; the stage fills in what it needs.

#include <vector>

#include "syncer/bkp/types.h"

namespace syncer::bkp::batch::hc {

struct HCCommitItem {
  file::FilePtr file;
};
using HCCommitList = std::vector<HCCommitItem>;

}  // namespace syncer::bkp::batch::hc
