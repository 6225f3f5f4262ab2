// Commit items, their batching weights, and the commit batch: the request built from a
// gathering and the answer mapped back onto the callers that wait on it.

#include <algorithm>
#include <sstream>
#include <unordered_set>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/bkp/batch/commit_batch.h"
#include "syncer/bkp/container_inner.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/context/context.h"
#include "syncer/map_id.h"

namespace syncer::bkp::batch::commit {

namespace {

constexpr const char* kTarget = "syncer::bkp::batch::commit";
using error::Error;
using infra::debugfmt::quoted;
using Tag = error::ErrorKind::Tag;
namespace oc = qnspec::objcommit;

Error unexpected_input(std::string text) { return Error::new_(error::ErrorKind(Tag::UnexpectedInput, std::move(text))); }
Error response_error(std::string text) { return Error::new_(error::ErrorKind(Tag::QuennarResponseError, std::move(text))); }

constexpr std::string_view kNoResponse = "Did not receive quennar response";

uint64_t attrs_of(const file::FilePtr& f) { return f ? f->get_attributes_count() : 0; }

// The configured weight unit; a factor of 0 (or none loaded) counts as 1 so no weight
// divides by zero.
uint64_t weight_unit(const container::ContainerPtr& c) {
  if (!c) return 1;
  auto cfg = c->ctx()->get_sync_config();
  if (!cfg) {
    VLOG_ERROR(kTarget).message("Unable to weigh component: " + cfg.error().debug()).field("op", "weight");
    return 1;
  }
  return (*cfg)->weighting_factor == 0 ? 1 : (*cfg)->weighting_factor;
}

oc::FileStat wire_stat(const FileStat& s) {
  return oc::FileStat{s.size, s.dusize, s.mtime, s.stat_attr, s.prev_size, s.prev_dusize, s.prev_mtime};
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

std::vector<oc::PostputAttr> small_attrs(const std::string& path, file::AttrMap attrs, bool for_delete) {
  std::vector<oc::PostputAttr> out;
  uint64_t total = 0;
  for (auto& [name, v] : attrs) {
    total += v.value.size();
    out.push_back(oc::PostputAttr{name, std::move(v.value), std::nullopt, std::nullopt, std::nullopt, v.encrypt});
  }
  VLOG_DEBUG(kTarget).message(std::string(for_delete ? "Total small attr size for file to delete: "
                                                     : "Total small attr size for file: ") +
                              path + " is " + std::to_string(total));
  return out;
}

bool has_reply(const pathinfo::FileOpKind& k) {
  return std::holds_alternative<pathinfo::op::FileCommit>(k) || std::holds_alternative<pathinfo::op::Blob>(k) ||
         std::holds_alternative<pathinfo::op::ContainerCommit>(k);
}

// The first item the service refused in one path's answer, as the waiter's text.
template <class Rsp>
std::optional<std::string> refused(const std::optional<std::vector<Rsp>>& list, std::string_view what,
                                   const std::string& path) {
  if (!list) return std::nullopt;
  for (const auto& r : *list) {
    if (r.succeeded()) continue;
    std::string t = "object_commit refused " + std::string(what) + " of path " + quoted(path);
    if (r.error && !r.error->msg.empty()) t += ": " + r.error->msg;
    return t;
  }
  return std::nullopt;
}

std::optional<std::string> refused_item(const oc::PostputPathRsp& p) {
  const std::string& path = p.path;
  if (auto t = refused(p.commit_attrs, "an attribute", path)) return t;
  if (auto t = refused(p.post_put_chunks, "a block", path)) return t;
  if (p.components)
    for (const auto& c : *p.components) {
      if (auto t = refused(c.commit_attrs, "an attribute of component " + quoted(c.id), path)) return t;
      if (auto t = refused(c.post_put_chunks, "the block of component " + quoted(c.id), path)) return t;
    }
  return std::nullopt;
}

void send_component_commit_success(std::string_view path, pathinfo::PathInfo& pi) {
  for (auto& [id, c] : pi.components) {
    VLOG_DEBUG(kTarget)
        .message("Sending success to component result channel")
        .field("op", "map_commit_rsp")
        .field("path", path)
        .field("component_id", id);
    if (!c.reply) continue;
    if (!std::move(*c.reply).send(infra::Unit{})) {
      VLOG_WARN(kTarget)
          .message("Component result channel already taken")
          .field("op", "map_commit_rsp")
          .field("path", path)
          .field("component_id", id);
    }
  }
  pi.components.clear();
}

template <class T>
void answer(infra::sync::oneshot::Sender<T> tx, T v, std::string_view path, std::string_view what) {
  // A caller that stopped waiting must not fail the rest of the batch.
  if (!std::move(tx).send(std::move(v))) {
    VLOG_WARN(kTarget).message(std::string(what) + " result channel already taken").field("path", path);
  }
}

}  // namespace

// --- items

uint64_t CommitFile::weight() const {
  const uint64_t blocks = chunk && file ? file->block_weightage() : 0;
  return attrs_of(file) + blocks + 1;
}

void CommitFile::set_error(CommitFile cf, const Error& e) {
  if (pathinfo::answer_error(cf.op, e)) return;
  if (cf.file) cf.file->set_error(e);
}

FolderSymlinkCommitFile FolderSymlinkCommitFile::new_(CommitFile folder, CommitFile link) {
  if (!link.target_path) {
    VLOG_ERROR(kTarget).message("symlink target_path is None, this is unexpected").field("op", "FolderSymlinkCommitFile::new");
  }
  return FolderSymlinkCommitFile{std::move(folder), std::move(link)};
}

uint64_t CommitComponentEntry::weight() const {
  uint64_t w = 1;
  if (component.missing) w = ceil_div(component.comp.stat.size, weight_unit(container)) + 1;
  if (container) w += container->component_attrs_count(component.component_id);
  return w;
}

uint64_t CommitFeed::weight() const {
  auto half = [](const CommitFile& cf) { return attrs_of(cf.file) + (cf.chunk && cf.file ? cf.file->block_weightage() : 0); };
  return std::visit(
      [&](const auto& x) -> uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Chunks>) {
          return x.chunks.size() * (x.file ? x.file->block_weightage() : 0);
        } else if constexpr (std::is_same_v<T, CommitFileItem> || std::is_same_v<T, CreateFolder> ||
                             std::is_same_v<T, Delete>) {
          return x.file.weight();
        } else if constexpr (std::is_same_v<T, LargeAttr>) {
          return x.attr.weight();
        } else if constexpr (std::is_same_v<T, ComponentCommit>) {
          return x.entry.weight();
        } else if constexpr (std::is_same_v<T, ContainerCommit>) {
          return (x.container ? attrs_of(x.container->file()) : 0) + x.components.size() + 1;
        } else if constexpr (std::is_same_v<T, FolderSymlinkCreate> || std::is_same_v<T, FolderSymlinkDelete>) {
          return half(x.pair.folder) + half(x.pair.link) + 2;
        } else {
          return 0;
        }
      },
      v);
}

