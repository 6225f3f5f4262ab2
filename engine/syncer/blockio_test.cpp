// Block decoding, bag headers and slicing, and the memory reservation around a block.
#include "syncer/blockio.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/resource.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <thread>

#include "infra/digest.h"
#include "infra/test_util.h"
#include "syncer/bag_extract.h"
#include "syncer/bkp/batch/bag.h"
#include "syncer/bkp/batch/compress.h"
#include "syncer/bkp/bkp_test_util.h"
#include "syncer/rst/pipedefs.h"
#include "syncer/stats.h"

#if defined(__SANITIZE_ADDRESS__)
// The hostile-size cases need allocation failure as the C library reports it (a null), not
// the sanitizer's stop.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace syncer::blockio {
namespace {

using Bytes = std::vector<uint8_t>;
using json = nlohmann::json;

Bytes pattern(size_t n, uint32_t seed = 1) {
  Bytes b(n);
  std::mt19937 g(seed);
  // Compressible but not trivial: runs of random bytes.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 64 < 32 ? g() : i / 64);
  return b;
}
Bytes zstd_of(const Bytes& in) {
  auto r = bkp::batch::compress::compress_buf("ZStd", 3, in);
  return *r;
}
Bytes zlib_of(const Bytes& in) {
  auto r = bkp::batch::compress::compress_buf("ZLib", 6, in);
  return *r;
}
Body body(Bytes b) { return Body::from_vector(std::move(b)); }

// ------------------------------------------------------------------ decoding

TEST(Decompress, Table) {
  constexpr size_t n = 10000;
  const Bytes plain = pattern(n);
  const Bytes shorter(plain.begin(), plain.end() - 1);
  Bytes longer = plain;
  longer.push_back(7);
  auto mismatch = [](uint64_t got) {
    return "Failed to uncompress block. Error UnCompressed Size: " + std::to_string(got) +
           " doesn't match expected uncompressed size: " + std::to_string(n);
  };
  struct Case {
    std::string algo;
    Bytes stored;
    std::string error;  // empty: decodes to `plain`
  };
  const std::vector<Case> cases = {
      {"ZStd", zstd_of(plain), ""},
      {"ZStd", zstd_of(shorter), mismatch(n - 1)},
      {"ZStd", zstd_of(longer), "Failed to uncompress block. Error Destination buffer is too small"},
      {"ZLib", zlib_of(plain), ""},
      {"ZLib", zlib_of(shorter), "Failed to uncompress block. Error failed to fill whole buffer"},
      {"ZLib", zlib_of(longer), mismatch(n + 1)},
      {"None", plain, ""},
      {"None", shorter, mismatch(n - 1)},
      {"None", longer, mismatch(n + 1)},
      {"zstd", zstd_of(plain), "Failed to uncompress block. Error unknown compression algorithm: zstd"},
      {"ZSTD", zstd_of(plain), "Failed to uncompress block. Error unknown compression algorithm: ZSTD"},
      {"LZ4", plain, "Failed to uncompress block. Error unknown compression algorithm: LZ4"},
      {"ZLib", Bytes{0x78, 0x9c, 0xff, 0xff, 0x00}, "Failed to uncompress block. Error corrupt deflate stream"},
      {"ZStd", Bytes{0x28, 0xb5, 0x2f, 0xfd, 0x00}, ""},  // checked below: any zstd error
  };
  for (uint64_t align : {uint64_t{1}, uint64_t{4096}}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.algo + " case " + std::to_string(i) + " alignment " + std::to_string(align));
      auto r = decompress(body(c.stored), c.algo, "Block", n, align);
      if (i + 1 == cases.size()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().errcode(), 100027);
        continue;
      }
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->len(), n);
        EXPECT_EQ(r->alignment(), align);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(r->data()) % align, 0u);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), r->data()));
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().errcode(), 100027);
        EXPECT_EQ(r.error().to_string(), c.error);
      }
    }
  }
}

