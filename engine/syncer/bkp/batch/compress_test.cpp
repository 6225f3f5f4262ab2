// Compression of upload units, the bag layout and builder, and the compression stage with
// test queues in place of the URL fetch and upload stages.
#include <gtest/gtest.h>

#include <libdeflate.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <random>
#include <span>

#include "infra/cpu_pool.h"
#include "infra/runtime.h"
#include "syncer/bkp/batch/bag.h"
#include "syncer/bkp/batch/batch_test_util.h"
#include "syncer/bkp/batch/compress.h"
#include "engtest/loopback_stages.h"
#include "syncer/bkp/pipe/comp.h"
#include "syncer/bkp/pipe/fallback_upload.h"
#include "syncer/bkp/pipe/upload.h"
#include "syncer/context/context.h"
#include "syncer/context/task_params.h"
#include "syncer/stats.h"

namespace syncer::bkp::batch {
namespace {

using batchtest::Fx;
using compress::compress_buf;
using upload::UploadBatch;
using upload::UploadChunk;
using Bytes = std::vector<uint8_t>;

Bytes inflate(std::string_view algo, std::span<const uint8_t> in, size_t n) {
  Bytes out(n);
  if (algo == "ZStd") {
    const size_t got = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
    if (ZSTD_isError(got)) throw std::runtime_error("zstd");
    out.resize(got);
  } else if (algo == "ZLib") {
    auto* d = libdeflate_alloc_decompressor();
    size_t got = 0;
    auto r = libdeflate_zlib_decompress(d, in.data(), in.size(), out.data(), out.size(), &got);
    libdeflate_free_decompressor(d);
    if (r != LIBDEFLATE_SUCCESS) throw std::runtime_error("zlib");
    out.resize(got);
  } else {
    out.assign(in.begin(), in.end());
  }
  return out;
}

Bytes mixed(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = i % 3 ? uint8_t(i / 7) : uint8_t(g());
  return b;
}

TEST(CompressBuf, Table) {
  const Bytes data = mixed(10000, 1);
  struct Case {
    std::string algo;
    int32_t level;
    Bytes in;
    int64_t code;  // 0: success, round trip checked
  } cases[] = {
      {"ZStd", -1, data, 0},   {"ZStd", 19, data, 0},  {"ZLib", -1, data, 0},  {"ZLib", 0, data, 0},
      {"ZLib", 9, data, 0},    {"None", 0, data, 0},   {"None", 0, {}, 0},     {"ZLib", 4, {}, 0},
      {"ZStd", 3, {}, 0},      {"zstd", 3, data, 100049}, {"ZStd ", 3, data, 100049}, {"", 0, data, 100049},
      {"ZLib", 10, data, 100035}, {"ZLib", -2, data, 100035}, {"ZStd", 1000, data, 100035},
  };
  for (const auto& c : cases) {
    auto r = compress_buf(c.algo, c.level, c.in);
    if (c.code) {
      ASSERT_FALSE(r) << c.algo << " " << c.level;
      EXPECT_EQ(r.error().errcode(), c.code) << c.algo << " " << c.level;
      continue;
    }
    ASSERT_TRUE(r) << c.algo << " " << c.level << ": " << r.error().debug();
    EXPECT_EQ(inflate(c.algo, *r, c.in.size() + 1), c.in) << c.algo << " " << c.level;
  }
  // An empty zlib stream: header, an empty final block and the Adler-32 of nothing.
  auto z = compress_buf("ZLib", 6, {});
  ASSERT_TRUE(z);
  ASSERT_GE(z->size(), 6u);
  EXPECT_EQ((*z)[0], 0x78);
  EXPECT_EQ(Bytes(z->end() - 4, z->end()), (Bytes{0, 0, 0, 1}));
}

TEST(Bag, LayoutOfOneUnitAndOfNone) {
  bag::BagBuilder one;
  ASSERT_TRUE(one.add_entry("f", 0, "abc", Bytes(100, 0xee)));
  auto b = std::move(one).build();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->bytes.size(), 117u);
  EXPECT_EQ(Bytes(b->bytes.begin(), b->bytes.begin() + 17),
            (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 8, 0x91, 0x93, 0xa3, 'a', 'b', 'c', 0x00, 0x64}));
  EXPECT_EQ(*b->get_bag_offset("abc"), 17u);
  EXPECT_EQ(b->get_bag_offset("x").error().errcode(), 100001);

  auto empty = bag::BagBuilder().build();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 1, 0x90}));
}