bool CommitFeed::skip_batch_wait() const {
  if (const auto* f = std::get_if<CreateFolder>(&v)) return f->file.skip_batch_wait;
  if (const auto* a = std::get_if<LargeAttr>(&v)) return a->attr.skip_batch_wait();
  return false;
}

// --- the batch

CommitBatch CommitBatch::new_(std::vector<CommitFeed>&& items, uint64_t batch_time, uint64_t batch_weightage) {
  CommitBatch b;
  b.bid = get_map_id();
  for (auto& it : items) b.add(std::move(it));
  items.clear();
  b.batch_time = batch_time;
  b.batch_weightage = batch_weightage;
  b.state = 4;
  return b;
}

uint64_t CommitBatch::handle_filecommit(CommitFile cf) {
  const uint64_t attrs = attrs_of(cf.file);
  const SharedPath& key = cf.file->shared_path();
  if (paths.contains(key)) {
    auto e = Error::new_(error::ErrorKind(Tag::PathAlreadyInBatch).path(key));
    cf.file->set_error(e);
    VLOG_ERROR(kTarget).message(e.to_string());
    return attrs;
  }
  auto pi = pathinfo::PathInfo::new_commit(cf.file, std::move(cf.op), std::move(cf.cookie),
                                           cf.stat.value_or(FileStat{}));
  pi.commit_text = std::move(cf.target_path);
  if (cf.chunk) {
    if (cf.chunk->missing) {
      chunk_count += 1;
      byte_count += cf.chunk->size;
    }
    pi.byte_count += cf.chunk->orig_buf_len;
    const uint64_t off = cf.chunk->off;
    pi.chunk_map.erase(off);
    pi.chunk_map.emplace(off, std::move(*cf.chunk));
  }
  paths.emplace(key, std::move(pi));
  return attrs;
}

