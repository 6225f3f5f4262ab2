#pragma once
// The engine's single door for queued work: each submitted command runs as its
// own task on the process-wide runtime, and its answer goes, tagged with the
// caller's request id, onto a bounded response queue that the caller drains.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/runtime.h"
#include "ipc_cmd.h"
#include "ipc_cmd_rsp.h"
#include "response_queue.h"
#include "syncer/error.h"

namespace syncer_ipc::dispatcher {

using Queue = ResponseQueue<IpcResponse>;

class Dispatcher {
 public:
  // Opens the job span, registers the panic hook, takes the process-wide
  // runtime (built by the first dispatcher with its thread counts) and makes
  // a response queue of capacity `cap`.
  static infra::Expected<std::unique_ptr<Dispatcher>, syncer::error::Error> new_(
      uint32_t io_threads, uint32_t blocking_threads, uint32_t cap, uint64_t job_id,
      std::string_view operation);

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // A handle on the same runtime and span, for sessions that commands create.
  infra::runtime::SpannedRuntime runtime() const { return rt_; }

  // Starts the command as a task and returns without waiting for it. A restore
  // object command runs on the calling thread up to its first wait, so when its
  // item is ready its answer is queued before this returns. After shutdown()
  // this stops the process (the caller's contract).
  void submit(IpcRequest req);

  // Answers `reqid` with an error without running a command: an export that
  // refused its input (after releasing what it consumed). Queued like an answer.
  void answer_error(uint64_t reqid, syncer::error::Error e);

  // Blocks until an answer is available; the shutdown mark {DispatcherShutdown,
  // reqid 0} once the queue is closed and drained.
  IpcResponse response();

  // Answers held in the queue (0..cap).
  uint64_t ipc_channel_len();

  // Drops the dispatcher's own sending end; the queue closes once every task
  // started before has answered.
  void shutdown();

  ~Dispatcher();

  struct Executors;

 private:
  Dispatcher(infra::runtime::SpannedRuntime rt, Queue::Sender tx, Queue::Receiver rx);

  infra::runtime::SpannedRuntime rt_;
  std::shared_ptr<const Executors> executors_;  // what commands started inline run on
  Queue::Receiver rx_;
  std::mutex tx_mutex_;
  Queue::Sender tx_;  // guarded by tx_mutex_; empty after shutdown()
};

// Library version and build mode logged by every new dispatcher.
inline constexpr std::string_view kLibraryVersion = "v12.28.22";
inline constexpr std::string_view kReleaseMode = "release";

}  // namespace syncer_ipc::dispatcher

// The C handle: storage of its own holding the dispatcher.
struct Dispatcher {
  std::unique_ptr<syncer_ipc::dispatcher::Dispatcher> d;
};
