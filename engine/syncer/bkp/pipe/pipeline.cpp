#include "syncer/bkp/pipe/pipeline.h"

#include <utility>

#include "infra/debugfmt.h"
#include "syncer/bkp/container_inner.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/context/context.h"
#include "syncer/context/session.h"
#include "syncer/observe.h"

namespace syncer::bkp::pipe::pipeline {

namespace {

using error::Error;
using infra::debugfmt::quoted;
constexpr const char* kTarget = "syncer::bkp::pipe::pipeline";

constexpr std::string_view kChunkMsg =
    "Unable to write to ChunkFeed channel from submit to Pipeline of backup. Send Error Reason:";
constexpr std::string_view kSpecialMsg =
    "Unable to write to SpecialChunkFeed channel from submit to Pipeline of backup. Send Error Reason:";
constexpr std::string_view kLargeAttrMsg =
    "Unable to write to Largeattr ChunkFeed from submit to Pipeline of backup. Send Error Reason:";
constexpr std::string_view kComponentMsg = "Unable to write component to ChunkFeed channel. Send Error: ";
constexpr std::string_view kCommitMsg =
    "Unable to write to CommitFeed channel from submit to Pipeline of backup. Send Error Reason:";
constexpr std::string_view kContainerCommitMsg =
    "Unable to write to CommitFeed channel for container commit. Send Error Reason:";
constexpr std::string_view kDeleteMsg =
    "Unable to write to DeleteFeed channel from submit to Pipeline of backup. Send Error Reason:";

Error send_error(std::string_view msg) {
  std::string text(msg);
  text += kChannelClosed;
  return Error::channel_send(std::move(text));
}

// The probe names of the queues a stage creates, with their senders.
template <class F>
void for_each_probe(Stage st, const StageWiring& w, F&& f) {
  auto one = [&](const char* name, const auto& tx) {
    if (tx) f(name, observe::ChannelProbe::from_sender(*tx));
  };
  switch (st) {
    case Stage::KwCommit: one("kw_commit", w.kw_commit); break;
    case Stage::KwUpload: one("kw_upload", w.kw_upload); break;
    case Stage::KwCompression: one("kw_compression", w.kw_compression); break;
    case Stage::KwUploadInfo: one("kw_resync", w.kw_resync); break;
    case Stage::HcCommit: one("hc_commit", w.hc_commit); break;
    case Stage::ObjCommit:
      one("commit", w.commit);
      one("commit_file", w.commit_file);
      break;
    case Stage::FallbackUpload: break;
    case Stage::Upload: one("upload", w.upload); break;
    case Stage::FetchUrl: one("fetch_url", w.fetch_url); break;
    case Stage::Comp: one("comp", w.comp); break;
    case Stage::ObjStart:
      one("obj_start", w.obj_start);
      one("new_file", w.new_file);
      break;
    case Stage::HCache: one("hc", w.chunk); break;
    case Stage::HcDelete: one("hc_delete", w.hc_delete); break;
    case Stage::UploadSpecial: one("special_upload", w.special_upload); break;
    case Stage::HcSpecial: one("special_chunk", w.special); break;
  }
}

// Answers the reply an operation kind carries, if any.
void answer_op(batch::pathinfo::FileOpKind& op, const Error& e) {
  namespace o = batch::pathinfo::op;
  std::visit(
      [&](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, o::NewFile> || std::is_same_v<K, o::FileCommit> ||
                      std::is_same_v<K, o::Blob> || std::is_same_v<K, o::ContainerCommit> ||
                      std::is_same_v<K, o::FileDelete>)
          Pipeline::propogate_error(std::move(k.reply), e);
      },
      op);
}

void fail_commit_file(batch::commit::CommitFile& cf, const Error& e, bool record) {
  answer_op(cf.op, e);
  if (record && cf.file) cf.file->set_error(e);
}

// Answers every reply of a commit-queue item with the error; records it on the item's
// files (or container) when `record` is set.
void fail_commit_item(batch::commit::CommitFeed& item, const Error& e, bool record) {
  using CF = batch::commit::CommitFeed;
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, CF::CommitFileItem> || std::is_same_v<V, CF::CreateFolder> ||
                      std::is_same_v<V, CF::Delete>) {
          fail_commit_file(v.file, e, record);
        } else if constexpr (std::is_same_v<V, CF::FolderSymlinkCreate> || std::is_same_v<V, CF::FolderSymlinkDelete>) {
          fail_commit_file(v.pair.folder, e, record);
          fail_commit_file(v.pair.link, e, record);
        } else if constexpr (std::is_same_v<V, CF::ContainerCommit>) {
          Pipeline::propogate_error(std::move(v.reply), e);
          if (record && v.container) v.container->set_error(e);
        }
      },
      item.v);
}

}  // namespace

