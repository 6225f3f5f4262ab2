// What the service's restore commands do on an object or component handle: hand out
// children, blocks, attributes and components, take the confirmations of written blocks
// and finished objects, and take back block memory.
//
// An object for which any error reached the service, or whose block the service failed to
// write, is never confirmed in the checkpoint: a resume must restore it again.

#include <cstring>
#include <utility>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/context/context.h"
#include "syncer/rst/restore_object.h"
#include "syncer/stats.h"

namespace syncer::rst::restore_object {

namespace {
constexpr const char* kTarget = "syncer::rst::restore_object";
using error::Error;
using infra::debugfmt::quoted;
using Kind = observe::SyncerStat::Kind;
using pipedefs::DataBlock;
using qnspec::restore_spec::AttrBlock;
using restore_ckpt::CheckpointCookie;

uint64_t offset_of(const DataBlock& b) {
  if (auto* f = std::get_if<qnspec::restore_spec::FileChunk>(&b.chunk.kind)) return f->offset;
  if (auto* c = std::get_if<qnspec::restore_spec::ComponentChunkInfo>(&b.chunk.kind)) return c->chunk.offset;
  return 0;
}

uint64_t size_of(const DataBlock& b) {
  if (auto* f = std::get_if<qnspec::restore_spec::FileChunk>(&b.chunk.kind)) return f->size;
  if (auto* c = std::get_if<qnspec::restore_spec::ComponentChunkInfo>(&b.chunk.kind)) return c->chunk.size;
  return 0;
}

// The data chain as one buffer: a single piece goes as it is, several are joined.
infra::mem::Buffer one_buffer(std::vector<infra::mem::BufVec> data) {
  if (data.empty()) return infra::mem::Buffer::empty();
  if (data.size() == 1) return data.front().release();
  uint64_t total = 0;
  for (const auto& d : data) total += d.len();
  auto joined = infra::mem::BufVec::new_(total, data.front().alignment());
  if (!joined) joined = infra::mem::BufVec::new_(total, 1);
  if (!joined) return infra::mem::Buffer::empty();
  uint64_t at = 0;
  for (const auto& d : data) {
    if (d.len()) std::memcpy(joined->data() + at, d.data(), d.len());
    at += d.len();
  }
  return joined->release();
}

// Receives one item of a queue: the payload, an error, or none once the queue has ended.
template <class T>
Next<T> from_item(std::optional<infra::Expected<T, Error>> v) {
  if (!v) return std::optional<T>{};
  if (!*v) return infra::unexpected(std::move(*v).error());
  return std::optional<T>{std::move(**v)};
}

void release_lent(const context::Context& ctx, LentBlocks& lent, const std::string& path, const uint8_t* ptr,
                  uint64_t len, uint64_t offset, const std::string& block_type, infra::mem::Buffer* give_back) {
  auto l = lent.take(offset, ptr);
  if (!l) {
    VLOG_WARN(kTarget)
        .message("no block lent at this offset with this buffer, nothing released: path=" + quoted(path))
        .field("op", "free_block_mem")
        .field("offset", offset)
        .field("len", len)
        .field("block_type", block_type);
    return;
  }
  if (l->len != len) {
    VLOG_WARN(kTarget)
        .message("block returned with another length; releasing what was charged: path=" + quoted(path))
        .field("op", "free_block_mem")
        .field("offset", offset)
        .field("len", len)
        .field("lent_len", l->len);
  }
  const auto charged = l->reservation.bytes();
  l->reservation.release(pipedefs::kReleaseDoneBlock);
  if (give_back && l->cap != 0 && give_back->ptr == ptr && give_back->cap == l->cap &&
      give_back->alignment == l->alignment &&
      ctx.allocator().spare_stats().bytes + l->cap <= kGivenBackSpareBytes) {
    // Our own buffer, by the ledger's shape: the next decoded block reuses it. Past the bound
    // it stays in give_back and is freed with the command.
    ctx.allocator().keep_spare(infra::mem::BufVec::adopt({give_back->ptr, l->len, l->cap, l->alignment}));
    *give_back = infra::mem::Buffer::empty();
  }
  VLOG_DEBUG("syncer::blockio")
      .message("Released bytes in allocator for decompressed done block")
      .field("op", "blockio")
      .field("released", charged)
      .field("block_type", block_type);
}
}  // namespace

// ---------------------------------------------------------------- LentBlocks

HandedBlock LentBlocks::lend(DataBlock block) {
  HandedBlock h;
  h.offset = offset_of(block);
  h.checksum = block.chunk.checksum();
  h.path = std::move(block.path);
  h.block_type = block.block_type == "Bag" ? std::string("Block") : std::move(block.block_type);
  h.data = one_buffer(std::move(block.data));
  h.len = h.data.len != 0 ? h.data.len : size_of(block);
  std::lock_guard lk(mu_);
  lent_[{h.offset, h.data.ptr}].push_back(Lent{h.len, std::move(block.reservation), h.data.cap, h.data.alignment});
  return h;
}

std::optional<LentBlocks::Lent> LentBlocks::take(uint64_t offset, const uint8_t* ptr) {
  std::lock_guard lk(mu_);
  auto it = lent_.find({offset, ptr});
  if (it == lent_.end()) return std::nullopt;
  auto l = std::move(it->second.back());
  it->second.pop_back();
  if (it->second.empty()) lent_.erase(it);
  return l;
}

size_t LentBlocks::size() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [_, v] : lent_) n += v.size();
  return n;
}

