// The object-start request of a batch, the application of its answer, and the split
// of what must be uploaded into one upload batch per upload id.

#include <unordered_set>

#include "definitions/defs.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/bkp/batch/mod.h"
#include "syncer/bkp/container_inner.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/context/context.h"
#include "syncer/map_id.h"
#include "syncer/stats.h"

namespace syncer::bkp::batch {

namespace {

constexpr const char* kTarget = "syncer::bkp::batch";
using error::Error;
using infra::debugfmt::quoted;
using Tag = error::ErrorKind::Tag;
namespace os = qnspec::objstart;

Error unexpected_input(std::string text) { return Error::new_(error::ErrorKind(Tag::UnexpectedInput, std::move(text))); }
Error response_error(std::string text) { return Error::new_(error::ErrorKind(Tag::QuennarResponseError, std::move(text))); }
Error unknown(std::string text) { return Error::unknown(text); }
Error chunk_not_found(const SharedPath& p, uint64_t off) {
  return Error::new_(error::ErrorKind(Tag::ChunksNotInBatch).path(p).counts(off));
}
Error attr_not_found(const SharedPath& p, std::string id) {
  return Error::new_(error::ErrorKind(Tag::AttrNotInBatch).path(p).text(std::move(id)));
}
Error upload_id_not_found(const std::string& id) { return Error::new_(error::ErrorKind(Tag::UploadIdNotFound, id)); }

// The answer's algorithm keeps the file's level when it is the file's own, else that
// algorithm's default level.
int32_t level_for(const file::FileInner& f, const std::string& algo) {
  return algo == f.comp_algo() ? f.comp_level_value() : defs::qn::get_default_comp_level(algo);
}

std::string_view view(const SharedPath& p) { return p ? std::string_view(*p) : std::string_view(); }

// Why the data service refused one item of a path, if it did.
std::optional<std::string> refused_item(const os::StartPathRsp& sp) {
  auto why = [&](const std::optional<qnspec::obj::ObjectError>& e, const std::string& what) {
    std::string t = "object_start refused " + what + " of path " + quoted(view(sp.path));
    if (e && !e->msg.empty()) t += ": " + e->msg;
    return t;
  };
  if (sp.probe_chunks)
    for (const auto& c : *sp.probe_chunks)
      if (!c.succeeded()) return why(c.error, "block at offset " + std::to_string(c.offset));
  if (sp.probe_attrs)
    for (const auto& a : *sp.probe_attrs)
      if (!a.succeeded()) return why(std::nullopt, "attribute " + quoted(a.attr_id));
  if (sp.probe_components)
    for (const auto& pc : *sp.probe_components)
      if (pc.probe_chunks)
        for (const auto& c : *pc.probe_chunks)
          if (!c.succeeded()) return why(c.error, "component " + quoted(pc.id));
  return std::nullopt;
}

// What a failed mapping still holds: each waiter hears the error once.
void fail_result(ProbeResult& r, ChunkGroups& groups, const Error& e) {
  for (auto& c : r.commits) {
    if (!pathinfo::answer_error(c.op, e) && c.file) c.file->set_error(e);
  }
  for (auto& [id, list] : groups)
    for (auto& ref : list)
      if (ref.commit) pathinfo::answer_error(ref.commit->op, e);
  for (auto& c : r.components) {
    if (c.component.reply) pipe::pipeline::Pipeline::propogate_error(std::move(*c.component.reply), e);
  }
  r = ProbeResult{};
  groups.clear();
}

}  // namespace

// ------------------------------------------------------------------ request

infra::Expected<os::ObjStartReq, Error> Batch::object_start_req(bool cache_sync) const {
  if (state != BatchState::StartPending) return infra::unexpected(new_state_mismatch(bid, state));
  os::ObjStartReq req;
  req.cache_sync = !cloud_only && cache_sync;
  req.cache_bag_support = true;
  req.start_objs.reserve(paths.size());
  for (const auto& [path, pi] : paths) {
    const auto& f = *pi.file;
    const std::string algo = f.comp_algo();
    os::ObjStartPathReq e;
    e.probe_attrs.emplace();
    for (const auto& [id, a] : pi.attr_map) e.probe_attrs->push_back(os::ProbeAttr{id, a.checksum, algo, a.len});
    namespace o = pathinfo::op;
    if (!pi.op_kind) return infra::unexpected(unknown("path " + quoted(view(path)) + " has no operation in objstart"));
    const auto& op = *pi.op_kind;
    if (std::holds_alternative<o::NewFile>(op)) {
      if (!pi.chunk_map.empty()) return infra::unexpected(unexpected_input("pipeline doesn't expect chunks with new file"));
      if (!pi.attr_map.empty()) return infra::unexpected(unexpected_input("pipeline doesn't expect attr with new file"));
      e.first = true;
    } else if (std::holds_alternative<o::Blob>(op)) {
      if (pi.chunk_map.size() > 1)
        return infra::unexpected(unexpected_input("pipeline doesn't expect more than 1 chunk for blob"));
      e.first = true;
    } else if (std::holds_alternative<o::FileCommit>(op)) {
      return infra::unexpected(unexpected_input("pipeline doesn't expect file commit op in objstart"));
    } else if (std::holds_alternative<o::ContainerCommit>(op)) {
      return infra::unexpected(unexpected_input("pipeline doesn't expect container commit op in objstart"));
    } else if (std::holds_alternative<o::FileDelete>(op)) {
      return infra::unexpected(unexpected_input("pipeline doesn't expect file delete op in objstart"));
    } else {
      e.first = false;
    }
    e.probe_chunks.emplace();
    for (const auto& [off, c] : pi.chunk_map) e.probe_chunks->push_back(os::ProbeChunk{algo, c.checksum, c.off, c.size});
    for (const auto& [id, c] : pi.components) {
      os::ProbeComponent pc;
      pc.id = id;
      pc.probe_chunks.emplace();
      pc.probe_chunks->push_back(os::ProbeChunk{algo, c.comp.checksum, 0, c.size});
      e.probe_components.push_back(std::move(pc));
    }
    e.appliance_id = 0;
    e.path = path;
    e.sync_method = f.sync_method();
    req.start_objs.push_back(std::move(e));
  }
  return req;
}

// ------------------------------------------------------------------ answer

infra::Expected<infra::Unit, Error> Batch::handle_missing_chunk(pathinfo::PathInfo& pi, const os::StartChunkRsp& c,
                                                                ChunkGroups& groups,
                                                                std::optional<commit::CommitFile> commit) {
  // A failed block gives a blob's reply back to its path, so the batch's failure reaches it.
  auto give_back = [&] {
    if (commit) pi.op_kind = std::move(commit->op);
  };
  const auto& path = pi.file->shared_path();
  auto it = pi.chunk_map.find(c.offset);
  if (it == pi.chunk_map.end()) {
    give_back();
    return infra::unexpected(chunk_not_found(path, c.offset));
  }
  auto& bc = it->second;
  VLOG_DEBUG(kTarget).field("batch_op", "map_probe_rsp").field("chunk_id", bc.write_args.chunk_id).field("missing", c.missing);
  bc.missing = c.missing;
  bc.cookie = c.chunk_probe_cookie;
  bc.block_id = c.block_id;
  if (c.handle_id.empty()) {
    auto e = response_error("handle_id not present for block_id " + c.block_id + " path " + *path + " in object_start");
    VLOG_ERROR(kTarget).field("batch_op", "map_probe_rsp").field("block_id", c.block_id).field("error", e.to_string());
    give_back();
    return infra::unexpected(std::move(e));
  }
  bc.handle_id = c.handle_id;
  bc.compression_algo = c.compression_algo;
  bc.compression_level = level_for(*pi.file, c.compression_algo);
  groups[c.upload_id].push_back(putinfo::ChunkRef{path, c.offset, std::move(commit)});
  return infra::Unit{};
}

infra::Expected<chunk::BatchChunk, Error> Batch::handle_dedupe_chunk(const context::Context& ctx,
                                                                     pathinfo::PathInfo& pi,
                                                                     const os::StartChunkRsp& c) {
  auto node = pi.chunk_map.extract(c.offset);
  if (node.empty()) return infra::unexpected(chunk_not_found(pi.file->shared_path(), c.offset));
  chunk::BatchChunk bc = std::move(node.mapped());
  pi.byte_count -= std::min(pi.byte_count, bc.size);
  VLOG_DEBUG(kTarget)
      .message("Source chunk is deduped.")
      .field("file_id", pi.file->file_id())
      .field("chunk_id", bc.write_args.chunk_id)
      .field("off", bc.off)
      .field("missing", c.missing);
  ctx.update_stat(observe::SyncerStat::probe_deduped(bc.size, pi.file->sync_method()));
  // The service holds the data: give the memory back now rather than at commit.
  bc.write_args.block = ctx.allocator().empty_block();
  bc.missing = c.missing;
  return bc;
}

infra::Expected<ProbeResult, Error> Batch::map_probe_rsp(const context::Context& ctx, os::ObjStartRsp rsp) {
  if (state != BatchState::StartPending) return infra::unexpected(new_state_mismatch(bid, state));
  namespace o = pathinfo::op;

  // A path listed twice would find its operation taken at the second entry.
  std::unordered_set<std::string_view> listed;
  for (const auto& sp : rsp.start_info) {
    if (!listed.insert(view(sp.path)).second)
      return infra::unexpected(response_error("object_start response lists path " + quoted(view(sp.path)) + " more than once"));
  }

  for (auto& [id, url] : rsp.upload_info) put_infos.insert_or_assign(id, putinfo::PutInfo{{}, {}, {}, url});

  // A path with a refused item fails alone and leaves the batch.
  std::unordered_set<std::string_view> failed;
  for (const auto& sp : rsp.start_info) {
    auto why = refused_item(sp);
    if (!why) continue;
    auto at = paths.find(view(sp.path));
    if (at == paths.end()) continue;  // the block pass reports the unknown path
    auto node = paths.extract(at);
    failed.insert(view(sp.path));
    node.mapped().set_error(response_error(std::move(*why)));
  }

  ProbeResult out;
  ChunkGroups groups;
  auto fail = [&](Error e) -> infra::Expected<ProbeResult, Error> {
    fail_result(out, groups, e);
    return infra::unexpected(std::move(e));
  };

  // Blocks.
  uint64_t deduped = 0;
  for (const auto& sp : rsp.start_info) {
    if (failed.contains(view(sp.path))) continue;
    auto got = get_path_info_mut(view(sp.path));
    if (!got) return fail(std::move(got).error());
    auto& pi = **got;
    pi.cookie = sp.obj_cookie;
    const uint64_t held = pi.chunk_map.size();
    const uint64_t answered = sp.probe_chunks ? sp.probe_chunks->size() : 0;
    if (held != answered)
      return fail(Error::new_(error::ErrorKind(Tag::ProbeChunkCountMismatch).path(pi.file->shared_path()).counts(held, answered)));
    if (pi.op_kind && std::holds_alternative<o::Blob>(*pi.op_kind) && answered > 1)
      return fail(response_error("object_start answered " + std::to_string(answered) + " blocks for blob " +
                                 quoted(view(sp.path))));
    if (!pi.op_kind) continue;
    auto op = std::move(*pi.op_kind);
    pi.op_kind.reset();
    if (auto* nf = std::get_if<o::NewFile>(&op)) {
      // A waiter that has gone is no reason to fail the other files of the batch.
      if (!nf->reply.send(sp.obj_cookie)) {
        VLOG_ERROR(kTarget).message("new file waiter has gone; cookie dropped").field("bid", bid).field("file_id", pi.file->file_id());
      }
    } else if (auto* fc = std::get_if<o::FileCommit>(&op)) {
      pipe::pipeline::Pipeline::propogate_error(std::move(fc->reply), unknown("pipeline doesn't expect file commit op in objstart"));
    } else if (auto* cc = std::get_if<o::ContainerCommit>(&op)) {
      pipe::pipeline::Pipeline::propogate_error(std::move(cc->reply), unknown("pipeline doesn't expect container commit op in objstart"));
    } else if (auto* fd = std::get_if<o::FileDelete>(&op)) {
      pipe::pipeline::Pipeline::propogate_error(std::move(fd->reply), unknown("pipeline doesn't expect file delete op in objstart"));
    } else if (std::holds_alternative<o::Blob>(op)) {
      commit::CommitFile cf{std::move(op), pi.cookie, pi.stat, std::nullopt, pi.file, false, std::nullopt};
      if (answered == 0) {
        out.commits.push_back(std::move(cf));
      } else if (const auto& c = sp.probe_chunks->front(); c.missing) {
        auto r = handle_missing_chunk(pi, c, groups, std::move(cf));
        if (!r) return fail(std::move(r).error());
      } else {
        auto r = handle_dedupe_chunk(ctx, pi, c);
        if (!r) {
          pi.op_kind = std::move(cf.op);
          return fail(std::move(r).error());
        }
        cf.chunk.emplace(std::move(*r));
        out.commits.push_back(std::move(cf));
        ++deduped;
      }
    } else {
      // Chunk, LargeAttr, Component: the path's blocks.
      std::vector<chunk::BatchChunk> dedup;
      if (sp.probe_chunks) {
        for (const auto& c : *sp.probe_chunks) {
          if (c.missing) {
            auto r = handle_missing_chunk(pi, c, groups, std::nullopt);
            if (!r) return fail(std::move(r).error());
          } else {
            auto r = handle_dedupe_chunk(ctx, pi, c);
            if (!r) return fail(std::move(r).error());
            dedup.push_back(std::move(*r));
            ++deduped;
          }
        }
      }
      if (!dedup.empty()) out.hc_items.push_back(hc::HCCommitItem::new_(pi.file, std::move(dedup), std::nullopt));
    }
  }
  ctx.update_stat(observe::SyncerStat::simple(observe::SyncerStat::Kind::obj_start_match_count, deduped));
  for (auto& [id, list] : groups) {
    auto it = put_infos.find(id);
    if (it == put_infos.end()) return fail(upload_id_not_found(id));
    it->second.chunk_list = std::move(list);
  }
  groups.clear();

  // Large attributes.
  std::unordered_map<std::string, std::vector<putinfo::ItemRef>> attr_groups;
  for (const auto& sp : rsp.start_info) {
    if (failed.contains(view(sp.path))) continue;
    auto got = get_path_info_mut(view(sp.path));
    if (!got) return fail(std::move(got).error());
    auto& pi = **got;
    const auto& path = pi.file->shared_path();
    const uint64_t held = pi.attr_map.size();
    const uint64_t answered = sp.probe_attrs ? sp.probe_attrs->size() : 0;
    if (held != answered)
      return fail(Error::new_(error::ErrorKind(Tag::ProbeAttrCountMismatch).path(path).counts(held, answered)));
    if (!sp.probe_attrs) continue;
    for (const auto& a : *sp.probe_attrs) {
      if (a.missing) {
        auto it = pi.attr_map.find(a.attr_id);
        if (it == pi.attr_map.end()) return fail(attr_not_found(path, a.attr_id));
        VLOG_DEBUG(kTarget).field("batch_op", "map_probe_rsp_attrs").field("attr_id", a.attr_id).field("missing", true);
        auto& la = it->second;
        la.missing = true;
        la.cookie = a.attr_probe_cookie;
        la.compression_algo = a.compression_algo;
        la.compression_level = level_for(*pi.file, a.compression_algo);
        attr_groups[a.upload_id].emplace_back(path, a.attr_id);
      } else {
        if (pi.attr_map.erase(a.attr_id) == 0) return fail(attr_not_found(path, a.attr_id));
        VLOG_DEBUG(kTarget).field("batch_op", "map_probe_rsp").field("attr_id", a.attr_id).field("missing", false);
      }
    }
  }
  for (auto& [id, list] : attr_groups) {
    auto it = put_infos.find(id);
    if (it == put_infos.end()) return fail(upload_id_not_found(id));
    it->second.attr_list = std::move(list);
  }

  // Container components.
  std::unordered_map<std::string, std::vector<putinfo::ItemRef>> comp_groups;
  std::vector<putinfo::ItemRef> to_commit;
  for (const auto& sp : rsp.start_info) {
    if (failed.contains(view(sp.path))) continue;
    auto got = get_path_info_mut(view(sp.path));
    if (!got) return fail(std::move(got).error());
    auto& pi = **got;
    if (pi.components.empty()) continue;
    const auto& path = pi.file->shared_path();
    const uint64_t held = pi.components.size();
    const uint64_t answered = sp.probe_components ? sp.probe_components->size() : 0;
    if (!sp.probe_components || held != answered)
      return fail(Error::new_(error::ErrorKind(Tag::ProbeChunkCountMismatch).path(path).counts(held, answered)));
    for (const auto& pc : *sp.probe_components) {
      auto it = pi.components.find(pc.id);
      if (it == pi.components.end())
        return fail(unknown("Component " + pc.id + " not found in batch for path " + quoted(*path)));
      const size_t n = pc.probe_chunks ? pc.probe_chunks->size() : 0;
      if (n > 1)
        return fail(unexpected_input("Component " + pc.id + " has " + std::to_string(n) + " chunks, expected 0 or 1"));
      auto& ci = it->second;
      if (n == 0) {
        ci.missing = false;
        VLOG_DEBUG(kTarget)
            .message("no chunk in response, sending to commit")
            .field("batch_op", "map_probe_rsp_components")
            .field("component_id", pc.id);
        to_commit.emplace_back(path, pc.id);
        continue;
      }
      const auto& c = pc.probe_chunks->front();
      ci.missing = c.missing;
      ci.cookie = c.chunk_probe_cookie;
      ci.block_id = c.block_id;
      ci.handle_id = c.handle_id;
      ci.compression_algo = c.compression_algo;
      ci.compression_level = level_for(*pi.file, c.compression_algo);
      if (c.missing) {
        VLOG_DEBUG(kTarget).field("batch_op", "map_probe_rsp_components").field("component_id", pc.id).field("missing", true);
        comp_groups[c.upload_id].emplace_back(path, pc.id);
      } else {
        ci.comp.block = ctx.allocator().empty_block();
        ctx.update_stat(observe::SyncerStat::probe_deduped(ci.size, std::string("FileBlob")));
        VLOG_DEBUG(kTarget)
            .message("deduplicated, sending to commit")
            .field("batch_op", "map_probe_rsp_components")
            .field("component_id", pc.id)
            .field("missing", false);
        to_commit.emplace_back(path, pc.id);
      }
    }
  }
  for (auto& [id, list] : comp_groups) {
    auto it = put_infos.find(id);
    if (it == put_infos.end()) return fail(upload_id_not_found(id));
    it->second.component_list = std::move(list);
  }
  for (auto& [path, id] : to_commit) {
    auto got = get_path_info_mut(view(path));
    if (!got) return fail(std::move(got).error());
    auto& pi = **got;
    auto node = pi.components.extract(id);
    if (node.empty()) continue;
    auto ci = std::move(node.mapped());
    pi.byte_count -= std::min(pi.byte_count, ci.size);
    auto container = ci.comp.container;
    out.components.push_back(commit::CommitComponentEntry{std::move(container), path, std::move(ci)});
  }

  // A path the answer leaves out would commit without its data: fail it alone.
  for (auto it = paths.begin(); it != paths.end();) {
    if (listed.contains(view(it->first))) {
      ++it;
      continue;
    }
    auto e = response_error("object_start response has no entry for path " + quoted(view(it->first)));
    VLOG_ERROR(kTarget).message(e.to_string()).field("batch_op", "map_probe_rsp").field("bid", bid);
    it->second.set_error(e);
    it = paths.erase(it);
  }

  state = BatchState::StartDone;
  return out;
}

// ------------------------------------------------------------------ split

namespace {

// What a failed split had already moved out: each waiter hears the error and the
// files record it.
void fail_uploads(std::vector<upload::UploadBatch>& ubs, const Error& e) {
  for (auto& ub : ubs) {
    for (auto& c : ub.blocks) {
      if (c.commit && pathinfo::answer_error(c.commit->op, e)) continue;
      if (c.file) c.file->set_error(e);
    }
    for (auto& a : ub.attrs)
      if (a.file) a.file->set_error(e);
    for (auto& c : ub.components) {
      if (c.component.reply) pipe::pipeline::Pipeline::propogate_error(std::move(*c.component.reply), e);
      else if (c.container) c.container->set_error(e);
    }
  }
  ubs.clear();
}

}  // namespace

infra::Expected<std::vector<upload::UploadBatch>, Error> Batch::split_by_upload_id() {
  VLOG_DEBUG(kTarget).message("split start").field("batch_op", "split_by_upload_id").field("bid", bid);
  auto infos = std::move(put_infos);
  put_infos.clear();
  std::vector<upload::UploadBatch> out;
  auto fail_split = [&](Error e) -> infra::Expected<std::vector<upload::UploadBatch>, Error> {
    // The lists not yet moved go back, so failing the batch reaches their blobs.
    for (auto& [id, pi] : infos) put_infos.insert_or_assign(id, std::move(pi));
    fail_uploads(out, e);
    return infra::unexpected(std::move(e));
  };
  for (auto it = infos.begin(); it != infos.end();) {
    auto& [id, info] = *it;
    upload::UploadBatch ub;
    ub.upload_id = id;
    auto fail = [&](Error e) {
      out.push_back(std::move(ub));
      return fail_split(std::move(e));
    };
    for (auto& ref : info.chunk_list) {
      auto p = paths.find(view(ref.path));
      if (p == paths.end()) return fail(chunk_not_found(ref.path, ref.off));
      auto node = p->second.chunk_map.extract(ref.off);
      if (node.empty()) return fail(chunk_not_found(ref.path, ref.off));
      auto bc = std::move(node.mapped());
      p->second.byte_count -= std::min(p->second.byte_count, bc.size);
      VLOG_TRACE(kTarget)
          .message("chunk transfer")
          .field("batch_op", "split_by_upload_id")
          .field("from_bid", bid)
          .field("chunk_id", bc.write_args.chunk_id);
      ub.blocks.push_back(upload::UploadChunk{p->second.file, ref.off, std::move(bc), std::exchange(ref.commit, std::nullopt)});
    }
    for (auto& [path, attr_id] : info.attr_list) {
      auto p = paths.find(view(path));
      if (p == paths.end()) return fail(attr_not_found(path, attr_id));
      auto node = p->second.attr_map.extract(attr_id);
      if (node.empty()) return fail(attr_not_found(path, attr_id));
      ub.attrs.push_back(upload::UploadAttr{p->second.file, std::move(node.mapped())});
    }
    for (auto& [path, comp_id] : info.component_list) {
      auto p = paths.find(view(path));
      auto missing = [&] {
        return unknown("split_by_upload_id: component " + comp_id + " not found for path " + quoted(view(path)));
      };
      if (p == paths.end()) return fail(missing());
      auto node = p->second.components.extract(comp_id);
      if (node.empty()) return fail(missing());
      auto ci = std::move(node.mapped());
      p->second.byte_count -= std::min(p->second.byte_count, ci.size);
      VLOG_TRACE(kTarget)
          .message("component transfer")
          .field("batch_op", "split_by_upload_id")
          .field("from_bid", bid)
          .field("component_id", comp_id);
      auto container = ci.comp.container;
      ub.components.push_back(upload::UploadComponent{std::move(container), std::move(ci)});
    }
    ub.put_info.put_url = info.put_url;
    ub.bid = get_map_id();
    ub.size = 0;
    ub.cloud_only = cloud_only;
    out.push_back(std::move(ub));
    it = infos.erase(it);
  }
  return out;
}

}  // namespace syncer::bkp::batch
