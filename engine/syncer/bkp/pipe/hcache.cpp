#include "syncer/bkp/pipe/hcache.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "infra/clock.h"
#include "infra/cpu_pool.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/batch.h"
#include "syncer/bkp/container_inner.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/hcutils.h"
#include "syncer/context/context.h"
#include "syncer/context/cpu_task.h"
#include "syncer/context/task_params.h"
#include "syncer/observe.h"

namespace syncer::bkp::pipe::hcache {

namespace {

using error::Error;
using infra::unexpected;
using objstart::StartFeed;
using Kind = observe::SyncerStat::Kind;
constexpr const char* kTarget = "syncer::bkp::pipe::hcache";

Error send_error(std::string_view msg) {
  std::string text(msg);
  text += pipeline::kChannelClosed;
  return Error::channel_send(std::move(text));
}

uint64_t ms_since(infra::clock::TimePoint t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(infra::clock::now() - t).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

void add(const context::Context& ctx, Kind k, uint64_t n) {
  if (n) ctx.update_stat(observe::SyncerStat::simple(k, n));
}

std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::vector<uint8_t> as_bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

uint64_t HCStage::permit_count(const context::Context& ctx) {
  const uint64_t n = ctx.params().cpu_threads();
  return std::max<uint64_t>(n > UINT64_MAX / 2 ? UINT64_MAX : 2 * n, 4);
}

infra::digest::Algo HCStage::algo(const context::Context& ctx) {
  auto name = ctx.checksum_algo();
  return infra::digest::algo_or_sha1(name ? std::optional<std::string_view>(*name) : std::nullopt);
}

std::vector<uint8_t> HCStage::cksum_update(const context::Context& ctx, std::span<const uint8_t> bytes) {
  return infra::digest::digest(algo(ctx), bytes.data(), bytes.size());
}

boost::asio::awaitable<infra::Expected<std::vector<uint8_t>, Error>> HCStage::cksum(
    std::shared_ptr<context::Context> ctx, std::shared_ptr<const std::vector<uint8_t>> bytes) {
  const auto a = algo(*ctx);
  // Named, not a temporary of the co_await: GCC 12 may destroy such temporaries twice.
  auto job = [a, bytes = std::move(bytes)] {
    return bytes ? infra::digest::digest(a, bytes->data(), bytes->size()) : infra::digest::digest(a, nullptr, 0);
  };
  co_return co_await context::cpu_task(*ctx, std::move(job));
}

infra::Expected<infra::sync::oneshot::Receiver<HCStage::Hashed>, Error> HCStage::start_cksum_block(
    infra::mem::Block block) const {
  auto pool = ctx_->cpu_pool();
  if (!pool) return unexpected(std::move(pool.error()));
  const auto a = algo(*ctx_);
  return (*pool)->spawn([a, b = std::move(block)]() mutable {
    auto d = infra::digest::digest(a, b.data(), b.len());
    return Hashed{std::move(b), std::move(d)};
  });
}

infra::Expected<infra::sync::oneshot::Receiver<std::vector<HCStage::Hashed>>, Error> HCStage::start_cksum_blocks(
    std::vector<infra::mem::Block> blocks) const {
  auto pool = ctx_->cpu_pool();
  if (!pool) return unexpected(std::move(pool.error()));
  const auto a = algo(*ctx_);
  return (*pool)->spawn([a, bs = std::move(blocks)]() mutable {
    std::vector<Hashed> out;
    out.reserve(bs.size());
    for (auto& b : bs) {
      auto d = infra::digest::digest(a, b.data(), b.len());
      out.push_back(Hashed{std::move(b), std::move(d)});
    }
    return out;
  });
}

boost::asio::awaitable<infra::Expected<HCStage::Hashed, Error>> HCStage::cksum_block(infra::mem::Block block) const {
  auto job = start_cksum_block(std::move(block));
  if (!job) co_return unexpected(std::move(job).error());
  auto h = co_await job->recv();
  if (!h) co_return unexpected(Error::reply_dropped());
  co_return std::move(*h);
}

std::string HCStage::cksum_map_key() const { return ctx_->checksum_algo().value_or("SHA-1"); }

HCStage::ChunkSender HCStage::start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
                                    StartSender start_tx, KwSender kw_tx) {
  auto [tx, rx] = infra::sync::mpsc::channel<batch::ChunkFeed>(kChunkQueueCapacity);
  auto [blob_tx, blob_rx] = infra::sync::mpsc::channel<StartFeed>(kBlobQueueCapacity);
  auto permits = std::make_shared<infra::sync::Semaphore>(permit_count(*ctx));
  HCStage self(ctx, std::move(start_tx), std::move(kw_tx), std::move(permits));
  const auto& rt = ctx->runtime();
  (void)rt.spawn(worker(self, std::move(guard), std::move(rx), std::move(blob_tx)));
  (void)rt.spawn(blob_worker(self, std::move(blob_rx)));
  return std::move(tx);
}

infra::Expected<infra::Unit, Error> HCStage::start_stage(pipeline::StageStart a) {
  if (!a.wiring.obj_start || !a.wiring.kw_resync)
    return unexpected(Error::unknown("HCStage needs the object-start and cache-server queues"));
  a.wiring.chunk = start(std::move(a.ctx), std::move(a.guard), *a.wiring.obj_start, *a.wiring.kw_resync);
  return infra::Unit{};
}

boost::asio::awaitable<std::optional<HCStage::Permit>> HCStage::take_permit() const {
  auto p = co_await permits_->acquire(1);
  if (!p) {
    VLOG_ERROR(kTarget).message("CPU permits closed; item dropped.");
  }
  co_return p;
}

boost::asio::awaitable<void> HCStage::worker(HCStage self, waitg::waitgroup::WaitGuard guard,
                                             infra::sync::mpsc::Receiver<batch::ChunkFeed> rx, StartSender blob_tx) {
  using Feed = batch::ChunkFeed;
  co_await self.ctx_->register_channel_probe("hc_blob", observe::ChannelProbe::from_sender(blob_tx));
  VLOG_DEBUG(kTarget).field("op", "worker").field("status", "start");
  const auto& rt = self.ctx_->runtime();
  while (auto item = co_await rx.recv()) {
    if (std::holds_alternative<Feed::Done>(item->v)) {
      VLOG_DEBUG(kTarget).field("op", "worker").field("status", "done");
      break;
    }
    if (auto* c = std::get_if<Feed::Chunk>(&item->v)) {
      co_await self.handle_parent_chunk(std::move(c->chunk));
      continue;
    }
    add(*self.ctx_, Kind::stage_hc_in_count, 1);
    auto permit = co_await self.take_permit();
    if (!permit) continue;
    if (auto* a = std::get_if<Feed::LargeAttr>(&item->v)) {
      (void)rt.spawn(handle_large_attr(self, std::move(a->attr), std::move(*permit)));
    } else if (auto* b = std::get_if<Feed::Blob>(&item->v)) {
      (void)rt.spawn(handle_blob(self, std::move(*b), std::move(*permit), blob_tx));
    } else if (auto* k = std::get_if<Feed::Component>(&item->v)) {
      (void)rt.spawn(handle_component(self, std::move(*k), std::move(*permit)));
    }
  }
  VLOG_INFO(kTarget).field("op", "worker").field("status", "close");
  { auto g = std::move(guard); }
  { auto t = std::move(blob_tx); }
  { auto r = std::move(rx); }
}

boost::asio::awaitable<void> HCStage::handle_parent_chunk(types::SrcChunk range) {
  const file::FilePtr file = range.file;
  infra::mem::Block whole = std::move(range.block);
  range.block = ctx_->allocator().empty_block();
  auto bag = ctx_->get_bag_group_size(file->sync_method());
  if (!bag) {
    file->set_error(std::move(bag).error());
    co_return;
  }
  const uint64_t group_size = std::max<uint32_t>(*bag, 1);
  const uint64_t bs = file->blocksz();
  if (bs == 0 || whole.is_chunk()) {
    // The file writer never sends these; refuse the range rather than cut it wrongly.
    file->set_error(Error::unknown(bs == 0 ? "Written range of a file without block size."
                                           : "Written range is already a piece of another block."));
    co_return;
  }
  if (whole.len() == 0) co_return;

  std::vector<types::SrcChunk> group;
  auto dispatch = [&]() -> boost::asio::awaitable<void> {
    auto g = std::exchange(group, {});
    add(*ctx_, Kind::stage_hc_in_count, g.size());
    auto permit = co_await take_permit();
    if (!permit) co_return;
    (void)ctx_->runtime().spawn(handle_bag_aligned_chunk_group(*this, std::move(g), std::move(*permit)));
  };
  auto pieces = std::move(whole).chunk(bs);
  while (auto piece = pieces.next()) {
    group.push_back(types::SrcChunk{{}, {}, std::move(piece->second), file, file->wg().add_work(), new_chunk_id(),
                                    range.off + piece->first, range.cloud_only});
    if (group.size() == group_size) co_await dispatch();
  }
  if (!group.empty()) co_await dispatch();
}

boost::asio::awaitable<void> HCStage::handle_bag_aligned_chunk_group(HCStage self, std::vector<types::SrcChunk> group,
                                                                     Permit permit) {
  const auto t0 = infra::clock::now();
  const file::FilePtr file = group.front().file;
  const uint64_t n = group.size();
  const uint64_t starting_off = group.front().off;
  const auto& ctx = *self.ctx_;
  auto finish = [&] {
    add(ctx, Kind::stage_hc_out_count, n);
    add(ctx, Kind::chunk_count, n);
  };
  auto fail = [&](const Error& e, std::string_view msg) {
    VLOG_ERROR(kTarget)
        .message(std::string(msg) + e.debug())
        .field("file_id", file->file_id())
        .field("starting_off", starting_off)
        .field("group_len", n);
    file->set_error(e);
  };

  // Every job is posted before the first answer is awaited: the pool keeps working while
  // this task waits for a runtime thread, instead of idling between small blocks. Small
  // blocks go several to a job (kCksumJobBytes). The answers are taken last job first: the
  // pool runs the jobs in order, so usually only the last one has to wake this task, and the
  // others are already there.
  const char* const kCksumFailed = "Checksum of bag_aligned_chunk_group failed. Setting file error. Error: ";
  struct Job {
    size_t first = 0;  // the job's first block in the group
    infra::sync::oneshot::Receiver<std::vector<Hashed>> rx;
  };
  std::vector<Job> jobs;
  for (size_t i = 0; i < group.size();) {
    std::vector<infra::mem::Block> blocks;
    uint64_t bytes = 0;
    const size_t first = i;
    do {
      bytes += group[i].block.len();
      blocks.push_back(std::move(group[i].block));
      ++i;
    } while (i < group.size() && bytes + group[i].block.len() <= kCksumJobBytes);
    auto j = self.start_cksum_blocks(std::move(blocks));
    if (!j) {
      { auto p = std::move(permit); }
      fail(j.error(), kCksumFailed);
      finish();
      co_return;
    }
    jobs.push_back(Job{first, std::move(*j)});
  }
  hc::BlockCheckRequest req;
  uint64_t size = 0;
  for (size_t k = jobs.size(); k-- > 0;) {
    auto h = co_await jobs[k].rx.recv();
    if (!h) {
      { auto p = std::move(permit); }
      fail(Error::reply_dropped(), kCksumFailed);
      finish();
      co_return;
    }
    for (size_t m = 0; m < h->size(); ++m) {
      auto& c = group[jobs[k].first + m];
      c.block = std::move((*h)[m].block);
      c.checksum = std::move((*h)[m].digest);
      req[c.off] = as_text(c.checksum);
      size += c.block.len();
    }
  }
  { auto p = std::move(permit); }
  const uint64_t cksum_elapsed = ms_since(t0);

  const auto& cache = file->hc();
  if (!cache) {
    fail(Error::unknown("File writes blocks without a hash cache."),
         "Error in hc-check for bag_aligned_chunk_group. Setting file error. Error: ");
    finish();
    co_return;
  }
  auto answer = co_await cache->check(std::move(req));
  if (!answer) {
    Error e = co_await hcutils::handle_hc_error(std::move(answer).error(), self.ctx_, false);
    fail(e, "Error in hc-check for bag_aligned_chunk_group. Setting file error. Error: ");
    finish();
    co_return;
  }
  for (const auto& c : group) {
    if (!answer->contains(c.off)) {
      fail(Error::unknown("Hash-cache answer has no entry for offset " + std::to_string(c.off) + "."),
           "Error in hc-check for bag_aligned_chunk_group. Setting file error. Error: ");
      finish();
      co_return;
    }
  }
  VLOG_DEBUG(kTarget)
      .field("op", "handle_bag_aligned_chunk_group")
      .field("file_id", file->file_id())
      .field("group_len", n)
      .field("starting_off", starting_off)
      .field("size", size)
      .field("cksum_elapsed", cksum_elapsed)
      .field("elapsed", ms_since(t0));

  std::optional<bool> resync;  // asked once per group, at the first hit
  std::vector<types::SrcChunk> misses;
  for (auto& c : group) {
    auto node = answer->extract(c.off);
    auto& entry = node.mapped();
    c.checksum = as_bytes(entry.checksum);
    c.block_id = std::move(entry.block_id);
    if (!entry.hit) {
      misses.push_back(std::move(c));
      continue;
    }
    const uint64_t len = c.block.len();
    if (!resync) resync = ctx.cache_resync();
    if (*resync && !c.cloud_only) co_await self.submit_kw_resync_chunk(std::move(c));
    add(ctx, Kind::hc_match_count, 1);
    add(ctx, Kind::hc_deduped_size, len);
  }
  group.clear();  // hits not handed over release their units here

  if (!misses.empty()) {
    const uint64_t filtered = misses.size();
    StartFeed item{StartFeed::ChunkGroup{std::move(misses)}};
    auto sent = co_await self.start_tx_.send(std::move(item));
    if (!sent) {
      Error e = send_error("Unable to send bag_aligned_chunk_group to StartFeed channel. Error: ");
      VLOG_ERROR(kTarget)
          .message("Setting file error. Error: " + e.debug())
          .field("file_id", file->file_id())
          .field("starting_off", starting_off)
          .field("group_len", n)
          .field("filtered_group_len", filtered);
      file->set_error(std::move(e));
    }
  }
  finish();
}

boost::asio::awaitable<void> HCStage::submit_kw_resync_chunk(types::SrcChunk chunk) {
  const file::FilePtr file = chunk.file;
  const uint64_t chunk_id = chunk.chunk_id, off = chunk.off;
  kw_upload_info::kw_upload_info_batch::KWUploadInfoFeed item{std::move(chunk)};
  auto sent = co_await kw_tx_.send(std::move(item));
  if (sent) co_return;
  Error e = send_error("Unable to send Quillmere resync chunk to Quillmere UploadInfoFeed channel. Error: ");
  VLOG_ERROR(kTarget)
      .message("Setting file error. Error: " + e.debug())
      .field("file_id", file->file_id())
      .field("chunk_id", chunk_id)
      .field("off", off);
  file->set_error(std::move(e));
}

boost::asio::awaitable<void> HCStage::handle_large_attr(HCStage self, types::LargeAttr attr, Permit permit) {
  const auto t0 = infra::clock::now();
  const file::FilePtr file = attr.file;
  auto d = co_await cksum(self.ctx_, attr.value);
  { auto p = std::move(permit); }
  if (!d) {
    VLOG_ERROR(kTarget)
        .message("Setting file error. Error: " + d.error().debug())
        .field("file_id", file->file_id())
        .field("attr_id", attr.attr_id);
    file->set_error(std::move(d).error());
    add(*self.ctx_, Kind::stage_hc_out_count, 1);
    co_return;
  }
  attr.checksum = std::move(*d);
  VLOG_DEBUG(kTarget)
      .field("op", "handle_large_attr")
      .field("file_id", file->file_id())
      .field("attr_id", attr.attr_id)
      .field("size", attr.len)
      .field("elapsed", ms_since(t0));
  const std::string attr_id = attr.attr_id;
  StartFeed item{StartFeed::LargeAttr{std::move(attr)}};
  auto sent = co_await self.start_tx_.send(std::move(item));
  if (!sent) {
    Error e = send_error("Unable to send attr to StartFeed channel. Error: ");
    VLOG_ERROR(kTarget)
        .message("Setting file error. Error: " + e.debug())
        .field("file_id", file->file_id())
        .field("attr_id", attr_id);
    file->set_error(std::move(e));
  }
  add(*self.ctx_, Kind::stage_hc_out_count, 1);
}

boost::asio::awaitable<void> HCStage::handle_component(HCStage self, batch::ChunkFeed::Component c, Permit permit) {
  const auto t0 = infra::clock::now();
  auto& comp = c.comp;
  const uint64_t container_id = comp.container ? comp.container->file()->file_id() : 0;
  const std::string component_id = comp.component_id;
  if (auto it = c.cksum.find(self.cksum_map_key()); it != c.cksum.end()) {
    comp.checksum = std::move(it->second);
    { auto p = std::move(permit); }
  } else {
    auto h = co_await self.cksum_block(std::move(comp.block));
    { auto p = std::move(permit); }
    if (!h) {
      // Dropping the reply tells the waiting component write.
      VLOG_ERROR(kTarget)
          .message("Error forwarding component. Error: " + h.error().debug())
          .field("container_id", container_id)
          .field("component_id", component_id);
      add(*self.ctx_, Kind::stage_hc_out_count, 1);
      co_return;
    }
    comp.block = std::move(h->block);
    comp.checksum = std::move(h->digest);
  }
  VLOG_DEBUG(kTarget)
      .field("op", "handle_component")
      .field("container_id", container_id)
      .field("component_id", component_id)
      .field("size", comp.block.len())
      .field("elapsed", ms_since(t0));
  StartFeed item{StartFeed::Component{std::move(comp), std::move(c.reply)}};
  auto sent = co_await self.start_tx_.send(std::move(item));
  if (!sent) {
    Error e = send_error("Unable to send component to StartFeed channel. Error: ");
    VLOG_ERROR(kTarget)
        .message("Error forwarding component. Error: " + e.debug())
        .field("container_id", container_id)
        .field("component_id", component_id);
  }
  add(*self.ctx_, Kind::stage_hc_out_count, 1);
}

// --- the blob road

boost::asio::awaitable<void> HCStage::handle_blob(HCStage self, batch::ChunkFeed::Blob blob, Permit permit,
                                                  StartSender blob_tx) {
  const auto t0 = infra::clock::now();
  const file::FilePtr file = blob.file;
  if (!blob.chunk) {
    { auto p = std::move(permit); }
    VLOG_DEBUG(kTarget).message("Empty blob file").field("file_id", file->file_id());
    co_await self.sendblob(std::nullopt, std::move(blob.stat), file, std::move(blob.reply));
    co_return;
  }
  auto& chunk = *blob.chunk;
  bool empty_cksum = true;
  if (auto it = blob.cksum.find(self.cksum_map_key()); it != blob.cksum.end() && !it->second.empty()) {
    chunk.checksum = std::move(it->second);
    empty_cksum = false;
    { auto p = std::move(permit); }
  } else {
    auto h = co_await self.cksum_block(std::move(chunk.block));
    { auto p = std::move(permit); }
    if (!h) {
      VLOG_ERROR(kTarget)
          .message("Setting file error. Error: " + h.error().debug())
          .field("file_id", file->file_id())
          .field("chunk_id", chunk.chunk_id)
          .field("off", chunk.off);
      file->set_error(std::move(h).error());
      co_return;
    }
    chunk.block = std::move(h->block);
    chunk.checksum = std::move(h->digest);
  }
  VLOG_DEBUG(kTarget)
      .field("op", "handle_blob")
      .field("file_id", file->file_id())
      .field("size", chunk.block.len())
      .field("empty_cksum", empty_cksum)
      .field("chunk_id", chunk.chunk_id)
      .field("elapsed", ms_since(t0));
  const uint64_t chunk_id = chunk.chunk_id, off = chunk.off;
  StartFeed item{StartFeed::Blob{file, std::move(blob.chunk), std::move(blob.stat), std::move(blob.reply)}};
  auto sent = co_await blob_tx.send(std::move(item));
  if (!sent) {
    Error e = send_error("Unable to send blob to blob_worker channel. Error: ");
    VLOG_ERROR(kTarget)
        .message("Setting file error. Error: " + e.debug())
        .field("file_id", file->file_id())
        .field("chunk_id", chunk_id)
        .field("off", off);
    file->set_error(std::move(e));
  }
}

boost::asio::awaitable<void> HCStage::blob_worker(HCStage self, infra::sync::mpsc::Receiver<StartFeed> rx) {
  auto bounds = self.ctx_->get_batching_boundries();
  if (!bounds) {
    VLOG_ERROR(kTarget).message("Error while starting blob_worker thread. Error Reason: " + bounds.error().debug());
    co_return;  // the receiver goes, so later blobs fail at the send
  }
  const uint64_t batch_size = bounds->max_hc_check_batch, batch_wait = bounds->max_hc_check_wait;
  VLOG_INFO(kTarget)
      .message("Starting blob_worker thread.")
      .field("batch_size", batch_size)
      .field("batch_wait", batch_wait);
  syncer::batch::RecvBatcher<StartFeed> batcher("hc_check-blob", std::move(rx), batch_size, batch_wait);
  while (auto b = co_await batcher.next_batch()) {
    if (b->items.empty()) continue;
    VLOG_DEBUG(kTarget)
        .message("hc_check batch")
        .field("batch_time", b->elapsed_ms)
        .field("batch_count", b->items.size())
        .field("batch_weightage", b->weight);
    (void)self.ctx_->runtime().spawn(check_blob(self, std::move(b->items)));
  }
  VLOG_INFO(kTarget).message("Shutting down blob_worker thread. Channel closed.");
}

boost::asio::awaitable<void> HCStage::check_blob(HCStage self, std::vector<StartFeed> items) {
  const auto& ctx = *self.ctx_;
  std::vector<StartFeed::Blob> blobs;
  blobs.reserve(items.size());
  for (auto& it : items)
    if (auto* b = std::get_if<StartFeed::Blob>(&it.v); b && b->chunk) blobs.push_back(std::move(*b));
  items.clear();
  if (blobs.empty()) co_return;

  auto fail_all = [&](const Error& e) {
    for (auto& b : blobs) {
      VLOG_ERROR(kTarget)
          .message("Error in hc-check for blob_batch. Setting file error. Error: " + e.debug())
          .field("file_id", b.file->file_id());
      b.file->set_error(Error(e));
    }
  };
  const auto& hcm = blobs.front().file->hcm();
  if (!hcm) {
    fail_all(Error::unknown("Blob file without a hash-cache manager."));
    co_return;
  }
  std::vector<hc::FileEntry> req;
  req.reserve(blobs.size());
  for (const auto& b : blobs) req.push_back({b.file->path(), as_text(b.chunk->checksum), "", false});
  auto answer = co_await hcm->check(std::move(req));
  if (!answer) {
    Error e = co_await hcutils::handle_hc_error(std::move(answer).error(), self.ctx_, false);
    fail_all(e);
    co_return;
  }
  std::optional<bool> resync;
  for (auto& b : blobs) {
    const std::string path = b.file->path();
    // Looked up, not taken out: two blobs of one path each get the entry.
    auto it = answer->find(path);
    if (it == answer->end()) {
      VLOG_WARN(kTarget)
          .message("Hash-cache answer has no entry for blob; sending it as a miss.")
          .field("file_id", b.file->file_id());
    } else {
      b.chunk->block_id = it->second.second;
      if (it->second.first) {
        const uint64_t len = b.chunk->block.len();
        if (!resync) resync = ctx.cache_resync();
        auto chunk = std::move(*b.chunk);
        b.chunk.reset();
        if (*resync && !chunk.cloud_only) co_await self.submit_kw_resync_chunk(std::move(chunk));
        add(ctx, Kind::hc_match_count, 1);
        add(ctx, Kind::hc_deduped_size, len);
      }
    }
    co_await self.sendblob(std::move(b.chunk), std::move(b.stat), b.file, std::move(b.reply));
    add(ctx, Kind::chunk_count, 1);
  }
}

boost::asio::awaitable<void> HCStage::sendblob(std::optional<types::SrcChunk> chunk, FileStat stat, file::FilePtr file,
                                               std::optional<DoneReply> reply) {
  StartFeed item{StartFeed::Blob{file, std::move(chunk), std::move(stat), std::move(reply)}};
  auto sent = co_await start_tx_.send(std::move(item));
  if (!sent) {
    Error e = send_error("Unable to send blob to StartFeed channel. Error: ");
    VLOG_ERROR(kTarget).message("Setting file error. Error: " + e.debug()).field("file_id", file->file_id());
    file->set_error(std::move(e));
  }
  add(*ctx_, Kind::stage_hc_out_count, 1);
}

}  // namespace syncer::bkp::pipe::hcache