TEST(BlockChecksum, Table) {
  const Bytes data = pattern(4096);
  const Bytes sha1 = infra::digest::digest(infra::digest::Algo::Sha1, data.data(), data.size());
  const Bytes sha256 = infra::digest::digest(infra::digest::Algo::Sha256, data.data(), data.size());
  Bytes flipped = data;
  flipped[1000] ^= 0x04;
  struct Row {
    const Bytes* bytes;
    Bytes checksum;
    bool ok;
  };
  const Row rows[] = {
      {&data, sha1, true},   {&data, sha256, true},     {&flipped, sha1, false},
      {&flipped, sha256, false}, {&flipped, {}, true},  {&flipped, {0x00}, true},  // no checkable sum
  };
  for (const Row& r : rows) {
    auto st = verify_block_checksum(*r.bytes, r.checksum);
    EXPECT_EQ(static_cast<bool>(st), r.ok) << r.checksum.size();
    if (!st) {
      EXPECT_EQ(st.error().errcode(), 100027);
    }
  }
}

TEST(Decompress, SpecialBlocksAndHostileSizes) {
  for (const char* type : {"Zero", "Sparse"}) {
    auto r = decompress(body(Bytes{1, 2, 3}), "ZStd", type, uint64_t{1} << 40, 4096);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->len(), 0u);
    EXPECT_EQ(r->cap(), 0u);
    EXPECT_EQ(r->alignment(), 1u);
  }
  // Sizes no machine can give: a clean 100058, never the process.
  for (uint64_t align : {uint64_t{1}, uint64_t{4096}}) {
    auto r = decompress(body(zstd_of(pattern(10))), "ZStd", "Block", UINT64_MAX - 10, align);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), 100058);
  }
  auto z = get_zero_type_buffer(8192, 4096);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->len(), 8192u);
  EXPECT_EQ(std::accumulate(z->data(), z->data() + z->len(), 0), 0);
  EXPECT_EQ(get_zero_type_buffer(4096, 3).error().errcode(), 100058);
}

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(Decompress, ZlibBombStopsAtTheScratch) {
  // About 1 MiB of zlib inflating to 1 GiB, made in pieces so that building it stays small.
  Bytes stream;
  {
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_RLE), Z_OK);
    const Bytes zeros(1 << 20, 0);
    Bytes out(1 << 16);
    for (int i = 0; i < 1024; ++i) {
      z.next_in = const_cast<Bytef*>(zeros.data());
      z.avail_in = static_cast<uInt>(zeros.size());
      const int flush = i == 1023 ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        stream.insert(stream.end(), out.data(), out.data() + (out.size() - z.avail_out));
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
  }
  ASSERT_LT(stream.size(), 2u << 20);
  const long before = max_rss_kib();
  constexpr uint64_t n = 4 << 20;
  auto r = decompress(body(std::move(stream)), "ZLib", "Block", n, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to uncompress block. Error UnCompressed Size: " +
                                       std::to_string(n + kZlibScratch) +
                                       " doesn't match expected uncompressed size: " + std::to_string(n));
  // The destination (4 MiB) and the scratch; nothing grows with the stream.
  EXPECT_LT(max_rss_kib() - before, 12 * 1024);
}

// ------------------------------------------------------------------ bags

