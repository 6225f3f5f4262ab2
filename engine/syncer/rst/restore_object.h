#pragma once
// Restore object handles. Every listed object (file, folder, container, the root
// placeholder) gets one ObjContext: its queues towards the service, its progress, its reorder
// buffer for ordered delivery, its file permit, and for a container one block queue per
// component. The producing side holds an RstObj (the context plus the sending ends); the
// routing keeps those sending ends per path, and a queue ends for the service once every
// sending end of it is gone.
//
// ObjContext implements the ObjCtx interface that the C layer holds.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "infra/sync/semaphore.h"
#include "qnspec/restore_spec.h"
#include "syncer/error.h"
#include "syncer/rst/fileio.h"
#include "syncer/rst/pipedefs.h"
#include "syncer/rst/restore.h"
#include "syncer/rst/restore_ckpt.h"

namespace syncer::context {
class Context;
}

namespace syncer::rst::restore_object {

class ObjContext;
class ComponentContext;
using ObjRef = std::shared_ptr<ObjContext>;
using ComponentRef = std::shared_ptr<ComponentContext>;
using Permit = fileio::WeightedFileAllocator::Permit;

// Queue items: the payload or an engine error meant for the service.
using ObjItem = infra::Expected<ObjRef, error::Error>;
using BlockItem = infra::Expected<pipedefs::DataBlock, error::Error>;
using AttrItem = infra::Expected<qnspec::restore_spec::AttrBlock, error::Error>;

template <class T>
using Tx = infra::sync::mpsc::Sender<T>;
template <class T>
using Rx = infra::sync::mpsc::Receiver<T>;

inline constexpr uint64_t kFolderChildrenNoLimit = 32000;
inline constexpr size_t kFileBlockQueue = 100;
inline constexpr size_t kComponentBlockQueue = 10;
inline constexpr size_t kUnbounded = static_cast<size_t>(-1);

// A receiving end that one consumer at a time may read, waiting without a thread.
template <class T>
struct LockedRx {
  explicit LockedRx(Rx<T> r) : rx(std::move(r)) {}
  infra::sync::Semaphore lock{1};
  Rx<T> rx;

  // The next item, none once the queue has ended.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto p = co_await lock.acquire(1);
    auto v = co_await rx.recv();
    co_return v;
  }
};

// Progress of one object; guarded by ObjContext's state mutex.
struct ObjState {
  std::unordered_map<uint64_t, restore_ckpt::CheckpointCookie> block_cookies;
  std::set<uint64_t> pending_blocks;  // ordered: the smallest is the next block handed on
  std::unordered_set<std::string> pending_attrs;
  bool blocks_listed = false;
  uint64_t open_children = 0;
  bool children_listed = false;

  void pre_block(uint64_t offset, restore_ckpt::CheckpointCookie cookie);
  // True when nothing is pending any more and the listing of blocks has ended.
  bool downloaded_block(uint64_t offset);
  bool downloaded_attr(const std::string& attr_id);
  std::optional<restore_ckpt::CheckpointCookie> done_block(uint64_t offset);
};

// Blocks of an ordered object waiting for their turn, by offset.
struct BlockCacheState {
  std::map<uint64_t, pipedefs::DataBlock> blocks;

  // A block already filed under the same offset is dropped.
  void insert(pipedefs::DataBlock block);
  std::vector<pipedefs::DataBlock> drain();
};

// One container component's block queue, closed once its expected count is sent.
class ComponentBlockStore {
 public:
  ComponentBlockStore(std::string name, uint64_t expected_count);

  const std::string& name() const { return name_; }
  uint64_t expected_count() const { return expected_count_; }
  uint64_t get_actual_count() const { return actual_count_->load(); }
  bool is_channel_closed() const { return closed_.load(); }
  std::shared_ptr<LockedRx<BlockItem>> rx() const { return rx_; }

  boost::asio::awaitable<infra::Status<error::Error>> send_block(pipedefs::DataBlock block);
  // Takes the sender out (none when already closed) and marks the queue closed.
  std::optional<Tx<BlockItem>> take_sender();

 private:
  std::string name_;
  std::shared_ptr<LockedRx<BlockItem>> rx_;
  std::shared_ptr<std::atomic<uint64_t>> actual_count_;
  std::mutex tx_mu_;  // never held across a send: closing must not wait for the consumer
  std::optional<Tx<BlockItem>> tx_;
  uint64_t expected_count_;
  std::atomic<bool> closed_{false};
};

// The container's component list, walked once by the consumer.
class ComponentsIterator {
 public:
  explicit ComponentsIterator(std::vector<ComponentData> c) : items_(c.begin(), c.end()) {}
  std::optional<ComponentData> next_component();
  size_t size() const { return items_.size(); }

 private:
  std::deque<ComponentData> items_;
};

using ComponentStores = std::map<std::string, std::shared_ptr<ComponentBlockStore>>;

// ---- the service's side of a handle