bool CommitBatch::add_half(CommitFile cf, std::string_view dup_text) {
  const SharedPath& key = cf.file->shared_path();
  if (paths.contains(key)) {
    VLOG_ERROR(kTarget).message(dup_text);
    return false;
  }
  auto pi = pathinfo::PathInfo::new_commit(cf.file, std::move(cf.op), std::move(cf.cookie),
                                           cf.stat.value_or(FileStat{}));
  pi.commit_text = std::move(cf.target_path);
  paths.emplace(key, std::move(pi));
  return true;
}

void CommitBatch::add(CommitFeed item) {
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, CommitFeed::Chunks>) {
          auto it = paths.find(x.path ? x.path : x.file->shared_path());
          if (it == paths.end())
            it = paths.emplace(x.file->shared_path(), pathinfo::PathInfo(x.file, pathinfo::op::Chunk{})).first;
          chunk_count += x.chunks.size();
          for (auto& c : x.chunks) {
            byte_count += c.size;
            it->second.byte_count += c.orig_buf_len;
            const uint64_t off = c.off;
            it->second.chunk_map.erase(off);
            it->second.chunk_map.emplace(off, std::move(c));
          }
          chunk_commit_count += 1;
        } else if constexpr (std::is_same_v<T, CommitFeed::CommitFileItem>) {
          const bool blob = std::holds_alternative<pathinfo::op::Blob>(x.file.op);
          attr_count += handle_filecommit(std::move(x.file));
          if (blob) blob_commit_count += 1;
          else file_commit_count += 1;
        } else if constexpr (std::is_same_v<T, CommitFeed::CreateFolder>) {
          const uint64_t attrs = attrs_of(x.file.file);
          if (paths.contains(x.file.file->shared_path())) {
            auto e = Error::new_(error::ErrorKind(Tag::PathAlreadyInBatch).path(x.file.file->shared_path()));
            x.file.file->set_error(e);
            VLOG_ERROR(kTarget).message("duplicate foldercommit: unexpected");
          } else {
            add_half(std::move(x.file), "");
          }
          attr_count += attrs;
          folder_commit_count += 1;
        } else if constexpr (std::is_same_v<T, CommitFeed::Delete>) {
          delete_attr_count += attrs_of(x.file.file);
          add_half(std::move(x.file), "duplicate folder delete: unexpected");
          file_delete_count += 1;
        } else if constexpr (std::is_same_v<T, CommitFeed::LargeAttr>) {
          auto it = paths.find(x.path ? x.path : x.file->shared_path());
          if (it == paths.end())
            it = paths.emplace(x.file->shared_path(), pathinfo::PathInfo(x.file, pathinfo::op::LargeAttr{})).first;
          auto id = x.attr.attr_id;
          it->second.attr_map.erase(id);
          it->second.attr_map.emplace(std::move(id), std::move(x.attr));
          attr_count += 1;
          large_attr_count += 1;
        } else if constexpr (std::is_same_v<T, CommitFeed::ComponentCommit>) {
          auto& en = x.entry;
          const SharedPath key = en.path ? en.path : en.container->shared_path();
          auto it = paths.find(key);
          if (it == paths.end())
            it = paths.emplace(key, pathinfo::PathInfo(en.container->file(), pathinfo::op::Component{})).first;
          byte_count += en.component.size;
          VLOG_DEBUG(kTarget)
              .message("Added component to commit batch")
              .field("op", "add_component_to_commit_batch")
              .field("bid", bid)
              .field("container_id", en.container->file()->file_id());
          it->second.add_component(std::move(en.component));
          component_commit_count += 1;
        } else if constexpr (std::is_same_v<T, CommitFeed::ContainerCommit>) {
          const auto& f = x.container->file();
          auto key = std::make_shared<const std::string>(x.container->path());
          auto pi = pathinfo::PathInfo::new_commit(f, pathinfo::op::ContainerCommit{std::move(x.reply)},
                                                   x.container->obj_cookie().value_or(""), x.stat.value_or(FileStat{}));
          pi.set_commit_components(std::move(x.components));
          paths.erase(key);
          paths.emplace(std::move(key), std::move(pi));
          VLOG_DEBUG(kTarget)
              .message("Added container commit to batch")
              .field("op", "add_container_commit_to_batch")
              .field("bid", bid)
              .field("container_id", f->file_id());
          container_commit_count += 1;
        } else if constexpr (std::is_same_v<T, CommitFeed::FolderSymlinkCreate>) {
          const uint64_t fa = attrs_of(x.pair.folder.file), la = attrs_of(x.pair.link.file);
          if (add_half(std::move(x.pair.folder), "duplicate folder in folder_symlink_create: unexpected")) attr_count += fa;
          if (add_half(std::move(x.pair.link), "duplicate symlink in folder_symlink_create: unexpected")) attr_count += la;
          symlink_create_count += 1;
        } else if constexpr (std::is_same_v<T, CommitFeed::FolderSymlinkDelete>) {
          const uint64_t fa = attrs_of(x.pair.folder.file), la = attrs_of(x.pair.link.file);
          if (add_half(std::move(x.pair.folder), "duplicate folder in folder_symlink_delete: unexpected"))
            delete_attr_count += fa;
          if (add_half(std::move(x.pair.link), "duplicate symlink in folder_symlink_delete: unexpected"))
            delete_attr_count += la;
          symlink_delete_count += 1;
        }
      },
      item.v);
}

