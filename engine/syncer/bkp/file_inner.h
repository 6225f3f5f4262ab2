#pragma once
// The engine's handle on one object being backed up (a regular file, a container body,
// a folder or a link): block size, batch weight and compression fixed at opening, the
// object cookie from registration, the blocks, special ranges and attributes written,
// the file's first error and its release of the session's open-file count.
//
// Handles are shared: the service's copy and every item of the file still in the
// pipeline hold one. The service's calls run on its own thread and never wait; the
// submits run as tasks on the engine runtime.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "hc/hc.h"
#include "infra/expected.h"
#include "infra/mem.h"
#include "infra/sync/once_cell.h"
#include "infra/sync/rwlock.h"
#include "qnspec/special_chunk.h"
#include "syncer/bkp/file.h"
#include "syncer/bkp/file_args.h"
#include "syncer/bkp/params.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/bkp/types.h"
#include "syncer/error.h"
#include "syncer/workload.h"
#include "waitg/waitgroup.h"

namespace qnspec::cset {
struct GetSyncConfigRsp;
}

namespace syncer::bkp::file {

using AttrMap = std::map<std::string, AttrValue>;

// The compression of a file: the workload rule for the workload kinds that have one,
// else the first extension rule holding the lower-cased extension, else the default.
// An empty sync method gives "" and 0.
std::pair<std::string, int32_t> choose_compression(const qnspec::cset::GetSyncConfigRsp& cfg, WorkloadType workload,
                                                   std::string_view sync_method, std::string_view path);

class FileInner final : public BackupFile, public std::enable_shared_from_this<FileInner> {
 public:
  // Opens the handle; the sync configuration must be loaded (100068).
  static infra::Expected<FilePtr, error::Error> new_(SharedPath path, std::shared_ptr<context::Context> ctx,
                                                     waitg::waitgroup::WaitGroup backup_wg,
                                                     pipe::pipeline::Pipeline pipeline, FileArgs args,
                                                     std::shared_ptr<hc::HCache> hc, hc::SharedManager hcm,
                                                     AttrMap attrs = {});

  // Opens the handle and registers it with the object-start stage, which answers with
  // the object cookie. On success the caller counts the file in the session.
  static boost::asio::awaitable<infra::Expected<FilePtr, error::Error>> start_file(
      pipe::pipeline::Pipeline pipeline, waitg::waitgroup::WaitGroup backup_wg, std::shared_ptr<hc::HCache> hc,
      SharedPath path, std::shared_ptr<context::Context> ctx, hc::SharedManager hcm, FileArgs args);

  // A whole small file in one call: attributes, then one blob item, then the commit's
  // answer. The handle lives only for the call.
  static boost::asio::awaitable<UnitResult> backup_blob(pipe::pipeline::Pipeline pipeline,
                                                        waitg::waitgroup::WaitGroup backup_wg, SharedPath path,
                                                        std::shared_ptr<context::Context> ctx, hc::SharedManager hcm,
                                                        FileArgs args, std::optional<infra::mem::Block> data,
                                                        AttrMap attrs, ChecksumMap cksum);

  // --- the C interface's view
  infra::Expected<infra::Unit, error::Error> write(uint64_t offset, infra::mem::Buffer buf, bool cloud_only) override;
  infra::Expected<infra::Unit, error::Error> write_attributes(AttrMap attrs) override;
  void update_stat(observe::SyncerStat s) override;
  uint64_t file_id() const override { return file_id_; }
  std::string comp_algo() const override { return comp_algo_; }
  int64_t comp_level() const override { return comp_level_; }
  std::string sync_method() const override { return sync_method_; }
  std::string path() const override { return *path_; }

  // Hands one block to the pipeline without waiting; the block is the file's whatever
  // the result.
  UnitResult write_block(uint64_t off, infra::mem::Block block, bool cloud_only);
  UnitResult validate_write_offset(uint64_t off) const;
  // Values up to the configuration's small-attribute size stay on the file for the
  // commit; larger ones travel through the pipeline, or are refused without allow_large.
  UnitResult write_attributes(AttrMap attrs, bool skip_batch_wait, bool allow_large);
  AttrMap get_attributes_to_commit() const;
  size_t get_attributes_count() const;

  // A special range, cut into pieces of at most half the special limit.
  boost::asio::awaitable<UnitResult> write_special(qnspec::special_chunk::SpecialChunk chunk);
  UnitResult validate_write_special_size(uint64_t size) const;
  boost::asio::awaitable<UnitResult> write_special_internal(qnspec::special_chunk::SpecialChunk chunk);

  // Reports the error to the context and keeps the first one; returns the reported one.
  error::Error set_error(error::Error e);
  std::optional<error::Error> fatal_or_file_error() const;
  std::optional<error::Error> inner_error() const { return error_.cloned(); }

  // Waits for the file's items in the pipeline and for a commit already under way,
  // then releases the session unit unless the commit released it.
  boost::asio::awaitable<void> close();