// A bag with the given header body.
Bytes bag_of(const Bytes& header, const Bytes& payload, uint64_t h_override = UINT64_MAX, bool use_override = false) {
  Bytes b{2};
  const uint64_t h = use_override ? h_override : header.size();
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(h >> (8 * i)));
  b.insert(b.end(), header.begin(), header.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(BagOffsets, Table) {
  const Bytes payload = pattern(300);
  // Keyed entries (with a key the reader skips) and positional ones.
  const Bytes keyed = json::to_msgpack(json::array({
      {{"blockID", "a"}, {"offset", 0}, {"csize", 100}},
      {{"extra", true}, {"blockID", "b"}, {"offset", 100}, {"csize", 50}},
      {{"blockID", "c"}, {"offset", 150}, {"csize", 150}},
  }));
  const Bytes positional = json::to_msgpack(json::array({json::array({"a", 0, 100}), json::array({"b", 100, 50}),
                                                         json::array({"c", 150, 150})}));
  const Bytes dup = json::to_msgpack(json::array({json::array({"d", 290, 11}), json::array({"d", 0, 10})}));
  const Bytes past = json::to_msgpack(json::array({json::array({"e", 299, 2})}));
  const std::string prefix = "Unknown error ";
  struct Case {
    std::string name;
    Bytes bag;
    std::string id;
    uint64_t start = 0, end = 0;  // relative to 9+H when error is empty
    std::string error;
  };
  const std::vector<Case> cases = {
      {"keyed second", bag_of(keyed, payload), "b", 100, 150, ""},
      {"positional second", bag_of(positional, payload), "b", 100, 150, ""},
      {"ends at the buffer's end", bag_of(positional, payload), "c", 150, 300, ""},
      {"one byte past", bag_of(past, payload), "e", 0, 0, "Bag header entry offset/size exceeds bag buffer length."},
      {"first of two equal ids wins", bag_of(dup, payload), "d", 0, 0,
       "Bag header entry offset/size exceeds bag buffer length."},
      {"no such id", bag_of(keyed, payload), "x", 0, 0, "Given handle_id doesn't exist in bag header."},
      {"ids compare byte for byte", bag_of(keyed, payload), "B", 0, 0, "Given handle_id doesn't exist in bag header."},
      {"short prefix", Bytes{2, 0, 0, 0, 0, 0, 0, 0}, "a", 0, 0,
       "Bag buffer too short to contain a valid bag header prefix."},
      {"H = 0", Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0}, "a", 0, 0, "Failed to unmarshall bag header: "},
      {"H = 2^64-1", bag_of(keyed, payload, UINT64_MAX, true), "a", 0, 0,
       "Bag buffer too short to contain the marshalled header body."},
      {"H one past", bag_of(keyed, {}, keyed.size() + 1, true), "a", 0, 0,
       "Bag buffer too short to contain the marshalled header body."},
      {"not an array", bag_of(json::to_msgpack(json{{"a", 1}}), payload), "a", 0, 0,
       "Failed to unmarshall bag header: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bag_extract::get_block_offsets_in_bag(c.bag, c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      const uint64_t h = c.bag.size() - 9 - payload.size();
      EXPECT_EQ(r->first, 9 + h + c.start);
      EXPECT_EQ(r->second, 9 + h + c.end);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().errcode(), 100001);
      EXPECT_EQ(r.error().to_string().substr(0, prefix.size() + c.error.size()), prefix + c.error);
      if (c.error.back() == ' ') {
        EXPECT_GT(r.error().to_string().size(), prefix.size() + c.error.size());
      }
    }
  }
}

class Slicing : public ::testing::Test {
 protected:
  std::unique_ptr<bkptest::Session> s = bkptest::make_session();
  const context::Context& ctx() { return *s->ctx; }
  uint64_t stat(std::atomic<uint64_t> observe::SyncerStatValues::*c) { return (ctx().stats().*c).load(); }
  static qnspec::restore_spec::BlockInfo info(uint64_t off, uint64_t size, std::optional<std::string> handle = {}) {
    qnspec::restore_spec::BlockInfo b;
    b.block_id = "blk";
    b.handle_id = std::move(handle);
    b.block_offset = off;
    b.block_size = size;
    return b;
  }
};

