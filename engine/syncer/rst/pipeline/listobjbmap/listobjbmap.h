#pragma once
// The object and block-map listing: the one task that drives a restore. For every restore path it pages through the
// snapshot's listing, registers each object with the router (file permits first), hands on its attributes, announces
// each block to the router and sends it to the block-metadata stage, and ends each object's listing on its last page.
// On resume it skips the paths, files and blocks the earlier attempt finished.
//
// The task owns the stage record, its generation counter and one unit of the restore's wait group; when it ends the
// router's object queues close and, with the record, the stage's sender of the block-map queue.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "infra/expected.h"
#include "infra/runtime.h"
#include "infra/sync/channel.h"
#include "qnspec/obj.h"
#include "qnspec/restore_spec.h"
#include "syncer/error.h"
#include "syncer/rd/read_lib_download.h"
#include "syncer/rst/params.h"
#include "syncer/rst/pathkey.h"
#include "syncer/rst/pipedefs.h"
#include "syncer/rst/restore_ckpt.h"
#include "syncer/rst/restore_lib/file_chunk_info.h"
#include "syncer/rst/restore_object.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}
namespace syncer::rst::restore_process {
class RestoreProcess;
}

namespace syncer::rst::pipeline::listobjbmap {

namespace rs = qnspec::restore_spec;

// The listing's checks of one object at a time: chunks contiguous, chunks adding up to the stat's size, nothing left
// open when a restore path ends.
class ListObjValidations {
 public:
  // Adopts the path when no object is open; 100060 when another one is (the path is adopted all the same, the rest
  // kept: the caller resets and calls again).
  infra::Status<error::Error> new_path(std::string path);
  // 100061 once per object for a chunk that does not start where the last one ended; the first chunk's offset is taken
  // as it comes.
  infra::Status<error::Error> validate_offset(uint64_t offset, uint64_t size);
  // 100062 when the chunks seen do not end at `size`.
  infra::Status<error::Error> validate_eof(uint64_t size) const;
  // 100063 when an object is still open at the end of `listed_path`.
  infra::Status<error::Error> validate_no_leftover(std::string listed_path) const;

  const std::string& current_path() const { return current_path_; }

 private:
  std::string current_path_;             // the object whose chunks are arriving; empty: none
  std::optional<uint64_t> next_offset_;  // where the next chunk must start
  uint64_t end_offset_ = 0;              // end of the chunks seen so far
  bool offset_mismatch_ = false;         // 100061 already reported for this object

  // ---- containers
 public:
  // As new_path, for a container's listing item.
  infra::Status<error::Error> new_container(std::string path);
  // Per component id, the chunks must continue the ones seen and end at the stat's size on
  // the component's last item; a mismatch is logged only. Always success.
  infra::Status<error::Error> validate_component(const rs::ListComponentItem& item);

 private:
  struct ComponentCheck {
    std::string name;
    uint64_t expected_size = 0;
    std::optional<uint64_t> next_offset;
    uint64_t end_offset = 0;
    bool offset_mismatch = false;
  };
  std::map<std::string, ComponentCheck> components_;  // by component id
};

using AttrResult = rd::read_lib::BlockResult;
using AttrReceiver = rd::read_lib::BlockReceiver;

class ListObjBMap {
 public:
  using Permit = restore_object::Permit;

  // Spawns the listing task on the context's runtime and returns its handle. The task holds `guard` and `bmap_tx` until
  // it ends. `paths` are the sorted restore paths.
  static infra::runtime::JoinHandle<void> start(
      std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
      std::optional<restore_ckpt::OldCheckpoint> old_checkpoint,
      std::shared_ptr<restore_process::RestoreProcess> router, infra::sync::mpsc::Sender<pipedefs::ObjectBMap> bmap_tx,
      std::vector<std::string> paths, std::optional<std::vector<std::string>> include_attrs,
      std::optional<std::vector<std::string>> exclude_attrs, const RestoreParams& params);

  ListObjBMap(std::shared_ptr<context::Context> ctx, std::optional<restore_ckpt::OldCheckpoint> old_checkpoint,
              std::shared_ptr<restore_process::RestoreProcess> router,
              infra::sync::mpsc::Sender<pipedefs::ObjectBMap> bmap_tx, std::vector<std::string> paths,
              std::optional<std::vector<std::string>> include_attrs,
              std::optional<std::vector<std::string>> exclude_attrs, RestoreParams params);
  ListObjBMap(const ListObjBMap&) = delete;
  ListObjBMap& operator=(const ListObjBMap&) = delete;

  // The listing task's body: process, then the end of the router's object queues.
  static boost::asio::awaitable<void> run(std::unique_ptr<ListObjBMap> self, waitg::waitgroup::WaitGuard guard);
  // Lists every restore path; `generation` numbers the blocks sent (the first gets 1).
  boost::asio::awaitable<void> process(uint64_t& generation);
  // True when the restore must stop: the job was aborted (routed once as "Job Aborted!") or a restore-level error is
  // recorded.
  boost::asio::awaitable<bool> restore_aborted();

