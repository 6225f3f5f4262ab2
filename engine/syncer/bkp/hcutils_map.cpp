#include "syncer/bkp/hcutils_map.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <unordered_map>

#include "definitions/defs.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/bkp/hcutils.h"
#include "syncer/context/context.h"
#include "syncer/stats.h"
#include "syncer/context/cpu_task.h"

namespace syncer::bkp::hcutils {

using error::Error;
using error::ErrorKind;
using map_ckpt::CheckpointCookie;
using map_ckpt::CheckpointKey;
using map_ckpt::KeyBatch;
using qnspec::restore_spec::ListResponseItem;
using Kind = observe::SyncerStat::Kind;

namespace {

constexpr const char* kTarget = "syncer::bkp::hcutils";

void stat(const context::Context& ctx, Kind k, uint64_t n) {
  if (n) ctx.update_stat(observe::SyncerStat::simple(k, n));
}

uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

Error empty_block_id() {
  return Error::new_(ErrorKind(ErrorKind::Tag::QuennarResponseError, "Empty block_id in quennar listing"));
}

struct BlockEntry {
  std::string cookie;
  std::string checksum;
  std::string block_id;
  uint64_t offset = 0;
};

struct PathEntryInfo {
  std::vector<BlockEntry> entries;
  // Keys of chunks that are not written (success clear): done with the written ones.
  std::vector<std::pair<std::string, uint64_t>> skipped;
  bool complete = false;
};

struct MapBlobFileEntry {
  std::string cookie;
  std::string path;
  std::string checksum;
  std::string block_id;
};

using Pending = std::vector<std::pair<ListResponseItem, std::string>>;

// One file's share of a write job.
struct FileWrite {
  std::string path;
  std::shared_ptr<hc::HCache> cache;  // none: the job opens it (a file listed in one item)
  std::vector<hc::OffsetEntry> rows;
  bool complete = false;
};
struct WriteFailure {
  hc::error::Error err;
  bool fatal = false;  // an open that failed
};
struct WriteDone {
  uint64_t written = 0;
  uint64_t elapsed_ms = 0;
};
using WriteResult = infra::Expected<WriteDone, WriteFailure>;

WriteResult write_failed(hc::error::Error e, bool fatal) {
  WriteFailure f{std::move(e), fatal};
  return infra::unexpected(std::move(f));
}

// Opens, writes and commits the files of one flush in order. A finished file's cache is
// closed here, away from the loop that reads the listing.
boost::asio::awaitable<WriteResult> write_files(hc::SharedManager hcm, std::vector<FileWrite> files) {
  WriteDone done;
  for (auto& f : files) {
    if (!f.cache) {
      auto c = co_await hcm->create(f.path);
      if (!c) {
        VLOG_ERROR(kTarget)
            .field("op", "handle_response_items")
            .field("status", "hc open failed")
            .field("path", f.path)
            .field("hc_err", infra::logger::Display{c.error().debug()});
        co_return write_failed(std::move(c.error()), true);
      }
      f.cache = std::shared_ptr<hc::HCache>(std::move(*c));
    }
    const auto t = std::chrono::steady_clock::now();
    done.written += f.rows.size();
    if (!f.rows.empty()) {
      auto r = co_await f.cache->add(std::move(f.rows), true);
      if (!r) co_return write_failed(std::move(r.error()), false);
    }
    if (f.complete) {
      auto r = co_await f.cache->commit();
      if (!r) co_return write_failed(std::move(r.error()), false);
    }
    f.cache.reset();
    done.elapsed_ms += ms_since(t);
  }
  co_return done;
}

// A flush on its way: the write job, then the done marks and the items to pass on, taken in
// the order the flushes were made.
struct Pass {
  std::optional<infra::runtime::JoinHandle<WriteResult>> job;  // none: nothing to write
  std::vector<std::string> paths;
  KeyBatch keys;
  Pending items;
};

// Files are written by up to this many jobs at once: each cache's commit waits for the
// disk, and the waits of different files overlap.
constexpr size_t kWriteWindow = 4;

// The working state of one handle_response_items run.
struct Rebuild {
  std::shared_ptr<context::Context> ctx;
  hc::SharedManager hcm;
  const std::optional<ItemSenderInfo>& info;
  std::unordered_map<std::string, std::shared_ptr<hc::HCache>> path_map_open;
  std::map<std::string, PathEntryInfo> path_entry_map;
  std::unordered_map<std::string, Pending> pending_items;
  std::vector<MapBlobFileEntry> blob_entries;
  std::vector<std::tuple<std::string, std::string, uint64_t>> blob_skipped;  // cookie, path, offset
  Pending pending_blob_items;
  size_t block_entry_count = 0;
  std::deque<Pass> window;