// Reads the header back, (handle, offset, csize) in order; only the compact forms the
// builder writes.
std::vector<std::tuple<std::string, uint64_t, uint64_t>> header(const Bytes& bag) {
  size_t p = 9;
  auto byte = [&] { return bag.at(p++); };
  auto be = [&](int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | byte();
    return v;
  };
  auto arr = [&]() -> uint64_t {
    uint8_t t = byte();
    if ((t & 0xf0) == 0x90) return t & 0x0f;
    if (t == 0xdc) return be(2);
    if (t == 0xdd) return be(4);
    throw std::runtime_error("array");
  };
  auto uint = [&]() -> uint64_t {
    uint8_t t = byte();
    if (t < 0x80) return t;
    if (t == 0xcc) return be(1);
    if (t == 0xcd) return be(2);
    if (t == 0xce) return be(4);
    throw std::runtime_error("uint");
  };
  auto str = [&]() {
    uint8_t t = byte();
    uint64_t n = (t & 0xe0) == 0xa0 ? t & 0x1f : t == 0xd9 ? be(1) : t == 0xda ? be(2) : be(4);
    std::string s(bag.begin() + p, bag.begin() + p + n);
    p += n;
    return s;
  };
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> out;
  const uint64_t n = arr();
  for (uint64_t i = 0; i < n; ++i) {
    if (arr() != 3) throw std::runtime_error("entry");
    auto h = str();
    auto off = uint();
    auto cs = uint();
    out.emplace_back(h, off, cs);
  }
  return out;
}

TEST(Bag, OrderByPathThenOffsetAndDuplicates) {
  bag::BagBuilder bb;
  ASSERT_TRUE(bb.add_entry("a.b", 0, "h4", Bytes(4, 4)));
  ASSERT_TRUE(bb.add_entry("a/b", 4096, "h2", Bytes(2, 2)));
  ASSERT_TRUE(bb.add_entry("a//./b", 0, "h1", Bytes(1, 1)));
  ASSERT_TRUE(bb.add_entry("a/b", 8192, "h3", Bytes(3, 3)));
  auto dup = bb.add_entry("z", 0, "h1", Bytes(9, 9));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().errcode(), 100001);
  auto b = std::move(bb).build();
  ASSERT_TRUE(b);
  using E = std::tuple<std::string, uint64_t, uint64_t>;
  EXPECT_EQ(header(b->bytes), (std::vector<E>{{"h1", 0, 1}, {"h2", 1, 2}, {"h3", 3, 3}, {"h4", 6, 4}}));
  const uint64_t start = b->bytes.size() - 10;
  EXPECT_EQ(*b->get_bag_offset("h3"), start + 3);
  EXPECT_EQ(b->bytes[start + 3], 3);
}

TEST(Bag, PayloadThatWouldWrapOffsetsIsRefused) {
  bag::BagBuilder bb;
  bb.set_payload_limit_for_test(10);
  ASSERT_TRUE(bb.add_entry("a", 0, "h1", Bytes(6, 1)));
  ASSERT_TRUE(bb.add_entry("a", 1, "h2", Bytes(4, 1)));
  auto b = std::move(bb).build();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().errcode(), 100035);
}

class UploadUnits : public ::testing::Test {
 protected:
  UploadChunk unit(const file::FilePtr& f, uint64_t off, const Bytes& data, std::string handle, std::string algo = "ZStd",
                   int32_t level = 3) {
    auto c = fx_.chunk(f, off, data.size());
    std::copy(data.begin(), data.end(), c.block.data());
    c.checksum = {uint8_t(data.empty() ? 0 : data[0]), uint8_t(data.size())};
    chunk::BatchChunk bc(std::move(c));
    bc.handle_id = std::move(handle);
    bc.compression_algo = std::move(algo);
    bc.compression_level = level;
    return UploadChunk{f, off, std::move(bc), std::nullopt};
  }
  UploadBatch batch(std::string type) {
    UploadBatch b;
    b.upload_id = "u1";
    b.bid = 77;
    auto put = std::make_shared<qnspec::objstart::PutUrl>();
    put->upload_type = std::move(type);
    put->success = true;
    b.put_info.put_url = std::move(put);
    return b;
  }
  Fx fx_;
};