// A block as the service receives it: the buffer is the service's until it gives it back.
struct HandedBlock {
  infra::mem::Buffer data;  // empty for "Zero" and "Sparse"
  uint64_t offset = 0;
  uint64_t len = 0;
  std::vector<uint8_t> checksum;
  std::string path;
  std::string block_type;  // "Bag" reads "Block"
};

// A buffer the service gives back is kept as a spare only while the spares hold less than this.
// A restore's blocks come in every length (small files, last blocks), so most given-back
// buffers fit no later decode; kept up to the allocator's own bound (a quarter of the memory
// limit) they made most of a small-file restore's peak memory.
inline constexpr uint64_t kGivenBackSpareBytes = 8ull << 20;

// Blocks handed to the service and not yet given back, each with the bytes the engine charged
// for it. Only the buffer handed out at an offset gives those bytes back, once.
class LentBlocks {
 public:
  struct Lent {
    uint64_t len = 0;
    pipedefs::MemReservation reservation;
    // The buffer's shape as lent, so that only a buffer of ours is ever reused.
    uint64_t cap = 0;
    uint64_t alignment = 1;
  };
  // Turns the block's data into one buffer for the service and keeps its charge.
  HandedBlock lend(pipedefs::DataBlock block);
  std::optional<Lent> take(uint64_t offset, const uint8_t* ptr);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<uint64_t, const uint8_t*>, std::vector<Lent>> lent_;
};

template <class T>
using Next = infra::Expected<std::optional<T>, error::Error>;

class ObjContext : public ObjCtx {
 public:
  ObjContext(std::shared_ptr<context::Context> ctx, std::optional<Permit> permit, pipedefs::ObjectInfo info,
             restore_ckpt::RestoreCheckpoint checkpoint, Rx<ObjItem> obj_rx, Rx<BlockItem> blk_rx,
             Rx<AttrItem> attr_rx);
  ~ObjContext() override;

  error::Error report_error(error::Error e) override;

  const pipedefs::ObjectInfo& info() const { return info_; }
  const std::string& path() const { return info_.path; }
  bool is_folder() const { return info_.is_folder(); }
  bool is_container() const { return info_.stat.sync_method == "Container"; }
  std::shared_ptr<context::Context> ctx() const { return ctx_; }
  restore_ckpt::RestoreCheckpoint& checkpoint() { return checkpoint_; }

  // The state mutex guards ObjState; it is never held across a wait.
  template <class F>
  auto with_state(F f) {
    std::lock_guard lk(state_mu_);
    return f(state_);
  }

  // ---- producer side
  // Registers the whole object as in flight under the listing page.
  void checkpoint_object_new_object(std::string cookie, std::string leading_path);
  // Registers a block under the listing page and marks it pending.
  void pre_block(uint64_t offset, std::string cookie, std::string leading_path);
  void pre_attr(const std::vector<std::string>& attr_ids);
  // Hands a decompressed block on (in offset order for an ordered object). True when every
  // listed block has been handed on and the listing of blocks has ended: the caller then
  // drops the block sender so that the queue ends after the last block.
  boost::asio::awaitable<bool> new_block(Tx<BlockItem>& blk_tx, pipedefs::DataBlock block);
  // Sends one attribute or attribute error; the queue has no bound.
  void new_attribute(Tx<AttrItem>& attr_tx, AttrItem item);
  // Gives back the memory of every block still waiting in the reorder buffer.
  boost::asio::awaitable<void> clear_cache();

  // ---- containers
  void init_component_blocks(const std::vector<ComponentData>& components);
  void set_components(std::vector<ComponentData> components);
  void add_component_error(const std::string& name, error::Error e);
  std::optional<error::Error> component_error(const std::string& name) const;
  std::shared_ptr<ComponentBlockStore> component_store(const std::string& name) const;
  std::shared_ptr<const ComponentStores> component_stores() const;
  void close_component_with_error(const std::string& name, error::Error e);
  void close_all_components_with_error(const error::Error& e);

  // ---- receiving ends, for the consumer operations
  LockedRx<ObjItem>& obj_rx() { return obj_rx_; }
  LockedRx<BlockItem>& blk_rx() { return blk_rx_; }
  LockedRx<AttrItem>& attr_rx() { return attr_rx_; }
  // Releases the file permit; a second call does nothing.
  void drop_permit();
  bool has_permit() const;

  // ---- the service's commands on this object
  bool is_dummy() const { return info_.skip_checkpoint; }
  // Next child of a folder; none for anything else and once every child was handed out.
  boost::asio::awaitable<Next<ObjRef>> next_object();
  // Next block of a file, "Bag" read as "Block"; none for a folder and after the last one.
  boost::asio::awaitable<Next<HandedBlock>> next_block();
  boost::asio::awaitable<Next<qnspec::restore_spec::AttrBlock>> next_attribute();
  // Next component of a container; the container's own error is answered once.
  boost::asio::awaitable<Next<ComponentRef>> next_component();
  // The service wrote (or failed to write) the block at the offset.
  boost::asio::awaitable<void> checkpoint_block(uint64_t len, uint64_t offset, bool write_error);
  // Gives back what the engine charged for the block lent at the offset with this buffer.
  // With `give_back` (the buffer itself, ptr as lent) the engine takes the buffer over as a
  // spare for the next decoded block and leaves *give_back empty; else the caller frees it.
  void free_block_mem(const uint8_t* ptr, uint64_t len, uint64_t offset, const std::string& block_type,
                      infra::mem::Buffer* give_back = nullptr);
  // The service finished the object. Acts once; a failed object is counted and never marked.
  boost::asio::awaitable<void> done_object(bool write_error);
  // An error reached the service for this object: its done confirms nothing.
  void mark_failed() { failed_->store(true); }
  bool failed() const { return failed_->load(); }
  size_t lent_blocks() const { return lent_.size(); }