std::string_view stage_name(Stage s) {
  static constexpr std::string_view kNames[kStageCount] = {
      "KWCommitStage", "KWUploadStage", "KWCompStage",   "KWUploadInfoStage", "HCCommitStage",
      "ObjCommitStage", "FallbackUploadStage", "UploadStage", "FetchUrlStage", "CompStage",
      "ObjStartStage", "HCStage", "HCDeleteStage", "UploadSpecialStage", "HCSpecialStage"};
  return kNames[static_cast<size_t>(s)];
}

error::Error stage_not_available(Stage s) {
  std::string text(stage_name(s));
  text += " is not available in this build";
  return Error::unknown(text);
}

void Pipeline::log_unheard_reply(const Error& e) {
  VLOG_ERROR(kTarget).message("Unable to write error to oneshot channel. Error: " + e.debug());
}

boost::asio::awaitable<infra::Expected<Pipeline, Error>> Pipeline::new_(std::shared_ptr<context::Context> ctx,
                                                                        const StageTable& table) {
  waitg::waitgroup::WaitGroup wg;
  auto data_limit = ctx->get_data_limit();
  if (!data_limit) co_return infra::unexpected(data_limit.error());
  auto special_limit = ctx->get_special_data_limit();
  if (!special_limit) co_return infra::unexpected(special_limit.error());
  DataLimit main_limit(*data_limit);
  DataLimit special(*special_limit);
  VLOG_INFO(kTarget).message("starting pipeline");

  auto observer = ctx->session().observer();
  StageWiring w;
  for (size_t i = 0; i < kStageCount; ++i) {
    auto st = static_cast<Stage>(i);
    auto started = table.start[i](StageStart{ctx, wg.add_work(), main_limit, w});
    if (!started) {
      VLOG_ERROR(kTarget)
          .message("stage start failed: " + started.error().debug())
          .field("pipe_op", "new")
          .field("stage", stage_name(st));
      // The wiring goes with this frame: the stages already started see their inputs
      // close and end.
      co_return infra::unexpected(started.error());
    }
    if (!observer) continue;
    std::vector<std::pair<std::string, observe::ChannelProbe>> probes;
    for_each_probe(st, w, [&](const char* name, observe::ChannelProbe p) { probes.emplace_back(name, std::move(p)); });
    for (auto& [name, probe] : probes) co_await ctx->register_channel_probe(std::move(name), std::move(probe));
  }
  if (observer) {
    std::string upload = "upload", upload_special = "upload_special";
    co_await observer->register_data_limit(std::move(upload), main_limit);
    co_await observer->register_data_limit(std::move(upload_special), special);
  }
  if (!w.chunk || !w.new_file || !w.commit_file || !w.special || !w.hc_delete)
    co_return infra::unexpected(Error::unknown("a stage gave no input queue"));
  auto s = std::make_shared<Shared>(std::move(*w.chunk), std::move(*w.new_file), std::move(*w.commit_file),
                                     std::move(*w.special), std::move(*w.hc_delete), wg, ctx, special);
  co_return Pipeline(std::move(s));
}

bool Pipeline::is_closed() const { return s_->closed.has_value(); }

boost::asio::awaitable<void> Pipeline::close() const {
  auto s = s_;
  if (!s->closed.set(true)) co_return;
  VLOG_INFO(kTarget).field("pipe_op", "close");
  auto gone = [](const char* what) {
    VLOG_ERROR(kTarget).message(std::string(what) + quoted(kChannelClosed));
  };
  {
    batch::ChunkFeed done{batch::ChunkFeed::Done{}};
    auto r = co_await s->chunk.send(std::move(done));
    if (!r) gone("unable to send shutdown to pipeline: ");
  }
  {
    objstart::StartFeed done{objstart::StartFeed::Done{}};
    auto r = co_await s->new_file.send(std::move(done));
    if (!r) gone("unable to send shutdown to newfile pipeline: ");
  }
  {
    batch::commit::CommitFeed done{batch::commit::CommitFeed::Done{}};
    auto r = co_await s->commit_file.send(std::move(done));
    if (!r) gone("unable to send shutdown to newfile pipeline: ");
  }
  {
    batch::SpecialChunkFeed done{batch::SpecialChunkFeed::Done{}};
    auto r = co_await s->special.send(std::move(done));
    if (!r) gone("unable to send shutdown to special_chunk pipeline: ");
  }
  {
    batch::hc_delete::DeleteFeed done{batch::hc_delete::DeleteFeed::Done{}};
    auto r = co_await s->hc_delete.send(std::move(done));
    if (!r) gone("unable to send shutdown to hc_delete pipeline: ");
  }
  VLOG_INFO(kTarget).message("ok").field("pipe_op", "close");
}

