#include "syncer/rst/pipeline/listobjbmap/listobjbmap.h"

#include <chrono>
#include <utility>

#include "infra/clock.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/api_lib/api_lib.h"
#include "syncer/context/context.h"
#include "syncer/map_id.h"
#include "syncer/rd/params.h"
#include "syncer/rd/read_lib_attrs.h"
#include "syncer/rst/pathkey.h"
#include "syncer/rst/restore_process.h"
#include "syncer/stats.h"

namespace syncer::rst::pipeline::listobjbmap {

namespace {

constexpr const char* kTarget = "syncer::rst::pipeline::listobjbmap";
using error::Error;
using error::ErrorKind;
using Tag = ErrorKind::Tag;
using infra::unexpected;
using infra::debugfmt::quoted;
using Kind = observe::SyncerStat::Kind;
using pipedefs::RestoreErrorType;
using pipedefs::RestorePipeError;

uint64_t ms_since(infra::clock::TimePoint t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(infra::clock::now() - t).count();
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}

template <class V>
std::optional<size_t> count_of(const std::optional<std::vector<V>>& v) {
  return v ? std::optional<size_t>(v->size()) : std::nullopt;
}

std::string error_debug(const std::optional<rs::ErrorInfo>& e) { return e ? "Some(" + e->debug() + ")" : "None"; }

}  // namespace

// ---------------------------------------------------------------- ListObjValidations

infra::Status<Error> ListObjValidations::new_path(std::string path) {
  if (current_path_.empty()) {
    current_path_ = std::move(path);
    return infra::Unit{};
  }
  if (pathkey::equal(current_path_, path)) return infra::Unit{};
  Error e(ErrorKind(Tag::ListPathMismatch).path(current_path_).path2(path));
  current_path_ = std::move(path);
  return unexpected(std::move(e));
}

infra::Status<Error> ListObjValidations::validate_offset(uint64_t offset, uint64_t size) {
  if (offset_mismatch_) {
    end_offset_ += size;
    return infra::Unit{};
  }
  if (next_offset_) {
    const uint64_t expected = *next_offset_;
    end_offset_ += size;
    if (offset == expected) {
      next_offset_ = end_offset_;
      return infra::Unit{};
    }
    offset_mismatch_ = true;
    return unexpected(Error(ErrorKind(Tag::ListOffsetMismatch).path(current_path_).counts(expected, offset)));
  }
  end_offset_ = offset + size;
  next_offset_ = end_offset_;
  return infra::Unit{};
}

infra::Status<Error> ListObjValidations::validate_eof(uint64_t size) const {
  if (end_offset_ == size) return infra::Unit{};
  return unexpected(Error(ErrorKind(Tag::ListFileSizeMismatch).path(current_path_).counts(size, end_offset_)));
}

infra::Status<Error> ListObjValidations::validate_no_leftover(std::string listed_path) const {
  if (current_path_.empty()) return infra::Unit{};
  return unexpected(Error(ErrorKind(Tag::ListIncompleteRestore).path(std::move(listed_path)).path2(current_path_)));
}

// ---------------------------------------------------------------- start and the task

ListObjBMap::ListObjBMap(std::shared_ptr<context::Context> ctx,
                         std::optional<restore_ckpt::OldCheckpoint> old_checkpoint,
                         std::shared_ptr<restore_process::RestoreProcess> router,
                         infra::sync::mpsc::Sender<pipedefs::ObjectBMap> bmap_tx, std::vector<std::string> paths,
                         std::optional<std::vector<std::string>> include_attrs,
                         std::optional<std::vector<std::string>> exclude_attrs, RestoreParams params)
    : ctx_(std::move(ctx)),
      old_checkpoint_(std::move(old_checkpoint)),
      router_(std::move(router)),
      bmap_tx_(std::move(bmap_tx)),
      paths_(std::move(paths)),
      include_attrs_(std::move(include_attrs)),
      exclude_attrs_(std::move(exclude_attrs)),
      params_(std::move(params)) {}

infra::runtime::JoinHandle<void> ListObjBMap::start(
    std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
    std::optional<restore_ckpt::OldCheckpoint> old_checkpoint, std::shared_ptr<restore_process::RestoreProcess> router,
    infra::sync::mpsc::Sender<pipedefs::ObjectBMap> bmap_tx, std::vector<std::string> paths,
    std::optional<std::vector<std::string>> include_attrs, std::optional<std::vector<std::string>> exclude_attrs,
    const RestoreParams& params) {
  const auto& rt = ctx->runtime();
  auto self =
      std::make_unique<ListObjBMap>(ctx, std::move(old_checkpoint), std::move(router), std::move(bmap_tx),
                                    std::move(paths), std::move(include_attrs), std::move(exclude_attrs), params);
  return rt.spawn(run(std::move(self), std::move(guard)));
}

boost::asio::awaitable<void> ListObjBMap::run(std::unique_ptr<ListObjBMap> self, waitg::waitgroup::WaitGuard guard) {
  uint64_t generation = 0;
  if (self->old_checkpoint_ && self->old_checkpoint_->is_folder_checkpoint_resumable()) {
    auto resumed = self->process_checkpointed_folder(generation);
    co_await std::move(resumed);
  }
  {
    auto listing = self->process(generation);
    co_await std::move(listing);
  }
  self->router_->process_done_new_objs();
  self.reset();  // with it goes the stage's sender of the block-map queue
  (void)guard;
}

// ---------------------------------------------------------------- helpers

rs::ListObjectsRequest ListObjBMap::page_request(const std::string& path, const std::string& cookie) const {
  rs::ListObjectsRequest req;
  req.path = path;
  req.cookie = cookie;
  req.snapshot_id = snapshot_id_;
  req.include_attrs = include_attrs_;
  req.exclude_attrs = exclude_attrs_;
  req.fetch_bmap = true;
  req.recurse = true;
  req.exclude_quarantined = params_.exclude_quarantined;
  req.include_components = params_.restore_containers;
  req.fetch_attrs_at_path_start = true;
  if (params_.diff_base_snapshot_id) req.diff_fetch = rs::DiffFetch{*params_.diff_base_snapshot_id, true};
  return req;
}

boost::asio::awaitable<void> ListObjBMap::route_path_error(const std::string& path, Error e) {
  auto routed = router_->process_error(RestorePipeError{std::move(e), RestoreErrorType{pipedefs::PathLevel{path}}});
  co_await std::move(routed);
}

boost::asio::awaitable<void> ListObjBMap::route_restore_error(Error e) {
  auto routed = router_->process_error(RestorePipeError{std::move(e), RestoreErrorType{pipedefs::RestoreLevel{}}});
  co_await std::move(routed);
}

std::optional<Error> ListObjBMap::record_error(const rs::ListResponseItem& item) {
  if (item.success) return std::nullopt;
  if (!item.error) return Error(ErrorKind(Tag::QuennarResponseError, "Unknown fetch quennar error on path"));
  if (item.error->is_path_not_found()) return Error(ErrorKind(Tag::NoSuchPath).path(item.path));
  return Error(ErrorKind(Tag::QuennarResponseError, item.error->msg));
}

boost::asio::awaitable<void> ListObjBMap::propagate_attr_level_error(
    std::shared_ptr<restore_process::RestoreProcess> router, std::string path, Error e) {
  auto routed = router->process_error(
      RestorePipeError{std::move(e), RestoreErrorType{pipedefs::AttributeLevel{std::move(path)}}});
  co_await std::move(routed);
}

boost::asio::awaitable<bool> ListObjBMap::restore_aborted() {
  bool stop = false;
  if (auto f = ctx_->fatal_err(); f && f->tag() == Tag::JobAborted) {
    VLOG_WARN(kTarget)
        .field("op", "restore_aborted")
        .field("status", "job aborted")
        .field("action", "aborting restore");
    auto routed = route_restore_error(Error(Tag::JobAborted));
    co_await std::move(routed);
    stop = true;
  } else if (router_->fatal_error()) {
    VLOG_WARN(kTarget).field("op", "restore_aborted").field("status", "fatal error");
    stop = true;
  }
  if (stop) {
    VLOG_ERROR(kTarget).message("exiting").field("op", "process").field("status", "restore_aborted");
  }
  co_return stop;
}

boost::asio::awaitable<std::optional<ListObjBMap::Permit>> ListObjBMap::reserve_file_permit(
    const qnspec::obj::QnObjectStat& stat) {
  auto pool = ctx_->file_allocator();
  if (!pool) co_return std::nullopt;
  auto acquire = pool->acquire(stat.size);
  co_return co_await std::move(acquire);
}

boost::asio::awaitable<void> ListObjBMap::handle_last_for_object(std::string path, std::string cookie,
                                                                 std::string leading_path, bool is_folder) {
  auto r = router_->process_done_obj(path, std::move(cookie), std::move(leading_path), is_folder);
  if (r) co_return;
  VLOG_ERROR(kTarget)
      .message("path=" + quoted(path) + ", error=" + r.error().debug())
      .field("op", "handle_last_for_object")
      .field("status", "failed:process_done_obj")
      .field("action", "aborting restore");
  // One object's queue is missing, usually because that object failed already: the error stays with that path rather
  // than ending the whole restore.
  auto routed = route_path_error(path, std::move(r).error());
  co_await std::move(routed);
}

// ---------------------------------------------------------------- the listing

boost::asio::awaitable<void> ListObjBMap::process(uint64_t& generation) {
  auto rp = ctx_->read_params();
  if (rp) snapshot_id_ = (*rp)->snapshot_id;
  VLOG_INFO(kTarget).field("op", "process").field("status", "start");
  attrs_handled_ = false;
  required_containers_ = params_.include_containers;
  const std::vector<std::string> paths = paths_;
  for (const auto& p : paths) {
    auto step = process_path(p, generation);
    if (!co_await std::move(step)) {
      if (containers_complete_) break;
      co_return;
    }
  }
  VLOG_INFO(kTarget).field("op", "process").field("status", "close");
}

namespace {

// What the per-item steps of one restore path share.
struct PathRun {
  const std::string& restore_path;
  std::string cookie;
  std::string first_path;
  ListObjValidations tracker;
  std::string previous_object;
};

// On a resumed listing: the object's folder lies below the restore path, is not registered and
// was not in flight when the checkpoint was saved. The checkpoint keeps every folder listed and
// not yet done, and a listing gives a folder before its children, so such a folder was done.
bool parent_finished(restore_process::RestoreProcess& router, const restore_ckpt::OldCheckpoint& old,
                     const std::string& path, const std::string& restore_path) {
  auto parent = pathkey::parent(path);
  if (!parent || pathkey::equal(*parent, restore_path) || !pathkey::lies_under(*parent, restore_path) ||
      old.is_folder_inflight(*parent))
    return false;
  auto found = router.maps().get_obj_tx(*parent);
  return !found && found.error().tag() == Tag::ObjSenderNotFound;
}

}  // namespace

boost::asio::awaitable<bool> ListObjBMap::process_path(const std::string& restore_path, uint64_t& generation) {
  PathRun run{restore_path, {}, {}, {}, {}};
  if (old_checkpoint_) {
    const auto& pos = old_checkpoint_->get_checkpoint();
    const auto order = pathkey::compare(restore_path, pos.parent_path);
    if (order < 0) {
      VLOG_INFO(kTarget)
          .message("skipping parent path " + quoted(restore_path) + " as per checkpoint.")
          .field("op", "process");
      co_return true;
    }
    if (order == 0) run.cookie = pos.cookie;
  }
  const bool block_level = params_.checkpoint_mode == CheckpointMode::BlockLevel;

  for (;;) {
    {
      auto aborted = restore_aborted();
      if (co_await std::move(aborted)) co_return false;
    }
    ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_listing_fetch_in, 1));
    const auto t0 = infra::clock::now();
    auto req = page_request(restore_path, run.cookie);
    auto call = api_lib::fetch(ctx_, std::move(req));
    auto page = co_await std::move(call);
    ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_listing_fetch_out, 1));
    const uint64_t elapsed = ms_since(t0);
    if (!page) {
      VLOG_ERROR(kTarget)
          .field("op", "process")
          .field("status", "quennar-error")
          .field("action", "aborting restore")
          .field("elapsed", elapsed)
          .field("path", restore_path)
          .field("cookie", run.cookie)
          .error("error", page.error());
      auto routed = route_restore_error(std::move(page).error());
      co_await std::move(routed);
      co_return false;
    }
    VLOG_INFO(kTarget)
        .field("op", "process")
        .field("status", "quennar-response")
        .field("elapsed", elapsed)
        .field("path", restore_path)
        .field("cookie", run.cookie)
        .field("record_count", page->paths.size());
    run.first_path = page->paths.empty() ? std::string() : page->paths.front().path;

    for (auto& item : page->paths) {
      VLOG_INFO(kTarget)
          .field("op", "process")
          .field("status", "record")
          .field("chunk_count", count_of(item.chunks))
          .field("attr_count", count_of(item.attrs))
          .field("last", item.last)
          .field("success", item.success)
          .field("path", item.path)
          .field("stats", infra::logger::Display{item.stat.debug()})
          .field("error", infra::logger::Display{error_debug(item.error)});
      const std::string& method = item.stat.sync_method;
      if (method == "Container") {
        auto handled = process_container_item(item, run.cookie, restore_path, generation);
        if (co_await std::move(handled)) co_return false;
        continue;
      }
      if (method == "Symlink") {
        VLOG_INFO(kTarget).field("op", "process").field("status", "skipping symlink").field("path", item.path);
        continue;
      }
      const std::string path = item.path;
      const bool is_folder = item.is_folder();

      // 7.1: one object at a time.
      if (auto v = run.tracker.new_path(path); !v) {
        VLOG_ERROR(kTarget).message("path validation error=" + v.error().debug()).field("op", "process");
        run.tracker = ListObjValidations{};
        (void)run.tracker.new_path(path);
      }

      // 7.2: files the earlier attempt finished.
      bool inflight = false;
      if (!is_folder && old_checkpoint_) {
        if (old_checkpoint_->contains(restore_path, run.cookie, path, "File", 0)) {
          run.tracker = ListObjValidations{};
          VLOG_INFO(kTarget)
              .message("skipping file path " + quoted(path) + " as per checkpoint.")
              .field("op", "process");
          continue;
        }
        inflight = block_level && old_checkpoint_->is_file_inflight(path);
      }

      // Resume: an object under a folder the earlier attempt had finished. The resumed page
      // can still list children of a folder that was done when the checkpoint was saved; that
      // folder is not registered again, so the child would get a dummy parent, which a restore
      // that is not differential refuses. A done folder's whole subtree was confirmed. In a
      // differential restore unlisted parents are normal, and a container checkpoint keeps no
      // folders, so nothing is skipped there.
      if (old_checkpoint_ && !old_checkpoint_->is_container_checkpoint() && !params_.diff_base_snapshot_id &&
          parent_finished(*router_, *old_checkpoint_, path, restore_path)) {
        run.tracker = ListObjValidations{};
        VLOG_INFO(kTarget)
            .message("skipping path " + quoted(path) + " as per checkpoint: its folder was done.")
            .field("op", "process");
        continue;
      }

      // 7.3: the item's own failure; an item without a stat is never restored as an empty file.
      std::optional<Error> item_error = record_error(item);
      if (!item_error && item.stat.absent) item_error = Error(ErrorKind(Tag::QuennarResponseError, "No stat found"));

      // 7.4 - 7.5
      pipedefs::ObjectInfo info;
      info.path = path;
      info.parent_path = restore_path;
      info.stat = item.stat;
      info.error = item_error;
      info.resume = inflight;
      info.ordered = params_.ordered_restore;
      std::optional<Permit> permit;
      if (!item_error && path != run.previous_object) {
        VLOG_DEBUG(kTarget).message("path=" + quoted(path)).field("op", "process").field("status", "reserve_permit");
        auto reserve = reserve_file_permit(item.stat);
        permit = co_await std::move(reserve);
      }
      run.previous_object = path;

      // 7.6 - 7.7: registration.
      auto reg = router_->process_new_obj(std::move(info), run.cookie, run.first_path, std::nullopt, std::move(permit));
      auto folder = co_await std::move(reg);
      if (!folder) {
        VLOG_ERROR(kTarget)
            .message("path=" + quoted(path) + ", error=" + folder.error().debug())
            .field("op", "process")
            .field("status", "failed:process_new_obj")
            .field("action", "setting block level error");
        auto routed = route_path_error(path, std::move(folder).error());
        co_await std::move(routed);
        continue;
      }
      if (current_folder_ && !pathkey::equal(*current_folder_, *folder)) {
        auto done = router_->process_done_listing(*current_folder_);
        co_await std::move(done);
      }
      current_folder_ = std::move(*folder);

      // 7.8
      if (item_error) {
        VLOG_ERROR(kTarget)
            .message("path=" + quoted(path) + ", error=" + item_error->debug())
            .field("op", "process")
            .field("status", "quennar-path-error")
            .field("action", "setting block level error");
        auto routed = route_path_error(path, std::move(*item_error));
        co_await std::move(routed);
        continue;
      }

      // 7.9: attributes.
      auto attrs = std::move(item.attrs);
      if (inflight && !attrs_handled_ && (!attrs || attrs->empty())) {
        auto refetch = fetch_and_process_attrs_for_checkpoint(item);
        co_await std::move(refetch);
      }
      attrs_handled_ = true;
      {
        auto handed = process_attrs(path, std::move(attrs));
        co_await std::move(handed);
      }

      // 7.10: blocks.
      bool preblock_failed = false;
      if (item.chunks) {
        for (auto& chunk : *item.chunks) {
          const uint64_t offset = chunk.offset;
          VLOG_DEBUG(kTarget).message("ListObjBMap stage got chunk for path: " + quoted(path) +
                                      ", offset: " + std::to_string(offset));
          if (auto v = run.tracker.validate_offset(offset, chunk.size); !v) {
            VLOG_ERROR(kTarget).message("offset validation error=" + v.error().debug()).field("op", "process");
          }
          if (old_checkpoint_ && block_level &&
              old_checkpoint_->contains(restore_path, run.cookie, path, "Block", offset)) {
            VLOG_INFO(kTarget)
                .message("Skipping file path " + quoted(path) + " as per checkpoint.")
                .field("op", "process")
                .field("offset", offset);
            continue;
          }
          ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_listing_chunk_in, 1));
          if (auto pre = router_->process_preblock(path, run.cookie, run.first_path, offset); !pre) {
            VLOG_ERROR(kTarget)
                .message("path=" + quoted(path) + ", offset=" + std::to_string(offset) +
                         ", error=" + pre.error().debug())
                .field("op", "process")
                .field("status", "failed:process_preblock")
                .field("action", "setting block level error");
            auto routed = route_path_error(path, std::move(pre).error());
            co_await std::move(routed);
            preblock_failed = true;
            break;
          }
          ++generation;
          auto send = bmap_tx_.send(pipedefs::ObjectBMap{path, rs::DataChunk{std::move(chunk)}, generation});
          auto sent = co_await std::move(send);
          if (!sent) {
            VLOG_ERROR(kTarget)
                .field("op", "process")
                .field("status", "failed:send_to_next_stage")
                .field("action", "aborting restore");
            auto routed = route_restore_error(Error::channel_send("Unable to write to ObjectBMap channel"));
            co_await std::move(routed);
            co_return false;
          }
        }
      }
      if (preblock_failed) continue;

      // 7.11: the object's last page.
      if (item.last) {
        auto eof = run.tracker.validate_eof(item.stat.size);
        run.tracker = ListObjValidations{};
        if (!eof) {
          VLOG_ERROR(kTarget).message("eof validation error=" + eof.error().debug()).field("op", "process");
          if (!is_folder) {
            // Chunks that stop short of (or run past) the size would give a file with a hole reported done: the file
            // fails instead.
            auto routed = route_path_error(path, std::move(eof).error());
            co_await std::move(routed);
            continue;
          }
        }
        auto last = handle_last_for_object(path, run.cookie, run.first_path, is_folder);
        co_await std::move(last);
      }
    }

    if (page->next_cookie.empty()) {
      VLOG_INFO(kTarget).message("Empty cookie received.").field("op", "process").field("status", "exiting");
      if (auto v = run.tracker.validate_no_leftover(restore_path); !v) {
        VLOG_ERROR(kTarget).message("no-leftover validation Error:" + v.error().debug());
      }
      co_return true;
    }
    run.cookie = std::move(page->next_cookie);
  }
}