// Every unit sliced back out of the bag decompresses to its block; a repeated handle is
// packed once and both its entries point at it; the payload keeps every block's credits
// until it goes.
TEST_F(UploadUnits, BagRoundTrip) {
  auto fa = fx_.file("docs/a");
  auto fb = fx_.file("docs/b");
  const Bytes d1 = mixed(5000, 1), d2 = mixed(7000, 2), d3 = mixed(3000, 3);
  const uint64_t free_before = fx_.free_bytes();
  UploadBatch b = batch("Bag");
  b.blocks.push_back(unit(fb, 0, d3, "hb", "ZLib", 5));
  b.blocks.push_back(unit(fa, 4096, d2, "ha2"));
  b.blocks.push_back(unit(fa, 0, d1, "ha1", "None"));
  b.blocks.push_back(unit(fa, 8192, d1, "ha1", "None"));  // same data, same handle
  auto r = fx_.s->run(b.compress_bag(*fx_.s->ctx));
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_TRUE(b.upload_block);
  const Bytes& bag = *b.upload_block->bytes;
  EXPECT_EQ(b.size, bag.size());
  EXPECT_EQ(header(bag).size(), 3u);
  const Bytes* want[] = {&d3, &d2, &d1, &d1};
  for (size_t i = 0; i < 4; ++i) {
    const auto& c = b.blocks[i].chunk;
    EXPECT_EQ(c.write_args.block.len(), 0u);
    Bytes slice(bag.begin() + c.bag_offset, bag.begin() + c.bag_offset + c.compressed_size);
    EXPECT_EQ(inflate(c.compression_algo, slice, want[i]->size() + 1), *want[i]) << i;
  }
  EXPECT_EQ(b.blocks[2].chunk.bag_offset, b.blocks[3].chunk.bag_offset);
  EXPECT_LT(b.blocks[2].chunk.bag_offset, b.blocks[1].chunk.bag_offset);  // a@0 before a@4096
  const auto& st = fx_.s->ctx->stats();
  EXPECT_EQ(st.bag_count.load(), 1u);
  EXPECT_EQ(st.blocks_bagged_count.load(), 3u);
  EXPECT_EQ(st.src_bytes_bagged.load(), 15000u);
  EXPECT_LT(fx_.free_bytes(), free_before);  // the credits ride on the payload
  b.blocks.clear();
  b.upload_block.reset();
  EXPECT_EQ(fx_.free_bytes(), free_before + 0) << "credits come back with the payload";
}

// A "Block" upload compresses its first unit once for all; units of different data fail
// before anything is freed; attributes in a bag fail.
TEST_F(UploadUnits, BlockUploadAndRefusals) {
  auto f = fx_.file("docs/a");
  const Bytes d = mixed(6000, 4);
  {
    UploadBatch b = batch("Block");
    b.blocks.push_back(unit(f, 0, d, "h"));
    b.blocks.push_back(unit(f, 65536, d, "h"));
    auto r = fx_.s->run(b.compress_block(*fx_.s->ctx));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(inflate("ZStd", b.upload_block->span(), d.size() + 1), d);
    EXPECT_EQ(b.blocks[0].chunk.compressed_size, b.size);
    EXPECT_EQ(b.blocks[1].chunk.compressed_size, b.size);
  }
  {
    UploadBatch b = batch("Block");
    b.blocks.push_back(unit(f, 0, d, "h"));
    b.blocks.push_back(unit(f, 65536, mixed(6000, 5), "h2"));
    auto r = fx_.s->run(b.compress_block(*fx_.s->ctx));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), 100029);
    EXPECT_EQ(b.blocks[1].chunk.write_args.block.len(), 6000u);
    EXPECT_FALSE(b.upload_block);
  }
  {
    UploadBatch b = batch("Bag");
    b.attrs.push_back(upload::UploadAttr{f, fx_.attr(f, "x")});
    auto r = fx_.s->run(b.compress_bag(*fx_.s->ctx));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), 100029);
  }
}

// A large block compresses into a vector that comes back to the allocator when its payload
// goes, and the next block of that size writes into the same memory: the payload views
// exactly the output (whose frame decodes to its own data and nothing after it, though the
// longer output before it left bytes in the vector's tail), and a small block still gets an
// exact-size vector that is not kept.
TEST_F(UploadUnits, LargeBlockOutputVectorsAreKeptAndWrittenIntoAgain) {
  auto f = fx_.file("docs/big");
  const auto& alloc = fx_.s->ctx->allocator();
  struct Case {
    std::string algo;
    int32_t level;
    size_t size;
    bool kept;
  };
  const Case cases[] = {{"ZStd", -1, 256 << 10, true}, {"ZStd", 3, 1 << 20, true}, {"ZLib", -1, 256 << 10, true},
                        {"ZStd", 3, 4096, false}, {"None", 0, 256 << 10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algo + " " + std::to_string(c.size));
    // Random data first (the longest output), then a compressible block into the same memory.
    Bytes random(c.size);
    std::mt19937 g(9);
    for (auto& x : random) x = uint8_t(g());
    Bytes runs(c.size);
    for (size_t i = 0; i < runs.size(); ++i) runs[i] = uint8_t(i / 64);
    const Bytes datas[] = {random, runs};
    const uint8_t* first = nullptr;
    size_t first_len = 0, whole = 0;
    for (int i = 0; i < 2; ++i) {
      UploadBatch b = batch("Block");
      b.blocks.push_back(unit(f, uint64_t(i) << 20, datas[i], "h", c.algo, c.level));
      auto r = fx_.s->run(b.compress_block(*fx_.s->ctx));
      ASSERT_TRUE(r) << r.error().debug();
      const auto out = b.upload_block->span();
      whole = b.upload_block->bytes->size();
      EXPECT_EQ(b.size, out.size());
      EXPECT_EQ(b.upload_block->len(), out.size());
      EXPECT_EQ(out.data(), b.upload_block->bytes->data());
      EXPECT_EQ(inflate(c.algo, out, c.size + 1), datas[i]) << i;
      if (!c.kept) {
        EXPECT_EQ(whole, out.size());
      }
      if (i == 0) {
        first = out.data();
        first_len = out.size();
      } else if (c.kept) {
        EXPECT_EQ(out.data(), first) << "the kept vector is written into again";
        EXPECT_LT(out.size(), first_len);
        EXPECT_GE(whole, first_len);
      }
      b.blocks.clear();
      b.upload_block.reset();
      if (i == 1) {
        auto back = alloc.take_spare_bytes(whole);  // back at its full bound
        EXPECT_EQ(bool(back), c.kept);
        if (back) {
          EXPECT_EQ(back->data(), first);
        }
      }
    }
  }
}

boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> compress_one(
    std::shared_ptr<context::Context> ctx, UploadBatch* b) {
  if (b->put_url().upload_type == "Bag") co_return co_await b->compress_bag(*ctx);
  co_return co_await b->compress_block(*ctx);
}

// Many compressions waiting at once, finishing close together and answered in bunches:
// every task gets its own output back, none is left waiting. Large blocks (the kept output
// vectors) and small ones, as "Block" and "Bag" uploads.
TEST_F(UploadUnits, ManyJobsAtOnceEachGetTheirOwnOutput) {
  auto f = fx_.file("docs/many");
  const auto& rt = fx_.s->ctx->runtime();
  constexpr int kTasks = 64;
  for (std::string type : {"Block", "Bag"}) {
    SCOPED_TRACE(type);
    std::vector<Bytes> datas;
    std::vector<UploadBatch> bs;
    for (int k = 0; k < kTasks; ++k) {
      datas.push_back(mixed(k % 2 ? (64 << 10) + 4096 * size_t(k) : 3000 + size_t(k), uint32_t(k)));
      bs.push_back(batch(type));
      bs.back().blocks.push_back(unit(f, uint64_t(k) << 20, datas.back(), "h" + std::to_string(k)));
    }
    std::vector<infra::runtime::JoinHandle<infra::Expected<infra::Unit, error::Error>>> hs;
    for (auto& b : bs) hs.push_back(rt.spawn(compress_one(fx_.s->ctx, &b)));
    for (int k = 0; k < kTasks; ++k) {
      auto r = fx_.s->run(hs[size_t(k)].join());
      ASSERT_TRUE(r) << k;
      ASSERT_TRUE(*r) << r->error().debug();
      const auto& b = bs[size_t(k)];
      const auto& c = b.blocks[0].chunk;
      auto out = b.upload_block->span();
      if (type == "Bag") out = out.subspan(c.bag_offset, c.compressed_size);
      EXPECT_EQ(inflate("ZStd", out, datas[size_t(k)].size() + 1), datas[size_t(k)]) << k;
    }
  }
}

// The compression stage with test queues after it.
class CompStageTest : public UploadUnits {
 protected:
  using Rx = infra::sync::mpsc::Receiver<UploadBatch>;

  // A Batch holding one path with the given blocks already placed under upload ids.
  Batch start_batch(const file::FilePtr& f, const std::vector<std::pair<uint64_t, std::string>>& blocks,
                    const std::map<std::string, std::string>& types, bool need_size = false) {
    Batch b = Batch::new_(0);
    pathinfo::PathInfo pi(f, pathinfo::op::Chunk{});
    for (auto& [id, type] : types) {
      auto put = std::make_shared<qnspec::objstart::PutUrl>();
      put->upload_type = type;
      put->success = true;
      put->need_upload_size = need_size;
      b.put_infos[id].put_url = std::move(put);
    }
    for (auto& [off, id] : blocks) {
      auto u = unit(f, off, mixed(4096, uint32_t(off)), "h" + std::to_string(off));
      pi.chunk_map.emplace(off, std::move(u.chunk));
      b.put_infos[id].chunk_list.push_back(putinfo::ChunkRef{f->shared_path(), off, std::nullopt});
    }
    b.paths.emplace(f->shared_path(), std::move(pi));
    b.state = BatchState::StartDone;
    return b;
  }
};