boost::asio::awaitable<void> Pipeline::shutdown() const {
  auto s = s_;
  VLOG_INFO(kTarget).field("pipe_op", "shutdown");
  co_await close();
  auto wg = s->wg;
  co_await wg.wait();
  VLOG_INFO(kTarget).message("ok").field("pipe_op", "shutdown");
}

boost::asio::awaitable<void> Pipeline::submit(types::SrcChunk chunk) const {
  auto s = s_;
  VLOG_DEBUG(kTarget).field("pipe_op", "submit").field("req", "write").field("chunk_id", chunk.chunk_id);
  auto file = chunk.file;
  batch::ChunkFeed item{batch::ChunkFeed::Chunk{std::move(chunk)}};
  auto r = co_await s->chunk.send(std::move(item));
  // The returned item (block and guard) goes only after the error is on the file.
  if (!r) file->set_error(send_error(kChunkMsg));
}

boost::asio::awaitable<void> Pipeline::submit(types::SrcChunkSpecial special) const {
  auto s = s_;
  VLOG_DEBUG(kTarget).field("pipe_op", "submit").field("req", "write").field("chunk_id", special.chunk_id);
  auto file = special.file;
  batch::SpecialChunkFeed item{batch::SpecialChunkFeed::Special{std::move(special)}};
  auto r = co_await s->special.send(std::move(item));
  if (!r) file->set_error(send_error(kSpecialMsg));
}

boost::asio::awaitable<void> Pipeline::submit_large_attrs(std::vector<types::LargeAttr> attrs,
                                                          file::FilePtr file) const {
  auto s = s_;
  for (auto& a : attrs) {
    VLOG_DEBUG(kTarget)
        .message("file_path : " + file->path())
        .field("pipe_op", "submit")
        .field("req", "submit_large_attr")
        .field("attr_id", a.attr_id);
    batch::ChunkFeed item{batch::ChunkFeed::LargeAttr{std::move(a)}};
    auto r = co_await s->chunk.send(std::move(item));
    if (!r) file->set_error(send_error(kLargeAttrMsg));
  }
}

boost::asio::awaitable<void> Pipeline::submit_blob(batch::ChunkFeed::Blob blob) const {
  auto s = s_;
  if (auto e = s->ctx->fatal_err()) {
    propogate_error(std::move(blob.reply), *e);
    co_return;
  }
  auto file = blob.file;
  batch::ChunkFeed item{std::move(blob)};
  auto r = co_await s->chunk.send(std::move(item));
  if (!r) {
    auto e = send_error(kChunkMsg);
    auto& back = std::get<batch::ChunkFeed::Blob>(r.error().value.v);
    propogate_error(std::move(back.reply), e);
    file->set_error(e);
  }
}

boost::asio::awaitable<void> Pipeline::submit_component(types::SrcComponent comp, ChecksumMap cksum,
                                                        DoneReply reply) const {
  auto s = s_;
  if (auto e = s->ctx->fatal_err()) {
    propogate_error(std::move(reply), *e);
    co_return;
  }
  auto container = comp.container;
  batch::ChunkFeed item{batch::ChunkFeed::Component{std::move(comp), std::move(cksum), std::move(reply)}};
  auto r = co_await s->chunk.send(std::move(item));
  if (!r) {
    auto e = send_error(kComponentMsg);
    auto& back = std::get<batch::ChunkFeed::Component>(r.error().value.v);
    container->set_error(e);
    propogate_error(std::move(back.reply), e);
  }
}

boost::asio::awaitable<void> Pipeline::submit_newfile(file::FilePtr file, CookieReply reply) const {
  auto s = s_;
  if (auto e = s->ctx->fatal_err()) {
    propogate_error(std::move(reply), *e);
    co_return;
  }
  objstart::StartFeed item{objstart::NewFile{file, std::move(reply)}};
  auto r = co_await s->new_file.send(std::move(item));
  if (!r) {
    auto e = send_error(kChunkMsg);
    auto& back = std::get<objstart::NewFile>(r.error().value.v);
    if (back.reply) propogate_error(std::move(*back.reply), e);
    file->set_error(e);
  }
}