  boost::asio::awaitable<Error> hc_failure(hc::error::Error e, bool fatal) {
    co_return co_await handle_hc_corruption_error(std::move(e), ctx, get_checkpoint_from_sender(info), fatal);
  }

  // The oldest flush: its write's outcome, then its done marks, then its items.
  boost::asio::awaitable<Status> complete_front() {
    Pass p = std::move(window.front());
    window.pop_front();
    if (p.job) {
      auto joined = co_await p.job->join();
      WriteResult r = joined ? std::move(*joined)
                             : write_failed(hc::error::Error(hc::error::ErrorKind::task_join(joined.error().to_string())),
                                            false);
      if (!r) co_return infra::unexpected(co_await hc_failure(std::move(r.error().err), r.error().fatal));
      stat(*ctx, Kind::hc_rebuild_block_bmaps_written, r->written);
      stat(*ctx, Kind::hc_rebuild_block_bmaps_write_elapsed, r->elapsed_ms);
    }
    if (info && !p.keys.empty())
      if (auto e = co_await info->ckpt->done_blocks(std::move(p.keys))) co_return infra::unexpected(std::move(*e));
    co_return co_await pass_on(std::move(p.items));
  }

  boost::asio::awaitable<Status> drain() {
    while (!window.empty()) {
      auto r = co_await complete_front();
      if (!r) co_return r;
    }
    co_return infra::Unit{};
  }

  // After a failure: waits for the jobs still running, so none outlives the run. Their
  // files are written again after a resume.
  boost::asio::awaitable<void> abandon() {
    for (auto& p : window)
      if (p.job) (void)co_await p.job->join();
    window.clear();
  }

  boost::asio::awaitable<Status> enqueue(Pass p) {
    // Writes to one cache keep their order: a file still in an earlier job waits for it.
    size_t wait = 0;
    for (size_t i = 0; i < window.size(); ++i)
      for (const auto& path : window[i].paths)
        if (std::find(p.paths.begin(), p.paths.end(), path) != p.paths.end()) wait = i + 1;
    for (size_t i = 0; i < wait; ++i) {
      auto r = co_await complete_front();
      if (!r) co_return r;
    }
    window.push_back(std::move(p));
    while (!window.empty() &&
           (window.size() > kWriteWindow || !window.front().job || window.front().job->is_finished())) {
      auto r = co_await complete_front();
      if (!r) co_return r;
    }
    co_return infra::Unit{};
  }

  // Hands the gathered entries to a write job; their items pass on once it is done.
  boost::asio::awaitable<Status> flush_blocks() {
    auto taken = std::move(path_entry_map);
    path_entry_map.clear();
    block_entry_count = 0;
    Pass p;
    std::vector<FileWrite> files;
    files.reserve(taken.size());
    for (auto& [path, pe] : taken) {
      FileWrite fw{path, nullptr, {}, pe.complete};
      if (auto it = path_map_open.find(path); it != path_map_open.end()) {
        fw.cache = it->second;
        if (pe.complete) path_map_open.erase(it);
      }
      fw.rows.reserve(pe.entries.size());
      for (auto& b : pe.entries) {
        if (info) p.keys[CheckpointCookie{b.cookie}].push_back(CheckpointKey::new_block_key(path, b.offset));
        fw.rows.push_back(hc::OffsetEntry{b.offset, std::move(b.checksum), std::move(b.block_id), false});
      }
      if (info)
        for (auto& [c, off] : pe.skipped) p.keys[CheckpointCookie{c}].push_back(CheckpointKey::new_block_key(path, off));
      if (auto it = pending_items.find(path); it != pending_items.end()) {
        for (auto& i : it->second) p.items.push_back(std::move(i));
        pending_items.erase(it);
      }
      p.paths.push_back(path);
      files.push_back(std::move(fw));
    }
    p.job.emplace(ctx->runtime().spawn(write_files(hcm, std::move(files))));
    co_return co_await enqueue(std::move(p));
  }