boost::asio::awaitable<void> ListObjBMap::fetch_and_process_attrs_for_checkpoint(const rs::ListResponseItem& item) {
  const std::string& path = item.path;
  VLOG_INFO(kTarget)
      .message("Fetching attributes for path=" + quoted(path))
      .field("op", "fetch_and_process_attrs_for_checkpoint");
  auto req = page_request(path, "");
  req.fetch_bmap = false;
  req.recurse = false;
  req.include_components = false;
  auto call = api_lib::fetch(ctx_, std::move(req));
  auto page = co_await std::move(call);

  std::optional<Error> failed;
  bool done_line = false;
  if (!page) {
    failed = std::move(page).error();
    done_line = true;
  } else if (page->paths.empty()) {
    failed = Error(ErrorKind(Tag::NoSuchPath).path(path));
  } else if (auto e = record_error(page->paths.front())) {
    failed = std::move(*e);
  }
  if (failed) {
    VLOG_ERROR(kTarget)
        .message("path=" + quoted(path) + ", error=" + failed->debug())
        .field("op", "fetch_and_process_attrs_for_checkpoint")
        .field("status", "quennar-path-error")
        .field("action", "setting attr level error");
    auto routed = propagate_attr_level_error(router_, path, std::move(*failed));
    co_await std::move(routed);
  } else {
    auto handed = process_attrs(path, std::move(page->paths.front().attrs));
    co_await std::move(handed);
    done_line = true;
  }
  if (done_line) {
    VLOG_DEBUG(kTarget)
        .message("Fetch and process attrs done for path=" + quoted(path))
        .field("op", "fetch_and_process_attrs_for_checkpoint");
  }
}