boost::asio::awaitable<void> Pipeline::send_commit(batch::commit::CommitFeed item, std::string_view what) const {
  auto s = s_;
  if (auto e = s->ctx->fatal_err()) {
    fail_commit_item(item, *e, false);
    co_return;
  }
  auto r = co_await s->commit_file.send(std::move(item));
  if (!r) fail_commit_item(r.error().value, send_error(what), true);
}

// A pair whose queue is gone keeps the send error on both handles and closes both replies
// unanswered: the waiting operation reports the lost reply, as for any dropped pair.
boost::asio::awaitable<void> Pipeline::send_pair(batch::commit::CommitFeed item) const {
  auto s = s_;
  if (auto e = s->ctx->fatal_err()) {
    fail_commit_item(item, *e, false);
    co_return;
  }
  auto r = co_await s->commit_file.send(std::move(item));
  if (r) co_return;
  const Error e = send_error(kCommitMsg);
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        using CF = batch::commit::CommitFeed;
        if constexpr (std::is_same_v<V, CF::FolderSymlinkCreate> || std::is_same_v<V, CF::FolderSymlinkDelete>) {
          if (v.pair.folder.file) v.pair.folder.file->set_error(e);
          if (v.pair.link.file) v.pair.link.file->set_error(e);
        }
      },
      r.error().value.v);
}

boost::asio::awaitable<void> Pipeline::submit_commitfile(batch::commit::CommitFile cf) const {
  batch::commit::CommitFeed item{batch::commit::CommitFeed::CommitFileItem{std::move(cf)}};
  co_await send_commit(std::move(item), kCommitMsg);
}

boost::asio::awaitable<void> Pipeline::submit_container_commit(container::ContainerPtr c,
                                                               std::vector<container::ComponentCommitItem> components,
                                                               DoneReply reply,
                                                               std::optional<FileStat> stat) const {
  batch::commit::CommitFeed item{batch::commit::CommitFeed::ContainerCommit{std::move(c), std::move(components),
                                                                            std::move(reply), std::move(stat)}};
  co_await send_commit(std::move(item), kContainerCommitMsg);
}

boost::asio::awaitable<void> Pipeline::submit_create_folder(batch::commit::CommitFile cf) const {
  batch::commit::CommitFeed item{batch::commit::CommitFeed::CreateFolder{std::move(cf)}};
  co_await send_commit(std::move(item), kCommitMsg);
}

boost::asio::awaitable<void> Pipeline::submit_folder_symlink_create(batch::commit::FolderSymlinkCommitFile pair) const {
  batch::commit::CommitFeed item{batch::commit::CommitFeed::FolderSymlinkCreate{std::move(pair)}};
  co_await send_pair(std::move(item));
}

boost::asio::awaitable<void> Pipeline::submit_delete_folder(FileStat stat, file::FilePtr file,
                                                            DeleteReply reply) const {
  batch::commit::CommitFile cf{batch::pathinfo::op::FileDelete{std::move(reply)}, {}, std::move(stat), std::nullopt,
                               std::move(file), false, std::nullopt};
  batch::commit::CommitFeed item{batch::commit::CommitFeed::Delete{std::move(cf)}};
  co_await send_commit(std::move(item), kCommitMsg);
}

boost::asio::awaitable<void> Pipeline::submit_folder_symlink_delete(batch::commit::FolderSymlinkCommitFile pair) const {
  batch::commit::CommitFeed item{batch::commit::CommitFeed::FolderSymlinkDelete{std::move(pair)}};
  co_await send_pair(std::move(item));
}

boost::asio::awaitable<void> Pipeline::submit_delete_file(FileStat stat, file::FilePtr file, DeleteReply reply) const {
  auto s = s_;
  if (auto e = s->ctx->fatal_err()) {
    propogate_error(std::move(reply), *e);
    co_return;
  }
  batch::hc_delete::DeleteFeed item{batch::hc_delete::DeleteFeedStruct{std::move(stat), file, std::move(reply)}};
  auto r = co_await s->hc_delete.send(std::move(item));
  if (!r) {
    auto e = send_error(kDeleteMsg);
    auto& back = std::get<batch::hc_delete::DeleteFeedStruct>(r.error().value.v);
    propogate_error(std::move(back.reply), e);
    file->set_error(e);
  }
}

}  // namespace syncer::bkp::pipe::pipeline
