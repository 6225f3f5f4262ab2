#pragma once
// The records that carry a backup's data into the pipeline: written ranges, large
// attributes, container components and special ranges, with the process-wide ids
// they are numbered by and the reply kinds the stages answer with.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/expected.h"
#include "infra/mem.h"
#include "infra/sync/oneshot.h"
#include "qnspec/obj.h"
#include "qnspec/special_chunk.h"
#include "syncer/bkp/file_args.h"
#include "syncer/data_limit.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace syncer::bkp::file {
class FileInner;
using FilePtr = std::shared_ptr<FileInner>;
}  // namespace syncer::bkp::file
namespace syncer::bkp::container {
class ContainerInner;
using ContainerPtr = std::shared_ptr<ContainerInner>;
}  // namespace syncer::bkp::container

namespace syncer::bkp {

// Ids of blocks, blobs, special ranges and components; the first of the process is 0.
inline std::atomic<uint64_t> CHUNK_COUNTER{0};
inline uint64_t new_chunk_id() { return CHUNK_COUNTER.fetch_add(1, std::memory_order_relaxed); }

// Ids of files; the first of the process is 1.
inline std::atomic<uint64_t> FILE_ID_COUNTER{1};

using SharedPath = std::shared_ptr<const std::string>;
// Checksum algorithm name to checksum bytes, as the service hands them in.
using ChecksumMap = std::map<std::string, std::vector<uint8_t>>;

// What a waiting caller is answered with.
using UnitResult = infra::Expected<infra::Unit, error::Error>;
using DoneReply = infra::sync::oneshot::Sender<UnitResult>;
using DoneReplyRx = infra::sync::oneshot::Receiver<UnitResult>;
using CookieResult = infra::Expected<std::string, error::Error>;
using CookieReply = infra::sync::oneshot::Sender<CookieResult>;
using DeleteResult = infra::Expected<qnspec::obj::DeleteObjRsp, error::Error>;
using DeleteReply = infra::sync::oneshot::Sender<DeleteResult>;

// Batch weight of `size` bytes: size / weighting factor, rounded up; 0 for 0 bytes.
// The configuration store refuses a factor of 0.
inline uint64_t weight_of(uint64_t size, uint32_t weighting_factor) {
  if (size == 0 || weighting_factor == 0) return 0;
  return size / weighting_factor + (size % weighting_factor != 0);
}

}  // namespace syncer::bkp

namespace syncer::bkp::types {

// One written range of a file on its way into the pipeline.
struct SrcChunk {
  std::vector<uint8_t> checksum;  // filled by the checksum stage
  std::string block_id;           // filled downstream
  infra::mem::Block block;
  file::FilePtr file;
  waitg::waitgroup::WaitGuard guard;  // one unit of the file's wait group
  uint64_t chunk_id = 0;
  uint64_t off = 0;
  bool cloud_only = false;
};

// An attribute too large to travel inline with the commit; it travels like a blob.
struct LargeAttr {
  // REQUIRES: the sync configuration is loaded in the file's context.
  static LargeAttr new_(std::string attr_id, std::vector<uint8_t> value, std::optional<std::string> encrypt,
                        file::FilePtr file, waitg::waitgroup::WaitGuard guard, bool skip_batch_wait);

  uint64_t weight() const { return weightage; }
  bool skip_batch_wait() const { return skip_wait; }

  std::string attr_id;
  SharedPath path;
  std::shared_ptr<const std::vector<uint8_t>> value;
  uint64_t len = 0;
  uint64_t weightage = 0;
  std::optional<std::string> encrypt;
  file::FilePtr file;
  waitg::waitgroup::WaitGuard guard;
  bool skip_wait = false;
  uint64_t progress = 0;
  uint16_t count = 1;
  std::vector<uint8_t> checksum;  // set by the checksum stage
  // Set from the object-start answer.
  bool missing = true;
  std::string cookie;
  std::string compression_algo;
  int32_t compression_level = 0;
  // Set by the upload stages.
  uint64_t compressed_size = 0;
  std::string upload_etag{};
  bool cache_sync = false;
};

// One container component blob on its way through the pipeline.
struct SrcComponent {
  // Batch weight: the declared size over the weighting factor, rounded up.
  uint64_t weight() const;

  std::string component_id;
  std::string sync_method;
  FileStat stat;
  uint64_t size = 0;  // declared: the stat's size
  infra::mem::Block block;
  uint64_t chunk_id = 0;
  std::vector<uint8_t> checksum;  // set by the checksum stage
  container::ContainerPtr container;
  waitg::waitgroup::WaitGuard guard;  // one unit of the container file's wait group
};

// One special (sparse or zero) range of a file; dropping it releases the guard and
// the permits of the special data limit.
struct SrcChunkSpecial {
  // Batch weight: the range's blocks (size over the file's block size).
  uint64_t weight() const;

  qnspec::special_chunk::SpecialChunk chunk;
  file::FilePtr file;
  waitg::waitgroup::WaitGuard guard;
  uint64_t chunk_id = 0;
  std::optional<DataLimit::Permit> permits;  // none when the limit is 0
};

}  // namespace syncer::bkp::types
