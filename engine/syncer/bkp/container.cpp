#include "syncer/bkp/container_inner.h"

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "qnspec/sync_config.h"
#include "syncer/context/context.h"
#include "syncer/stats.h"

namespace syncer::bkp::container {

namespace {

using error::Error;
using infra::unexpected;
using infra::debugfmt::quoted;
constexpr const char* kTarget = "syncer::bkp::container";
using Kind = observe::SyncerStat::Kind;

std::string stat_debug(const FileStat& s) {
  return infra::debugfmt::Record("FileStat")
      .field("size", s.size)
      .field("dusize", s.dusize)
      .field("mtime", s.mtime)
      .field("prev_size", s.prev_size)
      .field("prev_dusize", s.prev_dusize)
      .field("prev_mtime", s.prev_mtime)
      .finish();
}

}  // namespace

ContainerPtr ContainerInner::with_file(SharedPath path, std::shared_ptr<context::Context> ctx,
                                       pipe::pipeline::Pipeline pipeline, waitg::waitgroup::WaitGroup outstanding,
                                       file::FilePtr file) {
  auto c = std::make_shared<ContainerInner>(std::move(path), std::move(ctx), std::move(pipeline),
                                            std::move(outstanding), std::move(file));
  VLOG_DEBUG(kTarget).message("container_path=" + quoted(*c->path_)).field("file_id", c->file_->file_id());
  return c;
}

infra::Expected<infra::Unit, Error> ContainerInner::write_component_blob(std::string component_id, FileStat stat,
                                                                          file::AttrMap attrs, infra::mem::Buffer buf,
                                                                          ChecksumMap cksum_map,
                                                                          std::string sync_method) {
  // The buffer is ours from here on; a refusal frees it with the block.
  auto block = ctx_->allocator().to_block(buf);
  VLOG_INFO(kTarget)
      .message("container_path=" + quoted(*path_) + ", buf_len=" + std::to_string(block.len()) +
               ", stat=" + stat_debug(stat))
      .field("op", "write_component_blob")
      .field("container_id", file_->file_id())
      .field("component_id", component_id);
  if (auto e = file_->inner_error()) {
    VLOG_ERROR(kTarget).message("Container already has error: " + e->debug()).field("op", "write_component_blob");
    return unexpected(*e);
  }
  if (sync_method != "FileBlob" && sync_method != "PvtBlob") {
    auto e = Error::unknown("Invalid sync method for component. component_id: " + component_id +
                            ", sync_method: " + sync_method + ", allowed: [\"FileBlob\", \"PvtBlob\"]");
    VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", "write_component_blob");
    return unexpected(e);
  }
  auto cfg = ctx_->get_sync_config();
  if (!cfg) return unexpected(cfg.error());
  uint64_t limit = (*cfg)->batching_boundaries.max_small_attr_size;
  for (const auto& [id, v] : attrs) {
    if (auto r = v.validate(id); !r) return unexpected(r.error());
    if (v.value.size() > limit) {
      auto e = Error::unknown("Large attributes not allowed for components. attr_id: " + id +
                              ", size: " + std::to_string(v.value.size()) + ", max: " + std::to_string(limit));
      VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", "write_component_blob");
      return unexpected(e);
    }
  }
  store_component_attrs(component_id, std::move(attrs));
  auto guard = file_->wg().add_work();
  ctx_->runtime().spawn(component_task(shared_from_this(), std::move(block), std::move(stat), std::move(cksum_map),
                                       std::move(component_id), std::move(sync_method), std::move(guard)));
  return infra::Unit{};
}

boost::asio::awaitable<void> ContainerInner::component_task(ContainerPtr self, infra::mem::Block block, FileStat stat,
                                                            ChecksumMap cksum, std::string component_id,
                                                            std::string sync_method,
                                                            waitg::waitgroup::WaitGuard guard) {
  // The task's own unit keeps the commit waiting until the answer is recorded; the
  // component's unit goes with the item wherever the pipeline drops it.
  if (block.len() != stat.size) {
    auto e = Error::unknown("Component buffer size mismatch: expected " + std::to_string(stat.size) + " bytes, got " +
                            std::to_string(block.len()) + " bytes.");
    VLOG_ERROR(kTarget)
        .message("error=" + e.debug())
        .field("op", "component_task")
        .field("component_id", component_id)
        .field("fsize", stat.size)
        .field("block_len", block.len());
    self->set_error(e);
    co_return;
  }
  uint64_t chunk_id = new_chunk_id();
  uint64_t len = block.len();
  VLOG_DEBUG(kTarget)
      .field("op", "component_task")
      .field("container_id", self->file_->file_id())
      .field("component_id", component_id)
      .field("chunk_id", chunk_id)
      .field("block_len", len);
  self->ctx_->update_stat(observe::SyncerStat::simple(Kind::component_blob_count, 1));
  uint64_t size = stat.size;
  types::SrcComponent comp{component_id, std::move(sync_method), std::move(stat), size, std::move(block), chunk_id,
                           {}, self, self->file_->wg().add_work()};
  auto [tx, rx] = infra::sync::oneshot::channel<UnitResult>();
  co_await self->pipeline_.submit_component(std::move(comp), std::move(cksum), std::move(tx));
  auto r = co_await rx.recv();
  if (!r) {
    auto e = Error::unknown("Component result channel error: " + std::string(pipe::pipeline::kChannelClosed));
    VLOG_ERROR(kTarget).message("error=" + e.debug()).field("component_id", component_id);
    self->set_error(e);
  } else if (!*r) {
    VLOG_ERROR(kTarget).message("Pipeline error: " + r->error().debug()).field("component_id", component_id);
    self->set_error(r->error());
  } else {
    VLOG_DEBUG(kTarget).message("ok").field("component_id", component_id);
  }
  (void)guard;
}

infra::Expected<infra::Unit, Error> ContainerInner::write_attributes(file::AttrMap attrs) {
  VLOG_INFO(kTarget).message("container_path=" + quoted(*path_) + ", attrs_count=" + std::to_string(attrs.size()));
  auto r = file_->write_attributes(std::move(attrs), false, true);
  if (r) VLOG_INFO(kTarget).message("ok");
  else VLOG_ERROR(kTarget).message("Container has error: " + r.error().debug());
  return r;
}

boost::asio::awaitable<UnitResult> ContainerInner::commit(ContainerStat stat) {
  auto self = shared_from_this();
  VLOG_INFO(kTarget)
      .message("container_path=" + quoted(*path_) + ", components_count=" + std::to_string(stat.components.size()))
      .field("op", "container_commit")
      .field("container_id", file_->file_id());
  const uint64_t components_count = stat.components.size();
  const uint64_t id = file_->file_id();
  auto wg = file_->wg();
  co_await wg.wait();
  VLOG_DEBUG(kTarget).message("all components done").field("op", "container_commit").field("container_id", id);
  if (auto e = file_->inner_error()) {
    VLOG_ERROR(kTarget).message("error=" + e->debug()).field("op", "container_commit").field("container_id", id);
    co_return unexpected(*e);
  }
  if (!file_->obj_cookie()) {
    auto e = set_error(Error::unknown("Fatal error: container obj_cookie not set"));
    VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", "container_commit").field("container_id", id);
    co_return unexpected(e);
  }
  auto [tx, rx] = infra::sync::oneshot::channel<UnitResult>();
  co_await pipeline_.submit_container_commit(self, std::move(stat.components), std::move(tx), std::move(stat.stat));
  auto r = co_await rx.recv();
  if (!r) {
    auto e = Error::reply_dropped();
    VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", "container_commit").field("container_id", id);
    co_return unexpected(e);
  }
  if (!*r) co_return unexpected(r->error());
  if (committed_.set(true)) {
    VLOG_DEBUG(kTarget).message("commit_done set").field("op", "container_commit").field("container_id", id);
  } else {
    VLOG_WARN(kTarget).message("commit_done already set").field("op", "container_commit").field("container_id", id);
  }
  // The body file's flag decides, so that close cannot release the unit a second time.
  if (file_->set_committed()) {
    outstanding_.done();
    ctx_->update_stat(observe::SyncerStat::simple(Kind::container_commit_count, 1));
  }
  VLOG_INFO(kTarget)
      .field("op", "container_commit")
      .field("container_id", file_->file_id())
      .field("status", "ok")
      .field("obj_cookie", file_->obj_cookie().value_or(""))
      .field("components_count", components_count);
  co_return infra::Unit{};
}

boost::asio::awaitable<void> ContainerInner::close() {
  auto self = shared_from_this();
  VLOG_INFO(kTarget)
      .message("container_path=" + quoted(*path_))
      .field("op", "container_close")
      .field("container_id", file_->file_id());
  auto wg = file_->wg();
  co_await wg.wait();
  co_await file_->close();
  {
    std::lock_guard lk(attrs_mu_);
    component_attrs_.clear();
  }
  VLOG_DEBUG(kTarget)
      .field("op", "container_close")
      .field("container_id", file_->file_id())
      .field("status", "done")
      .field("was_committed", is_committed());
}

void ContainerInner::store_component_attrs(const std::string& component_id, file::AttrMap attrs) {
  if (attrs.empty()) return;
  std::lock_guard lk(attrs_mu_);
  component_attrs_[component_id] = std::move(attrs);
}

std::optional<file::AttrMap> ContainerInner::take_component_attrs(const std::string& component_id) {
  std::lock_guard lk(attrs_mu_);
  auto it = component_attrs_.find(component_id);
  if (it == component_attrs_.end()) return std::nullopt;
  auto m = std::move(it->second);
  component_attrs_.erase(it);
  return m;
}

size_t ContainerInner::component_attrs_count(const std::string& component_id) const {
  std::lock_guard lk(attrs_mu_);
  auto it = component_attrs_.find(component_id);
  return it == component_attrs_.end() ? 0 : it->second.size();
}

}  // namespace syncer::bkp::container
