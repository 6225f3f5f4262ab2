#pragma once
// The restore router. It keeps, per path, the sending ends of every object's queues, so that
// a stage that knows only a path reaches the right queue, and builds the folder tree the
// service walks: each object goes into the child queue of its parent folder, and the root
// placeholder is the parent of every restored top path. Errors are routed here by their
// reach (restore, path, attributes, one component) and delivered as queue items.
//
// The maps sit behind one blocking read-write lock that is never held across a wait, nor
// while an object's own lock is taken.

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "syncer/error.h"
#include "syncer/rst/params.h"
#include "syncer/rst/pathkey.h"
#include "syncer/rst/pipedefs.h"
#include "syncer/rst/restore_ckpt.h"
#include "syncer/rst/restore_object.h"

namespace syncer::context {
class Context;
}

namespace syncer::rst::restore_process {

using restore_object::AttrItem;
using restore_object::BlockItem;
using restore_object::ObjItem;
using restore_object::ObjRef;
using restore_object::Tx;

template <class T>
struct Entry {
  ObjRef ctx;
  Tx<T> tx;
};
template <class T>
using EntryMap = std::unordered_map<std::string, Entry<T>, pathkey::Hash, pathkey::Equal>;
template <class T>
using Drained = std::vector<std::tuple<std::string, ObjRef, Tx<T>>>;

// The path without its last component; empty for the root and the empty path.
std::string get_parent(std::string_view path);

struct RestoreMaps {
  EntryMap<ObjItem> obj_tx_map;
  EntryMap<BlockItem> blk_tx_map;
  EntryMap<AttrItem> attr_tx_map;
  std::unordered_set<pipedefs::RestoreErrorType> error_marks;

  // The marked key's error (logged), or none.
  std::optional<error::Error> check_path_for_path_level_error(const std::string& path) const;
  std::optional<error::Error> check_path_for_attr_level_error(const std::string& path) const;
  std::optional<error::Error> check_component_for_error(const std::string& container, const std::string& name) const;

  // Look-ups without the lock.
  infra::Expected<Entry<ObjItem>, error::Error> get_obj_tx(const std::string& path) const;
  infra::Expected<Entry<BlockItem>, error::Error> get_blk_tx(const std::string& path) const;
};

class RwLockRstMaps {
 public:
  infra::Expected<Entry<ObjItem>, error::Error> get_obj_tx(const std::string& path) const;
  infra::Expected<Entry<BlockItem>, error::Error> get_blk_tx(const std::string& path) const;
  infra::Expected<Entry<AttrItem>, error::Error> get_attr_tx(const std::string& path) const;
  infra::Expected<Entry<BlockItem>, error::Error> get_component_blk_tx(const std::string& container,
                                                                       const std::string& name) const;
  infra::Expected<Entry<ObjItem>, error::Error> remove_obj_tx(const std::string& path);
  infra::Expected<Entry<BlockItem>, error::Error> remove_blk_tx(const std::string& path);
  infra::Expected<Entry<AttrItem>, error::Error> remove_attr_tx(const std::string& path);
  void clear_obj_tx();
  std::tuple<Drained<ObjItem>, Drained<BlockItem>, Drained<AttrItem>> drain_all_maps();
  // Registers the handle's senders under its path; returns the parent folder's entry.
  infra::Expected<Entry<ObjItem>, error::Error> plumb_rst_obj(restore_object::RstObj handle);
  void insert_root(const std::string& key, Entry<ObjItem> e);

  // Marking steps: check, mark and take out under one hold of the write lock.
  infra::Expected<Entry<BlockItem>, error::Error> process_block_error(const std::string& path);
  infra::Expected<Entry<AttrItem>, error::Error> process_attr_error(const std::string& path);
  infra::Expected<Entry<BlockItem>, error::Error> process_component_block_error(const std::string& container,
                                                                                const std::string& name);

  // For tests and statistics: entries per map.
  std::tuple<size_t, size_t, size_t> sizes() const;
  bool is_marked(const pipedefs::RestoreErrorType& t) const;

