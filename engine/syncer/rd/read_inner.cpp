// GCC 12 sees a block result moved through a failed send as maybe-uninitialized inside its variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "syncer/rd/read_inner.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "infra/stats.h"
#include "syncer/context/clients.h"
#include "syncer/context/context.h"
#include "syncer/context/context_impl.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/listing.h"
#include "definitions/defs.h"
#include "syncer/rd/read_lib_download.h"
#include "syncer/rst/restore_lib/download_info.h"
#include "syncer/map_id.h"
#include "syncer/stats.h"

namespace syncer::rd::read {

namespace {
constexpr const char* kTarget = "syncer::rd::read";
using error::Error;
using infra::Expected;
using infra::unexpected;
}  // namespace

ReadInner::ReadInner(std::shared_ptr<context::Context> ctx, chdrd::types::CachedReadDataLimit budgets)
    : ctx_(std::move(ctx)), budgets_(std::move(budgets)) {}

boost::asio::awaitable<Expected<std::shared_ptr<ReadInner>, Error>> ReadInner::with_context(
    infra::runtime::SpannedRuntime rt, ReadParams params, std::shared_ptr<context::ClientFactory> factory) {
  if (!factory) factory = context::default_client_factory();
  if (!factory) factory = std::make_shared<context::RestClientFactory>();
  auto built = context::ContextBuilder::new_(context::TaskParams{std::move(params)})
                   .with_runtime(std::move(rt))
                   .with_client_factory(std::move(factory))
                   .build();
  if (!built) co_return unexpected(std::move(built).error());
  std::shared_ptr<context::Context> ctx = std::move(*built);

  VLOG_INFO(kTarget).message(std::string("OpenSSL version: ") + OpenSSL_version(OPENSSL_VERSION));

  auto started = co_await context::Context::start(ctx);
  if (!started) {
    // Whatever the start left running ends with the session mark.
    ctx->session().set_session_ended();
    co_return unexpected(std::move(started).error());
  }
  auto limit = ctx->get_data_limit();
  if (!limit) {
    ctx->session().set_session_ended();
    co_return unexpected(std::move(limit).error());
  }
  const uint64_t half = *limit >> 1;
  co_return std::make_shared<ReadInner>(std::move(ctx), chdrd::types::CachedReadDataLimit(half, half));
}

boost::asio::awaitable<Expected<qnspec::obj::QnObject, Error>> ReadInner::lookup(
    std::optional<std::string> snapshot_id, std::string path, std::optional<std::vector<std::string>> include_attrs) const {
  auto rp = ctx_->read_params();
  if (!rp) co_return unexpected(std::move(rp).error());
  auto snap = (*rp)->is_valid_snapshot(snapshot_id);
  if (!snap) co_return unexpected(std::move(snap).error());
  const uint64_t map_id = get_map_id();
  std::string msg = "snapshot_id=" + infra::debugfmt::quoted(*snap) + ", path=" + infra::debugfmt::quoted(path) +
                    ", attr_len=" + (include_attrs ? std::to_string(include_attrs->size()) : std::string("None"));
  VLOG_INFO(kTarget).message(msg).field("op", "lookup").field("map_id", map_id).field("status", "init");
  auto op = syncer::lookup(ctx_, std::move(*snap), std::move(path), std::move(include_attrs), map_id);
  co_return co_await std::move(op);
}

Expected<infra::Unit, Error> ReadInner::set_file_limit(uint64_t limit) const {
  VLOG_INFO(kTarget).field("op", "set_file_limit").field("limit", limit);
  auto r = ctx_->set_file_limit(limit);
  if (!r) {
    VLOG_ERROR(kTarget)
        .field("op", "set_file_limit")
        .field("limit", limit)
        .field("error", infra::logger::Display{r.error().debug()});
  }
  return r;
}

Stats ReadInner::stats() const {
  const observe::SyncerStatValues& v = ctx_->stats();
  auto ld = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  auto pool = [](const context::ServiceClient& c) { return c.http_stats().value_or(context::HttpClientStats{}); };
  const auto qn = pool(ctx_->session().api());
  const auto s3 = pool(ctx_->session().s3_api());
  const auto kw = pool(ctx_->session().kw_api());
  Stats s;
  // No network-retry statistics record is kept by the client set: the first four stay 0.
  s.data_fetched_from_cloud = ld(v.comp_bytes_restored_cloud);
  s.data_fetched_from_cache = ld(v.comp_bytes_restored_cache);
  s.blocks_restored_from_bag = ld(v.blocks_restored_from_bag);
  s.blocks_restored_regular = ld(v.blocks_restored_regular);
  s.restored_bag_comp_bytes = ld(v.restored_bag_comp_bytes);
  s.qn_bytes_inbound = qn.rsp_bytes;
  s.s3_bytes_inbound = s3.rsp_bytes;
  s.kw_bytes_inbound = kw.rsp_bytes;
  s.qn_bytes_outbound = qn.req_bytes;
  s.s3_bytes_outbound = s3.req_bytes;
  s.kw_bytes_outbound = kw.req_bytes;
  return s;
}

infra::stats::CacheStatus ReadInner::cache_status() const { return ctx_->cache_status(); }

void ReadInner::mark_ended(const char* op) {
  VLOG_INFO(kTarget).field("op", op);
  ctx_->session().set_session_ended();  // the first error stays
}

void ReadInner::done() { mark_ended("done"); }
void ReadInner::close() { mark_ended("close"); }

Error ReadInner::report_error(Error e) { return ctx_->report_error(std::move(e)); }

}  // namespace syncer::rd::read

