#pragma once
// One upload id's share of an object-start batch, as the split leaves it; the upload
// stages fill in the payload and its size.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/mem.h"
#include "syncer/bkp/batch/chunk.h"
#include "syncer/bkp/batch/commit.h"
#include "syncer/bkp/batch/pathinfo.h"
#include "syncer/bkp/batch/putinfo.h"
#include "syncer/bkp/types.h"
#include "syncer/error.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::batch::upload {

struct UploadChunk {
  file::FilePtr file;
  uint64_t off = 0;
  chunk::BatchChunk chunk;
  std::optional<commit::CommitFile> commit;  // a blob's pending commit
};
struct UploadAttr {
  file::FilePtr file;
  types::LargeAttr attr;
};
struct UploadComponent {
  container::ContainerPtr container;
  pathinfo::ComponentInfo component;
};

struct UploadBatch {
  UploadBatch() = default;
  UploadBatch(UploadBatch&&) = default;
  UploadBatch& operator=(UploadBatch&&) = default;

  // Fills upload_block and size: "Block" compresses its one unit, "Bag" packs every unit.
  boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> compress_block(const context::Context& ctx);
  boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> compress_bag(const context::Context& ctx);
  // Fails everything behind the batch: each block's waiting commit (else its file), each
  // attribute's file, each component's container and waiter get a copy of the error.
  static void set_error(UploadBatch b, const error::Error& e);

  const qnspec::objstart::PutUrl& put_url() const { return *put_info.put_url; }
  uint64_t payload_len() const { return upload_block ? upload_block->len() : 0; }
  // The URL fetch batcher counts batches.
  uint64_t weight() const { return 1; }

  std::string upload_id;
  putinfo::PutInfo put_info;  // lists emptied; keeps the upload descriptor
  std::vector<UploadChunk> blocks;
  std::vector<UploadAttr> attrs;
  std::vector<UploadComponent> components;
  std::optional<infra::mem::UploadBlock> upload_block;  // set by compression
  uint64_t bid = 0;   // from syncer::MAP_ID_COUNTER
  uint64_t size = 0;  // payload bytes, set by compression
  bool cloud_only = false;
};

}  // namespace syncer::bkp::batch::upload
