#pragma once
// The fields of an operation context. Internal to the context's own sources.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infra/mem.h"
#include "infra/runtime.h"
#include "infra/sync/once_cell.h"
#include "infra/sync/oneshot.h"
#include "infra/sync/rwlock.h"
#include "infra/sync/semaphore.h"
#include "qnspec/sync_config.h"
#include "qnspec/snapshot.h"
#include "syncer/context/context.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/rst/fileio.h"
#include "syncer/stats.h"

namespace syncer::context {

struct Context::Impl {
  Impl(infra::runtime::SpannedRuntime rt, TaskParams p, std::shared_ptr<ActiveSession> s,
       std::shared_ptr<infra::runtime::CpuPool> pool, infra::mem::Allocator a)
      : runtime(std::move(rt)), params(std::move(p)), session(std::move(s)), cpu_pool(std::move(pool)),
        allocator(std::move(a)) {}

  infra::runtime::SpannedRuntime runtime;
  const TaskParams params;
  std::shared_ptr<ActiveSession> session;
  mutable std::mutex cpu_mu;  // guards cpu_pool once built
  mutable std::shared_ptr<infra::runtime::CpuPool> cpu_pool;
  infra::mem::Allocator allocator;

  infra::sync::OnceCell<std::string> snapshot_id;
  infra::sync::OnceCell<std::string> checksum_algo;
  infra::sync::OnceCell<qnspec::snapshot::ResyncInfo> resync_info;
  infra::sync::OnceCell<error::Error> job_aborted;
  infra::sync::OnceCell<error::Error> err;
  infra::sync::OnceCell<bool> err_reported;
  std::mutex hc_gen_mu;  // guards hc_gen_incremented; nothing waits while holding it
  bool hc_gen_incremented = false;
  mutable infra::sync::Semaphore hc_gen_lock{1};
  infra::sync::OnceCell<std::shared_ptr<rst::fileio::WeightedFileAllocator>> file_allocator;
  mutable observe::SyncerStatValues stats;
  infra::sync::OnceCell<qnspec::cset::GetSyncConfigRsp> sync_config;
  mutable infra::sync::RwLock<uint32_t> cloud_retry_duration{0u};  // ms, 0 no override
  mutable infra::sync::RwLock<uint32_t> qn_retry_duration{0u};     // ms, 0 no override

  std::mutex tasks_mu;  // guards tasks_started; nothing waits while holding it
  bool tasks_started = false;

  // Closed when the context goes: waiters holding it only weakly wake and leave.
  std::mutex life_mu;
  std::vector<infra::sync::oneshot::Sender<infra::Unit>> life_tx;
  infra::sync::oneshot::Receiver<infra::Unit> on_drop() {
    auto [tx, rx] = infra::sync::oneshot::channel<infra::Unit>();
    std::lock_guard lk(life_mu);
    life_tx.push_back(std::move(tx));
    return std::move(rx);
  }
};

}  // namespace syncer::context