infra::Expected<oc::BatchCommitReq, Error> CommitBatch::object_commit_req() {
  oc::BatchCommitReq req;
  req.cache_bag_support = true;
  for (auto& [path, pi] : paths) {
    oc::ObjCommitPathReq o;
    std::vector<oc::PostputChunk> chunks;
    for (const auto& [off, c] : pi.chunk_map) {
      if (!c.missing) continue;
      chunks.push_back(oc::PostputChunk{"", c.bag_offset, c.cache_sync, c.checksum, c.cookie, c.compressed_size, c.off,
                                        c.size, std::string(c.upload_etag.begin(), c.upload_etag.end())});
    }
    std::vector<oc::PostputAttr> attrs;
    for (const auto& [id, a] : pi.attr_map)
      attrs.push_back(oc::PostputAttr{id, std::nullopt, a.cookie, a.checksum, a.compressed_size, a.encrypt});
    if (!pi.op_kind) return infra::unexpected(unexpected_input("pipeline doesn't expect a path without op in objcommit"));
    const auto& k = *pi.op_kind;
    const std::string& p = *path;
    if (std::holds_alternative<pathinfo::op::NewFile>(k))
      return infra::unexpected(unexpected_input("pipeline doesn't expect file start op in objcommit"));
    if (std::holds_alternative<pathinfo::op::FileDelete>(k)) {
      const FileStat st = pi.stat.value_or(FileStat{});
      qnspec::obj::DeleteObjReq d{p, st.prev_size, st.prev_dusize, st.prev_mtime, pi.file->sync_method(), std::nullopt};
      std::vector<qnspec::objcommit::DeleteAttr> prev;
      for (auto& a : small_attrs(p, pi.file->get_attributes_to_commit(), true))
        prev.push_back(qnspec::objcommit::DeleteAttr{a.attr_id, a.attr_buf.value_or(std::vector<uint8_t>{})});
      d.previous_attrs = std::move(prev);
      req.delete_objs.push_back(std::move(d));
      continue;
    }
    if (std::holds_alternative<pathinfo::op::FileCommit>(k) || std::holds_alternative<pathinfo::op::Blob>(k) ||
        std::holds_alternative<pathinfo::op::ContainerCommit>(k)) {
      if (std::holds_alternative<pathinfo::op::FileCommit>(k) && !chunks.empty())
        return infra::unexpected(unexpected_input("pipeline doesn't expect chunks with file commit"));
      o.stat = wire_stat(pi.stat.value_or(FileStat{}));
      o.last = true;
      for (auto& a : small_attrs(p, pi.file->get_attributes_to_commit(), false)) attrs.push_back(std::move(a));
    }
    std::vector<oc::PostputComponent> comps;
        for (auto& [id, c] : pi.components) {
      std::optional<file::AttrMap> taken =
          c.comp.container ? c.comp.container->take_component_attrs(id) : std::nullopt;
      if (c.missing && !c.uploaded) continue;
      oc::PostputComponent pc{id, std::nullopt, std::nullopt, wire_stat(c.comp.stat), c.comp.sync_method};
      if (taken && !taken->empty()) {
        std::vector<oc::PostputAttr> ca;
        for (auto& [n, v] : *taken)
          ca.push_back(oc::PostputAttr{n, std::move(v.value), std::nullopt, std::nullopt, std::nullopt, v.encrypt});
        pc.attrs = std::move(ca);
      }
      if (c.missing) {
        pc.postput_chunks = std::vector<oc::PostputChunk>{oc::PostputChunk{
            "", c.bag_offset, false, c.comp.checksum, c.cookie, c.compressed_size, 0, c.size, c.upload_etag}};
        VLOG_DEBUG(kTarget).message("Added component to commit request").field("op", "object_commit_req").field("component_id", id);
      } else {
        VLOG_DEBUG(kTarget).message("Added deduped component to commit request").field("op", "object_commit_req").field("component_id", id);
      }
      comps.push_back(std::move(pc));
    }
    for (const auto& item : pi.commit_components) {
      comps.push_back(
          oc::PostputComponent{item.component_id, std::nullopt, std::nullopt, wire_stat(item.stat), item.sync_method});
      VLOG_DEBUG(kTarget)
          .message("Added commit component (stats only) to commit request")
          .field("op", "object_commit_req")
          .field("component_id", item.component_id);
    }
    o.path = path;
    o.sync_method = pi.file->sync_method();
    o.obj_cookie = pi.cookie;
    o.target_path = pi.commit_text;
    if (!comps.empty()) o.components = std::move(comps);
    if (!attrs.empty()) o.attrs = std::move(attrs);
    if (!chunks.empty()) o.postput_chunks = std::move(chunks);
    req.commit_objs.push_back(std::move(o));
  }
  state = 5;
  return req;
}