// ---------------------------------------------------------------- attributes

boost::asio::awaitable<void> ListObjBMap::process_attrs(const std::string& path,
                                                        std::optional<std::vector<rs::ListAttrsResponse>> attrs) {
  VLOG_DEBUG(kTarget).message("Processing attrs for path=" + quoted(path)).field("op", "process_attrs");
  std::vector<rs::ListAttrsResponse> listed = attrs ? std::move(*attrs) : std::vector<rs::ListAttrsResponse>{};
  std::vector<std::string> ids;
  for (const auto& a : listed)
    if (!a.error) ids.push_back(a.attr_id);
  if (auto reg = router_->process_preattr(path, ids); !reg) {
    VLOG_WARN(kTarget)
        .message("path=" + quoted(path) + ", reason=" + reg.error().debug())
        .field("op", "process_attrs")
        .field("status", "attrs already processed");
    co_return;
  }

  std::vector<rs::AttrBlock> small;
  std::vector<rs::ListAttrsResponse> large;
  for (auto& a : listed) {
    if (a.error) {
      VLOG_ERROR(kTarget)
          .message("path=" + quoted(path) + ", attr_id=" + quoted(a.attr_id) + ", error=" + a.error->debug())
          .field("op", "process_attrs")
          .field("status", "quennar-attr-error")
          .field("action", "propagating attr level error");
      Error e(ErrorKind(Tag::QuennarResponseError, a.error->msg));
      auto routed = propagate_attr_level_error(router_, path, std::move(e));
      co_await std::move(routed);
      co_return;
    }
    if (a.is_block_stored())
      large.push_back(std::move(a));
    else
      small.push_back(rs::AttrBlock::from(std::move(a)));
  }
  VLOG_DEBUG(kTarget)
      .message("path: " + quoted(path) + ".")
      .field("op", "process_attrs")
      .field("large_attr_count", large.size())
      .field("small_attr_count", small.size());

  if (!small.empty()) {
    ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_listing_small_attr_in, small.size()));
    auto hand = router_->process_attribute(pipedefs::AttrInfo{path, std::move(small)});
    auto handed = co_await std::move(hand);
    if (!handed) {
      VLOG_ERROR(kTarget)
          .message("path=" + quoted(path) + ", error=" + handed.error().debug())
          .field("op", "process_attrs")
          .field("status", "failed:process_small_attrs, skipping large attrs");
      co_return;
    }
    VLOG_DEBUG(kTarget).message("Process small attrs done for path=" + quoted(path)).field("op", "process_attrs");
  }
  if (!large.empty()) {
    ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_listing_large_attr_in, large.size()));
    auto dl = download_large_attrs(path, std::move(large));
    co_await std::move(dl);
  }
}

