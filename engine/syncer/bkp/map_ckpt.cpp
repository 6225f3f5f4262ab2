#include "syncer/bkp/map_ckpt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "infra/sync/sleep.h"
#include "qnspec/text_forms.h"
#include "syncer/bkp/hcutils.h"
#include "syncer/context/context.h"
#include "syncer/rst/ckpt_file.h"
#include "syncer/stats.h"

namespace syncer::bkp::map_ckpt {

namespace fs = std::filesystem;
using error::Error;
using error::ErrorKind;

namespace {

constexpr const char* kTarget = "syncer::bkp::map_ckpt";
constexpr uint32_t kRecordVersion = 1;

Error load_error(std::string text) { return Error::new_(ErrorKind(ErrorKind::Tag::RestoreCheckpointLoad, std::move(text))); }

using rst::ckpt_file::Node;

const Node& schema() {
  static const Node n = Node::record(
      "CheckpointContent", 48, 8,
      {{"ccookie", Node::record("CheckpointCookie", 24, 8, {{"cookie", Node::text(), 0}}), 0},
       {"resync_id", Node::u64(), 24},
       {"generation_id", Node::u64(), 32},
       {"hc_download", Node::boolean(), 40}});
  return n;
}

bool remove_file(const std::string& p, std::error_code& ec) {
  ec.clear();
  if (::unlink(p.c_str()) == 0) return true;
  ec = std::error_code(errno, std::generic_category());
  return false;
}

std::string with_extension(const std::string& p, const char* ext) {
  fs::path path(p);
  path.replace_extension(ext);
  return path.string();
}

}  // namespace

std::string CheckpointContent::debug() const {
  return "CheckpointContent { ccookie: CheckpointCookie { cookie: " + infra::debugfmt::quoted(ccookie.cookie) +
         " }, resync_id: " + std::to_string(resync_id) + ", generation_id: " + std::to_string(generation_id) +
         ", hc_download: " + (hc_download ? "true" : "false") + " }";
}

std::string MapCheckpoint::encode(const CheckpointContent& c) {
  rst::ckpt_file::Out o;
  o.header(kRecordVersion);
  o.node(schema());
  o.text(c.ccookie.cookie);
  o.u64(c.resync_id);
  o.u64(c.generation_id);
  o.boolean(c.hc_download);
  return o.take();
}

infra::Expected<CheckpointContent, std::string> MapCheckpoint::decode(std::string_view bytes) {
  try {
    rst::ckpt_file::In in(bytes);
    const uint32_t rv = rst::ckpt_file::read_header(in, kRecordVersion);
    rst::ckpt_file::check_schema(in, schema(), rv);
    CheckpointContent c;
    c.ccookie.cookie = in.text();
    if (!qnspec::text::is_utf8(c.ccookie.cookie))
      return infra::unexpected(std::string("General(\"cookie is not valid UTF-8\")"));
    c.resync_id = in.u64();
    c.generation_id = in.u64();
    c.hc_download = in.boolean();
    return c;
  } catch (const rst::ckpt_file::ReadError& e) {
    return infra::unexpected(std::string(e.what()));
  }
}

std::string MapCheckpoint::tmp_path(const std::string& p) { return with_extension(p, "tmp"); }
std::string MapCheckpoint::debug_path(const std::string& p) { return with_extension(p, "debug"); }

infra::Expected<CheckpointContent, Error> MapCheckpoint::retrieve(const std::string& path, uint64_t resync_id,
                                                                  uint64_t generation_id, bool hc_download) {
  const std::string intent = invalidation_intent_path(path);
  std::error_code ec;
  if (!path.empty() && fs::exists(intent, ec)) {
    VLOG_INFO(kTarget).message("Checkpoint invalidation intent found \xE2\x80\x94 discarding checkpoint").field("op", "retrieve");
    remove_file(path, ec);
    remove_file(intent, ec);
    return infra::unexpected(load_error("Checkpoint invalidated due to HC corruption"));
  }
  if (path.empty() || !qnspec::text::is_utf8(path) || !fs::is_regular_file(path, ec))
    return infra::unexpected(load_error("File not found"));

  std::string bytes;
  {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      save_debug(path);
      std::string text = "Failed to read map checkpoint: Io(" + std::string(std::strerror(errno)) + ")";
      VLOG_ERROR(kTarget).field("err", text);
      return infra::unexpected(load_error(std::move(text)));
    }
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  auto content = decode(bytes);
  if (!content) {
    save_debug(path);
    std::string text = "Failed to read map checkpoint: " + content.error();
    VLOG_ERROR(kTarget).field("err", text);
    return infra::unexpected(load_error(std::move(text)));
  }
  if (content->hc_download == hc_download && content->resync_id == resync_id &&
      content->generation_id == generation_id) {
    VLOG_INFO(kTarget).message("Staring map download from checkpoint").field("op", "retrieve");
    return std::move(*content);
  }
  save_debug(path);
  VLOG_ERROR(kTarget)
      .message("Mismatch in checkpoint arguments. CheckpointContent: " + content->debug())
      .field("op", "retrieve")
      .field("resync_id", resync_id)
      .field("hc_download", hc_download)
      .field("generation_id", generation_id);
  return infra::unexpected(load_error("pathlist mismatch"));
}

infra::Expected<infra::Unit, Error> MapCheckpoint::save(const std::string& path, const CheckpointContent& content) {
  const std::string tmp = tmp_path(path);
  // Owner-only: the file names the listing position of a backup set.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return infra::unexpected(Error::from_io(std::error_code(errno, std::generic_category())));
  const std::string bytes = encode(content);
  constexpr size_t kBuf = 8192;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t n = std::min(kBuf, bytes.size() - at);
    const ssize_t w = ::write(fd, bytes.data() + at, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return infra::unexpected(Error::from_io(ec));
    }
    at += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return infra::unexpected(Error::from_io(std::error_code(errno, std::generic_category())));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return infra::unexpected(Error::from_io(std::error_code(errno, std::generic_category())));
  return infra::Unit{};
}

void MapCheckpoint::save_debug(const std::string& path) {
  if (::rename(path.c_str(), debug_path(path).c_str()) != 0) {
    VLOG_ERROR(kTarget).message("Attempt to save bad checkpoint for debug failed: " +
                                Error::from_io(std::error_code(errno, std::generic_category())).debug());
  }
}

infra::Expected<infra::Unit, Error> MapCheckpoint::do_delete_checkpoint(const std::string& path) {
  const std::string tmp = tmp_path(path);
  std::error_code ec;
  if (fs::exists(tmp, ec) && !remove_file(tmp, ec)) {
    VLOG_ERROR(kTarget).message("could not delete temp checkpoint: " + infra::debugfmt::quoted(tmp) + " " +
                                Error::from_io(ec).debug());
  }
  if (!remove_file(path, ec)) return infra::unexpected(Error::from_io(ec));
  return infra::Unit{};
}

// ---- the record

MapCheckpoint::MapCheckpoint(std::shared_ptr<context::Context> ctx, std::string path, uint64_t save_every,
                             uint64_t resync_id, uint64_t generation_id, bool hc_download)
    : ctx_(std::move(ctx)),
      path_(std::move(path)),
      save_every_(save_every),
      resync_id_(resync_id),
      generation_id_(generation_id),
      hc_download_(hc_download) {}

void MapCheckpoint::set_error() {
  std::lock_guard lk(mu_);
  if (!error_) error_ = Error::new_(ErrorKind(ErrorKind::Tag::MapRebuild));
}

std::optional<Error> MapCheckpoint::check_error() const {
  std::lock_guard lk(mu_);
  return error_;
}

void MapCheckpoint::set_tracker(infra::sync::mpsc::Sender<TrackCkpt> tx) {
  std::lock_guard lk(mu_);
  tracker_ = std::move(tx);
}

void MapCheckpoint::new_object(const std::string& path, std::string cookie) {
  checkpoint_.new_item(CheckpointKey::new_file_key(path), CheckpointCookie{std::move(cookie)});
}

void MapCheckpoint::done_object(const std::string& path, const std::string& cookie) {
  (void)done_object(cookie, path, true);
}

std::optional<Error> MapCheckpoint::done_object(std::string cookie, const std::string& path, bool count) {
  if (auto e = check_error()) return e;
  if (count && ctx_)
    ctx_->update_stat(observe::SyncerStat::simple(observe::SyncerStat::Kind::smap_rebuild_objects_written, 1));
  checkpoint_.done_item(CheckpointKey::new_file_key(path), CheckpointCookie{std::move(cookie)});
  std::lock_guard lk(mu_);
  if (tracker_) (void)tracker_->try_send(TrackCkpt{TrackCkpt::Done, 1});
  return std::nullopt;
}

boost::asio::awaitable<std::optional<Error>> MapCheckpoint::done_blocks(KeyBatch keys) {
  if (auto e = check_error()) co_return e;
  uint64_t n = 0;
  for (const auto& [c, list] : keys) n += list.size();
  checkpoint_.done_items(std::move(keys));
  std::optional<infra::sync::mpsc::Sender<TrackCkpt>> tx;
  {
    std::lock_guard lk(mu_);
    tx = tracker_;
  }
  if (tx) (void)co_await tx->send(TrackCkpt{TrackCkpt::Done, n});
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<Error>> MapCheckpoint::end() {
  // The consumer frees forwarded objects from its own threads; an operation that failed or
  // was aborted may never see them all freed, so the wait also watches for that.
  while (work_.get_count() >= 1) {
    if (auto e = check_error()) co_return e;
    if (ctx_) {
      if (auto e = ctx_->fatal_err()) co_return e;
    }
    co_await infra::sync::sleep_for(std::chrono::milliseconds(50));
  }
  if (auto e = check_error()) co_return e;
  VLOG_INFO(kTarget).message("Trigger Map Checkpoint thread to exit");
  std::optional<infra::sync::mpsc::Sender<TrackCkpt>> tx;
  {
    std::lock_guard lk(mu_);
    tx = tracker_;
  }
  if (!tx) co_return std::nullopt;
  auto sent = co_await tx->send(TrackCkpt{TrackCkpt::End, 0});
  if (!sent) {
    VLOG_ERROR(kTarget).message("Checkpoint end: channel already closed");
  }
  co_return std::nullopt;
}

// ---- the checkpoint task

namespace {

bool usable_path(const std::string& p) { return !p.empty() && qnspec::text::is_utf8(p); }

boost::asio::awaitable<void> save_checkpoint(const CheckpointLoopArgs& a) {
  if (!usable_path(a.path)) co_return;
  auto [cookie, keys] = a.checkpoint.get_checkpoint();
  CheckpointContent content{std::move(cookie), a.resync_id, a.generation_id, a.hc_download};
  const auto start = std::chrono::steady_clock::now();
  auto job = a.ctx->runtime().spawn_blocking(
      [path = a.path, content = std::move(content)] { return MapCheckpoint::save(path, content); });
  auto r = co_await job.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  a.ctx->update_stat(observe::SyncerStat::simple(observe::SyncerStat::Kind::checkpoint_disk_write_elapsed,
                                                 static_cast<uint64_t>(ms.count())));
  if (!r) {
    VLOG_ERROR(kTarget).message("could not spawn task to save checkpoint file: " + Error::from_join(r.error()).debug());
  } else if (!*r) {
    VLOG_ERROR(kTarget).message("could not save checkpoint file: " + r->error().debug());
  }
}

boost::asio::awaitable<void> delete_checkpoint(const CheckpointLoopArgs& a) {
  VLOG_INFO(kTarget).message("checkpoint file being deleted: " + a.path);
  if (usable_path(a.path)) {
    auto job = a.ctx->runtime().spawn_blocking([path = a.path] { (void)MapCheckpoint::do_delete_checkpoint(path); });
    auto r = co_await job.join();
    if (!r) {
      VLOG_ERROR(kTarget).message("could not delete checkpoint file " + Error::from_join(r.error()).debug());
    }
  }
  VLOG_DEBUG(kTarget).message("Map rebuild finished: deleted checkpoint state");
}

}  // namespace

boost::asio::awaitable<void> checkpoint_loop(CheckpointLoopArgs a, infra::sync::mpsc::Receiver<TrackCkpt> rx) {
  VLOG_INFO(kTarget).message("Map download checkpointing after every " + std::to_string(a.save_every) + " objects");
  uint64_t done = 0, last_saved = 0;
  while (auto msg = co_await rx.recv()) {
    if (msg->kind == TrackCkpt::End) {
      co_await delete_checkpoint(a);
      break;
    }
    done += msg->count;
    if (done >= last_saved + a.save_every) {
      VLOG_INFO(kTarget).message("checkpoint being serialized at objects " + std::to_string(done));
      co_await save_checkpoint(a);
      last_saved = done;
    } else {
      VLOG_DEBUG(kTarget).message("updated object done to " + std::to_string(done));
    }
  }
  VLOG_INFO(kTarget).message("sender dropped, exiting checkpoint loop");
}

}  // namespace syncer::bkp::map_ckpt

namespace syncer::bkp::hcutils {

std::vector<uint8_t> MapResponseItem::get_blob_checksum() const {
  if (!item.is_blob() || !item.chunks || item.chunks->empty()) return {};
  return item.chunks->front().checksum;
}

boost::asio::awaitable<InitMapCkpt> init_map_ckpt(std::shared_ptr<context::Context> ctx, const HCacheType& hctype,
                                                  uint64_t save_every, uint64_t generation_id, bool hc_download) {
  using namespace map_ckpt;
  auto rid = ctx->get_resync_id();
  const uint64_t resync_id = rid ? *rid : 0;
  std::string path = get_map_ckpt_path(hctype);
  auto ckpt = std::make_shared<MapCheckpoint>(ctx, path, save_every, resync_id, generation_id, hc_download);
  InitMapCkpt out;
  auto job = ctx->runtime().spawn_blocking(
      [path, resync_id, generation_id, hc_download] { return MapCheckpoint::retrieve(path, resync_id, generation_id, hc_download); });
  auto r = co_await job.join();
  if (r && *r) {
    out.cookie = (*r)->ccookie.cookie;
    out.valid = true;
  }
  auto [tx, rx] = infra::sync::mpsc::channel<TrackCkpt>(kTrackQueue);
  ckpt->set_tracker(std::move(tx));
  CheckpointLoopArgs args{ctx, path, ckpt->checkpoint(), save_every, resync_id, generation_id, hc_download};
  (void)ctx->runtime().spawn(checkpoint_loop(std::move(args), std::move(rx)));
  out.ckpt = std::move(ckpt);
  co_return out;
}

}  // namespace syncer::bkp::hcutils