TEST_F(CompStageTest, RoutesEveryUploadIdAndFailsBadOnes) {
  auto [up_tx, up_rx] = infra::sync::mpsc::channel<UploadBatch>(1000);  // room for all: each task holds both senders
  auto [fu_tx, fu_rx] = infra::sync::mpsc::channel<UploadBatch>(1000);  // room for all: each task holds both senders
  waitg::waitgroup::WaitGroup wg;
  std::optional<infra::sync::mpsc::Sender<Batch>> in(
      pipe::comp::CompStage::start(fx_.s->ctx, wg.add_work(), std::move(up_tx), std::move(fu_tx)));
  auto f = fx_.file("docs/a");
  auto g = fx_.file("docs/b");
  auto h = fx_.file("docs/c");
  // 1,000 blocks over "Block" and "Bag" ids, 50 per batch.
  for (int k = 0; k < 20; ++k) {
    std::vector<std::pair<uint64_t, std::string>> blocks;
    std::map<std::string, std::string> types;
    for (int i = 0; i < 50; ++i) {
      const uint64_t off = uint64_t(k * 50 + i) * 65536;
      std::string id = i < 40 ? "blk-" + std::to_string(k * 50 + i) : "bag-" + std::to_string(k);
      types[id] = i < 40 ? "Block" : "Bag";
      blocks.emplace_back(off, id);
    }
    auto b = start_batch(f, blocks, types, k % 2 == 1);
    ASSERT_TRUE(fx_.s->run(in->send(std::move(b))));
  }
  // A bad upload type fails its file.
  auto bad = start_batch(g, {{0, "x"}}, {{"x", "bag"}});
  ASSERT_TRUE(fx_.s->run(in->send(std::move(bad))));
  // A split that names a block the batch does not hold fails the batch; the stage goes on.
  auto broken = start_batch(h, {{0, "y"}}, {{"y", "Block"}});
  broken.put_infos["y"].chunk_list.push_back(putinfo::ChunkRef{h->shared_path(), 999, std::nullopt});
  ASSERT_TRUE(fx_.s->run(in->send(std::move(broken))));
  in.reset();  // the stage ends once its queue drains
  fx_.s->run(wg.wait());

  auto drain = [&](Rx& rx) {
    std::vector<UploadBatch> out;
    for (;;) {
      auto got = fx_.s->run(rx.recv());
      if (!got) return out;
      out.push_back(std::move(*got));
    }
  };
  auto up = drain(up_rx);
  auto fu = drain(fu_rx);
  EXPECT_EQ(up.size() + fu.size(), 20u * 41u);
  EXPECT_EQ(fu.size(), 10u * 41u);
  size_t blocks = 0;
  for (auto* list : {&up, &fu})
    for (auto& b : *list) {
      blocks += b.blocks.size();
      EXPECT_TRUE(b.upload_block);
      EXPECT_EQ(b.size, b.payload_len());
      EXPECT_EQ(b.put_url().need_upload_size, list == &fu);
    }
  EXPECT_EQ(blocks, 1000u);
  ASSERT_TRUE(g->inner_error());
  EXPECT_EQ(g->inner_error()->errcode(), 100029);
  ASSERT_TRUE(h->inner_error());
  EXPECT_FALSE(f->inner_error());
  const auto& st = fx_.s->ctx->stats();
  EXPECT_EQ(st.stage_compression_in_count.load(), st.stage_compression_out_count.load());
}


// With every CPU pool thread held, an N = 1 stage takes max(2N, 4) = 4 batches into
// compression and no more; once the pool runs, every batch comes out.
TEST_F(CompStageTest, AtMostFourCompressAtOnceForOneThread) {
  ASSERT_EQ(fx_.s->ctx->params().cpu_threads(), 1u);
  auto pool = fx_.s->ctx->cpu_pool();
  ASSERT_TRUE(pool);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<infra::sync::oneshot::Receiver<int>> held;
  for (size_t i = 0; i < (*pool)->threads(); ++i)
    held.push_back((*pool)->spawn([&] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return open; });
      return 0;
    }));
  auto [up_tx, up_rx] = infra::sync::mpsc::channel<UploadBatch>(100);
  auto [fu_tx, fu_rx] = infra::sync::mpsc::channel<UploadBatch>(100);
  waitg::waitgroup::WaitGroup wg;
  std::optional<infra::sync::mpsc::Sender<Batch>> in(
      pipe::comp::CompStage::start(fx_.s->ctx, wg.add_work(), std::move(up_tx), std::move(fu_tx)));
  auto f = fx_.file("docs/a");
  for (int k = 0; k < 3; ++k) {
    std::vector<std::pair<uint64_t, std::string>> blocks;
    std::map<std::string, std::string> types;
    for (int i = 0; i < 4; ++i) {
      const std::string id = "blk-" + std::to_string(k * 4 + i);
      blocks.emplace_back(uint64_t(k * 4 + i) * 65536, id);
      types[id] = "Block";
    }
    ASSERT_TRUE(fx_.s->run(in->send(start_batch(f, blocks, types))));
  }
  const auto& st = fx_.s->ctx->stats();
  for (int i = 0; i < 500 && st.stage_compression_in_count.load() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a fifth to slip in
  EXPECT_EQ(st.stage_compression_in_count.load(), 4u);
  EXPECT_EQ(st.stage_compression_out_count.load(), 0u);
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  in.reset();
  fx_.s->run(wg.wait());
  size_t out = 0;
  while (auto b = fx_.s->run(up_rx.recv())) {
    EXPECT_TRUE(b->upload_block);
    ++out;
  }
  EXPECT_EQ(out, 12u);
  for (auto& h : held) (void)fx_.s->run(h.recv());  // the holders are done with the gate
  EXPECT_EQ(st.stage_compression_in_count.load(), 12u);
  EXPECT_EQ(st.stage_compression_out_count.load(), 12u);
}

