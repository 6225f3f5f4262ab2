#pragma once
// The engine's backup session of one backup set: the started operation context, the
// pipeline, the count of open files and folder operations, and the set-once slot of
// the hash-cache manager. It opens the snapshot on the control service, chooses each
// file's sync method, reports resync stages and commits the snapshot once every block
// is accounted for.
//
// Every command holds its own share of the session; the parts are shared by all of them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hc/hc.h"
#include "infra/expected.h"
#include "infra/sync/once_cell.h"
#include "qnspec/cset.h"
#include "qnspec/secret_string.h"
#include "qnspec/snapshot.h"
#include "syncer/bkp/backup.h"
#include "syncer/bkp/container_inner.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/hcutils_map.h"
#include "syncer/bkp/params.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace infra::runtime {
class SpannedRuntime;
}
namespace syncer::context {
class Context;
}

namespace syncer {
struct HCacheType;
}

namespace syncer::bkp::backup {

struct HcmSetup;
struct InitMapAnswer;

using HcSlot = std::shared_ptr<infra::sync::OnceCell<hc::SharedManager>>;

class PathRules;

class BackupInner final : public Backup {
 public:
  using UnitResult = infra::Expected<infra::Unit, error::Error>;

  BackupInner(std::shared_ptr<context::Context> ctx, pipe::pipeline::Pipeline pipeline,
              waitg::waitgroup::WaitGroup outstanding_files, HcSlot hc_manager);
  ~BackupInner() override;

  // Builds the context, starts its server session and builds the pipeline. A stage
  // that does not start ends the server session's background work (the session itself
  // stays the caller's to end) and lets the context go.
  static boost::asio::awaitable<infra::Expected<std::shared_ptr<BackupInner>, error::Error>> with_context(
      BackupParams params, infra::runtime::SpannedRuntime rt,
      const pipe::pipeline::StageTable& stages = pipe::pipeline::production_stage_table());

  // Opens the snapshot, keeps its facts in the context (first values stay) and checks
  // the skip-blob toggle against the backup set.
  boost::asio::awaitable<infra::Expected<qnspec::snapshot::StartSnapRsp, error::Error>> start();
  boost::asio::awaitable<infra::Expected<qnspec::cset::GetCsetAttrRsp, error::Error>> get_cset_attr(
      std::vector<std::string> names, std::string page_token);

  // Waits for the open work, shuts the pipeline, checks the block counters, commits the
  // hash cache and then the snapshot.
  boost::asio::awaitable<infra::Expected<qnspec::snapshot::CommitSnapRsp, error::Error>> commit(
      int64_t custom_ts, int64_t utc_off, std::vector<std::string> tags,
      std::vector<std::pair<std::string, std::vector<uint8_t>>> event_attrs);
  boost::asio::awaitable<infra::Expected<qnspec::snapshot::CommitSnapRsp, error::Error>> commit_inner(
      int64_t custom_ts, int64_t utc_off, std::vector<std::string> tags,
      std::vector<std::pair<std::string, std::vector<uint8_t>>> event_attrs);
  UnitResult assert_backup_equation() const;

  boost::asio::awaitable<UnitResult> update_resync(std::string stage);
  // The first manager stays; a later one is dropped with 100073.
  UnitResult set_hc_manager(hc::SharedManager hcm);

  // --- hash-cache set-up (one per session) and the per-file cache
  // Creates the manager of the chosen kind (cleaned and made again once when the cache is
  // damaged) and decides whether it must be refilled from the listing. Installs nothing.
  boost::asio::awaitable<infra::Expected<HcmSetup, error::Error>> init_hc_manager(HCacheType hctype);
  // Deletes the set's cache and map checkpoint and creates an empty manager.
  infra::Expected<hc::SharedManager, error::Error> reinit_hcm(const HCacheType& hctype);
  boost::asio::awaitable<UnitResult> init_hcm(HCacheType hctype);
  // Answers at once with the rebuild stream; its producer installs the manager when done.
  static boost::asio::awaitable<infra::Expected<InitMapAnswer, error::Error>> init_map(
      std::shared_ptr<BackupInner> self, HCacheType hctype, std::vector<std::string> include_attrs,
      bool force_smap_download);
  boost::asio::awaitable<std::string> get_hcache_file_name(std::string path);
  boost::asio::awaitable<infra::Expected<std::string, error::Error>> rebuild_file_hc(std::string path);

  // --- attributes of the backup set and of the started snapshot
  // Refuses the names the engine keeps for itself (100035); nothing is sent then.
  boost::asio::awaitable<UnitResult> set_cset_attr(std::vector<std::pair<std::string, std::vector<uint8_t>>> attrs);
  boost::asio::awaitable<UnitResult> set_snapshot_attr(std::vector<std::pair<std::string, std::vector<uint8_t>>> attrs);
  // The page's attributes; 100070 when one is not inline (no partial page).
  boost::asio::awaitable<infra::Expected<qnspec::snapshot::SnapshotAttrPage, error::Error>> get_snapshot_attr(
      std::vector<std::string> names, std::string page_token);

