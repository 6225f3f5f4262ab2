#pragma once
// The engine's handle of one container being backed up: the started file of the
// container object plus its components, each a small blob that enters the pipeline as
// its own task, with their attributes kept here until the container commit.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "infra/sync/once_cell.h"
#include "syncer/bkp/container.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/bkp/types.h"
#include "waitg/waitgroup.h"

namespace syncer::bkp::container {

class ContainerInner final : public BackupContainer, public std::enable_shared_from_this<ContainerInner> {
 public:
  // The session's start-container operation calls this after the file started, then
  // counts the container in `outstanding`.
  static ContainerPtr with_file(SharedPath path, std::shared_ptr<context::Context> ctx,
                                pipe::pipeline::Pipeline pipeline, waitg::waitgroup::WaitGroup outstanding,
                                file::FilePtr file);

  // --- the C interface's view
  std::string path() const override { return *path_; }
  // Checks on the caller's thread, then one task per component; a failure in the task
  // is recorded on the container and reported by the next call or the commit.
  infra::Expected<infra::Unit, error::Error> write_component_blob(std::string component_id, FileStat stat,
                                                                  file::AttrMap attrs, infra::mem::Buffer buf,
                                                                  ChecksumMap cksum_map,
                                                                  std::string sync_method) override;
  infra::Expected<infra::Unit, error::Error> write_attributes(file::AttrMap attrs) override;
  error::Error report_error(error::Error e) override { return set_error(std::move(e)); }

  // Waits for the component tasks, then sends the container commit. The session unit
  // is released by whichever of a successful commit and close comes first.
  boost::asio::awaitable<UnitResult> commit(ContainerStat stat);
  boost::asio::awaitable<void> close();
  bool is_committed() const { return committed_.has_value(); }

  // An empty map is not stored; a later one replaces an earlier one.
  void store_component_attrs(const std::string& component_id, file::AttrMap attrs);
  std::optional<file::AttrMap> take_component_attrs(const std::string& component_id);
  size_t component_attrs_count(const std::string& component_id) const;

  std::shared_ptr<context::Context> ctx() const { return file_->ctx(); }
  std::optional<std::string> obj_cookie() const { return file_->obj_cookie(); }
  error::Error set_error(error::Error e) { return file_->set_error(std::move(e)); }
  std::optional<error::Error> get_error() const { return file_->inner_error(); }
  const file::FilePtr& file() const { return file_; }
  const SharedPath& shared_path() const { return path_; }

  ContainerInner(SharedPath path, std::shared_ptr<context::Context> ctx, pipe::pipeline::Pipeline pipeline,
                 waitg::waitgroup::WaitGroup outstanding, file::FilePtr file)
      : path_(std::move(path)), ctx_(std::move(ctx)), pipeline_(std::move(pipeline)),
        outstanding_(std::move(outstanding)), file_(std::move(file)) {}

 private:
  static boost::asio::awaitable<void> component_task(ContainerPtr self, infra::mem::Block block, FileStat stat,
                                                     ChecksumMap cksum, std::string component_id,
                                                     std::string sync_method, waitg::waitgroup::WaitGuard guard);

  const SharedPath path_;
  const std::shared_ptr<context::Context> ctx_;
  const pipe::pipeline::Pipeline pipeline_;
  waitg::waitgroup::WaitGroup outstanding_;
  const file::FilePtr file_;
  mutable std::mutex attrs_mu_;
  std::map<std::string, file::AttrMap> component_attrs_;
  infra::sync::OnceCell<bool> committed_;
};

}  // namespace syncer::bkp::container