// ---------------------------------------------------------------- ObjContext

boost::asio::awaitable<Next<ObjRef>> ObjContext::next_object() {
  ctx_->update_stat(observe::SyncerStat::simple(Kind::next_object_in, 1));
  if (!is_folder()) co_return std::optional<ObjRef>{};
  auto r = from_item(co_await obj_rx_.recv());
  if (!r) mark_failed();
  co_return r;
}

boost::asio::awaitable<Next<HandedBlock>> ObjContext::next_block() {
  ctx_->update_stat(observe::SyncerStat::simple(Kind::next_block_in, 1));
  if (is_folder()) co_return std::optional<HandedBlock>{};
  auto r = from_item(co_await blk_rx_.recv());
  if (!r) {
    mark_failed();
    co_return infra::unexpected(std::move(r).error());
  }
  if (!*r) co_return std::optional<HandedBlock>{};
  co_return std::optional<HandedBlock>{lent_.lend(std::move(**r))};
}

boost::asio::awaitable<Next<AttrBlock>> ObjContext::next_attribute() {
  ctx_->update_stat(observe::SyncerStat::simple(Kind::next_attr_in, 1));
  auto r = from_item(co_await attr_rx_.recv());
  if (!r) mark_failed();
  co_return r;
}

boost::asio::awaitable<Next<ComponentRef>> ObjContext::next_component() {
  if (info_.error) {
    if (container_error_returned_.exchange(true)) {
      VLOG_DEBUG(kTarget).message("Container error already returned, returning None").field("path", info_.path);
      co_return std::optional<ComponentRef>{};
    }
    VLOG_ERROR(kTarget).message("Container has error, returning error to consumer (once)").field("path", info_.path);
    mark_failed();
    co_return infra::unexpected(*info_.error);
  }
  std::optional<ComponentData> data;
  {
    std::lock_guard lk(misc_mu_);
    if (!components_) {
      VLOG_DEBUG(kTarget).message("next_component called but no ComponentsIterator set").field("path", info_.path);
      co_return std::optional<ComponentRef>{};
    }
    data = components_->next_component();
  }
  if (!data) {
    VLOG_DEBUG(kTarget).message("No more components in iterator").field("path", info_.path);
    co_return std::optional<ComponentRef>{};
  }
  std::optional<Error> err;
  if (data->error) {
    VLOG_DEBUG(kTarget)
        .message("Component has API-level error - will be returned via next_block/next_attribute")
        .field("container_path", info_.path)
        .field("component_name", data->name);
    err = data->error;
  } else if (auto e = component_error(data->name)) {
    VLOG_DEBUG(kTarget)
        .message("Component has runtime error - will be returned via next_block/next_attribute")
        .field("container_path", info_.path)
        .field("component_name", data->name);
    err = std::move(e);
  }
  const auto size = data->stat.size;
  const uint64_t chunk_count = data->chunk_count();
  const uint64_t attr_count = data->attrs ? data->attrs->size() : 0;
  const bool has_error = err.has_value();
  auto c = std::make_shared<ComponentContext>(ctx_, std::move(*data), info_.path, std::move(err), component_stores(),
                                              failed_);
  VLOG_DEBUG(kTarget)
      .message("Returning next component")
      .field("container_path", info_.path)
      .field("component_name", c->name())
      .field("size", size)
      .field("chunk_count", chunk_count)
      .field("attr_count", attr_count)
      .field("has_error", has_error);
  co_return std::optional<ComponentRef>{std::move(c)};
}