  // The object's permits from the context's pool (none without a pool), waiting for them.
  boost::asio::awaitable<std::optional<Permit>> reserve_file_permit(const qnspec::obj::QnObjectStat& stat);
  // The object's last page: its page position for the checkpoint (not at file or container level), its listing-done
  // mark, and a file's block stream closed when nothing is pending. A missing queue is routed as the path's error.
  boost::asio::awaitable<void> handle_last_for_object(std::string path, std::string cookie, std::string leading_path,
                                                      bool is_folder);
  // Hands the object's listed attributes to the router: ids registered first, small ones queued at once, block-stored
  // ones downloaded by two detached tasks; the first attribute in error drops them all and is routed at attribute
  // level.
  boost::asio::awaitable<void> process_attrs(const std::string& path,
                                             std::optional<std::vector<rs::ListAttrsResponse>> attrs);
  // The attributes of a resumed in-flight file whose page carried none, listed again.
  boost::asio::awaitable<void> fetch_and_process_attrs_for_checkpoint(const rs::ListResponseItem& item);

  // None for a successful item; else 100044 for a path the service did not find, 100029 with the service's message, or
  // 100029 "Unknown fetch quennar error on path".
  static std::optional<error::Error> record_error(const rs::ListResponseItem& item);
  // Routes the error at attribute level of the path and waits for the routing.
  static boost::asio::awaitable<void> propagate_attr_level_error(
      std::shared_ptr<restore_process::RestoreProcess> router, std::string path, error::Error e);
  // Receives the downloaded block-stored attributes of one object and hands each to the router; the first error is
  // routed and ends the task.
  static boost::asio::awaitable<void> process_downloaded_attrs(std::string path, AttrReceiver rx,
                                                               std::shared_ptr<restore_process::RestoreProcess> router,
                                                               std::shared_ptr<context::Context> ctx);

 private:
  // One restore path, page by page; false when the listing must end.
  boost::asio::awaitable<bool> process_path(const std::string& restore_path, uint64_t& generation);
  boost::asio::awaitable<void> download_large_attrs(std::string path, std::vector<rs::ListAttrsResponse> large);
  boost::asio::awaitable<void> route_path_error(const std::string& path, error::Error e);
  boost::asio::awaitable<void> route_restore_error(error::Error e);
  rs::ListObjectsRequest page_request(const std::string& path, const std::string& cookie) const;

  std::shared_ptr<context::Context> ctx_;
  std::optional<restore_ckpt::OldCheckpoint> old_checkpoint_;
  std::shared_ptr<restore_process::RestoreProcess> router_;
  infra::sync::mpsc::Sender<pipedefs::ObjectBMap> bmap_tx_;  // "blkmeta_cache", one record per block
  std::vector<std::string> paths_;
  std::optional<std::vector<std::string>> include_attrs_;
  std::optional<std::vector<std::string>> exclude_attrs_;
  RestoreParams params_;
  std::optional<std::string> current_folder_;  // last folder reported to the router as being listed
  std::string snapshot_id_;
  bool attrs_handled_ = false;  // the in-flight attribute re-fetch happens at most once per run

  // ---- containers and the resumed folder listing (listobjbmap_container.cpp, listobjbmap_resume.cpp)
 public:
  // One page item of a container: gathered in the container's state, the whole container
  // emitted once on its last page. `listed_path` is the restore path being listed; it is the
  // container's parent path in its record and in its checkpoint positions.
  boost::asio::awaitable<void> handle_container_item(const rs::ListResponseItem& item, const std::string& cookie,
                                                     const std::string& listed_path, uint64_t& generation);
  // True for a container outside the include set (by its last path component, `names` being
  // the containers still expected) or finished by the resumed container-level attempt.
  bool should_skip_container(const rs::ListResponseItem& item,
                             const std::optional<std::set<std::string>>& names) const;
  // Registers the container with its components (first-seen order) and sends their chunks,
  // or, for a container listed with an error, routes that error at path level.
  boost::asio::awaitable<void> create_and_emit_container(pipedefs::ContainerState container,
                                                         std::string restore_path, uint64_t& generation);
  // Component errors to the router; every chunk of the others as one record, numbered by
  // the listing's generation counter. A closed queue fails the restore (100028).
  boost::asio::awaitable<void> send_component_chunks_to_pipeline(const pipedefs::ContainerState& container,
                                                                 uint64_t& generation);
  // A listed item of a container, unless skipped; true when it was the last item of the last
  // container still expected, and the listing stops.
  boost::asio::awaitable<bool> process_container_item(const rs::ListResponseItem& item, const std::string& cookie,
                                                      const std::string& listed_path, uint64_t& generation);
  // Lists from the checkpoint's resume path up to its leading path and registers again the
  // folders that were in flight, with their attributes and last-page steps. Sends no block.
  boost::asio::awaitable<void> process_checkpointed_folder(uint64_t& generation);

 private:
  void check_components(const std::string& path, const rs::ListResponseItem& item, pipedefs::ContainerState& state);

  ListObjValidations container_checks_;  // the container being listed and its components' chunks
  std::map<std::string, pipedefs::ContainerState, pathkey::Less> containers_;  // gathered until their last page
  std::optional<std::set<std::string>> required_containers_;  // names still expected; none: no limit
  bool containers_complete_ = false;                           // every required container was listed
};

}  // namespace syncer::rst::pipeline::listobjbmap
