#pragma once
// The object-start stage: gathers the checksummed work of a session into batches by
// weight and hold time, asks the data service per batch which blocks it already holds,
// then hands the deduplicated work to the hash-cache commit and commit stages and the
// rest to compression. New files reach it on a queue of their own and travel in the next
// batch; their waiters get the object cookie.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "qnspec/objstart.h"
#include "syncer/context/clients.h"
#include "syncer/bkp/batch/mod.h"
#include "syncer/bkp/pipe/objstart_feed.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::pipe::objstart {

// A storage-service handle answered in process instead of by the REST client pool: object
// start asks it directly, once per batch, without the retry loop (its error is the batch's).
class ObjStartSubstitute : public context::QnApi {
 public:
  std::string get_interface_name() const override { return {}; }
  std::string get_interface_uniqid() override { return {}; }
  std::optional<context::HttpClientStats> http_stats() const override { return std::nullopt; }
  virtual boost::asio::awaitable<infra::Expected<qnspec::objstart::ObjStartRsp, error::Error>> object_start(
      const qnspec::objstart::ObjStartReq& req) = 0;
};

// Both input queues hold this many items.
inline constexpr size_t kQueueCapacity = 40;

class ObjStartStage {
 public:
  template <class T>
  using Sender = infra::sync::mpsc::Sender<T>;

  struct Inputs {
    Sender<StartFeed> main;
    Sender<StartFeed> new_file;
  };

  // Creates both queues and starts the new-file and main workers; neither is waited for.
  static Inputs start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
                      Sender<batch::Batch> batch_tx, Sender<batch::hc::HCCommitList> hc_tx,
                      Sender<batch::commit::CommitFeed> commit_tx);
  // The stage table's row: reads the compression, hash-cache commit and commit senders
  // from the wiring and stores the two input senders.
  static infra::Expected<infra::Unit, error::Error> start_stage(pipeline::StageStart a);

  // One gathering into a normal and a cloud-only batch (two ids taken either way); only
  // batches that received something come back, the normal one first.
  static std::vector<batch::Batch> create_batch(std::vector<StartFeed> items, uint64_t batch_time);

  // The object-start call of one batch, then the application of its answer.
  static boost::asio::awaitable<infra::Expected<batch::ProbeResult, error::Error>> object_start(
      std::shared_ptr<context::Context> ctx, batch::Batch& b, uint64_t parent_weight);

  // The flag the request is built with, or the recorded disconnect error (with the abort
  // hint) when a normal batch may neither use the cache server nor fall back.
  static infra::Expected<bool, error::Error> cache_sync_flag(const context::Context& ctx, bool cloud_only);
};

}  // namespace syncer::bkp::pipe::objstart
