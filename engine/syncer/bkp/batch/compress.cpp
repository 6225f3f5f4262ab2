#include "syncer/bkp/batch/compress.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <libdeflate.h>
#include <zstd.h>

#include "infra/logger.h"
#include "syncer/bkp/batch/bag.h"
#include "syncer/bkp/container_inner.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/context/context.h"
#include "syncer/context/cpu_task.h"
#include "syncer/observe.h"
#include "syncer/stats.h"

namespace syncer::bkp::batch::compress {

namespace {

constexpr const char* kTarget = "syncer::bkp::batch::compress";
using error::Error;
using Tag = error::ErrorKind::Tag;
using Kind = observe::SyncerStat::Kind;
using Bytes = std::vector<uint8_t>;

std::atomic<uint64_t> g_bag_limit{bag::kMaxPayload};

Error bad_level(std::string_view algo, int32_t level) {
  return Error::new_(error::ErrorKind(Tag::UnexpectedInput, "compression level " + std::to_string(level) +
                                                                " is out of range for " + std::string(algo)));
}

struct LibdeflateFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// A per-thread output buffer of at least n bytes, uninitialised.
std::unique_ptr<uint8_t[]>& scratch_buffer(size_t n) {
  thread_local std::unique_ptr<uint8_t[]> buf;
  thread_local size_t cap = 0;
  if (cap < n) {
    buf.reset(new uint8_t[n]);
    cap = n;
  }
  return buf;
}

struct ZstdFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// One zstd context per thread, kept: ZSTD_compress would allocate and set up a fresh
// context (several MiB of tables at level 3) for every block.
ZSTD_CCtx* zstd_context() {
  thread_local std::unique_ptr<ZSTD_CCtx, ZstdFree> c(ZSTD_createCCtx());
  return c.get();
}

// The same for libdeflate, one compressor per level 0..9.
libdeflate_compressor* zlib_compressor(int level) {
  thread_local std::array<std::unique_ptr<libdeflate_compressor, LibdeflateFree>, 10> cs;
  auto& c = cs[static_cast<size_t>(level)];
  if (!c) c.reset(libdeflate_alloc_compressor(level));
  return c.get();
}

// Compresses `data` into out[0, bound) with a level already checked; the output's length.
// `bound` is at least the algorithm's bound for data.size().
infra::Expected<size_t, Error> compress_into(std::string_view algo, int32_t level, std::span<const uint8_t> data,
                                             uint8_t* out, size_t bound) {
  if (algo == "ZStd") {
    ZSTD_CCtx* cctx = zstd_context();
    if (!cctx) return infra::unexpected(Error::from_io_text("zstd context could not be allocated"));
    const size_t n = ZSTD_compressCCtx(cctx, out, bound, data.data(), data.size(), level);
    if (ZSTD_isError(n)) return infra::unexpected(Error::from_io_text(ZSTD_getErrorName(n)));
    return n;
  }
  const size_t n = libdeflate_zlib_compress(zlib_compressor(level == -1 ? 6 : level), data.data(), data.size(), out,
                                            bound);
  if (n == 0) return infra::unexpected(Error::from_io_text("zlib compression did not fit its bound"));
  return n;
}

// The compression job's value; errors travel inside it.
using Job = infra::Expected<Bytes, Error>;

boost::asio::awaitable<infra::Expected<Bytes, Error>> run_job(const context::Context& ctx, std::string algo,
                                                              int32_t level, std::span<const uint8_t> data) {
  auto job = [algo = std::move(algo), level, data]() -> Job { return compress_buf(algo, level, data); };
  auto r = co_await context::cpu_task_gathered(ctx, std::move(job));
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return std::move(*r);
}

// Below this a block's output is copied out of the scratch buffer at its own size: malloc
// serves such sizes from memory it keeps, and a bound-sized spare would waste most of itself.
constexpr size_t kKeptOutputMin = 64 << 10;

// The output bound of `algo` for n bytes, when a block of that size compresses into a kept
// buffer; 0 when it goes through compress_buf (small blocks, "None", names and levels
// compress_buf refuses).
size_t kept_output_bound(std::string_view algo, int32_t level, size_t n) {
  if (n < kKeptOutputMin) return 0;
  if (algo == "ZStd" && level >= ZSTD_minCLevel() && level <= ZSTD_maxCLevel()) return ZSTD_compressBound(n);
  if (algo == "ZLib" && level >= -1 && level <= 9) {
    libdeflate_compressor* c = zlib_compressor(level == -1 ? 6 : level);
    return c ? libdeflate_zlib_compress_bound(c, n) : 0;
  }
  return 0;
}

using SharedBytes = std::shared_ptr<const Bytes>;

// A payload's bytes and how many of them are the output.
struct Payload {
  SharedBytes bytes;
  size_t len = 0;
};
using PayloadJob = infra::Expected<Payload, Error>;

// A block's payload. Large blocks compress straight into a bound-sized vector taken from the
// allocator's spares (no scratch copy, and no page faults once vectors come back). The vector
// keeps its full size and the payload views its first `len` bytes, so neither the cut nor the
// return to the spares writes the tail (a std::vector cannot change size without filling it);
// the tail holds stale bytes that no reader of the payload's span sees. When the payload's
// last share goes the vector is kept for the next block. A fresh allocation and a copy for
// every block cost the stage about twice zstd's own CPU.
PayloadJob compress_payload(const infra::mem::Allocator& alloc, std::string_view algo, int32_t level,
                            std::span<const uint8_t> data) {
  const size_t bound = kept_output_bound(algo, level, data.size());
  if (bound == 0) {
    auto v = compress_buf(algo, level, data);
    if (!v) return infra::unexpected(std::move(v).error());
    const size_t n = v->size();
    return Payload{std::make_shared<const Bytes>(std::move(*v)), n};
  }
  auto kept = alloc.take_spare_bytes(bound);
  if (!kept) infra::mem::heap_serves_up_to(bound);
  auto out = std::make_unique<Bytes>(kept ? std::move(*kept) : Bytes(bound));
  auto n = compress_into(algo, level, data, out->data(), bound);
  if (!n) {
    alloc.keep_spare_bytes_first(std::move(*out));
    return infra::unexpected(std::move(n).error());
  }
  SharedBytes bytes(out.release(), [alloc](const Bytes* p) {
    std::unique_ptr<Bytes> v(const_cast<Bytes*>(p));
    alloc.keep_spare_bytes_first(std::move(*v));
  });
  return Payload{std::move(bytes), *n};
}

}  // namespace

void set_bag_payload_limit_for_test(uint64_t n) { g_bag_limit.store(n); }

infra::Expected<Bytes, Error> compress_buf(std::string_view algo, int32_t level, std::span<const uint8_t> data) {
  if (algo == "None") return Bytes(data.begin(), data.end());
  if (algo == "ZStd") {
    if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) return infra::unexpected(bad_level(algo, level));
    // The bound is written into a per-thread scratch buffer; the result is copied out at
    // its own size, so no bound-sized buffer is zeroed or kept.
    const size_t bound = ZSTD_compressBound(data.size());
    auto& scratch = scratch_buffer(bound);
    auto n = compress_into(algo, level, data, scratch.get(), bound);
    if (!n) return infra::unexpected(std::move(n).error());
    return Bytes(scratch.get(), scratch.get() + *n);
  }
  if (algo == "ZLib") {
    if (level < -1 || level > 9) return infra::unexpected(bad_level(algo, level));
    libdeflate_compressor* c = zlib_compressor(level == -1 ? 6 : level);
    if (!c) return infra::unexpected(Error::from_io_text("zlib compressor could not be allocated"));
    const size_t bound = libdeflate_zlib_compress_bound(c, data.size());
    auto& scratch = scratch_buffer(bound);
    auto n = compress_into(algo, level, data, scratch.get(), bound);
    if (!n) return infra::unexpected(std::move(n).error());
    return Bytes(scratch.get(), scratch.get() + *n);
  }
  return infra::unexpected(Error(Tag::CompressionNotSupported));
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> compress_block_util(
    const context::Context& ctx, std::vector<upload::UploadChunk>& blocks, uint64_t bid, bool kw_resync,
    std::optional<infra::mem::UploadBlock>& payload, uint64_t& size) {
  for (auto& en : blocks) {
    auto& bc = en.chunk;
    auto& block = bc.write_args.block;
    if (!payload) {
      auto job = [alloc = ctx.allocator(), algo = bc.compression_algo, level = bc.compression_level,
                  data = block.bytes()]() -> PayloadJob { return compress_payload(alloc, algo, level, data); };
      auto op = context::cpu_task_gathered(ctx, std::move(job));
      auto r = co_await std::move(op);
      if (!r) co_return infra::unexpected(std::move(r).error());
      if (!*r) co_return infra::unexpected(std::move(*r).error());
      Payload out = std::move(**r);
      VLOG_DEBUG(kTarget)
          .field("op", "compress_block_util")
          .field("kw_resync", kw_resync)
          .field("bid", bid)
          .field("chunk_id", bc.write_args.chunk_id)
          .field("comp_len", out.len)
          .field("comp_cap", out.bytes->capacity());
      size = out.len;
      const uint64_t credits = block.take_credits();
      payload.emplace(infra::mem::UploadBlock::with_credits(std::move(out.bytes), credits, block.mem_tracker()));
      payload->view_len = out.len;
    }
    block = ctx.allocator().empty_block();
    bc.compressed_size = size;
  }
  co_return infra::Unit{};
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> compress_bag_util(
    const context::Context& ctx, std::vector<upload::UploadChunk>& blocks, uint64_t bid,
    std::vector<upload::UploadComponent>* components, bool kw_resync, std::optional<infra::mem::UploadBlock>& payload,
    uint64_t& size) {
  bag::BagBuilder builder;
  builder.set_payload_limit_for_test(g_bag_limit.load());
  std::vector<infra::mem::UploadBlockCredits> credits;
  auto pack = [&](infra::mem::Block& block, uint64_t comp_len) {
    credits.emplace_back(block.mem_tracker(), block.take_credits());
    ctx.update_stat(observe::SyncerStat::simple(kw_resync ? Kind::kw_resync_blocks_bagged_count : Kind::blocks_bagged_count, 1));
    ctx.update_stat(observe::SyncerStat::simple(kw_resync ? Kind::kw_resync_src_bytes_bagged : Kind::src_bytes_bagged, block.len()));
    ctx.update_stat(observe::SyncerStat::simple(kw_resync ? Kind::kw_resync_comp_bytes_bagged : Kind::comp_bytes_bagged, comp_len));
  };

  for (auto& en : blocks) {
    auto& bc = en.chunk;
    if (!builder.contains(bc.handle_id)) {
      auto op = run_job(ctx, bc.compression_algo, bc.compression_level, bc.write_args.block.bytes());
      auto out = co_await std::move(op);
      if (!out) co_return infra::unexpected(std::move(out).error());
      const uint64_t comp_len = out->size(), comp_cap = out->capacity();
      std::string path = en.file ? en.file->path() : std::string();
      auto added = builder.add_entry(std::move(path), en.off, bc.handle_id, std::move(*out));
      if (!added) co_return infra::unexpected(std::move(added).error());
      pack(bc.write_args.block, comp_len);
      VLOG_DEBUG(kTarget)
          .field("op", "compress_bag_util")
          .field("kw_resync", kw_resync)
          .field("bid", bid)
          .field("chunk_id", bc.write_args.chunk_id)
          .field("handle_id", bc.handle_id)
          .field("comp_len", comp_len)
          .field("comp_cap", comp_cap);
    }
    bc.compressed_size = builder.get_handle_csize(bc.handle_id);
    bc.write_args.block = ctx.allocator().empty_block();
  }
  if (components) {
    for (auto& en : *components) {
      auto& ci = en.component;
      if (!builder.contains(ci.handle_id)) {
        auto op = run_job(ctx, ci.compression_algo, ci.compression_level, ci.comp.block.bytes());
        auto out = co_await std::move(op);
        if (!out) co_return infra::unexpected(std::move(out).error());
        const uint64_t comp_len = out->size(), comp_cap = out->capacity();
        std::string path = en.container ? en.container->path() : std::string();
        auto added = builder.add_entry(std::move(path), 0, ci.handle_id, std::move(*out));
        if (!added) co_return infra::unexpected(std::move(added).error());
        pack(ci.comp.block, comp_len);
        VLOG_DEBUG(kTarget)
            .field("op", "compress_bag_util")
            .field("kw_resync", kw_resync)
            .field("bid", bid)
            .field("component_id", ci.component_id)
            .field("comp_len", comp_len)
            .field("comp_cap", comp_cap);
      }
      ci.compressed_size = builder.get_handle_csize(ci.handle_id);
      ci.comp.block = ctx.allocator().empty_block();
    }
  }

  auto built = std::move(builder).build();
  if (!built) co_return infra::unexpected(std::move(built).error());
  for (auto& en : blocks) {
    auto off = built->get_bag_offset(en.chunk.handle_id);
    if (!off) co_return infra::unexpected(std::move(off).error());
    en.chunk.bag_offset = *off;
  }
  if (components) {
    for (auto& en : *components) {
      auto off = built->get_bag_offset(en.component.handle_id);
      if (!off) co_return infra::unexpected(std::move(off).error());
      en.component.bag_offset = *off;
    }
  }
  VLOG_DEBUG(kTarget)
      .field("op", "compress_bag_util")
      .field("kw_resync", kw_resync)
      .field("bid", bid)
      .field("bag_count", built->handle_id_map.size())
      .field("bagged_buf_len", built->bytes.size());
  ctx.update_stat(observe::SyncerStat::simple(kw_resync ? Kind::kw_resync_bag_count : Kind::bag_count, 1));

  size = built->bytes.size();
  auto bytes = std::make_shared<const Bytes>(std::move(built->bytes));
  payload.reset();
  if (credits.empty()) {
    payload.emplace(infra::mem::UploadBlock::with_credits(std::move(bytes), 0,
                                                          infra::memtrack::MemTrack(ctx.allocator())));
  } else {
    auto first = std::move(credits.front());
    payload.emplace(infra::mem::UploadBlock::with_credits(std::move(bytes), std::exchange(first.credits, 0),
                                                          first.tracker));
    for (size_t i = 1; i < credits.size(); ++i) payload->more_credits.push_back(std::move(credits[i]));
  }
  co_return infra::Unit{};
}

}  // namespace syncer::bkp::batch::compress