boost::asio::awaitable<void> ObjContext::checkpoint_block(uint64_t len, uint64_t offset, bool write_error) {
  std::optional<CheckpointCookie> cookie;
  {
    std::lock_guard lk(state_mu_);
    cookie = state_.done_block(offset);
  }
  if (write_error) mark_failed();
  if (cookie) {
    if (!write_error && checkpoint_.mode() != CheckpointMode::None) {
      auto done = checkpoint_.done_block(std::move(*cookie), info_.path, offset, len);
      co_await std::move(done);
    }
    ctx_->update_stat(observe::SyncerStat::restore_block_done(1, write_error));
  } else {
    // Nothing is marked, so a resume restores this block again.
    ctx_->update_stat(observe::SyncerStat::restore_block_done(1, true));
    VLOG_ERROR(kTarget)
        .message("Fatal error in done, no entry for " + quoted(info_.path) + ": " + std::to_string(offset))
        .field("op", "checkpoint_block");
  }
  VLOG_DEBUG(kTarget)
      .message("path: " + quoted(info_.path) + ", offset: " + std::to_string(offset) +
               ", write_error: " + (write_error ? "true" : "false"))
      .field("op", "checkpoint_block");
}

void ObjContext::free_block_mem(const uint8_t* ptr, uint64_t len, uint64_t offset, const std::string& block_type,
                                infra::mem::Buffer* give_back) {
  ctx_->update_stat(observe::SyncerStat::simple(Kind::free_block_mem, 1));
  VLOG_DEBUG(kTarget)
      .message("path: " + quoted(info_.path))
      .field("op", "free_block_mem")
      .field("offset", offset)
      .field("len", len)
      .field("block_type", block_type);
  release_lent(*ctx_, lent_, info_.path, ptr, len, offset, block_type, give_back);
  ctx_->update_stat(observe::SyncerStat::simple(Kind::free_block_mem_size, len));
}

void ObjContext::done_file_folder_checkpoint(bool& failed) {
  auto pages = info_.get_ckpt_page_info();
  if (pages.empty()) {
    if (is_dummy()) return;
    VLOG_ERROR(kTarget)
        .message("last Cookie or leading_path not found. path=" + quoted(info_.path))
        .field("op", "done_file_folder_checkpoint");
    failed = true;
    return;
  }
  if (checkpoint_.mode() == CheckpointMode::None) return;
  for (auto& p : pages) {
    CheckpointCookie c{info_.parent_path, std::move(p.leading_path), std::move(p.cookie)};
    checkpoint_.done_object(c, info_.path, is_folder());
  }
}

boost::asio::awaitable<void> ObjContext::done_container_checkpoint(bool& failed) {
  auto pages = info_.get_ckpt_page_info();
  if (pages.empty()) {
    VLOG_ERROR(kTarget)
        .message("container checkpoint: missing ckpt_page_info for " + quoted(info_.path))
        .field("op", "done_container_checkpoint");
    failed = true;
    co_return;
  }
  for (auto& p : pages) {
    CheckpointCookie c{info_.parent_path, std::move(p.leading_path), std::move(p.cookie)};
    auto done = checkpoint_.done_container(std::move(c), info_.path);
    co_await std::move(done);
  }
}

boost::asio::awaitable<void> ObjContext::done_object(bool write_error) {
  VLOG_DEBUG(kTarget).message("path=" + quoted(info_.path)).field("op", "done_object");
  if (info_.path.empty()) co_return;
  if (done_.exchange(true)) {
    VLOG_WARN(kTarget).message("repeated done ignored. path=" + quoted(info_.path)).field("op", "done_object");
    co_return;
  }
  const bool container = is_container();
  const bool folder = is_folder() && !container;
  bool failed = write_error || this->failed();
  if (write_error) {
    VLOG_ERROR(kTarget).message("received error. path=" + quoted(info_.path)).field("op", "done_object");
  } else if (failed) {
    VLOG_ERROR(kTarget)
        .message("error answered earlier, not checkpointed. path=" + quoted(info_.path))
        .field("op", "done_object");
  }
  if (failed) {
    // The service has removed what it wrote of a failed file: its block marks must go too.
    if (!folder && !container) checkpoint_.failed_object(info_.path);
  } else if (container && checkpoint_.mode() == CheckpointMode::ContainerLevel) {
    auto done = done_container_checkpoint(failed);
    co_await std::move(done);
  } else {
    done_file_folder_checkpoint(failed);
  }
  ctx_->update_stat(observe::SyncerStat::restore_item_done(1, folder, failed));
  drop_permit();
}

// ---------------------------------------------------------------- ComponentContext

