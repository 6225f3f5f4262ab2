#include "syncer/rst/restore_ckpt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "qnspec/text_forms.h"
#include "syncer/rst/ckpt_file.h"
#include "infra/runtime.h"
#include "syncer/context/context.h"
#include "syncer/rst/pipedefs.h"

namespace syncer::rst::restore_ckpt {

namespace {
constexpr const char* kTarget = "syncer::rst::restore_ckpt";
using error::Error;
using error::ErrorKind;
using infra::debugfmt::quoted;

Error load_error(std::string reason) { return Error(ErrorKind(ErrorKind::Tag::RestoreCheckpointLoad, std::move(reason))); }
std::error_code last_error() { return {errno, std::generic_category()}; }
}  // namespace

// Saves and deletions of one checkpoint file, one at a time; after a clean-up no save runs.
struct FileState {
  std::mutex mu;
  bool stopped = false;
};

struct RestoreCheckpoint::Shared {
  std::mutex mu;
  std::optional<infra::sync::mpsc::Sender<TrackCkpt>> tracker;
  std::shared_ptr<FileState> file = std::make_shared<FileState>();

  std::optional<infra::sync::mpsc::Sender<TrackCkpt>> sender() {
    std::lock_guard lk(mu);
    return tracker;
  }
};

RestoreCheckpoint::RestoreCheckpoint(std::string path, uint64_t bytes_between_saves,
                                     uint64_t containers_between_saves, CheckpointMode mode)
    : path_(std::move(path)),
      bytes_between_saves_(bytes_between_saves),
      containers_between_saves_(containers_between_saves),
      mode_(mode),
      shared_(std::make_shared<Shared>()) {}

void RestoreCheckpoint::new_block(const CheckpointCookie& cookie, std::string path, uint64_t offset) {
  if (mode_ == CheckpointMode::None) return;
  key_checkpoint_.new_item(CheckpointKey::block(std::move(path), offset), cookie);
}

void RestoreCheckpoint::new_object(const CheckpointCookie& cookie, std::string path, const pipedefs::ObjectInfo& obj) {
  if (mode_ == CheckpointMode::None) return;
  if (obj.stat.sync_method == "Folder") folder_checkpoint_.new_item(PathItem{std::move(path)}, cookie);
  else if (obj.stat.sync_method == "Container") container_checkpoint_.new_item(PathItem{std::move(path)}, cookie);
  else key_checkpoint_.new_item(CheckpointKey::file(std::move(path)), cookie);
}

void RestoreCheckpoint::new_container(const CheckpointCookie& cookie, std::string path) {
  if (mode_ != CheckpointMode::ContainerLevel) return;
  container_checkpoint_.new_item(PathItem{std::move(path)}, cookie);
}

boost::asio::awaitable<void> RestoreCheckpoint::done_block(CheckpointCookie cookie, std::string path, uint64_t offset,
                                                           uint64_t bytes) {
  if (mode_ == CheckpointMode::None) co_return;
  key_checkpoint_.done_item(CheckpointKey::block(std::move(path), offset), std::move(cookie));
  if (auto tx = shared_->sender()) {
    TrackCkpt m{TrackCkpt::BlockDone, bytes};
    auto r = co_await tx->send(m);
    (void)r;  // a stopped task keeps no file up to date any more
  }
}

void RestoreCheckpoint::done_object(const CheckpointCookie& cookie, std::string path, bool is_folder) {
  if (mode_ == CheckpointMode::None) return;
  if (is_folder) folder_checkpoint_.done_item(PathItem{std::move(path)}, cookie);
  else key_checkpoint_.done_item(CheckpointKey::file(std::move(path)), cookie);
}

boost::asio::awaitable<void> RestoreCheckpoint::done_container(CheckpointCookie cookie, std::string path) {
  if (mode_ != CheckpointMode::ContainerLevel) co_return;
  container_checkpoint_.done_item(PathItem{std::move(path)}, std::move(cookie));
  if (auto tx = shared_->sender()) {
    TrackCkpt m{TrackCkpt::ContainerDone, 0};
    auto r = co_await tx->send(m);
    (void)r;
  }
}

void RestoreCheckpoint::failed_object(const std::string& path) {
  if (mode_ == CheckpointMode::None) return;
  key_checkpoint_.undo_done_if([&](const CheckpointKey& k) { return pathkey::equal(k.path, path); });
  VLOG_DEBUG(kTarget).message("failed object: done marks taken back").field("op", "failed_object").field("path", path);
}

// ---------------------------------------------------------------- file steps

infra::Expected<CheckpointContent, Error> RestoreCheckpoint::retrieve(const std::string& path,
                                                                     const RestoreIdentity& id) {
  if (path.empty()) {
    VLOG_INFO(kTarget).message("Checkpoint file path is empty: " + path);
    return infra::unexpected(load_error("File path is empty"));
  }
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const auto e = Error::from_io(last_error());
    VLOG_INFO(kTarget).message("Checkpoint file not found: " + path);
    return infra::unexpected(load_error("File not found: " + e.debug()));
  }
  if (st.st_size == 0) {
    VLOG_INFO(kTarget).message("Checkpoint file is empty: " + path);
    return infra::unexpected(load_error("File is empty"));
  }
  std::string reason;
  auto c = load_file(path);
  if (!c) {
    reason = "Failed to read restore checkpoint: " + c.error();
  } else {
    bool paths_ok = c->paths.size() == id.paths.size();
    for (size_t i = 0; paths_ok && i < id.paths.size(); ++i) paths_ok = pathkey::equal(c->paths[i], id.paths[i]);
    // An empty resume path means no folder was in flight (single files, container level).
    if (paths_ok && !c->resume_path.empty()) {
      paths_ok = false;
      for (const auto& p : id.paths) paths_ok = paths_ok || pathkey::equal(c->resume_path, p);
    }
    if (!paths_ok) reason = "Checkpoint arguments mismatch: paths";
    else if (c->snapshot_id != id.snapshot_id) reason = "Checkpoint arguments mismatch: snapshot_id";
    else if (c->diff_base_snapshot_id != id.diff_base_snapshot_id)
      reason = "Checkpoint arguments mismatch: diff_base_snapshot_id";
    else if (c->exclude_quarantined != id.exclude_quarantined)
      reason = "Checkpoint arguments mismatch: exclude_quarantined";
  }
  if (reason.empty()) {
    VLOG_ERROR(kTarget).message("Staring from checkpoint.");
    return std::move(*c);
  }
  save_debug(path);
  VLOG_ERROR(kTarget).field("err_str", reason);
  return infra::unexpected(load_error(std::move(reason)));
}