void CommitBatch::fail_path(std::string_view path, const Error& e) {
  auto it = paths.find(path);
  if (it == paths.end()) return;
  it->second.set_error(e);
  paths.erase(it);
}

infra::Expected<infra::Unit, Error> CommitBatch::map_commit_rsp(const oc::BatchCommitRsp& rsp) {
  std::unordered_set<std::string> seen;
  auto first_time = [&](const std::string& p, std::string_view list) {
    if (seen.insert(p).second) return true;
    VLOG_ERROR(kTarget)
        .message("Path named twice in commit response; skipping the later entry")
        .field("op", "map_commit_rsp")
        .field("bid", bid)
        .field("path", p)
        .field("list", list);
    return false;
  };

  if (rsp.commit_info) {
    for (const auto& entry : *rsp.commit_info) {
      const std::string p = entry.path;
      if (!first_time(p, "commitInfo")) continue;
      auto it = paths.find(std::string_view(p));
      if (it == paths.end())
        return infra::unexpected(Error::new_(error::ErrorKind(Tag::PathNotInBatch).path(p)));
      auto& pi = it->second;
      const bool own_attrs = pi.op_kind && has_reply(*pi.op_kind);
      const uint64_t want_attrs = pi.attr_map.size() + (own_attrs ? attrs_of(pi.file) : 0);
      const uint64_t got_attrs = entry.commit_attrs ? entry.commit_attrs->size() : 0;
      if (want_attrs != got_attrs)
        return infra::unexpected(
            Error::new_(error::ErrorKind(Tag::CommitAttrCountMismatch).path(p).counts(want_attrs, got_attrs)));
      uint64_t want_chunks = 0;
      for (const auto& [off, c] : pi.chunk_map) want_chunks += c.missing;
      const uint64_t got_chunks = entry.post_put_chunks ? entry.post_put_chunks->size() : 0;
      if (want_chunks != got_chunks)
        return infra::unexpected(
            Error::new_(error::ErrorKind(Tag::CommitChunkCountMismatch).path(p).counts(want_chunks, got_chunks)));
      if (auto why = refused_item(entry)) {
        VLOG_ERROR(kTarget).message(*why).field("op", "map_commit_rsp").field("bid", bid);
        fail_path(p, response_error(*why));
        continue;
      }
      std::optional<pathinfo::FileOpKind> k = std::exchange(pi.op_kind, std::nullopt);
      if (!k) continue;
      std::visit(
          [&](auto& op) {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, pathinfo::op::NewFile>) {
              answer(std::move(op.reply),
                     CookieResult(infra::unexpected(
                         unexpected_input("pipeline doesn't expect file start op in objcommit"))),
                     p, "filestart");
            } else if constexpr (std::is_same_v<T, pathinfo::op::FileCommit>) {
              auto tx = std::move(op.reply);
              paths.erase(it);
              answer(std::move(tx), UnitResult(infra::Unit{}), p, "filecommit");
            } else if constexpr (std::is_same_v<T, pathinfo::op::LargeAttr>) {
              if (!pi.components.empty()) send_component_commit_success(p, pi);
              if (pi.chunk_map.empty()) paths.erase(it);
            } else if constexpr (std::is_same_v<T, pathinfo::op::Blob>) {
              pi.op_kind = std::move(*k);
            } else if constexpr (std::is_same_v<T, pathinfo::op::Component>) {
              send_component_commit_success(p, pi);
              paths.erase(it);
            } else if constexpr (std::is_same_v<T, pathinfo::op::ContainerCommit>) {
              auto tx = std::move(op.reply);
              paths.erase(it);
              answer(std::move(tx), UnitResult(infra::Unit{}), p, "container_commit");
            } else if constexpr (std::is_same_v<T, pathinfo::op::FileDelete>) {
              auto tx = std::move(op.reply);
              paths.erase(it);
              answer(std::move(tx),
                     DeleteResult(infra::unexpected(response_error("Received filedelete in file commit response."))), p,
                     "filedelete");
            }
          },
          *k);
    }
  }

  if (rsp.delete_info) {
    for (const auto& d : *rsp.delete_info) {
      if (!first_time(d.path, "deleteInfo")) continue;
      auto it = paths.find(std::string_view(d.path));
      if (it == paths.end())
        return infra::unexpected(Error::new_(error::ErrorKind(Tag::PathNotInBatch).path(d.path)));
      auto& pi = it->second;
      if (pi.op_kind && std::holds_alternative<pathinfo::op::FileDelete>(*pi.op_kind)) {
        auto tx = std::move(std::get<pathinfo::op::FileDelete>(*pi.op_kind).reply);
        paths.erase(it);
        answer(std::move(tx), DeleteResult(qnspec::obj::DeleteObjRsp{d.path, d.success}), d.path, "filedelete");
      } else {
        // Named against its kind: the waiter hears it was not answered rather than a closed reply.
        fail_path(d.path, response_error(std::string(kNoResponse)));
      }
    }
  }

  // Paths the answer left out: every waiter hears it, and their blocks stay out of the
  // hash cache since nothing confirms them.
  std::vector<std::string> omitted;
  for (const auto& [path, pi] : paths)
    if (!seen.contains(*path)) omitted.push_back(*path);
  for (const auto& p : omitted) {
    VLOG_ERROR(kTarget).message("Path missing from commit response").field("op", "map_commit_rsp").field("bid", bid).field("path", p);
    fail_path(p, response_error(std::string(kNoResponse)));
  }
  state = 6;
  return infra::Unit{};
}

