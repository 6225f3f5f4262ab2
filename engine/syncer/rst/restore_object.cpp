#include "syncer/rst/restore_object.h"

#include <utility>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/context/context.h"
#include "syncer/rd/params.h"
#include "syncer/stats.h"

namespace syncer::rst::restore_object {

namespace {
constexpr const char* kTarget = "syncer::rst::restore_object";
using error::Error;
using Kind = observe::SyncerStat::Kind;
using pipedefs::DataBlock;
using restore_ckpt::CheckpointCookie;

// The offset a block is filed under: its file or component chunk's; 0 for an attribute.
uint64_t block_offset(const DataBlock& b) {
  if (auto* f = std::get_if<qnspec::restore_spec::FileChunk>(&b.chunk.kind)) return f->offset;
  if (auto* c = std::get_if<qnspec::restore_spec::ComponentChunkInfo>(&b.chunk.kind)) return c->chunk.offset;
  return 0;
}

std::string offsets_text(const std::vector<uint64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// Sends the error on a component queue in a task of its own, then drops the sender.
void spawn_component_error(const context::Context& ctx, Tx<BlockItem> tx, Error e, std::string container,
                           std::string component, const char* op, bool warn) {
  auto task = [](Tx<BlockItem> tx, Error e, std::string container, std::string component, const char* op,
                 bool warn) -> boost::asio::awaitable<void> {
    auto item = BlockItem(infra::unexpected(e));
    auto r = co_await tx.send(std::move(item));
    if (!r) {
      auto level = warn ? infra::logger::Level::Warn : infra::logger::Level::Error;
      VLOG(level, kTarget)
          .message("Failed to send error on component channel")
          .field("op", op)
          .field("container", container)
          .field("component", component)
          .error("error", e);
    }
  };
  auto h = ctx.runtime().spawn(task(std::move(tx), std::move(e), std::move(container), std::move(component), op, warn));
  (void)h;  // detached: runs to its end
}
}  // namespace

uint64_t folder_child_capacity(uint64_t file_limit) {
  return file_limit == 0 ? kFolderChildrenNoLimit : file_limit + 1;
}

// ---------------------------------------------------------------- ObjState

void ObjState::pre_block(uint64_t offset, CheckpointCookie cookie) {
  block_cookies.insert_or_assign(offset, std::move(cookie));
  pending_blocks.insert(offset);
}

bool ObjState::downloaded_block(uint64_t offset) {
  pending_blocks.erase(offset);
  return pending_blocks.empty() && blocks_listed;
}

bool ObjState::downloaded_attr(const std::string& attr_id) {
  pending_attrs.erase(attr_id);
  return pending_attrs.empty();
}

std::optional<CheckpointCookie> ObjState::done_block(uint64_t offset) {
  auto it = block_cookies.find(offset);
  if (it == block_cookies.end()) return std::nullopt;
  auto c = std::move(it->second);
  block_cookies.erase(it);
  return c;
}

void BlockCacheState::insert(DataBlock block) {
  const auto off = block_offset(block);
  blocks.insert_or_assign(off, std::move(block));
}

std::vector<DataBlock> BlockCacheState::drain() {
  std::vector<DataBlock> out;
  out.reserve(blocks.size());
  for (auto& [_, b] : blocks) out.push_back(std::move(b));
  blocks.clear();
  return out;
}

// ---------------------------------------------------------------- components

ComponentBlockStore::ComponentBlockStore(std::string name, uint64_t expected_count)
    : name_(std::move(name)), actual_count_(std::make_shared<std::atomic<uint64_t>>(0)), expected_count_(expected_count) {
  auto [tx, rx] = infra::sync::mpsc::channel<BlockItem>(kComponentBlockQueue);
  tx_.emplace(std::move(tx));
  rx_ = std::make_shared<LockedRx<BlockItem>>(std::move(rx));
}

std::optional<Tx<BlockItem>> ComponentBlockStore::take_sender() {
  std::lock_guard lk(tx_mu_);
  auto t = std::move(tx_);
  tx_.reset();
  if (t) closed_ = true;
  return t;
}

boost::asio::awaitable<infra::Status<Error>> ComponentBlockStore::send_block(DataBlock block) {
  std::optional<Tx<BlockItem>> tx;
  {
    std::lock_guard lk(tx_mu_);
    if (tx_) tx = *tx_;
  }
  if (!tx) co_return infra::unexpected(Error::unknown("Channel already closed for component " + name_));
  const auto off = block_offset(block);
  auto item = BlockItem(std::move(block));
  auto r = co_await tx->send(std::move(item));
  if (!r) {
    co_return infra::unexpected(
        Error::unknown("Failed to send block at offset " + std::to_string(off) + " for component " + name_));
  }
  const auto n = actual_count_->fetch_add(1) + 1;
  VLOG_DEBUG(kTarget)
      .message("Sent component block")
      .field("op", "send_block")
      .field("component", name_)
      .field("offset", off)
      .field("count", n)
      .field("expected", expected_count_);
  if (n >= expected_count_) {
    {
      std::lock_guard lk(tx_mu_);
      tx_.reset();
      closed_ = true;
    }
    tx.reset();
    VLOG_DEBUG(kTarget)
        .message("Component block channel closed (all blocks sent)")
        .field("actual_count", n)
        .field("expected_count", expected_count_);
  }
  co_return infra::Unit{};
}

std::optional<ComponentData> ComponentsIterator::next_component() {
  if (items_.empty()) return std::nullopt;
  auto c = std::move(items_.front());
  items_.pop_front();
  return c;
}

// ---------------------------------------------------------------- ObjContext

ObjContext::ObjContext(std::shared_ptr<context::Context> ctx, std::optional<Permit> permit, pipedefs::ObjectInfo info,
                       restore_ckpt::RestoreCheckpoint checkpoint, Rx<ObjItem> obj_rx, Rx<BlockItem> blk_rx,
                       Rx<AttrItem> attr_rx)
    : ctx_(std::move(ctx)),
      info_(std::move(info)),
      checkpoint_(std::move(checkpoint)),
      obj_rx_(std::move(obj_rx)),
      blk_rx_(std::move(blk_rx)),
      attr_rx_(std::move(attr_rx)),
      component_stores_(std::make_shared<const ComponentStores>()),
      permit_(std::move(permit)) {}

// Blocks still buffered or queued give their memory back as their tokens go.
ObjContext::~ObjContext() = default;

Error ObjContext::report_error(Error e) { return ctx_->report_error(std::move(e)); }

void ObjContext::checkpoint_object_new_object(std::string cookie, std::string leading_path) {
  CheckpointCookie c{info_.parent_path, std::move(leading_path), std::move(cookie)};
  checkpoint_.new_object(c, info_.path, info_);
}

void ObjContext::pre_block(uint64_t offset, std::string cookie, std::string leading_path) {
  CheckpointCookie c{info_.parent_path, std::move(leading_path), std::move(cookie)};
  checkpoint_.new_block(c, info_.path, offset);
  std::lock_guard lk(state_mu_);
  state_.pre_block(offset, std::move(c));
}

void ObjContext::pre_attr(const std::vector<std::string>& attr_ids) {
  std::lock_guard lk(state_mu_);
  for (const auto& id : attr_ids) state_.pending_attrs.insert(id);
}

boost::asio::awaitable<void> ObjContext::send_block(Tx<BlockItem>& blk_tx, DataBlock block, const char* op) {
  const auto off = block_offset(block);
  const auto type = block.block_type;
  VLOG_DEBUG(kTarget)
      .message("path=" + info_.path)
      .field("op", op)
      .field("status", "sending")
      .field("block_type", type)
      .field("offset", off);
  auto item = BlockItem(std::move(block));
  auto r = co_await blk_tx.send(std::move(item));
  if (!r) {
    VLOG_ERROR(kTarget)
        .message("path=" + info_.path + " error=SendError { .. }")
        .field("op", op)
        .field("status", "failed_to_send");
    if (r.error().value) r.error().value->reservation.release(pipedefs::kReleaseDoneBlock);
  }
}

boost::asio::awaitable<std::vector<uint64_t>> ObjContext::send_ordered_blocks(Tx<BlockItem>& blk_tx) {
  std::vector<uint64_t> sent;
  for (;;) {
    // The next block is the one at the smallest offset still pending: blocks a resume
    // skipped were never registered, and a chunk may span several block sizes.
    std::optional<uint64_t> next;
    {
      std::lock_guard lk(state_mu_);
      if (!state_.pending_blocks.empty()) next = *state_.pending_blocks.begin();
    }
    if (!next) break;
    auto it = block_cache_.blocks.find(*next);
    if (it == block_cache_.blocks.end()) break;
    auto b = std::move(it->second);
    block_cache_.blocks.erase(it);
    {
      std::lock_guard lk(state_mu_);
      state_.pending_blocks.erase(*next);
    }
    co_await send_block(blk_tx, std::move(b), "send_ordered_blocks");
    ctx_->update_stat(observe::SyncerStat::simple(Kind::ordered_block_sent, 1));
    sent.push_back(*next);
  }
  VLOG_DEBUG(kTarget)
      .field("op", "send_ordered_blocks")
      .field("status", "sent")
      .field("path", info_.path)
      .field("sent_block_offsets", infra::logger::Display{offsets_text(sent)});
  co_return sent;
}

boost::asio::awaitable<bool> ObjContext::new_block(Tx<BlockItem>& blk_tx, DataBlock block) {
  if (!info_.ordered) {
    const auto off = block_offset(block);
    co_await send_block(blk_tx, std::move(block), "new_block");
    std::lock_guard lk(state_mu_);
    co_return state_.downloaded_block(off);
  }
  auto lock = co_await cache_lock_.acquire(1);
  block_cache_.insert(std::move(block));
  auto sent = co_await send_ordered_blocks(blk_tx);
  (void)sent;
  std::lock_guard lk(state_mu_);
  co_return state_.pending_blocks.empty() && state_.blocks_listed;
}

void ObjContext::new_attribute(Tx<AttrItem>& attr_tx, AttrItem item) {
  const std::string id = item ? item->attr_id : std::string();
  VLOG_DEBUG(kTarget).field("op", "new_attribute").field("attr_id", id).field("status", "sending");
  auto r = attr_tx.try_send(std::move(item));
  if (!r) {
    VLOG_ERROR(kTarget).message("error=SendError { .. }").field("op", "new_attribute").field("attr_id", id).field("status", "failed_to_send");
    return;
  }
  VLOG_DEBUG(kTarget).field("op", "new_attribute").field("attr_id", id).field("status", "sent");
}

boost::asio::awaitable<void> ObjContext::clear_cache() {
  auto lock = co_await cache_lock_.acquire(1);
  for (auto& b : block_cache_.drain()) b.reservation.release(pipedefs::kReleaseDoneBlock);
}

void ObjContext::init_component_blocks(const std::vector<ComponentData>& components) {
  auto stores = std::make_shared<ComponentStores>();
  std::vector<std::pair<std::shared_ptr<ComponentBlockStore>, Error>> errored;
  for (const auto& c : components) {
    const uint64_t expected = c.error ? 0 : c.chunk_count();
    auto s = std::make_shared<ComponentBlockStore>(c.name, expected);
    (*stores)[c.name] = s;
    if (c.error) {
      if (auto tx = s->take_sender()) {
        auto r = tx->try_send(BlockItem(infra::unexpected(*c.error)));
        if (!r) {
          VLOG_ERROR(kTarget).message("Failed to send error on component block channel").field("component", c.name);
        }
      }
      VLOG_DEBUG(kTarget)
          .message("Initialized errored component - error sent on block channel")
          .field("op", "init_component_blocks")
          .field("component", c.name)
          .field("expected_count", expected)
          .field("has_error", true);
    } else {
      VLOG_DEBUG(kTarget)
          .message("Initialized component block store")
          .field("component", c.name)
          .field("expected_count", expected);
    }
  }
  std::unique_lock lk(components_mu_);
  component_stores_ = std::move(stores);
}

void ObjContext::set_components(std::vector<ComponentData> components) {
  std::lock_guard lk(misc_mu_);
  components_.emplace(std::move(components));
}

void ObjContext::add_component_error(const std::string& name, Error e) {
  std::unique_lock lk(components_mu_);
  component_errors_.insert_or_assign(name, std::move(e));
}

std::optional<Error> ObjContext::component_error(const std::string& name) const {
  std::shared_lock lk(components_mu_);
  auto it = component_errors_.find(name);
  if (it == component_errors_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<ComponentBlockStore> ObjContext::component_store(const std::string& name) const {
  std::shared_lock lk(components_mu_);
  auto it = component_stores_->find(name);
  return it == component_stores_->end() ? nullptr : it->second;
}

std::shared_ptr<const ComponentStores> ObjContext::component_stores() const {
  std::shared_lock lk(components_mu_);
  return component_stores_;
}

void ObjContext::close_component_with_error(const std::string& name, Error e) {
  add_component_error(name, e);
  auto store = component_store(name);
  if (!store) {
    VLOG_WARN(kTarget)
        .message("Component not found when trying to close with error")
        .field("op", "close_component_with_error")
        .field("container", info_.path)
        .field("component", infra::logger::Display{name});
    return;
  }
  if (auto tx = store->take_sender()) {
    spawn_component_error(*ctx_, std::move(*tx), std::move(e), info_.path, name, "close_component_with_error", false);
    VLOG_DEBUG(kTarget).message("Spawned task to send error and close component channel").field("component", name);
  } else {
    VLOG_DEBUG(kTarget).message("Channel already closed, error recorded for next_component()").field("component", name);
  }
}

void ObjContext::close_all_components_with_error(const Error& e) {
  auto stores = component_stores();
  uint64_t closed = 0, already = 0;
  for (const auto& [name, store] : *stores) {
    if (auto tx = store->take_sender()) {
      spawn_component_error(*ctx_, std::move(*tx), e, info_.path, name, "close_all_components_with_error", true);
      ++closed;
    } else {
      ++already;
    }
  }
  VLOG_DEBUG(kTarget)
      .message("Spawned tasks to close all component channels with error")
      .field("container", info_.path)
      .field("total_components", static_cast<uint64_t>(stores->size()))
      .field("closed", closed)
      .field("already_closed", already);
}

void ObjContext::drop_permit() {
  std::optional<Permit> p;
  {
    std::lock_guard lk(misc_mu_);
    p = std::move(permit_);
    permit_.reset();
  }
  if (p) {
    VLOG_DEBUG(kTarget).message("drop_permit for path=" + infra::debugfmt::quoted(info_.path));
  }
}

bool ObjContext::has_permit() const {
  std::lock_guard lk(misc_mu_);
  return permit_.has_value();
}

// ---------------------------------------------------------------- RstObj

RstObj RstObj::new_(std::shared_ptr<context::Context> ctx, std::optional<Permit> permit, pipedefs::ObjectInfo info,
                    restore_ckpt::RestoreCheckpoint checkpoint) {
  size_t obj_cap = 1, blk_cap = kFileBlockQueue;
  if (info.stat.sync_method == "Folder") {
    uint64_t limit = 0;
    if (auto rp = ctx->read_params()) limit = (*rp)->file_limit;
    obj_cap = folder_child_capacity(limit);
    blk_cap = 1;
  } else if (info.stat.sync_method == "Container") {
    blk_cap = 1;
  }
  auto [otx, orx] = infra::sync::mpsc::channel<ObjItem>(obj_cap);
  auto [btx, brx] = infra::sync::mpsc::channel<BlockItem>(blk_cap);
  auto [atx, arx] = infra::sync::mpsc::channel<AttrItem>(kUnbounded);
  auto o = std::make_shared<ObjContext>(std::move(ctx), std::move(permit), std::move(info), std::move(checkpoint),
                                        std::move(orx), std::move(brx), std::move(arx));
  return RstObj{std::move(o), std::move(otx), std::move(btx), std::move(atx)};
}

RstObj RstObj::dummy_folder(std::shared_ptr<context::Context> ctx, std::string path,
                            restore_ckpt::RestoreCheckpoint checkpoint) {
  pipedefs::ObjectInfo info;
  info.path = std::move(path);
  info.stat = qnspec::obj::QnObjectStat::dummy_folder();
  info.skip_checkpoint = true;
  info.ordered = false;
  return new_(std::move(ctx), std::nullopt, std::move(info), std::move(checkpoint));
}

}  // namespace syncer::rst::restore_object
