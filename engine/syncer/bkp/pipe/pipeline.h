#pragma once
// The frame of one backup session's stage graph: it starts the fifteen stages through
// a stage table (downstream first, so each stage is given the senders of the stages
// after it), keeps the five input queues the session's handles feed, offers one
// submit operation per kind of work, and shuts the graph down with one end marker per
// input queue.
//
// Every stage ends on its end marker once it has finished what it holds, dropping its
// senders, so stages further down end as their inputs close; a Pipeline copy that a
// handle still holds never keeps shutdown waiting.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/logger.h"
#include "infra/sync/channel.h"
#include "infra/sync/once_cell.h"
#include "syncer/bkp/batch/commit.h"
#include "syncer/bkp/batch/feed.h"
#include "syncer/bkp/batch/hc.h"
#include "syncer/bkp/batch/hc_delete.h"
#include "syncer/bkp/batch/mod.h"
#include "syncer/bkp/batch/upload.h"
#include "syncer/bkp/kw_commit/kw_commit_batch.h"
#include "syncer/bkp/kw_upload/kw_upload_batch.h"
#include "syncer/bkp/kw_upload_info/kw_upload_info_batch.h"
#include "syncer/bkp/pipe/objstart_feed.h"
#include "syncer/bkp/types.h"
#include "syncer/data_limit.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::pipe::pipeline {

template <class T>
using Sender = infra::sync::mpsc::Sender<T>;

// The reason text of a send on a queue whose stage has gone.
inline constexpr std::string_view kChannelClosed = "channel closed";

// The senders made so far while the stages start; a row reads the senders it is given
// and stores the ones it creates. Row numbers are those of Stage.
struct StageWiring {
  std::optional<Sender<kw_commit::kw_commit_batch::KWCommitFeed>> kw_commit;              // 1
  std::optional<Sender<kw_upload::kw_upload_batch::KWUploadBatch>> kw_upload;             // 2
  std::optional<Sender<kw_upload::kw_upload_batch::KWUploadBatch>> kw_compression;        // 3
  std::optional<Sender<kw_upload_info::kw_upload_info_batch::KWUploadInfoFeed>> kw_resync;  // 4
  std::optional<Sender<batch::hc::HCCommitList>> hc_commit;                               // 5
  std::optional<Sender<batch::commit::CommitFeed>> commit;                                // 6
  std::optional<Sender<batch::commit::CommitFeed>> commit_file;                           // 6
  std::optional<Sender<batch::upload::UploadBatch>> fallback_upload;                      // 7
  std::optional<Sender<batch::upload::UploadBatch>> upload;                               // 8
  std::optional<Sender<batch::upload::UploadBatch>> fetch_url;                            // 9
  std::optional<Sender<batch::Batch>> comp;                                               // 10
  std::optional<Sender<objstart::StartFeed>> obj_start;                                   // 11, main
  std::optional<Sender<objstart::StartFeed>> new_file;                                    // 11
  std::optional<Sender<batch::ChunkFeed>> chunk;                                          // 12
  std::optional<Sender<batch::hc_delete::DeleteFeed>> hc_delete;                          // 13
  std::optional<Sender<types::SrcChunkSpecial>> special_upload;                           // 14
  std::optional<Sender<batch::SpecialChunkFeed>> special;                                 // 15
};

// The stages in the order they start.
enum class Stage : uint8_t {
  KwCommit,
  KwUpload,
  KwCompression,
  KwUploadInfo,
  HcCommit,
  ObjCommit,
  FallbackUpload,
  Upload,
  FetchUrl,
  Comp,
  ObjStart,
  HCache,
  HcDelete,
  UploadSpecial,
  HcSpecial,
};
inline constexpr size_t kStageCount = 15;
std::string_view stage_name(Stage s);

// What one stage's start gets: its own context reference, its work guard (released
// when its last task ends), the main data limit and the wiring.
struct StageStart {
  std::shared_ptr<context::Context> ctx;
  waitg::waitgroup::WaitGuard guard;
  DataLimit limit;
  StageWiring& wiring;
};
using StartFn = std::function<infra::Expected<infra::Unit, error::Error>(StageStart)>;

// One start function per stage, indexed by Stage.
struct StageTable {
  std::array<StartFn, kStageCount> start;
};
// The stages of this build; a stage not built yet fails its start, so a backup is
// refused rather than run through half a pipeline.
const StageTable& production_stage_table();
// The error of a stage whose machinery is not part of this build.
error::Error stage_not_available(Stage s);

