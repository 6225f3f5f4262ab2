#pragma once
// Block-stored attribute values of listed objects: an attribute too large for a listing is
// listed with a block id instead of its value; these fill the values in. The look-up, the
// listing with attributes and the restore pipeline's attribute stage use them.
//
//   auto filled = co_await download_and_decompress_attrs(ctx, std::move(obj), map_id);

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnspec/qn_object.h"
#include "syncer/download_unit.h"
#include "syncer/error.h"
#include "syncer/rd/read_lib_download.h"
#include "syncer/rst/restore_lib/file_chunk_info.h"

namespace syncer::context {
class Context;
}

namespace syncer::rd::read_lib {

// The object with the value of every block-stored attribute filled in (every attribute
// naming a block gets that block's value). An object without one comes back unchanged and
// nothing is fetched. The first failure is the answer; an attribute whose block never
// arrives fails the call with 100029 naming it and the path.
boost::asio::awaitable<infra::Expected<qnspec::obj::QnObject, error::Error>> download_and_decompress_attrs(
    std::shared_ptr<context::Context> ctx, qnspec::obj::QnObject obj, uint64_t map_id);

// Fetches the download information of `chunks` and decodes each unit's blocks into new
// vectors, answering on `tx` only: one BlockType or error per block, or one error for the
// fetch or a "Zero"/"Sparse" unit (100001), after which nothing more is started. Units
// already started answer on; the queue closes when the last of them has ended.
boost::asio::awaitable<void> download_and_decompress_large_attrs(std::shared_ptr<context::Context> ctx,
                                                                 std::vector<rst::restore_lib::FileChunkInfo> chunks,
                                                                 BlockSender tx, uint64_t map_id);

// The download-information fetch of the attribute download: fetch_download_info unless a
// test replaced it (an empty function puts it back).
void set_attr_info_fetch_for_test(RefreshFetch f);

}  // namespace syncer::rd::read_lib