  // An item with nothing to write passes on after the flushes before it.
  boost::asio::awaitable<Status> pass_in_order(ListResponseItem item, std::string cookie) {
    if (window.empty()) co_return co_await send_item_over_objchannel(std::move(item), std::move(cookie), info);
    Pass p;
    p.items.emplace_back(std::move(item), std::move(cookie));
    co_return co_await enqueue(std::move(p));
  }

  boost::asio::awaitable<Status> flush_blobs() {
    KeyBatch keys;
    if (info)
      for (auto& [c, p, off] : blob_skipped) keys[CheckpointCookie{c}].push_back(CheckpointKey::new_block_key(p, off));
    blob_skipped.clear();
    if (!blob_entries.empty()) {
      std::vector<hc::FileEntry> rows;
      rows.reserve(blob_entries.size());
      for (auto& b : blob_entries) {
        if (info) keys[CheckpointCookie{b.cookie}].push_back(CheckpointKey::new_block_key(b.path, 0));
        rows.push_back(hc::FileEntry{std::move(b.path), std::move(b.checksum), std::move(b.block_id), false});
      }
      blob_entries.clear();
      const uint64_t n = rows.size();
      const auto t = std::chrono::steady_clock::now();
      auto r = co_await hcm->add_blob(std::move(rows), true);
      if (!r) co_return infra::unexpected(co_await hc_failure(std::move(r.error()), true));
      stat(*ctx, Kind::hc_rebuild_blob_bmaps_write_elapsed, ms_since(t));
      stat(*ctx, Kind::hc_rebuild_blob_bmaps_written, n);
    }
    if (info && !keys.empty())
      if (auto e = co_await info->ckpt->done_blocks(std::move(keys))) co_return infra::unexpected(std::move(*e));
    co_return infra::Unit{};
  }

  boost::asio::awaitable<Status> pass_on(Pending items) {
    for (auto& [item, cookie] : items) {
      auto r = co_await send_item_over_objchannel(std::move(item), std::move(cookie), info);
      if (!r) co_return r;
    }
    co_return infra::Unit{};
  }

  boost::asio::awaitable<Status> blob_flush_and_pass() {
    auto d = co_await drain();
    if (!d) co_return d;
    auto r = co_await flush_blobs();
    if (!r) co_return r;
    co_return co_await pass_on(std::exchange(pending_blob_items, {}));
  }

  boost::asio::awaitable<Status> file_item(ListResponseItem item, std::string cookie) {
    // A file listed in one item is opened by its write job; one that spans items is opened
    // here, at its first item, and stays open until its closing item.
    if (!item.last && !path_map_open.contains(item.path)) {
      auto c = co_await hcm->create(item.path);
      if (!c) {
        VLOG_ERROR(kTarget)
            .field("op", "handle_response_items")
            .field("status", "hc open failed")
            .field("path", item.path)
            .field("path_map_open", path_map_open.size())
            .field("hc_err", infra::logger::Display{c.error().debug()});
        co_return infra::unexpected(co_await hc_failure(std::move(c.error()), true));
      }
      path_map_open.emplace(item.path, std::shared_ptr<hc::HCache>(std::move(*c)));
    }
    auto& pe = path_entry_map[item.path];
    if (item.chunks) {
      stat(*ctx, Kind::hc_rebuild_bmaps_received, item.chunks->size());
      size_t added = 0;
      for (const auto& ch : *item.chunks) {
        if (!ch.success) {
          pe.skipped.emplace_back(cookie, ch.offset);
          continue;
        }
        if (ch.block_id.empty()) co_return infra::unexpected(empty_block_id());
        pe.entries.push_back(BlockEntry{cookie, std::string(ch.checksum.begin(), ch.checksum.end()), ch.block_id,
                                        ch.offset});
        ++added;
      }
      block_entry_count += added;
    }
    if (item.last) pe.complete = true;
    const bool complete = pe.complete;
    pending_items[item.path].emplace_back(std::move(item), std::move(cookie));
    if (complete || block_entry_count >= kBlockFlush) co_return co_await flush_blocks();
    co_return infra::Unit{};
  }

