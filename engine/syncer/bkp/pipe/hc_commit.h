#pragma once
// The hash-cache commit stage: records the blocks the data service now holds in each
// file's own cache and the small files' checksums in the blob registry. A blob's
// caller is answered only once its registry row is written.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "syncer/bkp/batch/hc.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::pipe::hc_commit {

inline constexpr size_t kQueueCapacity = 20;

// One list from the queue with its id.
struct HCCommitBatch {
  batch::hc::HCCommitList items;
  uint64_t bid = 0;

  static void set_error(HCCommitBatch b, const error::Error& e);
  std::string dump_batch() const;
};

// Who hears the outcome of one hash-cache call.
struct BatchRecord {
  std::vector<std::pair<file::FilePtr, std::optional<DoneReply>>> pairs;

  void send_ok();
  // Every file records the error; a waiting caller sees its reply closed.
  void set_error(const error::Error& e);
};

class HCCommitStage {
 public:
  static infra::sync::mpsc::Sender<batch::hc::HCCommitList> start(std::shared_ptr<context::Context> ctx,
                                                                  waitg::waitgroup::WaitGuard guard);
  static infra::Expected<infra::Unit, error::Error> start_stage(pipeline::StageStart a);
  static boost::asio::awaitable<void> handle_batch(std::shared_ptr<context::Context> ctx, HCCommitBatch b);
};

}  // namespace syncer::bkp::pipe::hc_commit
