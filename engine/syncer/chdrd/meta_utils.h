#pragma once
// Chunk-list page arithmetic: which pages a range touches, and which entries of the pages
// cover it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "infra/expected.h"
#include "qnspec/restore_spec.h"
#include "syncer/chdrd/types.h"
#include "syncer/error.h"

namespace syncer::chdrd::meta_utils {

// One (key, page byte count) per page of `page_span` bytes that the range touches, in
// ascending order; the file's last page counts only the bytes the file has. Empty when
// the span or the range is empty.
std::vector<std::pair<types::MetaCacheKey, uint64_t>> get_meta_cache_keys(std::string snapshot_id, std::string path,
                                                                          const types::ReqBlockInfo& range,
                                                                          uint64_t page_span, uint64_t file_size);

// The entries of `chunks` (pages concatenated in order, one entry per block) that cover
// the range. Unsuccessful entries stay when their error asks for a retry; otherwise they
// fail with 100029. A list that is empty, short, starts after the range or has a gap in it
// fails with 100029 naming `path` and the offset it lacks.
infra::Expected<std::vector<qnspec::restore_spec::FetchChunkObject>, error::Error> filter_metadata(
    std::vector<qnspec::restore_spec::FetchChunkObject> chunks, const types::ReqBlockInfo& range, uint64_t block_size,
    const std::string& path);

}  // namespace syncer::chdrd::meta_utils
