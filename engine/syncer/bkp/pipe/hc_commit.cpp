#include "syncer/bkp/pipe/hc_commit.h"

#include <map>

#include "infra/clock.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/hcutils.h"
#include "syncer/context/context.h"
#include "syncer/map_id.h"
#include "syncer/stats.h"

namespace syncer::bkp::pipe::hc_commit {

namespace {

constexpr const char* kTarget = "syncer::bkp::pipe::hc_commit";
using error::Error;
using infra::sync::mpsc::Receiver;
using Kind = observe::SyncerStat::Kind;

uint64_t ms_since(infra::clock::TimePoint t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(infra::clock::now() - t).count());
}

Error channel_taken() { return Error::unknown("blob result channel already taken"); }

boost::asio::awaitable<void> worker(std::shared_ptr<context::Context> ctx, Receiver<batch::hc::HCCommitList> rx,
                                    waitg::waitgroup::WaitGuard guard) {
  VLOG_DEBUG(kTarget).field("op", "worker").field("status", "start");
  while (auto list = co_await rx.recv()) {
    if (list->empty()) continue;
    HCCommitBatch b{std::move(*list), get_map_id()};
    if (auto fatal = ctx->fatal_err()) {
      VLOG_ERROR(kTarget)
          .message("Encountered fatal error in context. Setting batch error. Error Reason: " + fatal->debug())
          .field("bid", b.bid)
          .field("hcci_count", b.items.size());
      HCCommitBatch::set_error(std::move(b), *fatal);
      continue;
    }
    ctx->update_stat(observe::SyncerStat::simple(Kind::stage_hc_commit_in_count, 1));
    if (infra::logger::enabled(infra::logger::Level::Debug, kTarget)) {
      VLOG_DEBUG(kTarget).message(b.dump_batch() + ". \"Begin handle request.\"");
    }
    (void)ctx->runtime().spawn(HCCommitStage::handle_batch(ctx, std::move(b)));
  }
  VLOG_INFO(kTarget).field("op", "worker").field("status", "close");
  (void)guard;
}

}  // namespace

void HCCommitBatch::set_error(HCCommitBatch b, const Error& e) {
  for (auto& item : b.items) batch::hc::HCCommitItem::set_error(std::move(item), e);
}

std::string HCCommitBatch::dump_batch() const {
  std::string s;
  s.reserve(204800);
  s += "Starting HC Commit for bid=" + std::to_string(bid);
  for (const auto& it : items) {
    s += ", file_id=" + std::to_string(it.file ? it.file->file_id() : 0);
    s += ", chunks_len=" + std::to_string(it.chunk_entries.size());
    s += ", backup_chunks_len=" + std::to_string(it.backup_chunks.size());
    s += ", blobs_len=" + std::to_string(it.blob_entries.size());
    s += ". {";
    for (const auto& c : it.backup_chunks) {
      s += " {file_id=" + std::to_string(c.write_args.file ? c.write_args.file->file_id() : 0);
      s += ", chunk_id=" + std::to_string(c.write_args.chunk_id) + ", off=" + std::to_string(c.off) + "}";
    }
    for (const auto& e : it.blob_entries) s += " {Blob path=" + e.path + "}";
    s += " }";
  }
  return s;
}

void BatchRecord::send_ok() {
  for (auto& [file, tx] : pairs) {
    if (!tx) continue;
    if (!std::move(*tx).send(infra::Unit{})) {
      VLOG_ERROR(kTarget).message("Unable to send result on channel. Setting file error.").field("file_id", file->file_id());
      file->set_error(channel_taken());
    }
  }
  pairs.clear();
}

void BatchRecord::set_error(const Error& e) {
  for (auto& [file, tx] : pairs) {
    VLOG_ERROR(kTarget)
        .message("Error encountered while updating HC. Setting file error. Error Reason: " + e.debug())
        .field("file_id", file->file_id());
    file->set_error(e);
  }
  pairs.clear();
}