hc::HCCommitList CommitBatch::get_hc_commit_items(CommitBatch b) {
  hc::HCCommitList out;
  for (auto& [path, pi] : b.paths) {
    std::vector<uint64_t> offs;
    for (const auto& [off, c] : pi.chunk_map) offs.push_back(off);
    std::sort(offs.begin(), offs.end());
    std::vector<chunk::BatchChunk> chunks;
    for (uint64_t off : offs) chunks.push_back(std::move(pi.chunk_map.at(off)));
    out.push_back(hc::HCCommitItem::new_(pi.file, std::move(chunks), std::move(pi.op_kind)));
  }
  return out;
}

void CommitBatch::set_error(CommitBatch b, const Error& e) {
  for (auto& [path, pi] : b.paths) pi.set_error(e);
}

void CommitBatch::debug_dump_chunks() const {
  auto hex = [](const auto& bytes) {
    static constexpr char kH[] = "0123456789abcdef";
    std::string s;
    for (auto c : bytes) {
      s += kH[(uint8_t(c) >> 4) & 15];
      s += kH[uint8_t(c) & 15];
    }
    return s;
  };
  auto raw = [](const auto& bytes) {
    std::string s = "[";
    bool first = true;
    for (auto c : bytes) {
      if (!first) s += ", ";
      s += std::to_string(unsigned(uint8_t(c)));
      first = false;
    }
    return s + "]";
  };
  const std::string id = std::to_string(bid);
  VLOG_ERROR(kTarget).message("=== DEBUG DUMP: CommitBatch batch_id=" + id + " ===");
  for (const auto& [path, pi] : paths) {
    const FileStat st = pi.stat.value_or(FileStat{});
    std::ostringstream o;
    o << "--- PathInfo (batch_id: " << id << ") ---";
    auto line = [&](std::string_view n, const auto& v) { o << "\n" << n << ": " << v; };
    line("path", *path);
    line("file_id", pi.file->file_id());
    line("cookie", pi.cookie);
    line("byte_count", pi.byte_count);
    line("blocksz", pi.file->blocksz());
    line("block_weightage", pi.file->block_weightage());
    line("comp_algo", pi.file->comp_algo());
    line("comp_level", pi.file->comp_level());
    line("sync_method", pi.file->sync_method());
    line("stat.size", st.size);
    line("stat.dusize", st.dusize);
    line("stat.mtime", st.mtime);
    line("stat.prev_size", st.prev_size);
    line("stat.prev_dusize", st.prev_dusize);
    line("stat.prev_mtime", st.prev_mtime);
    line("stat.stat_attr_size", st.stat_attr ? std::to_string(st.stat_attr->size()) : std::string("None"));
    line("op_kind_is_some", pi.op_kind.has_value());
    line("chunk_map_size", pi.chunk_map.size());
    line("attr_map_size", pi.attr_map.size());
    VLOG_ERROR(kTarget).message(o.str());
    for (const auto& [key, c] : pi.chunk_map) {
      std::ostringstream q;
      q << "  +++ BatchChunk (batch_id: " << id << ", path: " << *path << ") +++";
      auto l = [&](std::string_view n, const auto& v) { q << "\n" << n << ": " << v; };
      l("chunk_map_key", key);
      l("off", c.off);
      l("size", c.size);
      l("compression_algo", c.compression_algo);
      l("compression_level", c.compression_level);
      l("compressed_size", c.compressed_size);
      l("missing", c.missing);
      l("cookie", c.cookie);
      l("checksum_len", c.checksum.size());
      l("checksum_raw", raw(c.checksum));
      l("checksum_hex", hex(c.checksum));
      l("orig_buf_len", c.orig_buf_len);
      l("cache_sync", c.cache_sync);
      l("block_id", c.block_id);
      l("block_id_hex", hex(c.block_id));
      l("bag_offset", c.bag_offset);
      l("write_args.id", c.write_args.chunk_id);
      l("write_args.off", c.write_args.off);
      l("write_args.cloud_only", c.write_args.cloud_only);
      l("write_args.checksum_len", c.write_args.checksum.size());
      l("write_args.checksum_raw", raw(c.write_args.checksum));
      l("write_args.checksum_hex", hex(c.write_args.checksum));
      l("write_args.block_id", c.write_args.block_id);
      l("write_args.block_id_hex", hex(c.write_args.block_id));
      l("upload_etag", hex(c.upload_etag));
      VLOG_ERROR(kTarget).message(q.str());
    }
  }
}

}  // namespace syncer::bkp::batch::commit
