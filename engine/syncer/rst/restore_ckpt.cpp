#include "syncer/rst/restore_ckpt.h"

#include <mutex>
#include <utility>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/rst/pipedefs.h"

namespace syncer::rst::restore_ckpt {

namespace {
constexpr const char* kTarget = "syncer::rst::restore_ckpt";
using infra::debugfmt::quoted;
}  // namespace

std::string CheckpointKey::debug() const {
  return "CheckpointKey { path: " + quoted(path) + ", key_type: " + quoted(key_type) +
         ", offset: " + std::to_string(offset) + " }";
}

std::string CheckpointCookie::debug() const {
  return "CheckpointCookie { parent_path: " + quoted(parent_path) + ", leading_path: " + quoted(leading_path) +
         ", cookie: " + quoted(cookie) + " }";
}

struct RestoreCheckpoint::Shared {
  std::mutex mu;
  std::optional<infra::sync::mpsc::Sender<TrackCkpt>> tracker;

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
    auto r = co_await tx->send(TrackCkpt{TrackCkpt::BlockDone, bytes});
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
    auto r = co_await tx->send(TrackCkpt{TrackCkpt::ContainerDone, 0});
    (void)r;
  }
}

void RestoreCheckpoint::failed_object(const std::string& path) {
  if (mode_ == CheckpointMode::None) return;
  key_checkpoint_.undo_done_if([&](const CheckpointKey& k) { return pathkey::equal(k.path, path); });
  VLOG_DEBUG(kTarget).message("failed object: done marks taken back").field("op", "failed_object").field("path", path);
}

}  // namespace syncer::rst::restore_ckpt
