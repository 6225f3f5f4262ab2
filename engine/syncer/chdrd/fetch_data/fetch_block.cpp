#include "syncer/chdrd/fetch_data/fetch_block.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "definitions/defs.h"
#include "infra/logger.h"
#include "infra/mem.h"
#include "infra/runtime.h"
#include "syncer/blockio.h"
#include "syncer/context/context.h"
#include "syncer/map_id.h"
#include "syncer/rd/read_lib_download.h"
#include "syncer/rst/restore_lib/download_info.h"

namespace syncer::chdrd::fetch_data::fetch_block {
namespace {

constexpr const char* kLog = "syncer::chdrd::fetch_data::fetch_block";
constexpr size_t kQueueLen = 10;
using Tag = error::ErrorKind::Tag;

// Block bytes that go back to the operation's spares once the cache and every reader have
// let go: the next block decoded writes into them rather than into fresh memory.
types::SharedBytes recycled(std::vector<uint8_t> bytes, const infra::mem::Allocator& allocator) {
  return types::SharedBytes(new std::vector<uint8_t>(std::move(bytes)),
                            [allocator](const std::vector<uint8_t>* v) {
                              auto* own = const_cast<std::vector<uint8_t>*>(v);  // made non-const above
                              allocator.keep_spare_bytes(std::move(*own));
                              delete own;
                            });
}

}  // namespace

boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> FetchBlock::batched_fetch_each(
    const KeyArgs& keys, const Deliver& deliver) {
  // In file order: the download units then start, and their blocks decode, in the order a
  // front-to-back reader needs them, so the reader's next block is not left behind blocks
  // it needs later while the rest of the batch downloads and decodes.
  std::vector<const KeyArgs::value_type*> order;
  order.reserve(keys.size());
  for (const auto& kv : keys) order.push_back(&kv);
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    return a->second.offset != b->second.offset ? a->second.offset < b->second.offset : a->first < b->first;
  });
  std::vector<rst::restore_lib::FileChunkInfo> chunks;
  std::vector<std::string> ids;
  chunks.reserve(keys.size());
  for (const auto* kv : order) {
    const auto& [id, entry] = *kv;
    qnspec::restore_spec::FileChunk fc;
    fc.block_id = id;
    fc.size = entry.size;
    chunks.push_back(rst::restore_lib::FileChunkInfo{"", qnspec::restore_spec::DataChunk{std::move(fc)}, 0});
    ids.push_back(id);
  }
  auto [meta_tx, meta_rx] = infra::sync::mpsc::channel<rst::restore_lib::BmetaResult>(kQueueLen);
  auto [block_tx, block_rx] = infra::sync::mpsc::channel<rd::read_lib::BlockResult>(kQueueLen);
  const uint64_t map_id = get_map_id();
  VLOG_DEBUG(kLog).field("op", "batched_fetch_data").field("map_id", map_id).field("keys", ids);

  // The first failure; the units already under way still deliver their blocks.
  std::optional<error::Error> failed;
  const auto& rt = ctx_->runtime();
  auto info_task = rst::restore_lib::fetch_download_info(map_id, ctx_, std::move(meta_tx), std::move(chunks),
                                                         /*stop_on_first_error=*/true);
  (void)rt.spawn(std::move(info_task));
  for (;;) {
    auto unit = co_await meta_rx.recv();
    if (!unit) break;
    if (!*unit) {
      VLOG_ERROR(kLog)
          .message("Got error in fetch download info, Error: " + unit->error().debug())
          .field("op", "batched_fetch_data")
          .field("map_id", map_id);
      failed = unit->error();
      break;
    }
    auto task = rd::read_lib::download_and_decompress(ctx_, std::move(**unit), block_tx, std::nullopt);
    (void)rt.spawn(std::move(task));
  }
  if (!failed) {
    VLOG_DEBUG(kLog).message("Meta fetched for all blocks.").field("op", "batched_fetch_data").field("map_id", map_id);
  }
  { auto own = std::move(block_tx); }  // the queue closes when the download tasks end

  for (;;) {
    auto got = co_await block_rx.recv();
    if (!got) break;
    if (!*got) {
      VLOG_ERROR(kLog)
          .message("error=" + got->error().debug())
          .field("op", "batched_fetch_data")
          .field("map_id", map_id)
          .field("status", "error");
      if (!failed) failed = got->error();
      continue;
    }
    rst::pipedefs::BlockType& b = **got;
    VLOG_DEBUG(kLog).message("Data written successfully.").field("op", "batched_fetch_data").field("map_id", map_id)
        .field("block_id", b.block_id);
    auto entry = keys.find(b.block_id);
    const uint64_t want = entry == keys.end() ? 0 : entry->second.size;
    syncer::cache::Fetched<types::SharedBytes> result = infra::unexpected(error::Error::unknown("Unknown block type."));
    if (defs::qn::is_block_or_bag(b.block_type)) {
      if (!b.data || b.data->size() < want) {
        result = infra::unexpected(error::Error(error::ErrorKind(
            Tag::QuennarResponseError, "Block " + b.block_id + " holds " + std::to_string(b.data ? b.data->size() : 0) +
                                           " bytes, fewer than its size " + std::to_string(want) + ".")));
      } else {
        result = recycled(std::move(*b.data), ctx_->allocator());
      }
    } else if (b.block_type == "Zero") {
      auto zeros = blockio::get_zero_type_buffer(want, 1);
      if (zeros) {
        result = recycled(infra::mem::BufVec::get_vec_u8_from_non_aligned_bufvec(*zeros), ctx_->allocator());
      } else {
        result = infra::unexpected(zeros.error());
      }
    } else if (b.block_type == "Sparse") {
      result = infra::unexpected(error::Error(Tag::CompleteSparseBlock));
    } else {
      VLOG_ERROR(kLog).message("Got unknown block type.").field("op", "batched_fetch_data").field("map_id", map_id)
          .field("block_type", b.block_type);
    }
    auto d = deliver(b.block_id, std::move(result));
    auto sent = co_await std::move(d);
    if (!sent) co_return infra::unexpected(sent.error());  // the cache is gone: nobody waits
  }
  if (failed) co_return infra::unexpected(*failed);
  VLOG_DEBUG(kLog).field("op", "batched_fetch_data").field("map_id", map_id).field("status", "ok");
  co_return infra::Unit{};
}

namespace {

boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> gather(FetchBlock::Results& out, std::string key,
                                                                          syncer::cache::Fetched<types::SharedBytes> r) {
  out.insert_or_assign(std::move(key), std::move(r));
  co_return infra::Unit{};
}

}  // namespace

boost::asio::awaitable<infra::Expected<FetchBlock::Results, error::Error>> FetchBlock::batched_fetch_data(
    const KeyArgs& keys) {
  Results out;
  const Deliver deliver = [&out](const std::string& key, syncer::cache::Fetched<types::SharedBytes> r) {
    return gather(out, key, std::move(r));
  };
  auto each = batched_fetch_each(keys, deliver);
  auto done = co_await std::move(each);
  if (!done) co_return infra::unexpected(done.error());
  co_return out;
}

}  // namespace syncer::chdrd::fetch_data::fetch_block
