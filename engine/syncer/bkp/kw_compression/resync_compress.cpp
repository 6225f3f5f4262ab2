#include "syncer/bkp/kw_compression/resync_compress.h"

#include <libdeflate.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <unordered_map>

#include "infra/logger.h"
#include "infra/mem.h"
#include "qnspec/msgpack.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/context/context.h"
#include "syncer/context/cpu_task.h"
#include "syncer/stats.h"

namespace syncer::bkp::kw_compression::resync_compress {

namespace {

constexpr const char* kTarget = "syncer::bkp::kw_compression::resync_compress";
using error::Error;
using Kind = observe::SyncerStat::Kind;
using Bytes = std::vector<uint8_t>;

// The path's components without empty and "." ones, so "a//b" and "a/./b" sort as "a/b".
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// The job compresses the bytes the awaiting task keeps alive in its batch.
boost::asio::awaitable<infra::Expected<Bytes, Error>> compress_on_pool(const context::Context& ctx, const std::string& algo,
                                                                       int32_t level, const uint8_t* data, size_t len) {
  auto job = [algo, level, data, len] { return compress_buf(algo, level, data, len); };
  auto r = co_await context::cpu_task(ctx, std::move(job));
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return std::move(*r);
}

}  // namespace

infra::Expected<Bytes, Error> compress_buf(std::string_view algo, int32_t level, const uint8_t* data, size_t len) {
  if (algo == "None") return Bytes(data, data + len);
  if (algo == "ZStd") {
    if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel())
      return infra::unexpected(Error::from_io_text("zstd compression level " + std::to_string(level) + " out of range"));
    Bytes out(ZSTD_compressBound(len));
    const size_t n = ZSTD_compress(out.data(), out.size(), data, len, level);
    if (ZSTD_isError(n)) return infra::unexpected(Error::from_io_text(ZSTD_getErrorName(n)));
    out.resize(n);
    return out;
  }
  if (algo == "ZLib") {
    if (level < -1 || level > 9)
      return infra::unexpected(Error::from_io_text("zlib compression level " + std::to_string(level) + " out of range"));
    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
        libdeflate_alloc_compressor(level == -1 ? 6 : level), &libdeflate_free_compressor);
    if (!c) return infra::unexpected(Error::from_io_text("zlib compressor could not be made"));
    Bytes out(libdeflate_zlib_compress_bound(c.get(), len));
    const size_t n = libdeflate_zlib_compress(c.get(), data, len, out.data(), out.size());
    if (n == 0) return infra::unexpected(Error::from_io_text("zlib compression failed"));
    out.resize(n);
    return out;
  }
  return infra::unexpected(Error(error::ErrorKind::Tag::CompressionNotSupported));
}