void RestoreCheckpoint::save_debug(const std::string& path) {
  const std::string dbg = path + ".debug";
  if (::rename(path.c_str(), dbg.c_str()) != 0) {
    VLOG_ERROR(kTarget).message("Attempt to save bad checkpoint for debug failed: " + Error::from_io(last_error()).debug());
  }
}

std::error_code RestoreCheckpoint::save(const std::string& path, const CheckpointContent& content) {
  const std::string tmp = path + ".new";
  if (auto ec = save_file(tmp, content)) return ec;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return last_error();
  return {};
}

std::error_code RestoreCheckpoint::do_delete_checkpoint(const std::string& path) {
  const std::string tmp = path + ".new";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    VLOG_ERROR(kTarget).message("could not delete temp checkpoint: " + tmp + " " + Error::from_io(last_error()).debug());
  }
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

// ---------------------------------------------------------------- the task

namespace {

struct LoopArgs {
  std::shared_ptr<context::Context> ctx;
  std::string path;
  KeyCheckPoint keys;
  PathCheckPoint folders;
  PathCheckPoint containers;
  uint64_t bytes_between = 0;
  uint64_t containers_between = 0;
  CheckpointMode mode = CheckpointMode::BlockLevel;
  RestoreIdentity id;
  std::shared_ptr<FileState> file;
};

boost::asio::awaitable<void> save_checkpoint(const LoopArgs& a) {
  if (a.path.empty()) co_return;
  auto [key_cookie, done_keys] = a.keys.get_checkpoint();
  auto [folder_cookie, open_folders] = a.folders.get_inflight_checkpoint();
  auto [container_cookie, done_containers] = a.containers.get_checkpoint();
  CheckpointCookie cookie;
  if (a.mode == CheckpointMode::ContainerLevel) {
    if (!key_cookie.empty()) {
      VLOG_ERROR(kTarget).message("file cookie is not default for container checkpoint");
      co_return;
    }
    cookie = std::move(container_cookie);
  } else {
    cookie = std::move(key_cookie);
  }
  CheckpointContent c;
  c.snapshot_id = a.id.snapshot_id;
  c.diff_base_snapshot_id = a.id.diff_base_snapshot_id;
  c.paths = a.id.paths;
  c.exclude_quarantined = a.id.exclude_quarantined;
  c.resume_path = folder_cookie.parent_path;
  c.ccookie = std::move(cookie);
  c.done_items = std::move(done_keys);
  for (auto& f : open_folders) c.inflight_folders.push_back(std::move(f.path));
  for (auto& p : done_containers) c.done_containers.push_back(std::move(p.path));
  c.is_container_checkpoint = a.mode == CheckpointMode::ContainerLevel;
  // Stored paths must read back as they were: a lossy one could make two paths share a key.
  if (auto bad = first_non_utf8_path(c)) {
    VLOG_WARN(kTarget).message("checkpoint not saved: a path is not valid UTF-8").field("path", *bad);
    co_return;
  }
  auto h = a.ctx->runtime().spawn_blocking([file = a.file, path = a.path, c = std::move(c)]() -> std::error_code {
    std::lock_guard lk(file->mu);
    if (file->stopped) return {};
    return RestoreCheckpoint::save(path, c);
  });
  auto r = co_await h.join();
  if (!r) {
    VLOG_ERROR(kTarget).message("could not spawn task to save checkpoint file: " + r.error().debug());
  } else if (*r) {
    VLOG_ERROR(kTarget).message("could not save checkpoint file: " + Error::from_io(*r).debug());
  }
}

boost::asio::awaitable<void> delete_checkpoint(std::shared_ptr<context::Context> ctx, std::string path,
                                               std::shared_ptr<FileState> file, bool stop_saves) {
  VLOG_INFO(kTarget).message("checkpoint file being deleted: " + path);
  if (path.empty()) {
    std::lock_guard lk(file->mu);
    file->stopped = file->stopped || stop_saves;
    co_return;
  }
  auto h = ctx->runtime().spawn_blocking([file, path, stop_saves] {
    std::lock_guard lk(file->mu);
    file->stopped = file->stopped || stop_saves;
    return RestoreCheckpoint::do_delete_checkpoint(path);
  });
  auto r = co_await h.join();
  if (!r) {
    VLOG_ERROR(kTarget).message("could not delete checkpoint file " + r.error().debug());
  }
}

boost::asio::awaitable<void> checkpoint_loop(LoopArgs a, infra::sync::mpsc::Receiver<TrackCkpt> rx) {
  if (a.mode == CheckpointMode::ContainerLevel) {
    VLOG_INFO(kTarget).message("Checkpointing after every " + std::to_string(a.containers_between) +
                               " completed container(s)");
  } else {
    VLOG_INFO(kTarget).message("Checkpointing after every " + std::to_string(a.bytes_between) + " bytes");
  }
  uint64_t bytes_done = 0, containers_done = 0, bytes_at_save = 0, containers_at_save = 0;
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) break;
    if (m->kind == TrackCkpt::BlockDone) {
      bytes_done += m->bytes;
      if (bytes_done >= bytes_at_save + a.bytes_between) {
        VLOG_DEBUG(kTarget).message("checkpoint being serialized at downloaded-bytes " + std::to_string(bytes_done));
        co_await save_checkpoint(a);
        bytes_at_save = bytes_done;
      }
    } else if (m->kind == TrackCkpt::ContainerDone) {
      ++containers_done;
      if (containers_done >= containers_at_save + a.containers_between) {
        VLOG_DEBUG(kTarget).message("container checkpoint being serialized at done-containers " +
                                    std::to_string(containers_done));
        co_await save_checkpoint(a);
        containers_at_save = containers_done;
      }
    } else {
      auto del = delete_checkpoint(a.ctx, a.path, a.file, false);
      co_await std::move(del);
      VLOG_DEBUG(kTarget).message("Restore finished: deleted checkpoint state");
      break;
    }
  }
  // Closed before the line, so a send that comes after it is refused rather than queued
  // for a loop that has ended.
  rx.close();
  VLOG_INFO(kTarget).message("sender dropped, exiting checkpoint loop");
}

}  // namespace