 private:
  // Under the send lock: hands on every filed block whose offset is the smallest still
  // pending; returns the offsets handed on.
  boost::asio::awaitable<std::vector<uint64_t>> send_ordered_blocks(Tx<BlockItem>& blk_tx);
  // Sends a block; a refused block's memory goes back.
  boost::asio::awaitable<void> send_block(Tx<BlockItem>& blk_tx, pipedefs::DataBlock block, const char* op);

  std::shared_ptr<context::Context> ctx_;
  pipedefs::ObjectInfo info_;
  restore_ckpt::RestoreCheckpoint checkpoint_;
  std::mutex state_mu_;
  ObjState state_;
  // Held while buffered blocks are sent, so that they leave in order. The buffer itself has
  // a lock of its own that is never held across a send: the error routing drains it without
  // waiting for a consumer to make room.
  infra::sync::Semaphore send_lock_{1};
  std::mutex cache_mu_;
  BlockCacheState block_cache_;
  LockedRx<ObjItem> obj_rx_;
  LockedRx<BlockItem> blk_rx_;
  LockedRx<AttrItem> attr_rx_;
  mutable std::shared_mutex components_mu_;  // component_stores_ (copy on write) and component_errors_
  std::shared_ptr<const ComponentStores> component_stores_;
  std::map<std::string, error::Error> component_errors_;
  mutable std::mutex misc_mu_;  // permit_ and components_
  std::optional<Permit> permit_;
  std::optional<ComponentsIterator> components_;
  std::atomic<bool> container_error_returned_{false};
  // Shared with the container's components: their errors fail the container.
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> done_{false};
  LentBlocks lent_;

  void done_file_folder_checkpoint(bool& failed);
  boost::asio::awaitable<void> done_container_checkpoint(bool& failed);
};

// One component of a container as the service walks it.
class ComponentContext : public ComponentCtx {
 public:
  ComponentContext(std::shared_ptr<context::Context> ctx, ComponentData data, std::string container_path,
                   std::optional<error::Error> error, std::shared_ptr<const ComponentStores> stores,
                   std::shared_ptr<std::atomic<bool>> container_failed);

  error::Error report_error(error::Error e) override;
  std::shared_ptr<context::Context> ctx() const { return ctx_; }
  const std::string& name() const { return name_; }
  const qnspec::obj::QnObjectStat& stat() const { return stat_; }
  const std::optional<error::Error>& error() const { return error_; }

  // The component's error once, then none; otherwise its attributes with an empty path.
  boost::asio::awaitable<Next<qnspec::restore_spec::AttrBlock>> next_attribute();
  boost::asio::awaitable<Next<HandedBlock>> next_block();
  void free_block_mem(const uint8_t* ptr, uint64_t len, uint64_t offset, const std::string& block_type,
                      infra::mem::Buffer* give_back = nullptr);
  size_t lent_blocks() const { return lent_.size(); }

 private:
  std::shared_ptr<context::Context> ctx_;
  std::string name_;
  qnspec::obj::QnObjectStat stat_;
  std::string container_path_;
  std::optional<error::Error> error_;
  std::atomic<bool> attr_error_returned_{false};
  std::mutex attrs_mu_;
  std::deque<AttrItem> attrs_;
  std::shared_ptr<const ComponentStores> stores_;
  std::shared_ptr<std::atomic<bool>> container_failed_;
  LentBlocks lent_;
};

// The producer's handle: the context plus the sending ends of its queues.
struct RstObj {
  ObjRef obj_ctx;
  Tx<ObjItem> obj_tx;
  Tx<BlockItem> blk_tx;
  Tx<AttrItem> attr_tx;

  // Queue capacities by sync method: a folder holds file limit + 1 children (32000 without
  // a limit or read parameters) and 1 block, a container 1 and 1, a file 1 and 100.
  static RstObj new_(std::shared_ptr<context::Context> ctx, std::optional<Permit> permit, pipedefs::ObjectInfo info,
                     restore_ckpt::RestoreCheckpoint checkpoint);
  // The root placeholder and the folders the listing skipped: nothing of them is checkpointed.
  static RstObj dummy_folder(std::shared_ptr<context::Context> ctx, std::string path,
                             restore_ckpt::RestoreCheckpoint checkpoint);
};

// Capacity of a folder's child queue for a read file limit.
uint64_t folder_child_capacity(uint64_t file_limit);

}  // namespace syncer::rst::restore_object