class Pipeline {
 public:
  // Starts every stage of the table in order. The sync configuration must be loaded
  // (100068). A failing start fails the whole; the stages started before it end as
  // their input queues close.
  static boost::asio::awaitable<infra::Expected<Pipeline, error::Error>> new_(
      std::shared_ptr<context::Context> ctx, const StageTable& table = production_stage_table());

  // Sends the end markers once, then waits until every stage has ended.
  boost::asio::awaitable<void> shutdown() const;
  // Sends the end markers unless a close came first.
  boost::asio::awaitable<void> close() const;
  bool is_closed() const;

  // Answers a waiting caller with a copy of the error (kind, message, abort hint); a
  // caller that no longer waits is logged.
  template <class T>
  static void propogate_error(infra::sync::oneshot::Sender<infra::Expected<T, error::Error>> reply,
                              const error::Error& e) {
    error::Error copy(e);
    auto r = reply.send(infra::unexpected(copy));
    if (!r) log_unheard_reply(e);
  }

  // --- submit operations. Each waits while its queue is full. A gone stage records
  // 100028 on the item's file and answers the item's reply with it; those with a reply
  // answer the context's fatal error instead of sending.
  boost::asio::awaitable<void> submit(types::SrcChunk chunk) const;
  boost::asio::awaitable<void> submit(types::SrcChunkSpecial special) const;
  boost::asio::awaitable<void> submit_large_attrs(std::vector<types::LargeAttr> attrs, file::FilePtr file) const;
  boost::asio::awaitable<void> submit_blob(batch::ChunkFeed::Blob blob) const;
  boost::asio::awaitable<void> submit_component(types::SrcComponent comp, ChecksumMap cksum, DoneReply reply) const;
  boost::asio::awaitable<void> submit_newfile(file::FilePtr file, CookieReply reply) const;
  boost::asio::awaitable<void> submit_commitfile(batch::commit::CommitFile cf) const;
  boost::asio::awaitable<void> submit_container_commit(container::ContainerPtr c,
                                                       std::vector<container::ComponentCommitItem> components,
                                                       DoneReply reply,
                                                       std::optional<FileStat> stat = std::nullopt) const;
  boost::asio::awaitable<void> submit_create_folder(batch::commit::CommitFile cf) const;
  boost::asio::awaitable<void> submit_folder_symlink_create(batch::commit::FolderSymlinkCommitFile pair) const;
  boost::asio::awaitable<void> submit_delete_folder(FileStat stat, file::FilePtr file, DeleteReply reply) const;
  boost::asio::awaitable<void> submit_folder_symlink_delete(batch::commit::FolderSymlinkCommitFile pair) const;
  boost::asio::awaitable<void> submit_delete_file(FileStat stat, file::FilePtr file, DeleteReply reply) const;

  const std::shared_ptr<context::Context>& ctx() const { return s_->ctx; }
  const DataLimit& special_limit() const { return s_->special_limit; }
  // Stages still running.
  int32_t running_stages() const { return s_->wg.get_count(); }

 private:
  struct Shared {
    Shared(Sender<batch::ChunkFeed> c, Sender<objstart::StartFeed> n, Sender<batch::commit::CommitFeed> cf,
           Sender<batch::SpecialChunkFeed> sp, Sender<batch::hc_delete::DeleteFeed> d, waitg::waitgroup::WaitGroup w,
           std::shared_ptr<context::Context> x, DataLimit l)
        : chunk(std::move(c)), new_file(std::move(n)), commit_file(std::move(cf)), special(std::move(sp)),
          hc_delete(std::move(d)), wg(std::move(w)), ctx(std::move(x)), special_limit(std::move(l)) {}
    Sender<batch::ChunkFeed> chunk;
    Sender<objstart::StartFeed> new_file;
    Sender<batch::commit::CommitFeed> commit_file;
    Sender<batch::SpecialChunkFeed> special;
    Sender<batch::hc_delete::DeleteFeed> hc_delete;
    waitg::waitgroup::WaitGroup wg;
    std::shared_ptr<context::Context> ctx;
    DataLimit special_limit;
    infra::sync::OnceCell<bool> closed;
  };
  explicit Pipeline(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  static void log_unheard_reply(const error::Error& e);
  boost::asio::awaitable<void> send_commit(batch::commit::CommitFeed item, std::string_view what) const;
  boost::asio::awaitable<void> send_pair(batch::commit::CommitFeed item) const;

  std::shared_ptr<Shared> s_;
};

}  // namespace syncer::bkp::pipe::pipeline
