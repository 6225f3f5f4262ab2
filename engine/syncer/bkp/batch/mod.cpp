#include "syncer/bkp/batch/mod.h"

#include "infra/logger.h"
#include "syncer/bkp/container_inner.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/map_id.h"

namespace syncer::bkp::batch {

namespace {
constexpr const char* kTarget = "syncer::bkp::batch";
using error::Error;
using Tag = error::ErrorKind::Tag;
}  // namespace

std::string_view state_name(BatchState s) {
  static constexpr std::string_view kNames[] = {"Created", "StartPending", "StartDone", "PutPending",
                                                "PutDone", "CommitPending", "CommitDone"};
  auto i = static_cast<size_t>(s);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

Error new_state_mismatch(uint64_t bid, BatchState actual) {
  return Error::new_(
      error::ErrorKind(Tag::BatchStateMismatch).text("StartPending").text2(std::string(state_name(actual))).counts(bid));
}

Batch::Batch(uint64_t batch_time_ms, bool cloud) : bid(get_map_id()), batch_time(batch_time_ms), cloud_only(cloud) {}

Batch Batch::new_(uint64_t batch_time) { return Batch(batch_time, false); }
Batch Batch::new_cloud_only(uint64_t batch_time) { return Batch(batch_time, true); }

void Batch::add_chunk(types::SrcChunk c) {
  VLOG_DEBUG(kTarget).field("batch_op", "add_chunk").field("bid", bid).field("chunk_id", c.chunk_id);
  auto file = c.file;
  auto it = paths.find(file->shared_path());
  if (it == paths.end())
    it = paths.emplace(file->shared_path(), pathinfo::PathInfo(file, pathinfo::op::Chunk{})).first;
  weight += file->block_weightage();
  auto bc = chunk::BatchChunk::new_(std::move(c));
  auto& pi = it->second;
  pi.byte_count += bc.size;
  const uint64_t off = bc.off;
  if (auto old = pi.chunk_map.find(off); old != pi.chunk_map.end()) {
    pi.byte_count -= std::min(pi.byte_count, old->second.size);
    pi.chunk_map.erase(old);
  }
  pi.chunk_map.emplace(off, std::move(bc));
  ++chunks_added;
  state = BatchState::StartPending;
}

namespace {
Error path_exists(const SharedPath& p) { return Error::new_(error::ErrorKind(Tag::PathAlreadyInBatch).path(p)); }
}  // namespace

void Batch::add_newfile(file::FilePtr file, CookieReply reply) {
  const auto& path = file->shared_path();
  if (paths.contains(path)) {
    VLOG_ERROR(kTarget).message("path already exists").field("batch_op", "add_newfile").field("bid", bid);
    pipe::pipeline::Pipeline::propogate_error(std::move(reply), path_exists(path));
    return;
  }
  auto p = path;
  paths.emplace(std::move(p), pathinfo::PathInfo(std::move(file), pathinfo::op::NewFile{std::move(reply)}));
  weight += 1;
  ++new_files_added;
  state = BatchState::StartPending;
}

void Batch::add_blob(file::FilePtr file, std::optional<types::SrcChunk> c, FileStat stat, DoneReply reply) {
  auto path = file->shared_path();
  if (paths.contains(path)) {
    VLOG_ERROR(kTarget).message("path already exists").field("batch_op", "add_blob").field("bid", bid);
    pipe::pipeline::Pipeline::propogate_error(std::move(reply), path_exists(path));
    return;
  }
  auto pi = pathinfo::PathInfo::new_blob(file, pathinfo::op::Blob{std::move(reply)}, std::move(stat));
  if (c) {
    weight += file->block_weightage();
    auto bc = chunk::BatchChunk::new_(std::move(*c));
    pi.byte_count += bc.size;
    const uint64_t off = bc.off;
    pi.chunk_map.emplace(off, std::move(bc));
  }
  paths.emplace(std::move(path), std::move(pi));
  ++blobs_added;
  weight += 1;
  state = BatchState::StartPending;
}

void Batch::add_large_attr(types::LargeAttr a) {
  VLOG_DEBUG(kTarget).field("batch_op", "add_large_attr").field("bid", bid).field("attr_id", a.attr_id);
  weight += a.weight();
  auto it = paths.find(a.path);
  if (it == paths.end()) it = paths.emplace(a.path, pathinfo::PathInfo(a.file, pathinfo::op::LargeAttr{})).first;
  auto id = a.attr_id;
  it->second.attr_map.erase(id);
  it->second.attr_map.emplace(std::move(id), std::move(a));
  ++large_attrs_added;
  state = BatchState::StartPending;
}

void Batch::add_component(types::SrcComponent comp, std::optional<DoneReply> reply) {
  auto container = comp.container;
  VLOG_DEBUG(kTarget)
      .field("batch_op", "add_component")
      .field("bid", bid)
      .field("container_id", container->file()->file_id())
      .field("component_id", comp.component_id);
  weight += comp.weight() + 1;
  const auto& path = container->shared_path();
  auto it = paths.find(path);
  if (it == paths.end())
    it = paths.emplace(path, pathinfo::PathInfo(container->file(), pathinfo::op::Component{})).first;
  it->second.add_component(pathinfo::ComponentInfo::new_(std::move(comp), std::move(reply)));
  ++components_added;
  state = BatchState::StartPending;
}

uint64_t Batch::chunk_count() const {
  uint64_t n = 0;
  for (const auto& [p, pi] : paths) n += pi.chunk_map.size();
  return n;
}

uint64_t Batch::attr_count() const {
  uint64_t n = 0;
  for (const auto& [p, pi] : paths) n += pi.attr_map.size();
  return n;
}

uint64_t Batch::component_count() const {
  uint64_t n = 0;
  for (const auto& [p, pi] : paths) n += pi.components.size();
  return n;
}

infra::Expected<pathinfo::PathInfo*, Error> Batch::get_path_info_mut(std::string_view path) {
  auto it = paths.find(path);
  if (it == paths.end()) return infra::unexpected(Error::new_(error::ErrorKind(Tag::PathNotInBatch).path(std::string(path))));
  return &it->second;
}

void Batch::set_error(Batch b, const Error& e) {
  // Blob commits waiting with their blocks for upload hear it too.
  for (auto& [id, info] : b.put_infos)
    for (auto& ref : info.chunk_list)
      if (ref.commit) pathinfo::answer_error(ref.commit->op, e);
  b.put_infos.clear();
  for (auto& [p, pi] : b.paths) pi.set_error(e);
  b.paths.clear();
}

}  // namespace syncer::bkp::batch