  // --- commit, folders, links and deletions
  // Waits for the writes, commits the file and releases the session unit (whatever the
  // outcome, unless a close came first, which fails the commit).
  boost::asio::awaitable<UnitResult> commit(FileStat stat);
  boost::asio::awaitable<UnitResult> commit_inner(FileStat stat);
  // One folder: its attributes (large ones travel first), one commit item, the answer.
  static boost::asio::awaitable<UnitResult> create_folder(std::shared_ptr<context::Context> ctx,
                                                          waitg::waitgroup::WaitGroup backup_wg,
                                                          pipe::pipeline::Pipeline pipeline, hc::SharedManager hcm,
                                                          SharedPath path, FileArgs args, AttrMap attrs,
                                                          bool skip_batch_wait);
  // A folder and a link in one commit item; `target` is the link's raw target bytes.
  static boost::asio::awaitable<UnitResult> create_folder_with_symlink(
      std::string target, FileArgs folder_args, FileArgs link_args, SharedPath folder_path,
      std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGroup backup_wg,
      pipe::pipeline::Pipeline pipeline, hc::SharedManager hcm, AttrMap folder_attrs, SharedPath link_path,
      AttrMap link_attrs);
  // Which entry a single deletion removes: a file goes through the hash-cache delete
  // queue, a folder or a link straight to the commit queue.
  enum class DeleteKind : uint8_t { File, Folder, Symlink };
  // The service's answer for the path, or the error sent for it.
  static boost::asio::awaitable<DeleteResult> delete_entry(DeleteKind kind, SharedPath path,
                                                           std::shared_ptr<context::Context> ctx,
                                                           waitg::waitgroup::WaitGroup backup_wg,
                                                           pipe::pipeline::Pipeline pipeline, hc::SharedManager hcm,
                                                           FileStat stat, std::string sync_method, AttrMap attrs);
  // Both answers, folder first.
  static boost::asio::awaitable<infra::Expected<std::pair<qnspec::obj::DeleteObjRsp, qnspec::obj::DeleteObjRsp>,
                                                error::Error>>
  delete_folder_with_symlink(SharedPath folder_path, FileStat folder_stat, AttrMap folder_attrs,
                             SharedPath link_path, FileStat link_stat, AttrMap link_attrs,
                             std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGroup backup_wg,
                             pipe::pipeline::Pipeline pipeline, hc::SharedManager hcm);
  // Sets the committed flag; true for the call that set it, which releases the unit.
  bool set_committed() { return committed_.set(true); }
  bool is_committed() const { return committed_.has_value(); }

  uint64_t blocksz() const { return blocksz_; }
  uint64_t block_weightage() const { return block_weightage_; }
  int32_t comp_level_value() const { return comp_level_; }
  const SharedPath& shared_path() const { return path_; }
  const std::shared_ptr<context::Context>& ctx() const { return ctx_; }
  const std::shared_ptr<hc::HCache>& hc() const { return hc_; }
  const hc::SharedManager& hcm() const { return hcm_; }
  const pipe::pipeline::Pipeline& pipeline() const { return pipeline_; }
  waitg::waitgroup::WaitGroup wg() const { return wg_; }
  waitg::waitgroup::WaitGroup backup_wg() const { return backup_wg_; }
  std::optional<std::string> obj_cookie() const { return obj_cookie_.cloned(); }
  void set_obj_cookie(std::string c) { (void)obj_cookie_.set(std::move(c)); }
  infra::sync::RwLock<FileStat>& stat() const { return *stat_; }
  // FileArgs' debug form of the opening arguments.
  const std::string& args_debug() const { return args_debug_; }

  struct Private;  // keeps the constructor to new_
  FileInner(Private, uint64_t file_id, SharedPath path, std::string sync_method, uint64_t blocksz,
            uint64_t block_weightage, std::string comp_algo, int32_t comp_level, std::shared_ptr<context::Context> ctx,
            FileStat stat, pipe::pipeline::Pipeline pipeline, std::shared_ptr<hc::HCache> hc, hc::SharedManager hcm,
            waitg::waitgroup::WaitGroup backup_wg, AttrMap attrs, std::string args_debug);

 private:
  // 100035 for a file whose sync method gives no block size; none otherwise.
  std::optional<error::Error> no_block_size(std::string_view op) const;

  const uint64_t file_id_;
  const SharedPath path_;
  const std::string sync_method_;
  const uint64_t blocksz_;
  const uint64_t block_weightage_;
  const std::string comp_algo_;
  const int32_t comp_level_;
  const std::shared_ptr<context::Context> ctx_;
  const std::shared_ptr<infra::sync::RwLock<FileStat>> stat_;
  const pipe::pipeline::Pipeline pipeline_;
  const std::shared_ptr<hc::HCache> hc_;
  const hc::SharedManager hcm_;
  waitg::waitgroup::WaitGroup wg_;
  waitg::waitgroup::WaitGroup backup_wg_;
  waitg::waitgroup::WaitGroup commits_;  // commits under way; a close waits for them
  mutable std::mutex attrs_mu_;
  AttrMap attrs_;
  infra::sync::OnceCell<std::string> obj_cookie_;
  infra::sync::OnceCell<bool> short_block_written_;
  infra::sync::OnceCell<bool> committed_;
  infra::sync::OnceCell<error::Error> error_;
  const std::string args_debug_;
};

}  // namespace syncer::bkp::file