boost::asio::awaitable<void> ListObjBMap::download_large_attrs(std::string path,
                                                               std::vector<rs::ListAttrsResponse> large) {
  VLOG_DEBUG(kTarget).message("Downloading large attrs for path=" + quoted(path)).field("op", "download_large_attrs");
  std::vector<restore_lib::FileChunkInfo> chunks;
  chunks.reserve(large.size());
  for (auto& a : large)
    chunks.push_back(restore_lib::FileChunkInfo{path, rs::DataChunk{rs::AttrChunk::from(std::move(a))}, 0});
  auto [tx, rx] = infra::sync::mpsc::channel<AttrResult>(chunks.size() + 1);
  const uint64_t map_id = get_map_id();
  const auto& rt = ctx_->runtime();
  (void)rt.spawn(rd::read_lib::download_and_decompress_large_attrs(ctx_, std::move(chunks), std::move(tx), map_id));
  (void)rt.spawn(process_downloaded_attrs(std::move(path), std::move(rx), router_, ctx_));
  co_return;
}

boost::asio::awaitable<void> ListObjBMap::process_downloaded_attrs(
    std::string path, AttrReceiver rx, std::shared_ptr<restore_process::RestoreProcess> router,
    std::shared_ptr<context::Context> ctx) {
  bool error_mark = false;
  for (;;) {
    auto next = rx.recv();
    auto item = co_await std::move(next);
    if (!item) {
      VLOG_DEBUG(kTarget)
          .message("Process downloaded large attrs done for path=" + quoted(path))
          .field("op", "process_downloaded_attrs");
      co_return;
    }
    if (error_mark) continue;
    if (!*item) {
      VLOG_ERROR(kTarget)
          .message("Download failed: path=" + quoted(path) + ", error=" + item->error().debug())
          .field("op", "process_downloaded_attrs");
      auto routed = propagate_attr_level_error(router, path, std::move(*item).error());
      co_await std::move(routed);
      co_return;  // later downloads fail their sends
    }
    pipedefs::BlockType& block = **item;
    if (block.attr_id && !block.attr_id->empty() && block.data) {
      VLOG_DEBUG(kTarget)
          .message("Processing attribute with block_id=" + block.block_id + ", attr_id=" + *block.attr_id +
                   ", path=" + quoted(path))
          .field("op", "process_downloaded_attrs");
      std::vector<rs::AttrBlock> one;
      one.push_back(rs::AttrBlock{std::move(*block.data), std::move(*block.attr_id)});
      auto hand = router->process_attribute(pipedefs::AttrInfo{path, std::move(one)});
      auto handed = co_await std::move(hand);
      if (!handed) {
        VLOG_ERROR(kTarget)
            .message("Failed to send attrs to consumer: path=" + quoted(path) + ", error=" + handed.error().debug())
            .field("op", "process_downloaded_attrs");
        error_mark = true;
      }
      ctx->update_stat(observe::SyncerStat::simple(Kind::stage_decompressor_attr_out, 1));
      continue;
    }
    VLOG_ERROR(kTarget)
        .message("Unexpected attr block: path=" + quoted(path) + ", block_id=" + quoted(block.block_id) +
                 ", attr_id=" + infra::debugfmt::debug(block.attr_id))
        .field("op", "process_downloaded_attrs");
    auto routed = propagate_attr_level_error(router, path, Error::unknown("block is not an attr block"));
    co_await std::move(routed);
    error_mark = true;
  }
}

}  // namespace syncer::rst::pipeline::listobjbmap
