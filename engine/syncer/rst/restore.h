#pragma once
// A restore as the C interface reaches it: the stream, its objects and their
// components. The restore machinery implements them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/semaphore.h"
#include "syncer/error.h"
#include "syncer/rst/params.h"
#include "syncer/rst/restore_ckpt.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::rst::restore_object {
class ObjCtx;
}

namespace syncer::rst::restore {

class Restore {
 public:
  virtual ~Restore() = default;
  // Logs and marks the restore's job aborted.
  virtual void abort() = 0;
  virtual error::Error report_error(error::Error e) = 0;
};

// The restore one read session's init-restore command makes: its parameters, its checkpoint
// writer and file name, and the work counter of the stages that start launches.
class RestoreJob : public Restore {
 public:
  // Fails with the context's read-parameter error outside a read session, and with 100035
  // for an ordered container restore or container names without a container restore.
  static infra::Expected<std::unique_ptr<RestoreJob>, error::Error> new_(std::shared_ptr<context::Context> ctx,
                                                                       RestoreParams params);

  void abort() override;
  error::Error report_error(error::Error e) override;

  std::shared_ptr<context::Context> ctx() const { return ctx_; }
  const RestoreParams& params() const { return params_; }
  // "<cset id>-<job id>"; empty without a checkpoint path or with checkpointing off.
  std::string get_checkpoint_file_name() const;
  // Start, clean-up and close work on the writer one at a time under this lock.
  boost::asio::awaitable<infra::sync::Semaphore::Permit> lock_checkpoint();
  restore_ckpt::RestoreCheckpoint& checkpoint() { return checkpoint_; }
  waitg::waitgroup::WaitGroup& wait_group() { return wait_group_; }

  // Deletes the checkpoint file under the checkpoint lock; the state and its task stay.
  boost::asio::awaitable<void> cleanup_checkpoint();
  // Waits, without a time limit, until every pipeline task has ended.
  boost::asio::awaitable<void> wait();
  // Under the checkpoint lock, tells the checkpoint task to exit.
  boost::asio::awaitable<void> end_ckpt();
  // wait, then end_ckpt. Never fails.
  boost::asio::awaitable<void> close();

  // What start hands back: the root folder the service pulls the restore's objects from, and
  // whether a saved checkpoint of an earlier attempt was taken up.
  struct Started {
    std::shared_ptr<restore_object::ObjCtx> root;
    bool resume = false;
  };
  // Checks the paths (100025 before anything starts), takes up a saved checkpoint (a fresh
  // start when there is none or it does not fit), starts the checkpoint task and the four
  // stages (decompression, download, block metadata, listing), and returns once they run.
  boost::asio::awaitable<infra::Expected<Started, error::Error>> start(
      std::vector<std::string> paths, std::optional<std::vector<std::string>> include_attrs,
      std::optional<std::vector<std::string>> exclude_attrs);

  // Path order: component by component, a leading part first; stable.
  static void sort_paths(std::vector<std::string>& paths);
  // Sorted paths of which none lies under another (100025).
  static infra::Status<error::Error> check_restore_path_conflict(const std::vector<std::string>& paths);
  // The distinct keys ascending, then the largest u64; duplicates fail with 100035.
  static infra::Expected<std::vector<uint64_t>, error::Error> validate_and_process_est_dist_keys(
      std::vector<uint64_t> keys);

  RestoreJob(std::shared_ptr<context::Context> ctx, RestoreParams params, std::string file_name,
             restore_ckpt::RestoreCheckpoint checkpoint);

 private:
  std::shared_ptr<context::Context> ctx_;
  RestoreParams params_;
  std::string checkpoint_file_name_;
  infra::sync::Semaphore checkpoint_lock_{1};
  restore_ckpt::RestoreCheckpoint checkpoint_;
  waitg::waitgroup::WaitGroup wait_group_;
};

}  // namespace syncer::rst::restore

namespace syncer::rst::restore_object {

class ObjCtx {
 public:
  virtual ~ObjCtx() = default;
  virtual error::Error report_error(error::Error e) = 0;
};

class ComponentCtx {
 public:
  virtual ~ComponentCtx() = default;
  virtual error::Error report_error(error::Error e) = 0;
};

}  // namespace syncer::rst::restore_object