infra::sync::mpsc::Sender<batch::hc::HCCommitList> HCCommitStage::start(std::shared_ptr<context::Context> ctx,
                                                                         waitg::waitgroup::WaitGuard guard) {
  auto [tx, rx] = infra::sync::mpsc::channel<batch::hc::HCCommitList>(kQueueCapacity);
  (void)ctx->runtime().spawn(worker(ctx, std::move(rx), std::move(guard)));
  return std::move(tx);
}

infra::Expected<infra::Unit, Error> HCCommitStage::start_stage(pipeline::StageStart a) {
  a.wiring.hc_commit = start(std::move(a.ctx), std::move(a.guard));
  return infra::Unit{};
}

boost::asio::awaitable<void> HCCommitStage::handle_batch(std::shared_ptr<context::Context> ctx, HCCommitBatch b) {
  const auto t0 = infra::clock::now();
  struct PathWork {
    std::vector<::hc::OffsetEntry> entries;
    BatchRecord record;
    file::FilePtr file;  // the first seen writes the cache
  };
  std::map<std::string, PathWork> per_path;
  std::vector<::hc::FileEntry> blobs;
  BatchRecord blob_record;
  ::hc::SharedManager hcm;
  uint64_t batch_size = 0;

  for (auto& item : b.items) {
    batch_size += item.chunk_entries.size() + item.blob_entries.size();
    if (!item.op_kind) {
      if (item.chunk_entries.empty()) continue;
      auto& w = per_path[item.file->path()];
      if (!w.file) w.file = item.file;
      for (auto& e : item.chunk_entries) w.entries.push_back(std::move(e));
      w.record.pairs.emplace_back(item.file, std::nullopt);
    } else if (auto* blob = std::get_if<batch::pathinfo::op::Blob>(&*item.op_kind)) {
      if (!hcm) hcm = item.file->hcm();
      if (item.blob_entries.empty()) {
        if (!std::move(blob->reply).send(infra::Unit{})) {
          VLOG_ERROR(kTarget).message("Unable to send result on channel. Setting file error.").field("file_id", item.file->file_id());
          item.file->set_error(channel_taken());
        }
        continue;
      }
      for (auto& e : item.blob_entries) blobs.push_back(std::move(e));
      blob_record.pairs.emplace_back(item.file, std::move(blob->reply));
    } else if (std::holds_alternative<batch::pathinfo::op::Component>(*item.op_kind)) {
      VLOG_ERROR(kTarget).message("Component blob op_kind should not reach here").field("op", "hc_commit").field("bid", b.bid);
    } else {
      // Outside the producers' contract: whoever waits hears it, nothing is cached.
      VLOG_ERROR(kTarget).message("Unexpected op_kind in hc_commit").field("op", "hc_commit").field("bid", b.bid);
      batch::hc::HCCommitItem::set_error(std::move(item), Error::unknown("Unexpected op_kind in hc_commit"));
    }
  }
  b.items.clear();  // the blocks' data and file units go before any cache call
  ctx->update_stat(observe::SyncerStat::simple(Kind::hc_commit_count, batch_size));

  if (!blobs.empty()) {
    if (!hcm) {
      blob_record.set_error(Error::unknown("No hash-cache manager for blob insert"));
    } else {
      auto r = co_await hcm->add_blob(std::move(blobs), false);
      if (r) {
        blob_record.send_ok();
      } else {
        Error e = co_await hcutils::handle_hc_error(std::move(r).error(), ctx, true);
        blob_record.set_error(e);
      }
    }
  }

  for (auto& [path, w] : per_path) {
    const auto& hc = w.file->hc();
    if (!hc) {
      w.record.set_error(Error::unknown("No hash cache for file " + path));
      continue;
    }
    auto r = co_await hc->add(std::move(w.entries), false);
    if (!r) {
      Error e = co_await hcutils::handle_hc_error(std::move(r).error(), w.file->ctx(), false);
      w.record.set_error(e);
    }
  }
  VLOG_DEBUG(kTarget)
      .message("Successfully completed the batch for HC Commit.")
      .field("bid", b.bid)
      .field("batch_size", batch_size)
      .field("elapsed", ms_since(t0));
  ctx->update_stat(observe::SyncerStat::simple(Kind::stage_hc_commit_out_count, 1));
}

}  // namespace syncer::bkp::pipe::hc_commit
