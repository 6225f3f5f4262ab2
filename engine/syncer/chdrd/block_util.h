#pragma once
// The copy of a requested range out of the blocks that cover it.

#include <cstdint>
#include <string>
#include <vector>

#include "infra/expected.h"
#include "infra/mem.h"
#include "syncer/chdrd/types.h"
#include "syncer/error.h"

namespace syncer::chdrd::block_util {

// Copies the range out of `blocks` (the blocks covering it, in file order) into `dest`,
// block after block, and moves the cursor on by `range.size`. Checks everything before the
// first byte is written: a destination with less room than the range gives 100041; a
// missing or short block, or blocks that do not add up to the range, 100029; a block
// size of 0, 100043. `path` names the file in the errors.
infra::Expected<infra::Unit, error::Error> get_data_chunk(std::vector<types::SharedBytes> blocks,
                                                          const types::ReqBlockInfo& range, uint64_t block_size,
                                                          infra::mem::CallerBuffer& dest, const std::string& path);

}  // namespace syncer::chdrd::block_util