TEST_F(Slicing, Table) {
  const Bytes payload = pattern(300);
  const Bytes header = json::to_msgpack(json::array({json::array({"h1", 10, 20}), json::array({"h2", 30, 270})}));
  const Bytes bag = bag_of(header, payload);
  const uint64_t base = 9 + header.size();
  struct Case {
    std::string name;
    std::string type, url_type;
    qnspec::restore_spec::BlockInfo block;
    int64_t code = 0;  // 0: the slice [start, end)
    uint64_t start = 0, end = 0;
    std::string text;
  };
  const uint64_t len = bag.size();
  const std::vector<Case> cases = {
      {"cache bag by header", "Bag", "Tarnhold", info(0, 0, "h1"), 0, base + 10, base + 30, ""},
      {"cache bag, entry to the end", "Bag", "Tarnhold", info(0, 0, "h2"), 0, base + 30, len, ""},
      {"cache bag without handle", "Bag", "Tarnhold", info(0, 5), 100001, 0, 0,
       "Unknown error Missing handle_id for Tarnhold bag block"},
      {"cache bag, unknown handle", "Bag", "Tarnhold", info(0, 5, "zz"), 100001, 0, 0,
       "Unknown error Given handle_id doesn't exist in bag header."},
      {"cloud bag to the end", "Bag", "Cloud", info(len - 7, 7), 0, len - 7, len, ""},
      {"cloud bag one past", "Bag", "Cloud", info(len - 7, 8), 100001, 0, 0,
       "Unknown error Start and End Offset of block to slice not in range of compressed buffer downloaded"},
      {"cloud bag offset wraps", "Bag", "Cloud", info(UINT64_MAX - 1, 8), 100001, 0, 0,
       "Unknown error Start and End Offset of block to slice not in range of compressed buffer downloaded"},
      {"block, size differs (logged only)", "Block", "Cloud", info(0, 5), 0, 0, len, ""},
      {"block offset not zero", "Block", "Cloud", info(1, len), 100029, 0, 0,
       "QuennarResponseError Error Error while reading data Block. Block offset not zero"},
      {"zero", "Zero", "Cloud", info(0, 0), 0, 0, len, ""},
      {"sparse", "Sparse", "Tarnhold", info(0, 0), 0, 0, len, ""},
      {"unknown type", "Chunk", "Cloud", info(0, len), 100029, 0, 0,
       "QuennarResponseError Error Unsupported block type: Chunk"},
  };
  const Body whole = body(bag);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = slice_buffer(ctx(), whole, c.block, c.type, c.url_type);
    if (c.code == 0) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->data(), whole.data() + c.start);  // a view, not a copy
      EXPECT_EQ(r->size(), c.end - c.start);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().errcode(), c.code);
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
  EXPECT_EQ(stat(&observe::SyncerStatValues::blocks_restored_from_bag), 3u);
  EXPECT_EQ(stat(&observe::SyncerStatValues::restored_bag_comp_bytes), 20u + (len - base - 30) + 7u);
  EXPECT_EQ(stat(&observe::SyncerStatValues::blocks_restored_regular), 1u);
  EXPECT_EQ(stat(&observe::SyncerStatValues::blocks_restored_zero), 1u);
  EXPECT_EQ(stat(&observe::SyncerStatValues::blocks_restored_sparse), 1u);
}

TEST_F(Slicing, BuiltBagSlicesBackIntoItsBlocks) {
  bkp::batch::bag::BagBuilder bb;
  std::vector<std::pair<std::string, Bytes>> blocks;
  for (int i = 0; i < 5; ++i) {
    Bytes plain = pattern(1000 + 333 * i, i + 7);
    const std::string id = "handle-" + std::to_string(i);
    ASSERT_TRUE(bb.add_entry("/f" + std::to_string(4 - i), 0, id, zstd_of(plain)));
    blocks.emplace_back(id, std::move(plain));
  }
  auto built = std::move(bb).build();
  ASSERT_TRUE(built);
  const Body whole = body(built->bytes);
  for (const auto& [id, plain] : blocks) {
    SCOPED_TRACE(id);
    auto part = slice_buffer(ctx(), whole, info(0, 0, id), "Bag", "Tarnhold");
    ASSERT_TRUE(part) << part.error().to_string();
    EXPECT_EQ(part->data() - whole.data(), static_cast<ptrdiff_t>(*built->get_bag_offset(id)));
    auto out = decompress(*part, "ZStd", "Bag", plain.size(), 4096);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out->data()));
  }
}

