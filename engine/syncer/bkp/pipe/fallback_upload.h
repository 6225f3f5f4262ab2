#pragma once
// The fallback stage: takes the batches the cache server could not store and moves their
// blocks to the cloud. The data service says per block whether the cloud already holds
// it (then it is committed like a deduplicated block) or under which new upload id it
// goes; each such block is PUT alone, its compressed bytes taken from the old payload
// without copying, through the upload stage's routine and byte budget.
//
// Batches run at once in tasks of their own; their payloads stay charged to the memory
// limit while they wait.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "qnspec/objstart.h"
#include "syncer/bkp/batch/commit.h"
#include "syncer/bkp/batch/hc.h"
#include "syncer/bkp/batch/upload.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/data_limit.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::pipe::fallback_upload {

inline constexpr size_t kQueueCapacity = 40;

class FallbackUploadStage {
 public:
  using Sender = infra::sync::mpsc::Sender<batch::upload::UploadBatch>;
  using CommitSender = infra::sync::mpsc::Sender<batch::commit::CommitFeed>;
  using HcSender = infra::sync::mpsc::Sender<batch::hc::HCCommitList>;

  struct Classified {
    std::vector<batch::upload::UploadChunk> present;  // the cloud holds these, batch order
    std::map<std::string, std::vector<batch::upload::UploadChunk>> groups;  // by new upload id
  };

  static Sender start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard, HcSender hc_tx,
                      CommitSender commit_tx, DataLimit limit);
  // The stage table's row: needs the hash-cache commit and commit senders.
  static infra::Expected<infra::Unit, error::Error> start_stage(pipeline::StageStart a);

  // The whole batch's error (validation or the data-service call); blocks failed on their
  // own are answered on the spot.
  static boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> handle_batch(
      std::shared_ptr<context::Context> ctx, HcSender hc_tx, CommitSender commit_tx, DataLimit limit,
      batch::upload::UploadBatch& b);

  static infra::Expected<infra::Unit, error::Error> validate(const context::Context& ctx,
                                                             const batch::upload::UploadBatch& b);
  // One entry per distinct handle id, first block first.
  static std::vector<qnspec::objstart::FallbackBlockInfo> collect_fallback_block_infos(
      const batch::upload::UploadBatch& b);
  // Drains the batch's blocks; a block the answer refuses fails at once.
  static Classified classify_chunks(batch::upload::UploadBatch& b,
                                    const qnspec::objstart::FetchFallBackUploadInfoRsp& rsp);
  // The single-block cloud batches ready to upload; a group that cannot be built fails.
  static std::vector<batch::upload::UploadBatch> build_fallback_batches(
      const batch::upload::UploadBatch& parent, const qnspec::objstart::FetchFallBackUploadInfoRsp& rsp,
      std::map<std::string, std::vector<batch::upload::UploadChunk>> groups);
};

}  // namespace syncer::bkp::pipe::fallback_upload