// ---- the fallback stage's checks, classification and child batches

using pipe::fallback_upload::FallbackUploadStage;
namespace os = qnspec::objstart;

std::shared_ptr<const os::PutUrl> put(std::string type, std::string url_type = "S3", bool success = true) {
  auto p = std::make_shared<os::PutUrl>();
  p->upload_type = std::move(type);
  p->url_type = std::move(url_type);
  p->success = success;
  p->url = qnspec::SecretString("https://127.0.0.1:1/x");
  return p;
}

TEST_F(UploadUnits, FallbackValidation) {
  auto f = fx_.file("docs/a");
  auto good = [&] {
    UploadBatch b = batch("Bag");
    b.put_info.put_url = put("Bag", "Tarnhold");
    b.blocks.push_back(unit(f, 0, mixed(100, 1), "h"));
    b.upload_block.emplace(infra::mem::UploadBlock::with_credits(std::make_shared<const Bytes>(Bytes(10)), 0,
                                                                 infra::memtrack::MemTrack(fx_.s->ctx->allocator())));
    return b;
  };
  const auto& ctx = *fx_.s->ctx;
  {
    auto b = good();
    auto r = FallbackUploadStage::validate(ctx, b);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("must only be received after KW disconnect (bid=77)"), std::string::npos);
  }
  fx_.s->ctx->set_kw_disconnected(error::Error(error::ErrorKind(error::ErrorKind::Tag::Unknown, "cache down")));
  struct Case {
    std::string name;
    std::function<void(UploadBatch&)> change;
    std::string text;  // empty: passes
  } cases[] = {
      {"good", [](UploadBatch&) {}, ""},
      {"cloud url", [](UploadBatch& b) { b.put_info.put_url = put("Bag"); }, "must originate from a KW put URL"},
      {"cloud only", [](UploadBatch& b) { b.cloud_only = true; }, "must not be cloud only"},
      {"attrs", [&](UploadBatch& b) { b.attrs.push_back(upload::UploadAttr{f, fx_.attr(f, "x")}); }, "attr_count=1"},
      {"no payload", [](UploadBatch& b) { b.upload_block.reset(); }, "without upload block"},
      {"no blocks", [](UploadBatch& b) { b.blocks.clear(); }, "with empty chunk list"},
  };
  for (auto& c : cases) {
    auto b = good();
    c.change(b);
    auto r = FallbackUploadStage::validate(ctx, b);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().errcode(), 100035) << c.name;
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << c.name << ": " << r.error().to_string();
    EXPECT_FALSE(r.error().abort_hint());
  }
}