  boost::asio::awaitable<Status> blob_item(ListResponseItem item, std::string cookie) {
    if (item.chunks && !item.chunks->empty()) {
      stat(*ctx, Kind::hc_rebuild_bmaps_received, 1);
      const auto& first = item.chunks->front();
      if (first.success) {
        if (first.block_id.empty()) co_return infra::unexpected(empty_block_id());
        blob_entries.push_back(MapBlobFileEntry{cookie, item.path,
                                                std::string(first.checksum.begin(), first.checksum.end()),
                                                first.block_id});
      } else {
        blob_skipped.emplace_back(cookie, item.path, first.offset);
      }
      for (size_t i = 1; i < item.chunks->size(); ++i)
        blob_skipped.emplace_back(cookie, item.path, (*item.chunks)[i].offset);
    }
    pending_blob_items.emplace_back(std::move(item), std::move(cookie));
    co_return infra::Unit{};
  }
};

// Built outside the coroutine: GCC 12 destroys nested braced temporaries twice inside one.
SmapMsg smap_entry(ListResponseItem item, std::string cookie, const std::shared_ptr<map_ckpt::MapCheckpoint>& ckpt) {
  MapCheckpointInfo info{item.path, std::move(cookie), ckpt, ckpt->add_work()};
  MapResponseItem m;
  m.item = std::move(item);
  m.ckpt_info.emplace(std::move(info));
  return SmapMsg(std::move(m));
}

// The lister runs detached: the task keeps its own copy of the callable, whose captures a
// coroutine lambda reads for as long as it runs.
boost::asio::awaitable<void> run_lister(Lister lister, std::shared_ptr<context::Context> ctx,
                                        syncer::rst::restore_lib::FetchObjectsArgs args,
                                        infra::sync::mpsc::Sender<ListedMsg> tx,
                                        std::shared_ptr<infra::sync::Semaphore> sem) {
  co_await lister(std::move(ctx), std::move(args), std::move(tx), std::move(sem));
}

}  // namespace

Lister default_lister() {
  return [](std::shared_ptr<context::Context> ctx, syncer::rst::restore_lib::FetchObjectsArgs args,
            infra::sync::mpsc::Sender<ListedMsg> tx,
            std::shared_ptr<infra::sync::Semaphore> sem) -> boost::asio::awaitable<void> {
    co_await syncer::rst::restore_lib::fetch_objects(std::move(ctx), std::move(args), std::move(tx), std::move(sem));
  };
}

void update_new_items_ckpt(const std::optional<ItemSenderInfo>& info, const ListResponseItem& item,
                           std::string cookie) {
  if (!info) return;
  info->ckpt->new_object(item.path, cookie);
  if (!item.chunks) return;
  KeyBatch batch;
  auto& keys = batch[CheckpointCookie{std::move(cookie)}];
  keys.reserve(item.chunks->size());
  for (const auto& ch : *item.chunks) keys.push_back(CheckpointKey::new_block_key(item.path, ch.offset));
  info->ckpt->checkpoint().new_items(std::move(batch));
}

std::shared_ptr<map_ckpt::MapCheckpoint> get_checkpoint_from_sender(const std::optional<ItemSenderInfo>& info) {
  return info ? info->ckpt : nullptr;
}

boost::asio::awaitable<Status> send_item_over_objchannel(ListResponseItem item, std::string cookie,
                                                         const std::optional<ItemSenderInfo>& info) {
  if (!info) co_return infra::Unit{};
  if (item.last && info->tx) {
    auto ctx = info->ckpt->get_ctx();
    auto tx = *info->tx;
    auto sent = co_await tx.send(smap_entry(std::move(item), std::move(cookie), info->ckpt));
    if (!sent)
      co_return infra::unexpected(Error::channel_send(
          "Unable to write to smap channel from hc_download Stage of backup. Send Error Reason:channel closed"));
    if (ctx) stat(*ctx, Kind::smap_rebuild_objects_sent, 1);
    co_return infra::Unit{};
  }
  if (auto e = info->ckpt->done_object(std::move(cookie), item.path, item.last)) co_return infra::unexpected(std::move(*e));
  co_return infra::Unit{};
}

namespace {

boost::asio::awaitable<Status> read_items(Rebuild& st, infra::sync::mpsc::Receiver<ListedMsg>& rx) {
  const auto& info = st.info;
  while (auto msg = co_await rx.recv()) {
    if (!*msg) {
      // What was read before the failure is finished first, so a resume starts after it.
      auto d = co_await st.drain();
      if (!d) co_return d;
      co_return infra::unexpected(std::move(msg->error()));
    }
    auto& lo = **msg;
    update_new_items_ckpt(info, lo.item, lo.cookie);
    Status r = infra::Unit{};
    if (lo.item.is_folder()) {
      r = co_await st.pass_in_order(std::move(lo.item), std::move(lo.cookie));
    } else if (lo.item.is_blob()) {
      r = co_await st.blob_item(std::move(lo.item), std::move(lo.cookie));
      if (r && (st.blob_entries.size() >= kBlobFlush || st.pending_blob_items.size() >= kBlobFlush))
        r = co_await st.blob_flush_and_pass();
    } else {
      r = co_await st.file_item(std::move(lo.item), std::move(lo.cookie));
    }
    if (!r) co_return r;
    lo.permit.reset();
  }
  if (!st.blob_entries.empty() || !st.pending_blob_items.empty() || !st.blob_skipped.empty()) {
    auto r = co_await st.blob_flush_and_pass();
    if (!r) co_return r;
  }
  if (!st.path_entry_map.empty()) {
    VLOG_ERROR(kTarget)
        .field("op", "handle_response_items")
        .field("error", "Unexpected: path_entry_map is not empty")
        .field("path_entry_map_len", st.path_entry_map.size());
    // Entries gathered for a file whose closing item never came are still the service's
    // data: write and commit them before the items pass on.
    for (auto& [p, pe] : st.path_entry_map) pe.complete = true;
    auto r = co_await st.flush_blocks();
    if (!r) co_return r;
  }
  auto d = co_await st.drain();
  if (!d) co_return d;
  for (auto& [p, items] : st.pending_items) {
    auto r = co_await st.pass_on(std::move(items));
    if (!r) co_return r;
  }
  co_return infra::Unit{};
}

}  // namespace

boost::asio::awaitable<Status> handle_response_items(infra::sync::mpsc::Receiver<ListedMsg> rx, hc::SharedManager hcm,
                                                     std::optional<ItemSenderInfo> info,
                                                     std::shared_ptr<context::Context> ctx) {
  Rebuild st{ctx, std::move(hcm), info, {}, {}, {}, {}, {}, {}, 0, {}};
  auto r = co_await read_items(st, rx);
  co_await st.abandon();
  co_return r;
}

boost::asio::awaitable<Status> download_hc(std::shared_ptr<context::Context> ctx, hc::SharedManager hcm,
                                           std::shared_ptr<map_ckpt::MapCheckpoint> ckpt,
                                           std::optional<SmapSender> tx,
                                           std::optional<std::vector<std::string>> include_attrs,
                                           std::string start_cookie, Lister lister) {
  VLOG_INFO(kTarget).message("start").field("op", "download_hc");
  auto snap = ctx->snapshot_id();
  if (!snap) co_return infra::unexpected(Error::unknown("snapshot_id not set"));
  auto [ltx, lrx] = infra::sync::mpsc::channel<ListedMsg>(kListerQueue);
  auto sem = std::make_shared<infra::sync::Semaphore>(kListerQueue);
  syncer::rst::restore_lib::FetchObjectsArgs args{"/", *snap, std::move(start_cookie), std::move(include_attrs),
                                                  true, true, true};
  (void)ctx->runtime().spawn(run_lister(std::move(lister), ctx, std::move(args), std::move(ltx), sem));
  std::optional<ItemSenderInfo> info;
  if (ckpt) info = ItemSenderInfo{std::move(ckpt), std::move(tx)};
  auto r = co_await handle_response_items(std::move(lrx), std::move(hcm), std::move(info), ctx);
  if (!r) co_return r;
  VLOG_INFO(kTarget).message("done").field("op", "download_hc");
  co_return infra::Unit{};
}

boost::asio::awaitable<Status> download_smap(std::shared_ptr<context::Context> ctx,
                                             std::shared_ptr<map_ckpt::MapCheckpoint> ckpt, SmapSender tx,
                                             std::optional<std::vector<std::string>> include_attrs, std::string cookie,
                                             Lister lister) {
  VLOG_INFO(kTarget).message("start").field("op", "download_smap");
  auto snap = ctx->snapshot_id();
  if (!snap) co_return infra::unexpected(Error::unknown("snapshot_id not set"));
  auto set = co_await set_quennar_smap_rebuild_inprogress(ctx, true);
  if (!set) co_return set;
  auto [ltx, lrx] = infra::sync::mpsc::channel<ListedMsg>(kListerQueue);
  syncer::rst::restore_lib::FetchObjectsArgs args{"/", *snap, std::move(cookie), std::move(include_attrs),
                                                  false, true, true};
  (void)ctx->runtime().spawn(run_lister(std::move(lister), ctx, std::move(args), std::move(ltx), nullptr));
  const std::optional<ItemSenderInfo> info = ItemSenderInfo{std::move(ckpt), std::move(tx)};
  while (auto msg = co_await lrx.recv()) {
    if (!*msg) co_return infra::unexpected(std::move(msg->error()));
    auto& lo = **msg;
    update_new_items_ckpt(info, lo.item, lo.cookie);
    auto r = co_await send_item_over_objchannel(std::move(lo.item), std::move(lo.cookie), info);
    if (!r) co_return r;
  }
  co_return infra::Unit{};
}

namespace {

boost::asio::awaitable<Status> init_map_steps(InitMapArgs& a) {
  std::optional<std::vector<std::string>> attrs;
  if (!a.include_attrs.empty()) attrs = a.include_attrs;
  if (a.hc_download_needed) {
    auto r = co_await download_hc(a.ctx, a.hcm, a.ckpt, a.tx, attrs, a.cookie, a.lister);
    if (!r) co_return r;
  } else if (a.smap_download_needed) {
    auto r = co_await download_smap(a.ctx, a.ckpt, a.tx, attrs, a.cookie, a.lister);
    if (!r) co_return r;
  }
  if (auto e = co_await a.ckpt->end()) co_return infra::unexpected(std::move(*e));
  if (auto r = co_await increment_hc_generation(a.ctx, a.hcm, a.generation_id); !r) co_return r;
  if (!a.hc_download_needed && a.smap_download_needed)
    if (auto r = co_await set_quennar_smap_rebuild_inprogress(a.ctx, false); !r) co_return r;
  if (a.session.set_hc_manager)
    if (auto r = a.session.set_hc_manager(a.hcm); !r) co_return r;
  auto mode = a.ctx->get_mode();
  if (mode && defs::qn::is_resync_on(*mode) && a.session.update_resync)
    if (auto r = co_await a.session.update_resync("Fullscan"); !r) co_return r;
  co_return infra::Unit{};
}

}  // namespace

boost::asio::awaitable<void> init_map_inner(InitMapArgs a) {
  auto r = co_await init_map_steps(a);
  if (r) co_return;
  VLOG_ERROR("syncer::bkp::backup").message("Error in init_map: " + infra::debugfmt::quoted(r.error().debug()));
  (void)co_await a.tx.send(SmapMsg(infra::unexpected(std::move(r.error()))));
}

boost::asio::awaitable<std::string> get_hcache_file_name(std::shared_ptr<context::Context> ctx, std::string path) {
  std::function<std::string()> job = [p = path] { return hc::get_hc_file_name(p); };
  auto r = co_await context::cpu_task(*ctx, std::move(job));
  // The pool is only a place to compute; without one the name is computed here.
  if (!r) co_return hc::get_hc_file_name(path);
  co_return std::move(*r);
}

boost::asio::awaitable<Status> rebuild_hcache_for_file(std::shared_ptr<context::Context> ctx, hc::SharedManager hcm,
                                                       std::string path, Lister lister) {
  VLOG_DEBUG(kTarget).field("op", "rebuild_hcache_for_file").field("path", path);
  auto snap = ctx->snapshot_id();
  if (!snap) co_return infra::unexpected(Error::unknown("failed: rebuild_hcache for file snapshot_id not set"));
  auto [ltx, lrx] = infra::sync::mpsc::channel<ListedMsg>(kListerQueue);
  syncer::rst::restore_lib::FetchObjectsArgs args{std::move(path), *snap, "", std::nullopt, true, true, true};
  (void)ctx->runtime().spawn(run_lister(std::move(lister), ctx, std::move(args), std::move(ltx), nullptr));
  co_return co_await handle_response_items(std::move(lrx), std::move(hcm), std::nullopt, ctx);
}

}  // namespace syncer::bkp::hcutils
