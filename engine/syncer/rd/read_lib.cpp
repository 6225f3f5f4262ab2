#include "syncer/rd/read_lib.h"

#include <mutex>
#include <optional>
#include <utility>

#include "definitions/defs.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "infra/sync/channel.h"
#include "infra/sync/semaphore.h"
#include "syncer/bkp/params.h"
#include "syncer/blockio.h"
#include "syncer/context/context.h"
#include "syncer/map_id.h"

namespace syncer::rd::read_lib {

namespace {
constexpr const char* kTarget = "syncer::rd::read_lib";
constexpr const char* kOp = "fetch_large_cset_attrs";
using error::Error;
using error::ErrorKind;
using infra::Expected;
using Tag = ErrorKind::Tag;

using Outcome = std::pair<size_t, Expected<FetchedCsetAttr, Error>>;  // page position, result

std::mutex g_task_mu;
LargeCsetAttrTask g_task;  // empty: the block download

LargeCsetAttrTask current_task() {
  std::lock_guard lk(g_task_mu);
  if (g_task) return g_task;
  return download_and_decompress_large_cset_attr;
}

Error unexpected_input(std::string text) { return Error(ErrorKind(Tag::UnexpectedInput, std::move(text))); }

void log_check(const std::string& message, uint64_t map_id) {
  VLOG_ERROR(kTarget).message(message).field("op", kOp).field("map_id", map_id);
}

// The checks of one record in their fixed order; none when it may go on.
std::optional<Error> check_record(const qnspec::cset::GetCsetAttrData& a, std::optional<uint64_t> byte_limit,
                                  uint64_t map_id) {
  const std::string name = infra::debugfmt::quoted(a.name);
  if (!a.download_info) {
    if (a.value) return std::nullopt;
    log_check("Value is not present for attr " + name, map_id);
    return unexpected_input("Value is not present for attr");
  }
  if (a.value) {
    log_check("Got value for attr with download_info " + name, map_id);
    return Error::unknown("Got value for attr with download_info");
  }
  if (!a.size) {
    log_check("Size is not present for attr " + name, map_id);
    return unexpected_input("Size is not present for attr");
  }
  if (!a.compression_algo) {
    log_check("Compression algo is not present for attr " + name, map_id);
    return unexpected_input("Compression algo is not present for attr");
  }
  if (!defs::qn::compression_algo_supported(*a.compression_algo)) {
    log_check("Compression algo " + infra::debugfmt::quoted(*a.compression_algo) + " is not supported", map_id);
    return unexpected_input("Compression algo is not supported");
  }
  if (defs::qn::is_special_block(a.download_info->download_type)) {
    log_check("Got Special Block in large attr fetch, Error", map_id);
    return unexpected_input("Unexpected Special BLock as Large Attr");
  }
  // The value is held whole in memory: a declared size the operation may not hold is refused
  // before anything is downloaded or allocated.
  if (byte_limit && *a.size > *byte_limit) {
    log_check("Size " + std::to_string(*a.size) + " of attr " + name + " is above the memory limit", map_id);
    return unexpected_input("Size of attr is above the memory limit");
  }
  return std::nullopt;
}

std::optional<uint64_t> byte_limit(const context::Context& ctx) {
  auto bp = ctx.backup_params();
  if (!bp || (*bp)->mem_limit == 0) return std::nullopt;
  const uint64_t mib = (*bp)->mem_limit;
  return mib > (UINT64_MAX >> 20) ? UINT64_MAX : mib << 20;
}

boost::asio::awaitable<void> download_one(std::shared_ptr<context::Context> ctx, qnspec::cset::GetCsetAttrData attr,
                                          size_t pos, uint64_t map_id, LargeCsetAttrTask task,
                                          std::shared_ptr<infra::sync::Semaphore> slots,
                                          infra::sync::mpsc::Sender<Outcome> tx) {
  auto permit = co_await slots->acquire(1);
  if (!permit) co_return;
  const uint64_t declared = attr.size.value_or(0);
  auto r = co_await task(ctx, std::move(attr), map_id);
  if (r && r->value.size() > declared)
    r = infra::unexpected(unexpected_input("Large attr value is longer than its declared size"));
  permit.reset();
  if (!co_await tx.send(Outcome{pos, std::move(r)})) {
    VLOG_ERROR(kTarget).message("receiver dropped").field("op", kOp).field("map_id", map_id);
  }
}

}  // namespace

boost::asio::awaitable<Expected<FetchedCsetAttr, Error>> download_and_decompress_large_cset_attr(
    std::shared_ptr<context::Context> ctx, qnspec::cset::GetCsetAttrData attr, uint64_t) {
  constexpr const char* kTaskOp = "download_and_decompress_large_cset_attr";
  const uint64_t map_id = get_map_id();
  if (!attr.download_info)
    co_return infra::unexpected(unexpected_input("Large cset attr " + infra::debugfmt::quoted(attr.name) +
                                                 " has no download info"));
  const qnspec::restore_spec::DownloadInfo info = std::move(*attr.download_info);
  VLOG_DEBUG(kTarget).field("op", kTaskOp).field("map_id", map_id).field("download_type", info.download_type);
  if (!attr.compression_algo || !attr.size)
    co_return infra::unexpected(Error(ErrorKind(Tag::QuennarResponseError,
                                                "Large cset attr " + infra::debugfmt::quoted(attr.name) +
                                                    " lacks its compression algo or size")));
  auto dl = blockio::download_block(ctx, map_id, info);
  auto body = co_await std::move(dl);
  if (!body) co_return infra::unexpected(std::move(body).error());
  auto job = blockio::decompress_job(*ctx, std::move(*body), *attr.compression_algo, info.download_type, *attr.size, 1);
  auto buf = co_await std::move(job);
  if (!buf) co_return infra::unexpected(std::move(buf).error());
  co_return FetchedCsetAttr{std::move(attr.name), infra::mem::BufVec::get_vec_u8_from_non_aligned_bufvec(*buf)};
}

void set_large_cset_attr_task(LargeCsetAttrTask task) {
  std::lock_guard lk(g_task_mu);
  g_task = std::move(task);
}

boost::asio::awaitable<Expected<qnspec::cset::GetCsetAttrRsp, Error>> fetch_large_cset_attrs(
    std::shared_ptr<context::Context> ctx, qnspec::cset::GetCsetAttrRsp page) {
  co_return co_await fetch_large_cset_attrs(std::move(ctx), std::move(page), current_task());
}

boost::asio::awaitable<Expected<qnspec::cset::GetCsetAttrRsp, Error>> fetch_large_cset_attrs(
    std::shared_ptr<context::Context> ctx, qnspec::cset::GetCsetAttrRsp page, LargeCsetAttrTask task) {
  const uint64_t map_id = get_map_id();
  const std::optional<uint64_t> limit = byte_limit(*ctx);
  std::vector<size_t> large;
  for (size_t i = 0; i < page.attributes.size(); ++i) {
    const auto& a = page.attributes[i];
    if (auto e = check_record(a, limit, map_id)) co_return infra::unexpected(std::move(*e));
    if (a.download_info) large.push_back(i);
  }
  if (large.empty()) co_return std::move(page);

  VLOG_DEBUG(kTarget).message("fetching large cset attrs").field("op", kOp).field("map_id", map_id).field("count",
                                                                                                          large.size());
  auto [tx, rx] = infra::sync::mpsc::channel<Outcome>(large.size());
  auto slots = std::make_shared<infra::sync::Semaphore>(kMaxLargeAttrDownloads);
  std::vector<infra::runtime::JoinHandle<void>> tasks;
  tasks.reserve(large.size());
  for (size_t pos : large)
    tasks.push_back(ctx->runtime().spawn(download_one(ctx, page.attributes[pos], pos, map_id, task, slots, tx)));
  { auto drop = std::move(tx); }

  // Results are matched to records by position, so two attributes of one name each get
  // their own value.
  std::vector<std::optional<std::vector<uint8_t>>> values(page.attributes.size());
  while (auto got = co_await rx.recv()) {
    auto& [pos, r] = *got;
    if (!r) {
      for (auto& t : tasks) t.abort();
      slots->close();
      co_return infra::unexpected(std::move(r).error());
    }
    values[pos] = std::move(r->value);
  }
  for (size_t pos : large) {
    // A task that ended without a result (it failed inside) leaves no value to hand on.
    if (!values[pos]) co_return infra::unexpected(Error::unknown("Large attr download ended without a result"));
    page.attributes[pos].value = std::move(values[pos]);
  }
  co_return std::move(page);
}

}  // namespace syncer::rd::read_lib