void RestoreCheckpoint::start_checkpoint(const std::shared_ptr<context::Context>& ctx, RestoreIdentity identity) {
  if (mode_ == CheckpointMode::None) {
    VLOG_INFO(kTarget).message("Checkpoint disabled, skipping checkpointing");
    return;
  }
  auto [tx, rx] = infra::sync::mpsc::channel<TrackCkpt>(kTrackQueue);
  {
    std::lock_guard lk(shared_->mu);
    shared_->tracker.emplace(std::move(tx));
  }
  LoopArgs a{ctx,
             path_,
             key_checkpoint_,
             folder_checkpoint_,
             container_checkpoint_,
             bytes_between_saves_,
             containers_between_saves_,
             mode_,
             std::move(identity),
             shared_->file};
  auto h = ctx->runtime().spawn(checkpoint_loop(std::move(a), std::move(rx)));
  (void)h;  // not awaited
}

boost::asio::awaitable<infra::Expected<OldCheckpoint, Error>> RestoreCheckpoint::get_saved_checkpoint(
    std::shared_ptr<context::Context> ctx, RestoreIdentity identity) {
  if (mode_ == CheckpointMode::None) co_return infra::unexpected(load_error("Checkpoint disabled"));
  auto h = ctx->runtime().spawn_blocking(
      [path = path_, id = std::move(identity)] { return RestoreCheckpoint::retrieve(path, id); });
  auto r = co_await h.join();
  if (!r) co_return infra::unexpected(Error::from_join(r.error()));
  if (!*r) co_return infra::unexpected(std::move(*r).error());
  auto c = std::move(**r);
  if (mode_ == CheckpointMode::ContainerLevel) {
    if (!c.is_container_checkpoint)
      co_return infra::unexpected(load_error("Checkpoint mode mismatch: expected ContainerLevel checkpoint"));
    co_return OldCheckpoint::new_container_checkpoint(std::move(c.ccookie), std::move(c.done_containers));
  }
  co_return OldCheckpoint::new_(std::move(c.ccookie), std::move(c.resume_path), std::move(c.done_items),
                                std::move(c.inflight_folders));
}