  // Ends the server session (refused while paused); the session counts as ended
  // whatever the service answered.
  boost::asio::awaitable<UnitResult> end(int8_t state);
  // Marks the job aborted and waits for the pipeline to end.
  boost::asio::awaitable<void> abort();
  boost::asio::awaitable<qnspec::SecretString> get_access_token() const;
  boost::asio::awaitable<void> set_qn_retry_duration(uint32_t ms);

  std::shared_ptr<context::Context> ctx() const { return ctx_; }
  const pipe::pipeline::Pipeline& pipeline() const { return pipeline_; }
  waitg::waitgroup::WaitGroup outstanding_files() const { return outstanding_files_; }
  const HcSlot& hc_slot() const { return hc_manager_; }
  std::optional<hc::SharedManager> hc_manager() const { return hc_manager_->cloned(); }

  // --- entries: files, blobs, containers, folders, links and deletions. Each counts
  // once in outstanding_files() while it is open or waits for the commit stage.
  boost::asio::awaitable<infra::Expected<file::FilePtr, error::Error>> start_file(SharedPath path, FileArgs args);
  boost::asio::awaitable<UnitResult> backup_blob(SharedPath path, FileArgs args, std::optional<infra::mem::Block> data,
                                                 file::AttrMap attrs, ChecksumMap cksum);
  boost::asio::awaitable<infra::Expected<container::ContainerPtr, error::Error>> start_container(SharedPath path);
  boost::asio::awaitable<UnitResult> create_folder(SharedPath path, FileArgs args, file::AttrMap attrs,
                                                   bool skip_batch_wait);
  // `target` is the link's raw target bytes.
  boost::asio::awaitable<UnitResult> create_folder_with_symlink(SharedPath folder_path, SharedPath link_path,
                                                                std::string target, FileArgs folder_args,
                                                                FileArgs link_args, file::AttrMap folder_attrs,
                                                                file::AttrMap link_attrs);
  // `prev` carries the entry's previous size, disk usage and time (its prev_* fields).
  boost::asio::awaitable<UnitResult> delete_file(SharedPath path, std::string sync_method, file::AttrMap attrs,
                                                 FileStat prev);
  boost::asio::awaitable<UnitResult> delete_folder(SharedPath path, file::AttrMap attrs, FileStat prev);
  boost::asio::awaitable<UnitResult> delete_symlink(SharedPath path, file::AttrMap attrs, FileStat prev);
  boost::asio::awaitable<UnitResult> delete_folder_with_symlink(SharedPath folder_path, FileStat folder_prev,
                                                                file::AttrMap folder_attrs, SharedPath link_path,
                                                                FileStat link_prev, file::AttrMap link_attrs);
  // The listing a corrupt per-file cache is rebuilt from (the service's by default).
  void set_file_rebuild_lister(hcutils::Lister lister) { rebuild_lister_ = std::move(lister); }

  // --- the C interface's view
  std::string get_sync_method(const std::string& path, FileStat stat,
                              const std::optional<std::string>& prev_sync_method, bool no_blob) override;
  Stats stats() const override;
  State state() const override;
  infra::stats::CacheStatus cache_status() const override;
  std::map<std::string, uint64_t> get_probe_deduped_sync_method_map() const override;
  std::vector<std::string> get_inuse_nwinterfaces() const override;
  std::optional<qnconnector::NWInterface> get_data_network_interface() const override;
  std::optional<qnconnector::NWInterface> get_meta_network_interface() const override;
  uint64_t max_small_attr_size() const override;
  void pause() override;
  void resume() override;
  void refresh_bwlimit(uint64_t bytes_per_second) override;
  void free_mem(infra::mem::Buffer buf) override;
  void update_stat(observe::SyncerStat s) override;
  error::Error report_error(error::Error e) override;

 private:
  boost::asio::awaitable<UnitResult> validate_skip_blob_hcache_toggle();
  const PathRules& path_rules() const;

  std::shared_ptr<context::Context> ctx_;
  pipe::pipeline::Pipeline pipeline_;
  waitg::waitgroup::WaitGroup outstanding_files_;
  HcSlot hc_manager_;
  // Held while a hash-cache set-up runs (for init_map, until its producer ends).
  std::atomic<bool> hc_setup_running_{false};
  friend class HcSetupClaim;
  // Compiled once from the installed configuration, on first use.
  mutable infra::sync::OnceCell<std::shared_ptr<const PathRules>> path_rules_;
  hcutils::Lister rebuild_lister_ = hcutils::default_lister();
};

// The stage table new sessions start: the production one unless a test installed
// another (an empty pointer puts the production one back). Nothing in the library
// installs one.
void install_stage_table(std::shared_ptr<const pipe::pipeline::StageTable> table);
std::shared_ptr<const pipe::pipeline::StageTable> session_stage_table();

}  // namespace syncer::bkp::backup
