// The resumed folder listing: before a resumed restore lists from its saved page, the folders
// the earlier attempt had in flight are registered again, so that the objects listed after
// them find their parents instead of dummy folders.
#include <utility>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/api_lib/api_lib.h"
#include "syncer/context/context.h"
#include "syncer/rd/params.h"
#include "syncer/rst/pathkey.h"
#include "syncer/rst/pipeline/listobjbmap/listobjbmap.h"
#include "syncer/rst/restore_process.h"
#include "syncer/stats.h"

namespace syncer::rst::pipeline::listobjbmap {

namespace {
constexpr const char* kTarget = "syncer::rst::pipeline::listobjbmap";
constexpr const char* kOp = "process_checkpointed_folder";
using error::Error;
using Kind = observe::SyncerStat::Kind;
using infra::debugfmt::quoted;
}  // namespace

boost::asio::awaitable<void> ListObjBMap::process_checkpointed_folder(uint64_t& generation) {
  (void)generation;  // nothing is sent here; the counter goes on to process unchanged
  if (!old_checkpoint_) co_return;
  if (auto rp = ctx_->read_params(); rp) snapshot_id_ = (*rp)->snapshot_id;
  const std::string snapshot_id = snapshot_id_;
  const std::string leading = old_checkpoint_->get_checkpoint().leading_path;
  const std::string resume = old_checkpoint_->resume_path();

  for (const auto& restore_path : paths_) {
    if (pathkey::compare(restore_path, resume) < 0) {
      VLOG_INFO(kTarget)
          .message("Skipping parent path " + quoted(restore_path) + " as per checkpoint.")
          .field("restore_op", kOp);
      continue;
    }
    std::string cookie;
    for (;;) {
      ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_listing_fetch_in, 1));
      auto req = page_request(restore_path, cookie);
      req.fetch_bmap = false;
      req.recurse = true;
      req.fetch_attrs_at_path_start = true;
      req.exclude_quarantined = false;  // whatever the restore asks, as the earlier attempt listed
      auto call = api_lib::fetch(ctx_, std::move(req));
      auto page = co_await std::move(call);
      ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_listing_fetch_out, 1));
      if (!page) {
        VLOG_ERROR(kTarget)
            .message("Aborting restore! error in quennar fetch api. path: " + quoted(restore_path) +
                     ", cookie: " + quoted(cookie) + ", Error: " + page.error().debug())
            .field("op", kOp);
        auto routed = route_restore_error(std::move(page).error());
        co_await std::move(routed);
        co_return;
      }
      VLOG_INFO(kTarget)
          .field("op", kOp)
          .field("status", "quennar-response")
          .field("path", restore_path)
          .field("cookie", cookie)
          .field("record_count", static_cast<uint64_t>(page->paths.size()));
      const std::string first_path = page->paths.empty() ? std::string() : page->paths.front().path;

      for (auto& item : page->paths) {
        const std::string path = item.path;
        if (pathkey::equal(path, leading)) {
          VLOG_INFO(kTarget).message("ListObjBMap got last path: " + quoted(path) + ". Exiting.").field("restore_op", kOp);
          co_return;
        }
        VLOG_INFO(kTarget)
            .message("path=" + quoted(path) + ". Stats= " + item.stat.debug())
            .field("restore_op", kOp)
            .field("chunk_count", item.chunks ? std::optional<uint64_t>(item.chunks->size()) : std::nullopt)
            .field("attr_count", item.attrs ? std::optional<uint64_t>(item.attrs->size()) : std::nullopt)
            .field("last", item.last)
            .field("success", item.success);
        if (!item.is_folder() || !old_checkpoint_->is_folder_inflight(path)) continue;

        auto item_error = record_error(item);
        pipedefs::ObjectInfo info;
        info.path = path;
        info.parent_path = restore_path;
        info.stat = item.stat;
        info.error = item_error;
        info.ordered = params_.ordered_restore;
        auto registering = router_->process_new_obj(std::move(info), cookie, first_path, std::nullopt, std::nullopt);
        auto folder = co_await std::move(registering);
        if (!folder) {
          VLOG_ERROR(kTarget).message("Setting block level error. Unable to process_new_obj. path: " + quoted(path) +
                                      ", snap_id: " + snapshot_id + ", cookie: " + quoted(cookie) +
                                      ", Error: " + folder.error().debug());
          auto routed = route_path_error(path, std::move(folder).error());
          co_await std::move(routed);
          continue;
        }
        if (current_folder_ && !pathkey::equal(*current_folder_, *folder)) {
          auto done = router_->process_done_listing(*current_folder_);
          co_await std::move(done);
        }
        current_folder_ = *folder;
        if (item_error) {
          VLOG_ERROR(kTarget).message(
              "Setting block level error. ListObjBMap process_checkpointed_folder got quennar error for path: " +
              quoted(path) + ". Error : " + item_error->debug());
          auto routed = route_path_error(path, std::move(*item_error));
          co_await std::move(routed);
          continue;
        }
        auto attrs = process_attrs(path, std::move(item.attrs));
        co_await std::move(attrs);
        if (item.last) {
          auto last = handle_last_for_object(path, cookie, first_path, true);
          co_await std::move(last);
        }
      }
      if (page->next_cookie.empty()) {
        VLOG_INFO(kTarget).message("Done with records in the List Batch! Empty cookie.").field("restore_op", kOp);
        break;
      }
      cookie = std::move(page->next_cookie);
    }
  }
}

}  // namespace syncer::rst::pipeline::listobjbmap