TEST(FallbackNoCloud, RefusalCarriesTheStoredErrorWithAbortHint) {
  Fx fx(bkptest::Options{.mem_limit_mib = 64, .config = [](auto& c) {
                           c.tarn_hold_configured = true;
                           qnspec::cset::TarnholdInfo kw;
                           kw.fallback_to_cloud = false;
                           c.tarn_hold_info = kw;
                         }});
  fx.s->ctx->set_kw_disconnected(error::Error(error::ErrorKind(error::ErrorKind::Tag::Unknown, "cache down")));
  UploadBatch b;
  b.bid = 5;
  b.put_info.put_url = put("Bag", "Tarnhold");
  auto r = FallbackUploadStage::validate(*fx.s->ctx, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Unknown error cache down");
  EXPECT_TRUE(r.error().abort_hint());
  EXPECT_FALSE(fx.s->ctx->kw_disconnected_error()->abort_hint());
}

TEST_F(UploadUnits, FallbackClassificationAndChildren) {
  // One file per block so each failure shows on its own file.
  std::vector<file::FilePtr> files;
  for (int i = 0; i < 9; ++i) files.push_back(fx_.file("docs/f" + std::to_string(i)));
  UploadBatch parent = batch("Bag");
  parent.put_info.put_url = put("Bag", "Tarnhold");
  auto bag_bytes = std::make_shared<const Bytes>(mixed(100, 9));
  parent.upload_block.emplace(infra::mem::UploadBlock::with_credits(bag_bytes, 0,
                                                                    infra::memtrack::MemTrack(fx_.s->ctx->allocator())));
  struct Blk {
    std::string handle;
    uint64_t off, csize;
  } blks[] = {{"present", 0, 10}, {"exact-end", 90, 10}, {"one-beyond", 91, 10}, {"no-info", 0, 5},
              {"unsuccessful", 0, 5}, {"algo", 0, 5}, {"bag-type", 10, 5}, {"no-upload", 20, 5}, {"exact-end2", 90, 10}};
  for (size_t i = 0; i < std::size(blks); ++i) {
    auto u = unit(files[i], 0, mixed(50, uint32_t(i)), blks[i].handle);
    u.chunk.bag_offset = blks[i].off;
    u.chunk.compressed_size = blks[i].csize;
    u.chunk.cookie = "ck-" + blks[i].handle;
    parent.blocks.push_back(std::move(u));
  }
  // Same data under one handle: the request names it once.
  parent.blocks.back().chunk.handle_id = "exact-end";
  parent.blocks.back().chunk.checksum = parent.blocks[1].chunk.checksum;
  auto infos = FallbackUploadStage::collect_fallback_block_infos(parent);
  EXPECT_EQ(infos.size(), 8u);
  EXPECT_EQ(infos[1].handle_id, "exact-end");
  EXPECT_EQ(infos[1].size, 10u);

  os::FetchFallBackUploadInfoRsp rsp;
  auto info = [&](std::string h, bool missing, std::string up, bool ok = true, std::string algo = "ZStd") {
    auto r = std::make_shared<os::FetchBlockInfoResponse>();
    r->compression_algo = std::move(algo);
    r->cookie = "new-" + h;
    r->handle_id = h;
    r->missing = missing;
    r->success = ok;
    r->upload_id = std::move(up);
    rsp.block_info[h] = std::move(r);
  };
  info("present", false, "");
  info("exact-end", true, "up-ok");
  info("one-beyond", true, "up-range");
  info("unsuccessful", true, "x", false);
  info("algo", true, "x", true, "ZLib");
  info("bag-type", true, "up-bag");
  info("no-upload", true, "up-missing");
  info("stranger", true, "up-ok");  // names no block of the batch: ignored
  rsp.upload_info["up-ok"] = put("Block");
  rsp.upload_info["up-range"] = put("Block");
  rsp.upload_info["up-bag"] = put("Bag");

  auto cls = FallbackUploadStage::classify_chunks(parent, rsp);
  EXPECT_TRUE(parent.blocks.empty());
  ASSERT_EQ(cls.present.size(), 1u);
  EXPECT_EQ(cls.present[0].chunk.cookie, "new-present");
  EXPECT_EQ(cls.groups.size(), 4u);
  EXPECT_EQ(cls.groups["up-ok"].size(), 2u);
  auto children = FallbackUploadStage::build_fallback_batches(parent, rsp, std::move(cls.groups));
  ASSERT_EQ(children.size(), 1u);
  const auto& c = children[0];
  EXPECT_EQ(c.upload_id, "up-ok");
  EXPECT_NE(c.bid, parent.bid);
  EXPECT_EQ(c.size, 10u);
  EXPECT_EQ(c.upload_block->bytes, bag_bytes);  // a view, not a copy
  EXPECT_EQ(Bytes(c.upload_block->span().begin(), c.upload_block->span().end()), Bytes(bag_bytes->begin() + 90, bag_bytes->end()));
  for (const auto& en : c.blocks) EXPECT_EQ(en.chunk.bag_offset, 0u);

  auto code = [&](size_t i) { return files[i]->inner_error() ? files[i]->inner_error()->errcode() : 0; };
  EXPECT_EQ(code(0), 0);
  EXPECT_EQ(code(1), 0);
  EXPECT_EQ(code(2), 100035);  // one byte beyond the payload
  EXPECT_EQ(code(3), 100029);  // no block info
  EXPECT_EQ(code(4), 100029);
  EXPECT_EQ(code(5), 100035);  // compression differs
  EXPECT_EQ(code(6), 100029);  // a bag again
  EXPECT_EQ(code(7), 100012);
  EXPECT_NE(files[6]->inner_error()->to_string().find("Unsupported upload type in fallback response: Bag for upload_id=up-bag"),
            std::string::npos);

  // A "Block" parent whose payload is one byte longer than the block.
  UploadBatch whole = batch("Block");
  whole.put_info.put_url = put("Block", "Tarnhold");
  whole.upload_block.emplace(infra::mem::UploadBlock::with_credits(std::make_shared<const Bytes>(Bytes(11)), 0,
                                                                   infra::memtrack::MemTrack(fx_.s->ctx->allocator())));
  auto g = fx_.file("docs/g");
  std::map<std::string, std::vector<UploadChunk>> groups;
  auto u = unit(g, 0, mixed(20, 3), "hg");
  u.chunk.compressed_size = 10;
  groups["up-ok"].push_back(std::move(u));
  EXPECT_TRUE(FallbackUploadStage::build_fallback_batches(whole, rsp, std::move(groups)).empty());
  ASSERT_TRUE(g->inner_error());
  EXPECT_NE(g->inner_error()->to_string().find("old block source size mismatch in fallback emit"), std::string::npos);
}

// A batch without payload answers its waiters with 100035 and makes no call; a commit
// stage gone mid hand-off answers the item that came back and everything not yet sent.
TEST_F(UploadUnits, UploadRefusalsAnswerTheWaiters) {
  using pipe::upload::UploadStage;
  auto f = fx_.file("docs/a");
  auto g = fx_.file("docs/b");
  {
    UploadBatch b = batch("Block");
    b.blocks.push_back(unit(f, 0, mixed(100, 1), "h"));
    auto [tx, rx] = infra::sync::mpsc::channel<commit::CommitFeed>(4);
    auto r = fx_.s->run(UploadStage::upload_batch(fx_.s->ctx, std::move(tx), DataLimit::Permit(), b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), 100035);
    EXPECT_EQ(fx_.s->ctx->stats().s3api_start.load(), 0u);
  }
  {
    UploadBatch b = batch("Bag");
    auto [reply_tx, reply_rx] = infra::sync::oneshot::channel<infra::Expected<infra::Unit, error::Error>>();
    b.blocks.push_back(unit(f, 0, mixed(100, 1), "h1"));
    b.blocks.back().commit.emplace(commit::CommitFile{pathinfo::op::FileCommit{std::move(reply_tx)}, "ck", FileStat{},
                                                      std::nullopt, f, false, std::nullopt});
    b.blocks.push_back(unit(g, 0, mixed(100, 2), "h2"));
    auto [tx, rx] = infra::sync::mpsc::channel<commit::CommitFeed>(4);
    { auto gone = std::move(rx); }
    auto r = fx_.s->run(UploadStage::send_to_batch_commit(tx, b, "\"etag\"", false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), 100028);
    EXPECT_EQ(batchtest::outcome(reply_rx), "err:100028");
    // What was not yet taken stays in the batch, which the per-batch task then fails.
    ASSERT_EQ(b.blocks.size(), 1u);
    UploadBatch::set_error(std::move(b), r.error());
    ASSERT_TRUE(g->inner_error());
    EXPECT_EQ(g->inner_error()->errcode(), 100028);
  }
}

// Blocks of different data that the service puts under one new upload id fail together
// instead of being committed against one block's bytes.
TEST_F(UploadUnits, FallbackGroupOfDifferentDataFails) {
  auto f = fx_.file("docs/a");
  auto g = fx_.file("docs/b");
  UploadBatch parent = batch("Bag");
  parent.put_info.put_url = put("Bag", "Tarnhold");
  parent.upload_block.emplace(infra::mem::UploadBlock::with_credits(std::make_shared<const Bytes>(mixed(100, 3)), 0,
                                                                    infra::memtrack::MemTrack(fx_.s->ctx->allocator())));
  os::FetchFallBackUploadInfoRsp rsp;
  rsp.upload_info["up"] = put("Block");
  std::map<std::string, std::vector<UploadChunk>> groups;
  auto a = unit(f, 0, mixed(40, 1), "ha");
  a.chunk.compressed_size = 10;
  auto b = unit(g, 0, mixed(40, 2), "hb");
  b.chunk.bag_offset = 10;
  b.chunk.compressed_size = 10;
  groups["up"].push_back(std::move(a));
  groups["up"].push_back(std::move(b));
  EXPECT_TRUE(FallbackUploadStage::build_fallback_batches(parent, rsp, std::move(groups)).empty());
  ASSERT_TRUE(f->inner_error());
  ASSERT_TRUE(g->inner_error());
  EXPECT_EQ(g->inner_error()->errcode(), 100035);
}

// The four upload stages in a pipeline of stand-ins: each ends once its input closes,
// so shutdown sees every stage gone.
TEST(UploadStagesInPipeline, EndWithTheirInputs) {
  auto s = bkptest::make_session(batchtest::options());
  namespace pl = pipe::pipeline;
  auto table = engtest::loopback_stage_table(s->script);
  const auto& prod = pl::production_stage_table();
  for (auto st : {pl::Stage::FallbackUpload, pl::Stage::Upload, pl::Stage::FetchUrl, pl::Stage::Comp})
    table.start[size_t(st)] = prod.start[size_t(st)];
  auto made = s->new_pipeline(table);
  ASSERT_TRUE(made) << made.error().debug();
  s->pipe.emplace(std::move(*made));
  EXPECT_EQ(s->pipe->running_stages(), 15);
  s->shutdown();
  EXPECT_EQ(s->pipe->running_stages(), 0);
}

}  // namespace
}  // namespace syncer::bkp::batch