// ------------------------------------------------------------------ memory

rst::pipedefs::BlockMeta unit(std::vector<uint64_t> file_sizes, uint64_t component_size = 0) {
  rst::pipedefs::BlockMeta m;
  m.download_info.download_type = "Bag";
  for (uint64_t n : file_sizes) {
    rst::pipedefs::ObjectBlock b;
    qnspec::restore_spec::FileChunk f;
    f.size = n;
    b.chunk_info.kind = f;
    m.blocks.push_back(b);
  }
  if (component_size) {
    rst::pipedefs::ObjectBlock b;
    qnspec::restore_spec::ComponentChunkInfo c;
    c.chunk.size = component_size;
    b.chunk_info.kind = c;
    m.blocks.push_back(b);
  }
  return m;
}

bkptest::Options mem_opts(uint64_t mib) {
  bkptest::Options o;
  o.mem_limit_mib = mib;
  return o;
}

TEST(BlockMemory, ReleaseLetsAWaitingReservationThrough) {
  auto s = bkptest::make_session(mem_opts(16));
  const auto& alloc = s->ctx->allocator();
  const uint64_t start = alloc.available_permits();
  ASSERT_GE(start, 9u << 20);  // the session holds some of the limit itself

  release_block_mem(*s->ctx, 0, "Block");  // nothing given back
  EXPECT_EQ(alloc.available_permits(), start);

  // Component chunks count only when asked for.
  EXPECT_EQ(s->run(reserve_block(alloc, unit({1 << 20, 1 << 20}, 2 << 20))).value(), 2u << 20);
  EXPECT_EQ(s->run(reserve_block(alloc, unit({1 << 20}, 2 << 20), kFileChunks | kComponentChunks)).value(),
            3u << 20);
  EXPECT_EQ(alloc.available_permits(), start - (5u << 20));
  // More than the whole limit can never fit.
  EXPECT_FALSE(s->run(reserve_block(alloc, unit({17 << 20}))));
  const uint64_t rest = alloc.available_permits();
  EXPECT_EQ(s->run(reserve_block(alloc, unit({rest}))).value(), rest);
  // Sums that would wrap saturate and are refused the same way.
  EXPECT_FALSE(s->run(reserve_block(alloc, unit({UINT64_MAX, 2}))));

  // A 4 MiB reservation waits for a 4 MiB release.
  std::promise<uint64_t> got;
  boost::asio::co_spawn(s->ctx->runtime().executor(), reserve_block(alloc, unit({4 << 20})),
                        [&](std::exception_ptr, infra::Expected<uint64_t, error::Error> r) { got.set_value(r ? *r : 0); });
  auto f = got.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  auto buf = decompress(body(pattern(4 << 20)), "None", "Block", 4 << 20, 4096);
  ASSERT_TRUE(buf);
  release_block(*s->ctx, std::move(*buf), 4 << 20, "Block");
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), 4u << 20);

  release_block_mem(*s->ctx, 4 << 20, "Block");
  release_block_mem(*s->ctx, rest - (4 << 20), "Block");  // release_block gave back the rest
  release_block_mem(*s->ctx, 3 << 20, "Bag");
  release_block_mem(*s->ctx, 2 << 20, "Bag");
  EXPECT_EQ(alloc.available_permits(), start);
}

