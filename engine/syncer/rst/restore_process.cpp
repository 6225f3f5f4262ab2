#include "syncer/rst/restore_process.h"

#include <mutex>
#include <utility>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/context/context.h"
#include "syncer/stats.h"

namespace syncer::rst::restore_process {

namespace {
constexpr const char* kTarget = "syncer::rst::restore_process";
using error::Error;
using error::ErrorKind;
using Tag = ErrorKind::Tag;
using infra::unexpected;
using infra::debugfmt::quoted;
using pipedefs::RestoreErrorType;
using StatKind = observe::SyncerStat::Kind;

Error path_error(Tag tag, const std::string& path) { return Error(ErrorKind(tag).path(path)); }

bool is_missing(const Error& e) {
  return e.tag() == Tag::ObjSenderNotFound || e.tag() == Tag::BlockSenderNotFound;
}

template <class T>
infra::Expected<Entry<T>, Error> take(EntryMap<T>& m, const std::string& path, Tag missing) {
  auto it = m.find(path);
  if (it == m.end()) return unexpected(path_error(missing, path));
  auto e = std::move(it->second);
  m.erase(it);
  return e;
}

template <class T>
Drained<T> drain(EntryMap<T>& m) {
  Drained<T> out;
  out.reserve(m.size());
  for (auto& [k, v] : m) out.emplace_back(k, std::move(v.ctx), std::move(v.tx));
  m.clear();
  return out;
}
}  // namespace

std::string get_parent(std::string_view path) { return pathkey::parent(path).value_or(std::string()); }

// ---------------------------------------------------------------- RestoreMaps

std::optional<Error> RestoreMaps::check_path_for_path_level_error(const std::string& path) const {
  if (error_marks.empty()) return std::nullopt;
  if (!error_marks.contains(RestoreErrorType{pipedefs::PathLevel{path}})) return std::nullopt;
  auto e = path_error(Tag::PathBlockErrorMarked, path);
  VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", "check_path_for_path_level_error");
  return e;
}

std::optional<Error> RestoreMaps::check_path_for_attr_level_error(const std::string& path) const {
  if (error_marks.empty()) return std::nullopt;
  if (!error_marks.contains(RestoreErrorType{pipedefs::AttributeLevel{path}})) return std::nullopt;
  auto e = path_error(Tag::PathAttrErrorMarked, path);
  VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", "check_path_for_attr_level_error");
  return e;
}

std::optional<Error> RestoreMaps::check_component_for_error(const std::string& container,
                                                            const std::string& name) const {
  if (error_marks.empty()) return std::nullopt;
  if (!error_marks.contains(RestoreErrorType{pipedefs::ComponentLevel{container, name}})) return std::nullopt;
  auto e = Error(ErrorKind(Tag::ComponentBlockErrorMarked).path(container).text(name));
  VLOG_ERROR(kTarget)
      .message("error=" + e.debug())
      .field("op", "check_component_for_error")
      .field("container", container)
      .field("component", infra::logger::Display{name});
  return e;
}

infra::Expected<Entry<ObjItem>, Error> RestoreMaps::get_obj_tx(const std::string& path) const {
  auto it = obj_tx_map.find(path);
  if (it == obj_tx_map.end()) return unexpected(path_error(Tag::ObjSenderNotFound, path));
  return it->second;
}

infra::Expected<Entry<BlockItem>, Error> RestoreMaps::get_blk_tx(const std::string& path) const {
  if (auto e = check_path_for_path_level_error(path)) return unexpected(std::move(*e));
  auto it = blk_tx_map.find(path);
  if (it == blk_tx_map.end()) return unexpected(path_error(Tag::BlockSenderNotFound, path));
  return it->second;
}

// ---------------------------------------------------------------- RwLockRstMaps

infra::Expected<Entry<ObjItem>, Error> RwLockRstMaps::get_obj_tx(const std::string& path) const {
  std::shared_lock lk(mu_);
  return maps_.get_obj_tx(path);
}

infra::Expected<Entry<BlockItem>, Error> RwLockRstMaps::get_blk_tx(const std::string& path) const {
  std::shared_lock lk(mu_);
  return maps_.get_blk_tx(path);
}

infra::Expected<Entry<AttrItem>, Error> RwLockRstMaps::get_attr_tx(const std::string& path) const {
  std::shared_lock lk(mu_);
  if (auto e = maps_.check_path_for_attr_level_error(path)) return unexpected(std::move(*e));
  auto it = maps_.attr_tx_map.find(path);
  if (it == maps_.attr_tx_map.end()) return unexpected(path_error(Tag::AttrSenderNotFound, path));
  return it->second;
}

infra::Expected<Entry<BlockItem>, Error> RwLockRstMaps::get_component_blk_tx(const std::string& container,
                                                                             const std::string& name) const {
  std::shared_lock lk(mu_);
  if (auto e = maps_.check_component_for_error(container, name)) return unexpected(std::move(*e));
  return maps_.get_blk_tx(container);
}

infra::Expected<Entry<ObjItem>, Error> RwLockRstMaps::remove_obj_tx(const std::string& path) {
  std::unique_lock lk(mu_);
  return take(maps_.obj_tx_map, path, Tag::ObjSenderNotFound);
}

infra::Expected<Entry<BlockItem>, Error> RwLockRstMaps::remove_blk_tx(const std::string& path) {
  std::unique_lock lk(mu_);
  return take(maps_.blk_tx_map, path, Tag::BlockSenderNotFound);
}

infra::Expected<Entry<AttrItem>, Error> RwLockRstMaps::remove_attr_tx(const std::string& path) {
  std::unique_lock lk(mu_);
  return take(maps_.attr_tx_map, path, Tag::AttrSenderNotFound);
}

void RwLockRstMaps::clear_obj_tx() {
  EntryMap<ObjItem> gone;  // dropped after the lock
  std::unique_lock lk(mu_);
  gone.swap(maps_.obj_tx_map);
  lk.unlock();
}

std::tuple<Drained<ObjItem>, Drained<BlockItem>, Drained<AttrItem>> RwLockRstMaps::drain_all_maps() {
  std::unique_lock lk(mu_);
  return {drain(maps_.obj_tx_map), drain(maps_.blk_tx_map), drain(maps_.attr_tx_map)};
}

void RwLockRstMaps::insert_root(const std::string& key, Entry<ObjItem> e) {
  std::unique_lock lk(mu_);
  maps_.obj_tx_map.insert_or_assign(key, std::move(e));
}

infra::Expected<Entry<ObjItem>, Error> RwLockRstMaps::plumb_rst_obj(restore_object::RstObj h) {
  const auto& info = h.obj_ctx->info();
  const std::string path = info.path;
  std::unique_lock lk(mu_);
  const auto parent = get_parent(path);
  auto p = maps_.get_obj_tx(parent);
  if (!p) return p;
  if (info.is_folder()) {
    auto existing = maps_.get_obj_tx(path);
    if (existing) return unexpected(path_error(Tag::DuplicateObjEntry, path));
    if (!is_missing(existing.error())) return unexpected(std::move(existing).error());
    maps_.obj_tx_map.insert_or_assign(path, Entry<ObjItem>{h.obj_ctx, std::move(h.obj_tx)});
  } else {
    auto existing = maps_.get_blk_tx(path);
    if (existing) return unexpected(path_error(Tag::DuplicateObjEntry, path));
    if (!is_missing(existing.error())) return unexpected(std::move(existing).error());
    maps_.blk_tx_map.insert_or_assign(path, Entry<BlockItem>{h.obj_ctx, std::move(h.blk_tx)});
  }
  if (!info.skip_checkpoint) maps_.attr_tx_map.insert_or_assign(path, Entry<AttrItem>{h.obj_ctx, std::move(h.attr_tx)});
  return p;
}

infra::Expected<Entry<BlockItem>, Error> RwLockRstMaps::process_block_error(const std::string& path) {
  std::unique_lock lk(mu_);
  if (auto e = maps_.check_path_for_path_level_error(path)) return unexpected(std::move(*e));
  maps_.error_marks.insert(RestoreErrorType{pipedefs::PathLevel{path}});
  return take(maps_.blk_tx_map, path, Tag::BlockSenderNotFound);
}

infra::Expected<Entry<AttrItem>, Error> RwLockRstMaps::process_attr_error(const std::string& path) {
  std::unique_lock lk(mu_);
  if (auto e = maps_.check_path_for_attr_level_error(path)) return unexpected(std::move(*e));
  maps_.error_marks.insert(RestoreErrorType{pipedefs::AttributeLevel{path}});
  return take(maps_.attr_tx_map, path, Tag::AttrSenderNotFound);
}

infra::Expected<Entry<BlockItem>, Error> RwLockRstMaps::process_component_block_error(const std::string& container,
                                                                                      const std::string& name) {
  std::unique_lock lk(mu_);
  if (auto e = maps_.check_component_for_error(container, name)) return unexpected(std::move(*e));
  maps_.error_marks.insert(RestoreErrorType{pipedefs::ComponentLevel{container, name}});
  return maps_.get_blk_tx(container);
}

std::tuple<size_t, size_t, size_t> RwLockRstMaps::sizes() const {
  std::shared_lock lk(mu_);
  return {maps_.obj_tx_map.size(), maps_.blk_tx_map.size(), maps_.attr_tx_map.size()};
}

bool RwLockRstMaps::is_marked(const RestoreErrorType& t) const {
  std::shared_lock lk(mu_);
  return maps_.error_marks.contains(t);
}

// ---------------------------------------------------------------- RestoreProcess: objects

RestoreProcess::RestoreProcess(std::shared_ptr<context::Context> ctx, restore_ckpt::RestoreCheckpoint checkpoint,
                               restore_object::RstObj root, const std::vector<std::string>& paths,
                               RestoreParams params)
    : ctx_(std::move(ctx)), checkpoint_(std::move(checkpoint)), params_(std::move(params)) {
  for (const auto& p : paths) maps_.insert_root(get_parent(p), Entry<ObjItem>{root.obj_ctx, root.obj_tx});
  // The root handle goes: its block and attribute queues end now, its child queue lives on
  // in the entries above.
}

boost::asio::awaitable<infra::Status<Error>> RestoreProcess::plumb_object(restore_object::RstObj h) {
  const auto obj = h.obj_ctx;
  const std::string path = obj->path();
  const bool is_folder = obj->is_folder();
  VLOG_DEBUG(kTarget).message("path=" + path).field("op", "plumb_object").field("is_folder", is_folder);
  auto parent = maps_.plumb_rst_obj(std::move(h));
  if (!parent) {
    auto& e = parent.error();
    if (e.tag() == Tag::DuplicateObjEntry) {
      VLOG_WARN(kTarget).message("error=" + e.debug()).field("op", "plumb_object").field("status", "duplicate");
      co_return infra::Unit{};
    }
    VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", "plumb_object").field("status", "failed");
    co_return unexpected(std::move(parent).error());
  }
  if (is_folder) {
    parent->ctx->with_state([](restore_object::ObjState& s) { ++s.open_children; });
    ctx_->update_stat(observe::SyncerStat::simple(StatKind::folder_count, 1));
  } else {
    ctx_->update_stat(
        observe::SyncerStat::simple(obj->is_container() ? StatKind::container_count : StatKind::file_count, 1));
  }
  const auto parent_path = get_parent(path);
  VLOG_DEBUG(kTarget)
      .message("path=" + path + " parent_path=" + parent_path)
      .field("op", "plumb_object")
      .field("status", "sending");
  auto item = ObjItem(obj);
  auto r = co_await parent->tx.send(std::move(item));
  if (!r) {
    VLOG_ERROR(kTarget)
        .message("path=" + path + " error=SendError { .. }")
        .field("op", "plumb_object")
        .field("status", "failed_to_send");
  } else {
    VLOG_DEBUG(kTarget).message("path=" + path).field("op", "plumb_object").field("status", "sent");
  }
  co_return infra::Unit{};
}

boost::asio::awaitable<infra::Expected<std::string, Error>> RestoreProcess::process_new_obj(
    pipedefs::ObjectInfo info, std::string cookie, std::string leading_path,
    std::optional<std::vector<restore_object::ComponentData>> components, std::optional<restore_object::Permit> permit) {
  const std::string path = info.path;
  const bool is_folder = info.is_folder();
  VLOG_DEBUG(kTarget).field("op", "process_new_obj").field("path", path);

  // Ancestors the listing skipped get dummy folders, outermost first.
  std::vector<std::string> missing;
  for (auto anc = pathkey::parent(path); anc; anc = pathkey::parent(*anc)) {
    auto r = maps_.get_obj_tx(*anc);
    if (r) break;
    if (r.error().tag() != Tag::ObjSenderNotFound) {
      VLOG_ERROR(kTarget)
          .field("op", "add_ancestors")
          .field("status", "error in get_obj_tx")
          .field("path", *anc)
          .error("error", r.error());
      missing.clear();
      break;
    }
    missing.push_back(*anc);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    VLOG_WARN(kTarget).field("op", "add_ancestors").field("path", *it).field("dummy_folder", true);
    auto d = restore_object::RstObj::dummy_folder(ctx_, *it, checkpoint_);
    auto r = co_await plumb_object(std::move(d));
    (void)r;
  }

  auto h = restore_object::RstObj::new_(ctx_, std::move(permit), std::move(info), checkpoint_);
  if (components) {
    h.obj_ctx->init_component_blocks(*components);
    const auto n = components->size();
    h.obj_ctx->set_components(std::move(*components));
    VLOG_DEBUG(kTarget)
        .message("ComponentsIterator and ComponentBlockStores initialized before plumbing")
        .field("path", path)
        .field("component_count", static_cast<uint64_t>(n));
  }
  auto pr = co_await plumb_object(std::move(h));
  if (!pr) co_return unexpected(std::move(pr).error());

  ObjRef obj;
  if (is_folder) {
    auto r = maps_.get_obj_tx(path);
    if (!r) co_return unexpected(std::move(r).error());
    obj = r->ctx;
  } else {
    auto r = maps_.get_blk_tx(path);
    if (!r) co_return unexpected(std::move(r).error());
    obj = r->ctx;
  }
  if (checkpoint_.mode() == CheckpointMode::FileLevel) {
    obj->info().add_ckpt_page_info(cookie, leading_path);
    obj->checkpoint_object_new_object(std::move(cookie), std::move(leading_path));
  }
  co_return get_parent(path);
}

boost::asio::awaitable<infra::Status<Error>> RestoreProcess::process_attribute(pipedefs::AttrInfo info) {
  auto e = maps_.get_attr_tx(info.path);
  if (!e) co_return unexpected(std::move(e).error());
  bool done = false;
  for (auto& a : info.attrs) {
    const auto id = a.attr_id;
    e->ctx->new_attribute(e->tx, AttrItem(std::move(a)));
    done = e->ctx->with_state([&](restore_object::ObjState& s) { return s.downloaded_attr(id); }) || done;
  }
  if (done) {
    VLOG_DEBUG(kTarget).field("op", "process_attribute").field("status", "done-feeding-attrs").field("path", info.path);
    auto r = maps_.remove_attr_tx(info.path);
    (void)r;
  }
  co_return infra::Unit{};
}

boost::asio::awaitable<void> RestoreProcess::process_done_listing(std::string path) {
  auto cur = maps_.get_obj_tx(path);
  if (!cur) {
    VLOG_ERROR(kTarget)
        .message("error in get_obj_tx for path=" + path + ", skipping. error=" + cur.error().debug())
        .field("op", "process_done_listing");
    co_return;
  }
  auto folder = cur->ctx;
  folder->with_state([](restore_object::ObjState& s) { s.children_listed = true; });
  for (;;) {
    const bool finished =
        folder->with_state([](restore_object::ObjState& s) { return s.children_listed && s.open_children == 0; });
    if (!finished) co_return;
    const std::string fpath = folder->path();
    VLOG_DEBUG(kTarget).message("hierarchy listing done. removing path=" + fpath).field("op", "process_done_listing");
    {
      auto r = maps_.remove_obj_tx(fpath);
      (void)r;
    }
    const auto parent = get_parent(fpath);
    auto p = maps_.get_obj_tx(parent);
    if (!p) {
      VLOG_ERROR(kTarget)
          .message("error in get_obj_tx for parent-path=" + parent + ", skipping. error=" + p.error().debug())
          .field("op", "process_done_listing");
      co_return;
    }
    p->ctx->with_state([](restore_object::ObjState& s) {
      if (s.open_children > 0) --s.open_children;
    });
    folder = p->ctx;
  }
}

void RestoreProcess::process_done_new_objs() {
  VLOG_INFO(kTarget).message("closing object channels").field("op", "process_done_new_objs");
  maps_.clear_obj_tx();
}

// ---------------------------------------------------------------- RestoreProcess: errors

template <class T>
void RestoreProcess::spawn_delivery(std::string path, Tx<T> tx, Error e, const char* op, const char* channel_type) {
  auto task = [](std::string path, Tx<T> tx, Error e, const char* op,
                 const char* channel_type) -> boost::asio::awaitable<void> {
    auto item = T(unexpected(std::move(e)));
    auto r = co_await tx.send(std::move(item));
    if (!r) {
      if (channel_type) {
        VLOG_ERROR(kTarget)
            .message("path=" + quoted(path) + " error=SendError { .. }")
            .field("op", op)
            .field("status", "failed_to_send_error")
            .field("channel_type", channel_type);
      } else {
        VLOG_ERROR(kTarget)
            .field("op", op)
            .field("status", "failed_to_send_error")
            .field("path", path)
            .field("error", infra::logger::Display{"SendError { .. }"});
      }
    }
  };
  auto h = ctx_->runtime().spawn(task(std::move(path), std::move(tx), std::move(e), op, channel_type));
  (void)h;  // detached
}

boost::asio::awaitable<void> RestoreProcess::process_error(pipedefs::RestorePipeError e) {
  VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", "process_error");
  const auto& level = e.error_type.level;
  if (std::holds_alternative<pipedefs::RestoreLevel>(level)) {
    co_await process_restore_level(e);
  } else if (auto* p = std::get_if<pipedefs::PathLevel>(&level)) {
    const auto path = p->path;
    co_await process_error_for_path(path, e);
    auto r = process_error_for_attribute(path, e);
    (void)r;
  } else if (auto* a = std::get_if<pipedefs::AttributeLevel>(&level)) {
    auto r = process_error_for_attribute(a->path, e);
    (void)r;
  } else if (auto* c = std::get_if<pipedefs::ComponentLevel>(&level)) {
    const auto container = c->container_path;
    const auto name = c->component_name;
    co_await process_error_for_component(container, name, e);
  }
}

boost::asio::awaitable<void> RestoreProcess::process_restore_level(const pipedefs::RestorePipeError& e) {
  fatal_mark_.store(true, std::memory_order_release);
  auto [objs, blks, attrs] = maps_.drain_all_maps();
  for (auto& [path, obj, tx] : objs) {
    spawn_delivery<ObjItem>(path, std::move(tx), e.error, "process_error", "object");
    obj.reset();
  }
  for (auto& [path, obj, tx] : blks) {
    co_await obj->clear_cache();
    if (obj->is_container()) {
      obj->close_all_components_with_error(e.error);
      VLOG_DEBUG(kTarget)
          .message("Container: closed all component channels, blk_tx not used")
          .field("op", "process_error")
          .field("error_type", "RestoreLevel")
          .field("path", path);
      auto gone = std::move(tx);
    } else {
      spawn_delivery<BlockItem>(path, std::move(tx), e.error, "process_error", "block");
    }
    obj.reset();
  }
  for (auto& [path, obj, tx] : attrs) {
    auto r = tx.try_send(AttrItem(unexpected(e.error)));
    if (!r) {
      VLOG_ERROR(kTarget)
          .message("path=" + quoted(path) + " error=SendError { .. }")
          .field("op", "process_error")
          .field("status", "failed_to_send_error")
          .field("channel_type", "attr");
    }
    auto gone = std::move(tx);
    obj.reset();
  }
}

boost::asio::awaitable<void> RestoreProcess::process_error_for_path(const std::string& path,
                                                                    const pipedefs::RestorePipeError& e) {
  auto r = maps_.process_block_error(path);
  if (!r) co_return;
  auto obj = std::move(r->ctx);
  auto tx = std::move(r->tx);
  co_await obj->clear_cache();
  if (obj->is_container()) {
    obj->close_all_components_with_error(e.error);
    VLOG_DEBUG(kTarget)
        .message("Container error: closed all component channels, blk_tx not used")
        .field("op", "process_error_for_path")
        .field("path", path);
    auto gone = std::move(tx);
  } else {
    spawn_delivery<BlockItem>(path, std::move(tx), e.error, "process_error_for_path", nullptr);
  }
}

infra::Status<Error> RestoreProcess::process_error_for_attribute(const std::string& path,
                                                                 const pipedefs::RestorePipeError& e) {
  auto r = maps_.process_attr_error(path);
  if (!r) return unexpected(std::move(r).error());
  r->ctx.reset();
  auto s = r->tx.try_send(AttrItem(unexpected(e.error)));
  if (!s) {
    VLOG_ERROR(kTarget)
        .message("path=" + path + " error=SendError { .. }")
        .field("op", "process_error_for_attribute")
        .field("status", "failed_to_send_error");
  }
  return infra::Unit{};
}

boost::asio::awaitable<void> RestoreProcess::process_error_for_component(const std::string& container,
                                                                         const std::string& name,
                                                                         const pipedefs::RestorePipeError& e) {
  auto r = maps_.process_component_block_error(container, name);
  if (!r) co_return;
  r->ctx->close_component_with_error(name, e.error);
  VLOG_DEBUG(kTarget)
      .message("Processed component error - channel closed with error")
      .field("op", "process_error_for_component")
      .field("container_path", container)
      .field("component_name", infra::logger::Display{name});
}

boost::asio::awaitable<void> RestoreProcess::add_component_error(std::string container, std::string name, Error e) {
  VLOG_DEBUG(kTarget)
      .message("Recording component-level API error")
      .field("op", "add_component_error")
      .field("container_path", container)
      .field("component_name", infra::logger::Display{name})
      .error("error", e);
  auto r = maps_.process_component_block_error(container, name);
  if (!r) {
    VLOG_ERROR(kTarget)
        .message("Component already errored or container not found: " + r.error().debug())
        .field("op", "add_component_error")
        .field("container_path", container)
        .field("component_name", infra::logger::Display{name});
    co_return;
  }
  r->ctx->add_component_error(name, std::move(e));
}

// ---------------------------------------------------------------- RestoreProcess: blocks

namespace {
std::pair<uint64_t, uint64_t> offset_size(const pipedefs::DataBlock& b) {
  if (auto* f = std::get_if<qnspec::restore_spec::FileChunk>(&b.chunk.kind)) return {f->offset, f->size};
  if (auto* c = std::get_if<qnspec::restore_spec::ComponentChunkInfo>(&b.chunk.kind))
    return {c->chunk.offset, c->chunk.size};
  return {0, 0};
}

void give_back(pipedefs::DataBlock& b) {
  const auto size = b.reservation.bytes();
  b.reservation.release(pipedefs::kReleaseDoneBlock);
  b.data.clear();
  VLOG_DEBUG("syncer::blockio")
      .message("Released bytes in allocator for decompressed done block")
      .field("op", "blockio")
      .field("released", size)
      .field("block_type", b.block_type);
}
}  // namespace

boost::asio::awaitable<infra::Status<Error>> RestoreProcess::process_block(pipedefs::DataBlock block) {
  const std::string path = block.path;
  const auto [offset, size] = offset_size(block);
  VLOG_DEBUG(kTarget).field("op", "process_block").field("path", path).field("offset", offset).field("size", size);
  auto entry = maps_.get_blk_tx(path);
  if (!entry) {
    give_back(block);
    co_return unexpected(std::move(entry).error());
  }
  auto obj = std::move(entry->ctx);
  bool done = false;
  {
    auto tx = std::move(entry->tx);
    auto hand = obj->new_block(tx, std::move(block));
    done = co_await std::move(hand);
  }
  if (done) {
    VLOG_DEBUG(kTarget).field("op", "process_block").field("status", "done-feeding-blocks").field("path", path);
    auto r = maps_.remove_blk_tx(path);
    (void)r;
  }
  co_return infra::Unit{};
}

boost::asio::awaitable<infra::Status<Error>> RestoreProcess::send_component_block(std::string container,
                                                                                 std::string name,
                                                                                 pipedefs::DataBlock block) {
  const auto [offset, size] = offset_size(block);
  VLOG_DEBUG(kTarget)
      .field("op", "send_component_block")
      .field("container_path", container)
      .field("component_name", infra::logger::Display{name})
      .field("offset", offset)
      .field("size", size);
  auto entry = maps_.get_component_blk_tx(container, name);
  if (!entry) {
    give_back(block);
    co_return unexpected(std::move(entry).error());
  }
  auto store = entry->ctx->component_store(name);
  if (!store) {
    give_back(block);
    co_return unexpected(Error::unknown("Component " + name + " not found in container " + container));
  }
  auto sent = store->send_block(std::move(block));
  co_return co_await std::move(sent);
}

}  // namespace syncer::rst::restore_process
