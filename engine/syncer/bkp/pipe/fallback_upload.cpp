#include "syncer/bkp/pipe/fallback_upload.h"

#include <set>
#include <utility>

#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/lib_upload.h"
#include "syncer/bkp/pipe/upload.h"
#include "syncer/context/context.h"
#include "syncer/map_id.h"
#include "syncer/observe.h"
#include "syncer/stats.h"

namespace syncer::bkp::pipe::fallback_upload {

namespace {

constexpr const char* kTarget = "syncer::bkp::pipe::fallback_upload";
using batch::commit::CommitFeed;
using batch::upload::UploadBatch;
using batch::upload::UploadChunk;
using error::Error;
using Kind = observe::SyncerStat::Kind;
using Tag = error::ErrorKind::Tag;
namespace os = qnspec::objstart;

Error unexpected_input(std::string text) { return Error::new_(error::ErrorKind(Tag::UnexpectedInput, std::move(text))); }
Error response_error(std::string text) { return Error::new_(error::ErrorKind(Tag::QuennarResponseError, std::move(text))); }

std::string error_text(const std::optional<qnspec::obj::ObjectError>& e) {
  return e ? e->debug() : std::string("no-error-details");
}

// A batch of its own for blocks that fail alone, so the batch's failure path answers them.
UploadBatch child_of(std::string upload_id, std::vector<UploadChunk> blocks) {
  UploadBatch c;
  c.upload_id = std::move(upload_id);
  c.bid = get_map_id();
  c.blocks = std::move(blocks);
  c.put_info.put_url = std::make_shared<const os::PutUrl>();
  return c;
}

void fail_block(UploadChunk en, const Error& e) {
  std::vector<UploadChunk> one;
  one.push_back(std::move(en));
  UploadBatch::set_error(child_of("error_batch", std::move(one)), e);
}

boost::asio::awaitable<void> run_batch(std::shared_ptr<context::Context> ctx, FallbackUploadStage::HcSender hc_tx,
                                       FallbackUploadStage::CommitSender commit_tx, DataLimit limit, UploadBatch b) {
  const uint64_t bid = b.bid, blocks = b.blocks.size();
  auto op = FallbackUploadStage::handle_batch(ctx, std::move(hc_tx), std::move(commit_tx), std::move(limit), b);
  auto done = co_await std::move(op);
  if (!done) {
    VLOG_ERROR(kTarget)
        .message("Error encountered while processing fallback upload batch. Setting batch error. Error Reason: " +
                 done.error().debug())
        .field("op", "handle_batch")
        .field("bid", bid)
        .field("chunk_count", blocks);
    UploadBatch::set_error(std::move(b), done.error());
  }
  ctx->update_stat(observe::SyncerStat::simple(Kind::stage_fallback_upload_out_count, 1));
}

boost::asio::awaitable<void> worker(std::shared_ptr<context::Context> ctx, infra::sync::mpsc::Receiver<UploadBatch> rx,
                                    FallbackUploadStage::HcSender hc_tx, FallbackUploadStage::CommitSender commit_tx,
                                    DataLimit limit, waitg::waitgroup::WaitGuard guard) {
  VLOG_DEBUG(kTarget).field("op", "worker").field("status", "start");
  while (auto got = co_await rx.recv()) {
    ctx->update_stat(observe::SyncerStat::simple(Kind::stage_fallback_upload_in_count, 1));
    VLOG_DEBUG(kTarget).message("Begin fallback upload request.").field("bid", got->bid).field("chunk_count", got->blocks.size());
    (void)ctx->runtime().spawn(run_batch(ctx, hc_tx, commit_tx, limit, std::move(*got)));
  }
  VLOG_INFO(kTarget).field("op", "worker").field("status", "close");
  (void)guard;
}

boost::asio::awaitable<void> upload_fallback_batches(std::shared_ptr<context::Context> ctx,
                                                     FallbackUploadStage::CommitSender commit_tx, DataLimit limit,
                                                     std::vector<UploadBatch> children) {
  const uint64_t n = limit.limit();
  for (auto& child : children) {
    const uint64_t amount = child.payload_len();
    if (n != 0 && amount > n) {
      VLOG_ERROR(kTarget)
          .message("Unexpected buflen: " + std::to_string(amount) + " greater then data_limit: " + std::to_string(n) +
                   ". chunk_list_size: " + std::to_string(child.blocks.size()))
          .field("bid", child.bid);
    }
    auto permit = co_await limit.limited_acquire(amount);
    auto op = upload::UploadStage::upload_batch(ctx, commit_tx, std::move(permit), child);
    auto done = co_await std::move(op);
    if (!done) {
      VLOG_ERROR(kTarget)
          .message("Failed uploading fallback batch. Error Reason: " + done.error().debug())
          .field("bid", child.bid)
          .field("op", "upload_fallback_batches");
      UploadBatch::set_error(std::move(child), done.error());
    }
  }
}

boost::asio::awaitable<void> handle_batch_present_on_cloud(std::shared_ptr<context::Context> ctx,
                                                           FallbackUploadStage::HcSender hc_tx,
                                                           FallbackUploadStage::CommitSender commit_tx, uint64_t parent,
                                                           std::vector<UploadChunk> present) {
  if (present.empty()) co_return;
  ctx->update_stat(observe::SyncerStat::simple(Kind::obj_start_match_count, present.size()));
  for (auto& en : present) {
    VLOG_DEBUG(kTarget)
        .field("op", "handle_batch_present_on_cloud")
        .field("parent_bid", parent)
        .field("chunk_id", en.chunk.write_args.chunk_id)
        .field("has_commit", en.commit.has_value());
    ctx->update_stat(observe::SyncerStat::probe_deduped(en.chunk.size, en.file->sync_method()));
    en.chunk.missing = false;
    if (!en.commit) {
      std::vector<batch::chunk::BatchChunk> one;
      one.push_back(std::move(en.chunk));
      batch::hc::HCCommitList list;
      list.push_back(batch::hc::HCCommitItem::new_(en.file, std::move(one), std::nullopt));
      auto r = co_await hc_tx.send(std::move(list));
      if (!r) {
        std::string text = "Unable to write to HCCommitItem channel from Fallback Upload Stage of backup. Send Error Reason:";
        text += pipeline::kChannelClosed;
        Error e = Error::channel_send(std::move(text));
        VLOG_ERROR(kTarget)
            .message("Error in sending HC Commit item to HC Commit stage. Setting file error. Send Error Reason: " + e.debug())
            .field("op", "handle_batch_present_on_cloud")
            .field("parent_bid", parent)
            .field("file_id", en.file->file_id());
        (void)en.file->set_error(e);
      }
      continue;
    }
    auto cf = std::move(*en.commit);
    cf.chunk.emplace(std::move(en.chunk));
    CommitFeed item{CommitFeed::CommitFileItem{std::move(cf)}};
    auto r = co_await commit_tx.send(std::move(item));
    if (!r) {
      std::string text = "Unable to write to CommitFeed channel from Fallback Upload Stage of backup. Send Error Reason:";
      text += pipeline::kChannelClosed;
      Error e = Error::channel_send(std::move(text));
      VLOG_ERROR(kTarget)
          .message("Error in sending Commit item to Commit stage. Setting file error. Send Error Reason: " + e.debug())
          .field("op", "handle_batch_present_on_cloud")
          .field("parent_bid", parent);
      if (auto* back = std::get_if<CommitFeed::CommitFileItem>(&r.error().value.v))
        batch::commit::CommitFile::set_error(std::move(back->file), e);
    }
  }
}

}  // namespace

FallbackUploadStage::Sender FallbackUploadStage::start(std::shared_ptr<context::Context> ctx,
                                                       waitg::waitgroup::WaitGuard guard, HcSender hc_tx,
                                                       CommitSender commit_tx, DataLimit limit) {
  auto [tx, rx] = infra::sync::mpsc::channel<UploadBatch>(kQueueCapacity);
  (void)ctx->runtime().spawn(
      worker(ctx, std::move(rx), std::move(hc_tx), std::move(commit_tx), std::move(limit), std::move(guard)));
  return std::move(tx);
}

infra::Expected<infra::Unit, Error> FallbackUploadStage::start_stage(pipeline::StageStart a) {
  auto& w = a.wiring;
  if (!w.hc_commit || !w.commit)
    return infra::unexpected(Error::unknown("FallbackUploadStage needs the hash-cache commit and commit queues"));
  w.fallback_upload = start(a.ctx, std::move(a.guard), *w.hc_commit, *w.commit, a.limit);
  return infra::Unit{};
}

infra::Expected<infra::Unit, Error> FallbackUploadStage::validate(const context::Context& ctx, const UploadBatch& b) {
  const std::string id = std::to_string(b.bid);
  auto refuse = [&](std::string msg) {
    VLOG_ERROR(kTarget).field("op", "validate").field("bid", b.bid).field("msg", msg);
    return infra::unexpected(unexpected_input(std::move(msg)));
  };
  if (!ctx.kw_disconnected()) return refuse("fallback upload batch must only be received after KW disconnect (bid=" + id + ")");
  if (!ctx.kw_fall_back_to_cloud()) {
    Error e = ctx.kw_disconnected_error().value_or(Error::unknown("KW disconnected"));
    VLOG_ERROR(kTarget)
        .message("KW disconnected and fall back to cloud is not allowed. Setting abort-hint. error=" + e.debug())
        .field("op", "validate")
        .field("bid", b.bid);
    e.set_abort_hint();  // on this copy only
    return infra::unexpected(std::move(e));
  }
  if (!b.put_info.put_url || !b.put_url().is_url_type_kw())
    return refuse("fallback upload batch must originate from a KW put URL (bid=" + id + ")");
  if (b.cloud_only) return refuse("fallback upload batch must not be cloud only (bid=" + id + ")");
  if (!b.attrs.empty())
    return refuse("fallback upload batch must not contain large attrs (bid=" + id +
                  ", attr_count=" + std::to_string(b.attrs.size()) + ")");
  if (!b.components.empty())
    return refuse("fallback upload batch must not contain components (bid=" + id +
                  ", component_count=" + std::to_string(b.components.size()) + ")");
  if (!b.upload_block) return refuse("fallback upload batch received without upload block (bid=" + id + ")");
  if (b.blocks.empty()) return refuse("fallback upload batch received with empty chunk list (bid=" + id + ")");
  return infra::Unit{};
}

std::vector<os::FallbackBlockInfo> FallbackUploadStage::collect_fallback_block_infos(const UploadBatch& b) {
  std::vector<os::FallbackBlockInfo> out;
  std::set<std::string> seen;
  for (const auto& en : b.blocks) {
    if (!seen.insert(en.chunk.handle_id).second) continue;
    out.push_back(os::FallbackBlockInfo{en.chunk.cookie, en.chunk.handle_id, en.chunk.compressed_size});
  }
  return out;
}

FallbackUploadStage::Classified FallbackUploadStage::classify_chunks(UploadBatch& b,
                                                                     const os::FetchFallBackUploadInfoRsp& rsp) {
  Classified out;
  auto blocks = std::move(b.blocks);
  b.blocks.clear();
  for (auto& en : blocks) {
    auto& c = en.chunk;
    std::optional<Error> failed;
    auto it = rsp.block_info.find(c.handle_id);
    if (it == rsp.block_info.end() || !it->second) {
      const std::string msg = "Fallback response missing block_info for handle_id=" + c.handle_id;
      VLOG_ERROR(kTarget)
          .field("op", "apply_block_info_from_response")
          .field("parent_bid", b.bid)
          .field("handle_id", c.handle_id)
          .field("error", msg);
      failed = response_error(msg);
    } else if (const auto& info = *it->second; !info.succeeded()) {
      const std::string text = error_text(info.error);
      VLOG_ERROR(kTarget)
          .field("op", "apply_block_info_from_response")
          .field("status", "quennar-unsuccess")
          .field("parent_bid", b.bid)
          .field("handle_id", c.handle_id)
          .field("error", text);
      failed = response_error("error=" + text);
    } else if (info.compression_algo != c.compression_algo) {
      const std::string msg = "fallback compression algorithm mismatch for handle_id=" + c.handle_id +
                              " earlier=" + c.compression_algo + " new=" + info.compression_algo;
      VLOG_ERROR(kTarget).message(msg).field("op", "apply_block_info_from_response").field("parent_bid", b.bid);
      failed = unexpected_input(msg);
    } else {
      c.cookie = info.cookie;
      c.handle_id = info.handle_id;
      if (info.missing) out.groups[info.upload_id].push_back(std::move(en));
      else out.present.push_back(std::move(en));
      continue;
    }
    VLOG_ERROR(kTarget)
        .field("op", "classify_chunks")
        .field("bid", b.bid)
        .field("handle_id", c.handle_id)
        .field("error", failed->debug());
    fail_block(std::move(en), *failed);
  }
  return out;
}

std::vector<UploadBatch> FallbackUploadStage::build_fallback_batches(
    const UploadBatch& parent, const os::FetchFallBackUploadInfoRsp& rsp,
    std::map<std::string, std::vector<UploadChunk>> groups) {
  std::vector<UploadBatch> ready;
  const std::string& parent_type = parent.put_url().upload_type;
  for (auto& [upload_id, blocks] : groups) {
    const size_t count = blocks.size();
    UploadBatch child = child_of(upload_id, std::move(blocks));
    auto fail = [&](Error e) {
      VLOG_ERROR(kTarget)
          .field("op", "try_build_fallback_child_batch")
          .field("parent_bid", parent.bid)
          .field("upload_id", upload_id)
          .field("error", e.debug());
      UploadBatch::set_error(std::move(child), e);
    };
    auto it = rsp.upload_info.find(upload_id);
    if (it == rsp.upload_info.end() || !it->second) {
      VLOG_ERROR(kTarget)
          .field("op", "try_build_fallback_child_batch")
          .field("status", "missing_upload_info")
          .field("parent_bid", parent.bid)
          .field("upload_id", upload_id)
          .field("chunks_len", count);
      UploadBatch::set_error(std::move(child), Error::new_(error::ErrorKind(Tag::UploadIdNotFound, upload_id)));
      continue;
    }
    const auto& put = *it->second;
    if (!put.succeeded()) {
      VLOG_ERROR(kTarget).field("op", "try_build_fallback_child_batch").field("status", "quennar-unsuccess").field("upload_id", upload_id);
      fail(response_error("error=" + error_text(put.error)));
      continue;
    }
    child.put_info.put_url = it->second;
    if (put.upload_type != "Block") {
      VLOG_ERROR(kTarget)
          .field("op", "try_build_fallback_child_batch")
          .field("parent_upload_type", parent_type)
          .field("upload_type", put.upload_type);
      fail(response_error("Unsupported upload type in fallback response: " + put.upload_type +
                          " for upload_id=" + upload_id));
      continue;
    }
    // One stored object holds one unit: blocks of different data under one id would be
    // committed against bytes that are not theirs.
    const auto& first = child.blocks.front().chunk;
    bool same = true;
    for (const auto& en : child.blocks)
      same = same && en.chunk.checksum == first.checksum && en.chunk.bag_offset == first.bag_offset &&
             en.chunk.compressed_size == first.compressed_size;
    if (!same) {
      fail(unexpected_input("fallback upload_id=" + upload_id + " groups blocks of different data"));
      continue;
    }
    const auto& whole = *parent.upload_block;
    const uint64_t len = whole.len();
    if (parent_type == "Bag") {
      const uint64_t start = first.bag_offset;
      const uint64_t end = start + first.compressed_size;
      if (start > len || end > len || end < start) {
        VLOG_ERROR(kTarget)
            .field("op", "slice_bag_chunk")
            .field("handle_id", first.handle_id)
            .field("bag_offset", first.bag_offset)
            .field("compressed_size", first.compressed_size);
        fail(unexpected_input("invalid chunk range for fallback chunk extraction start=" + std::to_string(start) +
                              " end=" + std::to_string(end) + " buffer_len=" + std::to_string(len)));
        continue;
      }
      child.upload_block.emplace(infra::mem::UploadBlock::slice_of(whole, whole.off + start, end - start));
    } else if (parent_type == "Block") {
      if (len != first.compressed_size) {
        fail(unexpected_input("old block source size mismatch in fallback emit parent_bid=" + std::to_string(parent.bid) +
                              " expected=" + std::to_string(first.compressed_size) + " actual=" + std::to_string(len)));
        continue;
      }
      child.upload_block.emplace(infra::mem::UploadBlock::slice_of(whole, whole.off, len));
    } else {
      fail(unexpected_input("fallback parent upload type " + parent_type + " is neither Block nor Bag"));
      continue;
    }
    for (auto& en : child.blocks) en.chunk.bag_offset = 0;
    child.size = child.payload_len();
    ready.push_back(std::move(child));
  }
  return ready;
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> FallbackUploadStage::handle_batch(
    std::shared_ptr<context::Context> ctx, HcSender hc_tx, CommitSender commit_tx, DataLimit limit, UploadBatch& b) {
  auto ok = validate(*ctx, b);
  if (!ok) co_return ok;
  auto infos = collect_fallback_block_infos(b);
  auto fop = lib::fetch_fall_back_upload_info(ctx, b.bid, std::move(infos));
  auto rsp = co_await std::move(fop);
  if (!rsp) {
    VLOG_ERROR(kTarget).field("op", "handle_batch").field("status", "quennar-error").field("bid", b.bid).field("error", rsp.error().debug());
    co_return infra::unexpected(std::move(rsp).error());
  }
  auto classified = classify_chunks(b, *rsp);
  auto children = build_fallback_batches(b, *rsp, std::move(classified.groups));
  {
    auto op = upload_fallback_batches(ctx, commit_tx, limit, std::move(children));
    co_await std::move(op);
  }
  {
    auto op = handle_batch_present_on_cloud(ctx, hc_tx, commit_tx, b.bid, std::move(classified.present));
    co_await std::move(op);
  }
  co_return infra::Unit{};
}

}  // namespace syncer::bkp::pipe::fallback_upload
