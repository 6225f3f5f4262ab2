#pragma once
// An object-start batch: the paths of one gathering with their blocks, new-file records,
// blobs, large attributes and components; sent to the data service in one call, updated
// with its answer, then split into one upload batch per upload id. A batch has one
// owner at a time and moves between stages by value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qnspec/objstart.h"
#include "syncer/bkp/batch/chunk.h"
#include "syncer/bkp/batch/commit.h"
#include "syncer/bkp/batch/hc.h"
#include "syncer/bkp/batch/pathinfo.h"
#include "syncer/bkp/batch/putinfo.h"
#include "syncer/bkp/batch/upload.h"
#include "syncer/bkp/types.h"
#include "syncer/error.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::batch {

enum class BatchState : uint8_t {
  Created = 0,
  StartPending = 1,
  StartDone = 2,
  PutPending = 3,
  PutDone = 4,
  CommitPending = 5,
  CommitDone = 6,
};
std::string_view state_name(BatchState s);

// 100011: the batch was expected in StartPending.
error::Error new_state_mismatch(uint64_t bid, BatchState actual);

// Paths are keyed by their text; the shared pointer need not be the same.
struct PathHash {
  using is_transparent = void;
  size_t operator()(const SharedPath& p) const { return std::hash<std::string_view>{}(p ? *p : std::string_view()); }
  size_t operator()(std::string_view p) const { return std::hash<std::string_view>{}(p); }
};
struct PathEq {
  using is_transparent = void;
  static std::string_view v(const SharedPath& p) { return p ? std::string_view(*p) : std::string_view(); }
  static std::string_view v(std::string_view p) { return p; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return v(a) == v(b);
  }
};
using PathMap = std::unordered_map<SharedPath, pathinfo::PathInfo, PathHash, PathEq>;

// What an applied answer hands on at once: hash-cache records of deduplicated blocks,
// commits of blobs that need no upload, and components that need no upload.
struct ProbeResult {
  hc::HCCommitList hc_items;
  std::vector<commit::CommitFile> commits;
  std::vector<commit::CommitComponentEntry> components;
};

// (upload id -> missing blocks placed under it), built by the block pass.
using ChunkGroups = std::unordered_map<std::string, std::vector<putinfo::ChunkRef>>;

class Batch {
 public:
  static Batch new_(uint64_t batch_time);
  static Batch new_cloud_only(uint64_t batch_time);

  Batch(Batch&&) = default;
  Batch& operator=(Batch&&) = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // --- filling (the object-start stage)
  void add_chunk(types::SrcChunk c);
  // A path already in the batch answers the reply with 100067 and changes nothing.
  void add_newfile(file::FilePtr file, CookieReply reply);
  void add_blob(file::FilePtr file, std::optional<types::SrcChunk> c, FileStat stat, DoneReply reply);
  void add_large_attr(types::LargeAttr a);
  void add_component(types::SrcComponent comp, std::optional<DoneReply> reply);

  uint64_t chunk_count() const;
  uint64_t attr_count() const;
  uint64_t component_count() const;
  // 100009 when the path is not in the batch.
  infra::Expected<pathinfo::PathInfo*, error::Error> get_path_info_mut(std::string_view path);

  // Ends the batch: every path's waiters get a copy of the error.
  static void set_error(Batch b, const error::Error& e);

  // --- the object-start call
  // The request for the data service; a batch not in StartPending (100011) or a path of
  // a kind object start does not take (100035) gives an error and nothing is sent.
  infra::Expected<qnspec::objstart::ObjStartReq, error::Error> object_start_req(bool cache_sync) const;
  // Applies the answer: new files get their cookies, deduplicated items leave the batch
  // at once, missing ones are grouped by upload id. A path the answer fails or leaves
  // out is failed on its own and leaves the batch.
  infra::Expected<ProbeResult, error::Error> map_probe_rsp(const context::Context& ctx,
                                                           qnspec::objstart::ObjStartRsp rsp);
  // One upload batch per upload id; the batch keeps only what needs no upload.
  infra::Expected<std::vector<upload::UploadBatch>, error::Error> split_by_upload_id();

  uint64_t bid = 0;
  uint64_t batch_time = 0;  // ms the batcher spent gathering
  uint64_t weight = 0;
  uint64_t chunks_added = 0;
  uint64_t blobs_added = 0;
  uint64_t new_files_added = 0;
  uint64_t large_attrs_added = 0;
  uint64_t components_added = 0;
  BatchState state = BatchState::Created;
  bool cloud_only = false;
  PathMap paths;
  std::unordered_map<std::string, putinfo::PutInfo> put_infos;  // by upload id, from the answer

 private:
  explicit Batch(uint64_t batch_time, bool cloud_only);
  infra::Expected<infra::Unit, error::Error> handle_missing_chunk(pathinfo::PathInfo& pi,
                                                                  const qnspec::objstart::StartChunkRsp& c,
                                                                  ChunkGroups& groups,
                                                                  std::optional<commit::CommitFile> commit);
  infra::Expected<chunk::BatchChunk, error::Error> handle_dedupe_chunk(const context::Context& ctx,
                                                                       pathinfo::PathInfo& pi,
                                                                       const qnspec::objstart::StartChunkRsp& c);
};

}  // namespace syncer::bkp::batch