TEST(BlockMemory, ReleasedBuffersAreReusedByTheNextDecodingJob) {
  auto s = bkptest::make_session(mem_opts(16));
  const uint64_t kSize = 1 << 20;
  const Bytes a = pattern(kSize, 1), b = pattern(kSize, 2);
  auto job = [&](const Bytes& stored, std::string algo, uint64_t size, uint64_t align) {
    return s->run(decompress_job(*s->ctx, body(stored), std::move(algo), "Block", size, align));
  };
  auto first = job(zstd_of(a), "ZStd", kSize, 4096);
  ASSERT_TRUE(first);
  const uint8_t* reused = first->data();
  release_block(*s->ctx, std::move(*first), 0, "Block");

  // Another shape does not take it; a decode that fails consumes it without handing it on.
  auto other = job(zstd_of(pattern(4096)), "ZStd", 4096, 4096);
  ASSERT_TRUE(other);
  EXPECT_NE(other->data(), reused);
  EXPECT_FALSE(job(zstd_of(pattern(kSize - 1)), "ZStd", kSize, 4096));

  // The same shape takes a released buffer and holds exactly the new block.
  auto again = job(zstd_of(a), "ZStd", kSize, 4096);
  ASSERT_TRUE(again);
  const uint8_t* spare = again->data();
  release_block(*s->ctx, std::move(*again), 0, "Block");
  auto next = job(zlib_of(b), "ZLib", kSize, 4096);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->data(), spare);
  EXPECT_EQ(Bytes(next->data(), next->data() + next->len()), b);
  EXPECT_EQ(next->alignment(), 4096u);

  // The spares stay within their bound.
  for (size_t i = 0; i < infra::mem::Allocator::kSpareCount + 4; ++i) {
    auto v = infra::mem::BufVec::new_(kSize, 1);
    release_block(*s->ctx, std::move(*v), 0, "Block");
  }
  size_t kept = 0;
  while (s->ctx->allocator().take_spare(kSize, 1)) ++kept;
  EXPECT_EQ(kept, std::min<uint64_t>(infra::mem::Allocator::kSpareCount, infra::mem::Allocator::kSpareBytes / kSize));
}

// A decoding thread takes back the buffer it wrote last (still in its cache), not the one
// given back last; a thread that wrote none of them takes the one given back last.
TEST(BlockMemory, DecodingPrefersTheSpareItsThreadWroteLast) {
  auto s = bkptest::make_session(mem_opts(16));
  const uint64_t kSize = 64 << 10;
  const Bytes a = pattern(kSize, 1), b = pattern(kSize, 2), c = pattern(kSize, 3);
  auto decode = [&](const Bytes& plain) {
    return decompress_into_spare(s->ctx->allocator(), body(zstd_of(plain)), "ZStd", "Block", kSize, 1);
  };
  auto contents = [](const infra::mem::BufVec& v) { return Bytes(v.data(), v.data() + v.len()); };

  auto mine = decode(a);
  ASSERT_TRUE(mine);
  const uint8_t* mine_at = mine->data();
  std::optional<infra::Expected<infra::mem::BufVec, error::Error>> theirs;
  std::thread([&] { theirs = decode(b); }).join();
  ASSERT_TRUE(theirs && *theirs);
  const uint8_t* theirs_at = (*theirs)->data();
  release_block(*s->ctx, std::move(*mine), 0, "Block");
  release_block(*s->ctx, std::move(**theirs), 0, "Block");

  auto again = decode(c);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), mine_at);
  EXPECT_EQ(contents(*again), c);
  release_block(*s->ctx, std::move(*again), 0, "Block");

  std::thread([&] {
    auto other = decode(b);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->data(), mine_at);
    EXPECT_EQ(contents(*other), b);
  }).join();
  auto left = s->ctx->allocator().take_spare(kSize, 1);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->data(), theirs_at);
}

TEST(BlockMemory, NoLimitReservesNothing) {
  auto s = bkptest::make_session();
  EXPECT_EQ(s->run(reserve_block(s->ctx->allocator(), unit({1 << 20}))).value(), 0u);
  release_block_mem(*s->ctx, 1 << 20, "Block");
  EXPECT_EQ(s->ctx->allocator().limit(), 0u);
}

}  // namespace
}  // namespace syncer::blockio