infra::Expected<Bag, Error> build_bag(std::vector<BagUnit> units) {
  std::vector<size_t> order(units.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    auto ca = components(units[a].path), cb = components(units[b].path);
    if (ca != cb) return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
    return units[a].offset < units[b].offset;
  });
  uint64_t total = 0;
  for (const auto& u : units) total += u.bytes.size();
  if (total >= (uint64_t{1} << 32))
    return infra::unexpected(Error(error::ErrorKind(error::ErrorKind::Tag::UnexpectedInput, "bag payload reaches 4 GiB")));

  qnspec::MpWriter w(false);
  w.array_header(static_cast<uint32_t>(units.size()));
  uint32_t pos = 0;
  for (size_t i : order) {
    w.array_header(3);
    w.str(units[i].handle_id);
    w.uint(pos);
    w.uint(units[i].bytes.size());
    pos += static_cast<uint32_t>(units[i].bytes.size());
  }
  if (w.failed()) return infra::unexpected(Error::unknown("Failed to marshall bag header."));
  const std::string& hdr = w.bytes();

  Bag bag;
  bag.bytes.reserve(9 + hdr.size() + total);
  bag.bytes.push_back(2);
  for (int s = 56; s >= 0; s -= 8) bag.bytes.push_back(static_cast<uint8_t>(uint64_t(hdr.size()) >> s));
  bag.bytes.insert(bag.bytes.end(), hdr.begin(), hdr.end());
  bag.positions.resize(units.size());
  for (size_t i : order) {
    bag.positions[i] = bag.bytes.size();
    bag.bytes.insert(bag.bytes.end(), units[i].bytes.begin(), units[i].bytes.end());
    Bytes().swap(units[i].bytes);
  }
  return bag;
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> compress_block_util(
    const context::Context& ctx, kw_upload::kw_upload_batch::KWUploadBatch& b) {
  uint64_t size = 0;
  for (auto& blk : b.blocks) {
    auto& c = blk.chunk;
    if (!b.upload_block) {
      auto& src = c.write_args.block;
      auto out = co_await compress_on_pool(ctx, c.compression_algo, c.compression_level, src.data(), src.len());
      if (!out) co_return infra::unexpected(std::move(out).error());
      VLOG_DEBUG(kTarget)
          .field("op", "compress_block_util")
          .field("kw_resync", 1)
          .field("bid", b.bid)
          .field("chunk_id", c.write_args.chunk_id)
          .field("comp_len", out->size())
          .field("comp_cap", out->capacity());
      size = out->size();
      auto bytes = std::make_shared<const Bytes>(std::move(*out));
      b.upload_block.emplace(infra::mem::UploadBlock::with_credits(std::move(bytes), src.take_credits(), src.mem_tracker()));
    }
    c.write_args.block = ctx.allocator().empty_block();
    c.compressed_size = size;
  }
  co_return infra::Unit{};
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> compress_bag_util(
    const context::Context& ctx, kw_upload::kw_upload_batch::KWUploadBatch& b) {
  std::vector<BagUnit> units;
  std::unordered_map<std::string, size_t> by_handle;
  std::vector<size_t> unit_of(b.blocks.size());
  std::vector<infra::mem::UploadBlockCredits> credits;
  for (size_t i = 0; i < b.blocks.size(); ++i) {
    auto& c = b.blocks[i].chunk;
    auto [it, fresh] = by_handle.try_emplace(c.handle_id, units.size());
    unit_of[i] = it->second;
    if (fresh) {
      auto& src = c.write_args.block;
      auto out = co_await compress_on_pool(ctx, c.compression_algo, c.compression_level, src.data(), src.len());
      if (!out) co_return infra::unexpected(std::move(out).error());
      VLOG_DEBUG(kTarget)
          .field("op", "compress_bag_util")
          .field("kw_resync", 1)
          .field("bid", b.bid)
          .field("chunk_id", c.write_args.chunk_id)
          .field("handle_id", c.handle_id)
          .field("comp_len", out->size())
          .field("comp_cap", out->capacity());
      ctx.update_stat(observe::SyncerStat::simple(Kind::kw_resync_blocks_bagged_count, 1));
      ctx.update_stat(observe::SyncerStat::simple(Kind::kw_resync_src_bytes_bagged, src.len()));
      ctx.update_stat(observe::SyncerStat::simple(Kind::kw_resync_comp_bytes_bagged, out->size()));
      credits.emplace_back(src.mem_tracker(), src.take_credits());
      units.push_back(BagUnit{b.blocks[i].file ? b.blocks[i].file->path() : std::string(), c.off, c.handle_id,
                              std::move(*out)});
    }
    c.compressed_size = units[unit_of[i]].bytes.size();
    c.write_args.block = ctx.allocator().empty_block();
  }
  auto bag = build_bag(std::move(units));
  if (!bag) co_return infra::unexpected(std::move(bag).error());
  for (size_t i = 0; i < b.blocks.size(); ++i) b.blocks[i].chunk.bag_offset = bag->positions[unit_of[i]];
  VLOG_DEBUG(kTarget)
      .field("op", "compress_bag_util")
      .field("kw_resync", 1)
      .field("bid", b.bid)
      .field("bag_count", by_handle.size())
      .field("bagged_buf_len", bag->bytes.size());
  ctx.update_stat(observe::SyncerStat::simple(Kind::kw_resync_bag_count, 1));
  auto bytes = std::make_shared<const Bytes>(std::move(bag->bytes));
  b.upload_block.reset();
  b.bag_credits.clear();
  if (credits.empty()) {
    b.upload_block.emplace(infra::mem::UploadBlock::with_credits(std::move(bytes), 0, infra::memtrack::MemTrack(ctx.allocator())));
  } else {
    auto first = std::move(credits.front());
    b.upload_block.emplace(infra::mem::UploadBlock{std::move(bytes), std::move(first)});
    for (size_t i = 1; i < credits.size(); ++i) b.bag_credits.push_back(std::move(credits[i]));
  }
  co_return infra::Unit{};
}

}  // namespace syncer::bkp::kw_compression::resync_compress