ComponentContext::ComponentContext(std::shared_ptr<context::Context> ctx, ComponentData data,
                                   std::string container_path, std::optional<Error> error,
                                   std::shared_ptr<const ComponentStores> stores,
                                   std::shared_ptr<std::atomic<bool>> container_failed)
    : ctx_(std::move(ctx)),
      name_(std::move(data.name)),
      stat_(std::move(data.stat)),
      container_path_(std::move(container_path)),
      error_(std::move(error)),
      stores_(std::move(stores)),
      container_failed_(std::move(container_failed)) {
  if (data.attrs)
    for (auto& a : *data.attrs) attrs_.push_back(AttrItem(AttrBlock::from(std::move(a))));
}

Error ComponentContext::report_error(Error e) { return ctx_->report_error(std::move(e)); }

boost::asio::awaitable<Next<AttrBlock>> ComponentContext::next_attribute() {
  ctx_->update_stat(observe::SyncerStat::simple(Kind::next_attr_in, 1));
  if (error_) {
    if (attr_error_returned_.exchange(true)) {
      VLOG_DEBUG(kTarget).message("Component attr error already returned, returning None").field("component_name", name_);
      co_return std::optional<AttrBlock>{};
    }
    VLOG_DEBUG(kTarget)
        .message("Component has error, returning error via next_attribute (once)")
        .field("component_name", name_);
    container_failed_->store(true);
    co_return infra::unexpected(*error_);
  }
  std::optional<AttrItem> item;
  uint64_t remaining = 0;
  {
    std::lock_guard lk(attrs_mu_);
    if (!attrs_.empty()) {
      item.emplace(std::move(attrs_.front()));
      attrs_.pop_front();
    }
    remaining = attrs_.size();
  }
  if (!item) {
    VLOG_DEBUG(kTarget).message("No more component attributes");
    co_return std::optional<AttrBlock>{};
  }
  if (!*item) {
    VLOG_DEBUG(kTarget)
        .message("Returning attr with error")
        .field("component_name", name_)
        .error("error", item->error())
        .field("remaining", remaining);
    container_failed_->store(true);
    co_return infra::unexpected(std::move(*item).error());
  }
  VLOG_DEBUG(kTarget)
      .message("Returning next component attribute")
      .field("component_name", name_)
      .field("attr_id", (*item)->attr_id)
      .field("remaining", remaining);
  co_return std::optional<AttrBlock>{std::move(**item)};
}

boost::asio::awaitable<Next<HandedBlock>> ComponentContext::next_block() {
  ctx_->update_stat(observe::SyncerStat::simple(Kind::next_block_in, 1));
  std::shared_ptr<ComponentBlockStore> store;
  if (stores_) {
    auto it = stores_->find(name_);
    if (it != stores_->end()) store = it->second;
  }
  if (!store) {
    VLOG_ERROR(kTarget).message("ComponentBlockStore not found for component").field("component_name", name_);
    container_failed_->store(true);
    co_return infra::unexpected(
        Error(error::ErrorKind(error::ErrorKind::Tag::UnexpectedInput, "ComponentBlockStore not found for component: " + name_)));
  }
  if (store->expected_count() == 0 && !error_) co_return std::optional<HandedBlock>{};
  auto rx = store->rx();
  auto v = co_await rx->recv();
  if (!v) {
    VLOG_DEBUG(kTarget)
        .message("Component block channel closed, no more blocks")
        .field("component_name", name_)
        .field("actual_count", store->get_actual_count())
        .field("expected_count", store->expected_count())
        .field("channel_closed", store->is_channel_closed());
    co_return std::optional<HandedBlock>{};
  }
  if (!*v) {
    VLOG_DEBUG(kTarget)
        .message("Received component block error")
        .field("component_name", name_)
        .field("actual_count", store->get_actual_count())
        .field("expected_count", store->expected_count())
        .error("error", v->error());
    container_failed_->store(true);
    co_return infra::unexpected(std::move(*v).error());
  }
  VLOG_DEBUG(kTarget)
      .message("Received component block")
      .field("component_name", name_)
      .field("actual_count", store->get_actual_count())
      .field("expected_count", store->expected_count());
  co_return std::optional<HandedBlock>{lent_.lend(std::move(**v))};
}

void ComponentContext::free_block_mem(const uint8_t* ptr, uint64_t len, uint64_t offset, const std::string& block_type,
                                      infra::mem::Buffer* give_back) {
  VLOG_DEBUG(kTarget)
      .field("op", "free_component_block_mem")
      .field("offset", offset)
      .field("length", len)
      .field("block_type", block_type)
      .field("component_id", name_);
  release_lent(*ctx_, lent_, container_path_, ptr, len, offset, block_type, give_back);
}

}  // namespace syncer::rst::restore_object
