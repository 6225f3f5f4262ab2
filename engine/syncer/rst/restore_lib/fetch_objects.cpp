#include "syncer/rst/restore_lib/fetch_objects.h"

#include <algorithm>
#include <chrono>

#include "infra/clock.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/api_lib/api_lib.h"
#include "syncer/context/context.h"
#include "syncer/stats.h"

namespace syncer::rst::restore_lib {

namespace rs = qnspec::restore_spec;
using Kind = observe::SyncerStat::Kind;

namespace {

constexpr const char* kTarget = "syncer::rst::restore_lib";

rs::ListObjectsRequest page_request(const FetchObjectsArgs& a, std::string cookie) {
  rs::ListObjectsRequest req;
  req.snapshot_id = a.snapshot_id;
  req.path = a.path;
  req.cookie = std::move(cookie);
  req.include_attrs = a.attrs;
  req.fetch_bmap = a.fetch_bmap;
  req.recurse = true;
  req.resync = a.resync;
  req.fetch_uncommitted_qn_obj = a.fetch_uncommitted;
  return req;
}

// A block-stored attribute cannot be rebuilt from a listing: the item says so itself.
void mark_large_attr(rs::ListResponseItem& item) {
  if (item.error || !item.has_largeattr()) return;
  error::Error e(error::ErrorKind(error::ErrorKind::Tag::UnexpectedLargeAttr).path(item.path));
  item.error = rs::ErrorInfo{std::to_string(e.errcode()), e.to_string(), false, std::nullopt};
}

uint64_t ms_since(infra::clock::TimePoint t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(infra::clock::now() - t).count();
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}

}  // namespace

boost::asio::awaitable<void> fetch_objects(std::shared_ptr<context::Context> ctx, FetchObjectsArgs args,
                                           infra::sync::mpsc::Sender<ListedMsg> tx,
                                           std::shared_ptr<infra::sync::Semaphore> sem) {
  std::string cookie = args.cookie;
  for (;;) {
    const auto t0 = infra::clock::now();
    auto op = api_lib::fetch_with_path_error_check(ctx, page_request(args, cookie));
    auto page = co_await std::move(op);
    const uint64_t elapsed = ms_since(t0);
    VLOG_INFO(kTarget)
        .message("Fetch response received for path: " + infra::debugfmt::quoted(args.path) + " and cookie: " +
                 infra::debugfmt::quoted(cookie) + ". elapsed=" + std::to_string(elapsed))
        .field("restore_op", "fetch_objects");
    ctx->update_stat(observe::SyncerStat::simple(Kind::hc_rebuild_fetch_count, 1));
    if (!page) {
      ListedMsg failed = infra::unexpected(std::move(page).error());
      auto send = tx.send(std::move(failed));
      co_await std::move(send);
      co_return;
    }
    ctx->update_stat(observe::SyncerStat::simple(Kind::hc_rebuild_fetch_elapsed, elapsed));
    uint64_t received = page->paths.size();
    if (!page->paths.empty() && !page->paths.back().last) --received;
    ctx->update_stat(observe::SyncerStat::simple(Kind::hc_rebuild_objects_received, received));

    for (auto& item : page->paths) {
      mark_large_attr(item);
      std::optional<infra::sync::Semaphore::Permit> permit;
      const uint64_t chunks = item.chunks ? item.chunks->size() : 0;
      if (chunks != 0 && sem) {
        // More than the semaphore holds in all could never be granted.
        auto acquire = sem->acquire(std::min(chunks, sem->total_permits()));
        permit = co_await std::move(acquire);
        if (!permit) {
          error::Error e = error::Error::permit_acquire();
          VLOG_ERROR(kTarget).message("Error acquiring semaphore: " + e.debug()).field("op", "fetch_objects");
          ListedMsg failed = infra::unexpected(std::move(e));
          auto send = tx.send(std::move(failed));
          co_await std::move(send);
          co_return;
        }
      }
      ListedMsg listed = ListedObject{std::move(item), cookie, std::move(permit)};
      auto send = tx.send(std::move(listed));
      auto sent = co_await std::move(send);
      if (!sent) co_return;  // the consumer left
    }
    if (page->next_cookie.empty()) {
      VLOG_INFO(kTarget).message("Done with records in the List Batch! Empty cookie");
      co_return;
    }
    cookie = std::move(page->next_cookie);
  }
}

}  // namespace syncer::rst::restore_lib