namespace syncer::rd::read {

boost::asio::awaitable<Expected<BlockTypes, Error>> ReadInner::read_blocks(ReadBlocksRequest req) const {
  constexpr const char* kOp = "read_blocks";
  using read_lib::BlockResult;
  BlockTypes answer;
  if (req.empty()) {
    VLOG_WARN(kTarget).message("empty block_ids request, returning empty result").field("op", kOp);
    co_return answer;
  }
  const uint64_t map_id = get_map_id();
  std::vector<std::string> ids;
  ids.reserve(req.size());
  for (const auto& [id, dest] : req) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  VLOG_INFO(kTarget).field("op", kOp).field("map_id", map_id).field("block_ids", ids);

  std::vector<rst::restore_lib::FileChunkInfo> chunks;
  chunks.reserve(ids.size());
  for (const auto& id : ids) {
    qnspec::restore_spec::FileChunk c;
    c.block_id = id;
    c.size = req.at(id).remaining;
    chunks.push_back(rst::restore_lib::FileChunkInfo{{}, qnspec::restore_spec::DataChunk{std::move(c)}, 0});
  }

  auto [info_tx, info_rx] = infra::sync::mpsc::channel<rst::restore_lib::BmetaResult>(10);
  auto [tx, rx] = infra::sync::mpsc::channel<BlockResult>(10);
  auto guard = std::make_shared<read_lib::DestinationGuard>();
  const auto& rt = ctx_->runtime();
  auto fetch = rt.spawn(rst::restore_lib::fetch_download_info(map_id, ctx_, std::move(info_tx), std::move(chunks), true));
  std::vector<infra::runtime::JoinHandle<void>> units;

  // On the first error nothing more starts, downloads and decodes not yet writing are
  // stopped, and the answer waits for every task that holds a destination: the caller may
  // free its buffers the moment it has the answer.
  auto fail = [&](Error e) -> boost::asio::awaitable<Expected<BlockTypes, Error>> {
    guard->stop();
    fetch.abort();
    for (auto& u : units) u.abort();
    info_rx.close();
    rx.close();
    co_await guard->wait();
    co_return unexpected(std::move(e));
  };

  while (auto got = co_await info_rx.recv()) {
    if (!*got) {
      VLOG_ERROR(kTarget)
          .message("Got error in fetch download info, Error: " + got->error().debug())
          .field("op", kOp)
          .field("map_id", map_id);
      auto f = fail(std::move(*got).error());
      co_return co_await std::move(f);
    }
    rst::pipedefs::BlockMeta& unit = **got;
    if (defs::qn::is_special_block(unit.download_info.download_type)) {
      for (const auto& b : unit.blocks) {
        if (req.erase(b.block_info.block_id)) answer[b.block_info.block_id] = unit.download_info.download_type;
      }
      continue;
    }
    read_lib::CallerBufferMap own;
    for (const auto& b : unit.blocks) {
      auto it = req.find(b.block_info.block_id);
      if (it == req.end()) continue;  // not asked for, or served by an earlier unit
      own.insert(std::move(*it));
      req.erase(it);
    }
    if (own.empty()) {
      VLOG_WARN(kTarget)
          .message("Skipping a download unit without a requested block.")
          .field("op", kOp)
          .field("map_id", map_id);
      continue;
    }
    units.push_back(rt.spawn(read_lib::download_and_decompress(ctx_, std::move(unit), tx, std::move(own), guard)));
  }
  {
    std::vector<std::string> left;
    for (const auto& [id, dest] : req) left.push_back(id);
    std::sort(left.begin(), left.end());
    VLOG_DEBUG(kTarget).message("Meta fetched for all blocks.").field("op", kOp).field("map_id", map_id).field(
        "request", left);
    auto drop = std::move(tx);
  }

  while (auto got = co_await rx.recv()) {
    if (!*got) {
      VLOG_ERROR(kTarget)
          .message("Got error in download_and_decompress_blocks, Error: " + got->error().debug())
          .field("op", kOp)
          .field("map_id", map_id);
      auto f = fail(std::move(*got).error());
      co_return co_await std::move(f);
    }
    VLOG_DEBUG(kTarget)
        .message("Data written successfully.")
        .field("op", kOp)
        .field("map_id", map_id)
        .field("block_id", (*got)->block_id);
    answer[(*got)->block_id] = (*got)->block_type;
  }
  // Every sender is gone, yet a decode may still be between its send and its end.
  co_await guard->wait();

  for (const auto& id : ids) {
    if (answer.count(id)) continue;
    VLOG_ERROR(kTarget)
        .message("No download information for block " + infra::debugfmt::quoted(id) + ".")
        .field("op", kOp)
        .field("map_id", map_id);
    co_return unexpected(Error(error::ErrorKind(error::ErrorKind::Tag::QuennarResponseError,
                                                "No download information for block " + infra::debugfmt::quoted(id))));
  }
  VLOG_DEBUG(kTarget).message("Successful.").field("op", kOp).field("map_id", map_id).field("request", ids);
  for (auto& [id, type] : answer)
    if (type == "Bag") type = "Block";
  co_return answer;
}

}  // namespace syncer::rd::read