boost::asio::awaitable<void> RestoreCheckpoint::end() {
  VLOG_INFO(kTarget).message("Trigger Restre Checkpoint thread to exit");
  auto tx = shared_->sender();
  if (!tx) co_return;
  TrackCkpt m{TrackCkpt::End, 0};
  auto r = co_await tx->send(m);
  if (!r) {
    VLOG_ERROR(kTarget).message("Checkpoint end: channel already closed");
  }
}

boost::asio::awaitable<void> RestoreCheckpoint::cleanup(std::shared_ptr<context::Context> ctx) {
  VLOG_INFO(kTarget).message("Initiating Restore Checkpoint state deletion");
  auto del = delete_checkpoint(std::move(ctx), path_, shared_->file, true);
  co_await std::move(del);
}

// ---------------------------------------------------------------- OldCheckpoint

OldCheckpoint OldCheckpoint::new_(CheckpointCookie cookie, std::string resume_path, std::vector<CheckpointKey> done_items,
                                  std::vector<std::string> inflight_folders) {
  OldCheckpoint o;
  o.cookie_ = std::move(cookie);
  o.resume_path_ = std::move(resume_path);
  std::unordered_set<PathItem> files, blocks;
  for (auto& k : done_items) {
    if (k.key_type == kKeyFile) files.insert(PathItem{k.path});
    else if (k.key_type == kKeyBlock) blocks.insert(PathItem{k.path});
    o.done_items_.insert(std::move(k));
  }
  for (auto& f : inflight_folders) o.inflight_folders_.insert(PathItem{std::move(f)});
  for (auto& b : blocks)
    if (!files.contains(b)) o.inflight_files_.insert(b);
  return o;
}

OldCheckpoint OldCheckpoint::new_container_checkpoint(CheckpointCookie cookie, std::vector<std::string> done_containers) {
  OldCheckpoint o;
  o.cookie_ = std::move(cookie);
  for (auto& c : done_containers) o.done_containers_.insert(PathItem{std::move(c)});
  o.is_container_checkpoint_ = true;
  return o;
}

bool OldCheckpoint::contains(const std::string& parent_path, const std::string& cookie, const std::string& path,
                             const std::string& key_type, uint64_t offset) const {
  if (cookie != cookie_.cookie && !pathkey::equal(parent_path, cookie_.parent_path)) return false;
  return done_items_.contains(CheckpointKey{path, key_type, offset});
}

bool OldCheckpoint::is_file_inflight(const std::string& path) const { return inflight_files_.contains(PathItem{path}); }

bool OldCheckpoint::is_folder_inflight(const std::string& path) const {
  return inflight_folders_.contains(PathItem{path});
}

bool OldCheckpoint::is_container_done(const std::string& path) const {
  return done_containers_.contains(PathItem{path});
}

bool OldCheckpoint::is_folder_checkpoint_resumable() const {
  if (inflight_folders_.empty()) {
    VLOG_INFO(kTarget).message("Folder checkpiont not resumable as inflight_folders is empty");
    return false;
  }
  if (resume_path_.empty()) {
    VLOG_INFO(kTarget).message("Folder checkpiont not resumable as resume_path is empty");
    return false;
  }
  if (pathkey::compare(resume_path_, cookie_.leading_path) > 0) {
    VLOG_DEBUG(kTarget).message("Folder checkpiont not resumable as resume_path > last_path ");
    return false;
  }
  return true;
}

}  // namespace syncer::rst::restore_ckpt
