#include "syncer/blockio.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "definitions/defs.h"
#include "infra/digest.h"
#include "infra/logger.h"
#include "qnspec/endpoints.h"
#include "syncer/bag_extract.h"
#include "syncer/context/context.h"
#include "syncer/context/cpu_task.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/retry_loop.h"
#include "syncer/context/session.h"
#include "syncer/rst/pipedefs.h"
#include "syncer/stats.h"

namespace syncer::blockio {
namespace {

constexpr std::string_view kTarget = "syncer::blockio";
using Kind = observe::SyncerStat::Kind;
using Tag = error::ErrorKind::Tag;

void count(const context::Context& ctx, Kind k, uint64_t n) { ctx.update_stat(observe::SyncerStat::simple(k, n)); }

}  // namespace

// ---------------------------------------------------------------- download

boost::asio::awaitable<infra::Expected<Body, error::Error>> download_block(
    std::shared_ptr<context::Context> ctx, uint64_t map_id, const qnspec::restore_spec::DownloadInfo& info) {
  const bool kw = info.is_url_type_kw();
  // Bytes brought from the cache server and from object storage.
  const Kind fetched = kw ? Kind::comp_bytes_restored_cache : Kind::comp_bytes_restored_cloud;
  if (!defs::qn::is_block_or_bag(info.download_type)) {
    count(*ctx, fetched, 0);
    co_return Body();
  }

  infra::Expected<qnspec::cset::RetryInfo, error::Error> policy = infra::unexpected(error::Error::unknown("no policy"));
  if (kw) {
    policy = ctx->get_kw_retry_info();
  } else {
    auto pop = ctx->get_cloud_retry_info();
    policy = co_await std::move(pop);
  }
  if (!policy) co_return infra::unexpected(std::move(policy).error());
  auto client = context::rest_data_api(kw ? ctx->session().kw_api() : ctx->session().s3_api());
  if (!client) co_return infra::unexpected(std::move(client).error());
  const restsdk::api::DataApi* rest = *client;
  context::DataSide side{*rest};

  const std::string hostname = info.host_name().value_or("unknown");
  const char* url_type = kw ? "Tarnhold" : "Cloud";
  context::Context* raw = ctx.get();
  std::optional<uint64_t> buflen;  // set by the attempt that succeeds, written on "ok"
  retry::LoopHooks hooks;
  hooks.op = "get-retry";
  hooks.stop_status = "fail:KW-disconnected";
  if (kw) {
    hooks.before_attempt = [raw]() -> std::optional<error::Error> {
      if (!raw->kw_disconnected()) return std::nullopt;
      return raw->kw_disconnected_error().value_or(error::Error(Tag::QuillmereNotConnected));
    };
  }
  hooks.fields = [url_type, &hostname, &buflen](infra::logger::Event& ev) {
    ev.field("url_type", url_type);
    if (buflen) ev.field("buflen", *buflen);
    ev.field("hostname", hostname);
  };
  auto attempt = [rest, &info, &buflen](const retry::Attempt&)
      -> boost::asio::awaitable<infra::Expected<Body, restsdk::error::Error>> {
    auto op = rest->get(info);
    auto r = co_await std::move(op);
    if (r) buflen = r->size();
    co_return r;
  };
  auto op = retry::run<Body>(ctx, std::string(qnspec::endpoints::labels::kDataGet), retry::CallFamily::DataUrl,
                             *policy, side, [raw] { return raw->fatal_err(); }, attempt, map_id, &hooks);
  auto r = co_await std::move(op);
  if (!r) {
    // The loop already did this for request failures; stops before a request need it too.
    retry::abort_on_api_error(ctx, r.error());
    co_return infra::unexpected(std::move(r).error());
  }
  count(*ctx, fetched, r->size());
  co_return std::move(*r);
}

// ---------------------------------------------------------------- slicing

infra::Expected<Body, error::Error> slice_buffer(const context::Context& ctx, Body buf,
                                                 const qnspec::restore_spec::BlockInfo& block,
                                                 std::string_view block_type, std::string_view url_type) {
  const std::string handle = block.handle_id.value_or("");
  const uint64_t buflen = buf.size();
  if (block_type == "Bag") {
    uint64_t start = 0, end = 0;
    bool fits = true;
    if (url_type == "Tarnhold") {
      if (!block.handle_id) {
        VLOG_ERROR(kTarget)
            .message("Missing handle_id for Tarnhold bag block")
            .field("cached_read_op", "slice_buffer")
            .field("block_id", block.block_id);
        return infra::unexpected(error::Error::unknown("Missing handle_id for Tarnhold bag block"));
      }
      auto range = bag_extract::get_block_offsets_in_bag(std::span<const uint8_t>(buf.data(), buf.size()), *block.handle_id);
      if (!range) return infra::unexpected(std::move(range).error());
      std::tie(start, end) = *range;
    } else {
      start = block.block_offset;
      fits = block.block_size <= std::numeric_limits<uint64_t>::max() - start;
      end = fits ? start + block.block_size : std::numeric_limits<uint64_t>::max();
    }
    if (!fits || end > buflen || start > end) {
      VLOG_ERROR(kTarget)
          .message("Error while reading data Block. Block End Offset more than compressed buffer length.")
          .field("cached_read_op", "slice_buffer")
          .field("block_id", block.block_id)
          .field("handle_id", handle)
          .field("block_size", block.block_size)
          .field("buflen", buflen)
          .field("start_offset", start)
          .field("end_offset", end);
      return infra::unexpected(
          error::Error::unknown("Start and End Offset of block to slice not in range of compressed buffer downloaded"));
    }
    Body part = buf.slice(static_cast<size_t>(start), static_cast<size_t>(end - start));
    count(ctx, Kind::blocks_restored_from_bag, 1);
    count(ctx, Kind::restored_bag_comp_bytes, part.size());
    return part;
  }
  if (block_type == "Block") {
    if (block.block_size != buflen) {
      // Decoding checks the decoded size; the stored length alone decides nothing here.
      VLOG_ERROR(kTarget)
          .message("Block Size does not match compressed buffer length")
          .field("op", "blkdownload")
          .field("block_id", block.block_id)
          .field("handle_id", handle)
          .field("block_size", block.block_size)
          .field("buflen", buflen);
    }
    if (block.block_offset != 0) {
      const char* msg = "Error while reading data Block. Block offset not zero";
      VLOG_ERROR(kTarget).message(msg).field("op", "blkdownload").field("block_id", block.block_id).field("handle_id", handle);
      return infra::unexpected(error::Error::new_(error::ErrorKind(Tag::QuennarResponseError, msg)));
    }
    count(ctx, Kind::blocks_restored_regular, 1);
    return buf;
  }
  if (block_type == "Zero") {
    count(ctx, Kind::blocks_restored_zero, 1);
    return buf;
  }
  if (block_type == "Sparse") {
    count(ctx, Kind::blocks_restored_sparse, 1);
    return buf;
  }
  VLOG_ERROR(kTarget)
      .message("Unsupported block type")
      .field("op", "blkdownload")
      .field("block_type", block_type)
      .field("block_id", block.block_id)
      .field("handle_id", handle);
  // Handing on bytes of a kind nobody knows how to read would restore wrong data.
  return infra::unexpected(error::Error::new_(
      error::ErrorKind(Tag::QuennarResponseError, "Unsupported block type: " + std::string(block_type))));
}

// ---------------------------------------------------------------- decoding

infra::Expected<infra::mem::BufVec, error::Error> get_zero_type_buffer(uint64_t size, uint64_t alignment) {
  auto v = infra::mem::BufVec::new_(size, alignment);
  if (!v) return infra::unexpected(error::Error::from_infra(v.error()));
  return std::move(*v);
}

infra::Expected<infra::mem::BufVec, error::Error> decompress(Body stored, std::string_view compression,
                                                             std::string_view block_type, uint64_t size,
                                                             uint64_t alignment, std::optional<infra::mem::BufVec> spare) {
  if (defs::qn::is_special_block(block_type)) return infra::mem::BufVec();
  const std::span<const uint8_t> in(stored.data(), stored.size());
  if (spare && (spare->len() != size || spare->alignment() != alignment)) spare.reset();
  if (!spare && compression == "None" && alignment == 1 && stored.size() == size) {
    // Already the block: one copy into a buffer of its own, no decoder.
    return infra::mem::BufVec::get_non_aligned_bufvec_from_bytes(in);
  }
  // Decoding must fill the buffer exactly (any other length fails and the buffer goes), so
  // it is not zero-filled first.
  if (!spare) {
    auto fresh = infra::mem::BufVec::new_for_overwrite(size, alignment);
    if (!fresh) return infra::unexpected(error::Error::from_infra(fresh.error()));
    spare = std::move(*fresh);
  }
  auto ok = decompress_inner(in, compression, std::span<uint8_t>(spare->data(), static_cast<size_t>(spare->len())));
  if (!ok) return infra::unexpected(std::move(ok).error());
  return std::move(*spare);
}

infra::Expected<infra::mem::BufVec, error::Error> decompress_into_spare(const infra::mem::Allocator& allocator,
                                                                        Body stored, std::string_view compression,
                                                                        std::string_view block_type, uint64_t size,
                                                                        uint64_t alignment) {
  // The buffers this thread decoded into last, newest first; only compared, never followed.
  thread_local std::array<const uint8_t*, 4> recent{};
  std::optional<infra::mem::BufVec> spare;
  if (size != 0 && !defs::qn::is_special_block(block_type)) spare = allocator.take_decode_spare(size, alignment, recent);
  auto out = decompress(std::move(stored), compression, block_type, size, alignment, std::move(spare));
  if (out && out->len() != 0 && recent[0] != out->data()) {
    std::move_backward(recent.begin(), recent.end() - 1, recent.end());
    recent[0] = out->data();
  }
  return out;
}

boost::asio::awaitable<infra::Expected<infra::mem::BufVec, error::Error>> decompress_job(
    const context::Context& ctx, Body stored, std::string compression, std::string block_type, uint64_t size,
    uint64_t alignment) {
  // The spare is taken on the CPU thread, when the job runs: one that thread wrote last, and
  // queued jobs hold none.
  auto op = context::cpu_task(ctx, [allocator = ctx.allocator(), stored = std::move(stored),
                                    compression = std::move(compression), block_type = std::move(block_type), size,
                                    alignment]() mutable {
    return decompress_into_spare(allocator, std::move(stored), compression, block_type, size, alignment);
  });
  auto r = co_await std::move(op);
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return std::move(*r);
}

infra::Status<error::Error> verify_block_checksum(std::span<const uint8_t> data,
                                                  const std::vector<uint8_t>& checksum) {
  infra::digest::Algo algo;
  if (checksum.size() == infra::digest::digest_len(infra::digest::Algo::Sha1))
    algo = infra::digest::Algo::Sha1;
  else if (checksum.size() == infra::digest::digest_len(infra::digest::Algo::Sha256))
    algo = infra::digest::Algo::Sha256;
  else
    return infra::Unit{};
  if (infra::digest::digest(algo, data.data(), data.size()) == checksum) return infra::Unit{};
  return infra::unexpected(
      error::Error(error::ErrorKind(error::ErrorKind::Tag::Uncompress,
                                    "decoded block of " + std::to_string(data.size()) + " bytes does not match its checksum")));
}

// ---------------------------------------------------------------- memory

namespace {
boost::asio::awaitable<infra::Expected<uint64_t, error::Error>> reserve_bytes(infra::mem::Allocator allocator,
                                                                              uint64_t sum) {
  if (sum == 0 || allocator.limit() == 0) co_return uint64_t{0};
  auto op = allocator.acquire_permits(sum, infra::mem::kReserve);
  auto st = co_await std::move(op);
  if (!st) co_return infra::unexpected(std::move(st).error());
  co_return sum;  // the allocator told its hook (kind 10)
}
}  // namespace

// Not a coroutine: the unit is read now, so callers may pass a temporary.
boost::asio::awaitable<infra::Expected<uint64_t, error::Error>> reserve_block(const infra::mem::Allocator& allocator,
                                                                              const rst::pipedefs::BlockMeta& bmeta,
                                                                              uint8_t kinds) {
  uint64_t sum = 0;
  auto add = [&sum](uint64_t n) { sum = n > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max() : sum + n; };
  for (const auto& b : bmeta.blocks) {
    if (const auto* f = std::get_if<qnspec::restore_spec::FileChunk>(&b.chunk_info.kind)) {
      if (kinds & kFileChunks) add(f->size);
    } else if (const auto* c = std::get_if<qnspec::restore_spec::ComponentChunkInfo>(&b.chunk_info.kind)) {
      if (kinds & kComponentChunks) add(c->chunk.size);
    }
  }
  return reserve_bytes(allocator, sum);
}

void release_block_mem(const context::Context& ctx, uint64_t size, std::string_view block_type) {
  if (size != 0) ctx.allocator().release(size);
  VLOG_DEBUG(kTarget)
      .message("Released bytes in allocator for decompressed done block")
      .field("op", "blockio")
      .field("released", size)
      .field("block_type", block_type);
}

void release_block(const context::Context& ctx, infra::mem::BufVec buf, uint64_t size, std::string_view block_type) {
  release_block_mem(ctx, size, block_type);
  // Kept for the next block's decoding, within the allocator's small bound; else freed.
  ctx.allocator().keep_spare(std::move(buf));
}

}  // namespace syncer::blockio