 private:
  mutable std::shared_mutex mu_;
  RestoreMaps maps_;
};

class RestoreProcess {
 public:
  RestoreProcess(std::shared_ptr<context::Context> ctx, restore_ckpt::RestoreCheckpoint checkpoint,
                 restore_object::RstObj root, const std::vector<std::string>& paths, RestoreParams params);
  static std::shared_ptr<RestoreProcess> new_(std::shared_ptr<context::Context> ctx,
                                              restore_ckpt::RestoreCheckpoint checkpoint, restore_object::RstObj root,
                                              const std::vector<std::string>& paths, RestoreParams params) {
    return std::make_shared<RestoreProcess>(std::move(ctx), std::move(checkpoint), std::move(root), paths,
                                            std::move(params));
  }

  RwLockRstMaps& maps() { return maps_; }
  const RestoreParams& params() const { return params_; }
  const std::shared_ptr<context::Context>& ctx() const { return ctx_; }

  // ---- objects
  // Hangs the object under its parent folder (dummy folders first for skipped ancestors,
  // outermost first) and returns the parent's path.
  boost::asio::awaitable<infra::Expected<std::string, error::Error>> process_new_obj(
      pipedefs::ObjectInfo info, std::string cookie, std::string leading_path,
      std::optional<std::vector<restore_object::ComponentData>> components,
      std::optional<restore_object::Permit> permit);
  // A duplicate path is a warning and success.
  boost::asio::awaitable<infra::Status<error::Error>> plumb_object(restore_object::RstObj handle);
  boost::asio::awaitable<infra::Status<error::Error>> process_attribute(pipedefs::AttrInfo info);
  // The folder's listing has ended; finished folders retire bottom-up.
  boost::asio::awaitable<void> process_done_listing(std::string path);
  // The listing task has ended: every child queue still open ends.
  void process_done_new_objs();

  // ---- errors
  // Delivers the error on the queues its level names. Never waits for a consumer: bounded
  // deliveries run in detached tasks.
  boost::asio::awaitable<void> process_error(pipedefs::RestorePipeError e);
  // True once a restore-level error was routed.
  bool fatal_error() const { return fatal_mark_.load(std::memory_order_acquire); }
  // A component's error found by the listing.
  boost::asio::awaitable<void> add_component_error(std::string container, std::string name, error::Error e);

  // ---- decompressed blocks
  // Hands a file block to its object's queue; once the object has every listed block its
  // block sender goes, so the queue ends after the last one. No queue for the path (or a
  // path error already routed) gives the block's memory back and returns the error; a
  // refused send is the object's business, not an error here.
  boost::asio::awaitable<infra::Status<error::Error>> process_block(pipedefs::DataBlock block);
  // Hands a component block to its container's component queue; a refusal (no container, a
  // component error already routed, an unknown or closed component) is returned, and the
  // block's memory goes back with the dropped block.
  boost::asio::awaitable<infra::Status<error::Error>> send_component_block(std::string container, std::string name,
                                                                           pipedefs::DataBlock block);

 private:
  boost::asio::awaitable<void> process_restore_level(const pipedefs::RestorePipeError& e);
  boost::asio::awaitable<void> process_error_for_path(const std::string& path, const pipedefs::RestorePipeError& e);
  infra::Status<error::Error> process_error_for_attribute(const std::string& path, const pipedefs::RestorePipeError& e);
  boost::asio::awaitable<void> process_error_for_component(const std::string& container, const std::string& name,
                                                           const pipedefs::RestorePipeError& e);
  template <class T>
  void spawn_delivery(std::string path, Tx<T> tx, error::Error e, const char* op, const char* channel_type);

  std::shared_ptr<context::Context> ctx_;
  restore_ckpt::RestoreCheckpoint checkpoint_;
  RestoreParams params_;
  RwLockRstMaps maps_;
  std::atomic<bool> fatal_mark_{false};
};

}  // namespace syncer::rst::restore_process
