// The decompression stage fed directly, with the real router and object handles: decoding in
// each codec, the permit bound, the checksum check, and where a failed or refused block's
// error and memory go.
#include "syncer/rst/pipeline/decompression/decompression.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zstd.h>

#include <random>
#include <set>

#include "engtest/recording_clients.h"
#include "infra/digest.h"
#include "infra/test_util.h"
#include "syncer/context/task_params.h"
#include "syncer/rd/params.h"
#include "syncer/rst/pipeline/pipeline_lib/pipeline_lib.h"
#include "syncer/rst/restore_process.h"
#include "syncer/rst/rst_test_util.h"
#include "syncer/stats.h"

namespace syncer::rst::pipeline::decompression {
namespace {

namespace rs = qnspec::restore_spec;
using infra::testing::block_on;
using pipedefs::CompressedDataBlock;
using Bytes = std::vector<uint8_t>;

std::shared_ptr<context::Context> ctx_with(uint64_t cpu_threads, uint64_t mem_limit_mib = 64) {
  qnspec::session::Session s;
  s.session_id = "sid-1";
  s.refresh_token = qnspec::SecretString("refresh-secret");
  s.access_token = qnspec::SecretString("access-secret");
  s.token_type = qnspec::session::TokenType::Access;
  auto p = rd::ReadParams::new_("qn.example:443", 3, 7, "snap-1", s, "tenant-1", 1234, "vmware");
  p->mem_limit = mem_limit_mib;
  p->cpu_threads = cpu_threads;
  auto r = context::ContextBuilder::new_(context::TaskParams{std::move(*p)})
               .with_runtime(infra::testing::test_runtime())
               .with_client_factory(std::make_shared<engtest::RecordingFactory>())
               .build();
  EXPECT_TRUE(r);
  return *r;
}

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 g(seed);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 64 < 32 ? g() : i / 64);
  return b;
}

Bytes encode(const std::string& algo, const Bytes& in) {
  if (algo == "ZStd") {
    Bytes out(ZSTD_compressBound(in.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
    return out;
  }
  if (algo == "ZLib") {
    auto* c = libdeflate_alloc_compressor(6);
    Bytes out(libdeflate_zlib_compress_bound(c, in.size()));
    out.resize(libdeflate_zlib_compress(c, in.data(), in.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
  }
  return in;
}

struct Rig {
  std::shared_ptr<context::Context> ctx;
  restore_ckpt::RestoreCheckpoint ckpt{"", 0, 0, CheckpointMode::None};
  restore_object::ObjRef root;
  std::shared_ptr<restore_process::RestoreProcess> rp;
  infra::testing::LogCapture logs{"debug"};

  explicit Rig(uint64_t cpu_threads = 1) : ctx(ctx_with(cpu_threads)) {
    auto r = restore_object::RstObj::dummy_folder(ctx, "", ckpt);
    root = r.obj_ctx;
    rp = restore_process::RestoreProcess::new_(ctx, ckpt, std::move(r), {"/r"}, RestoreParams{});
  }
  // A file whose blocks at these offsets are listed and pending.
  restore_object::ObjRef file(const std::string& path, const std::vector<uint64_t>& offsets) {
    auto a = block_on(ctx->runtime(), rp->process_new_obj(testing::obj_info(path, "File"), "c1", "/lead",
                                                          std::nullopt, std::nullopt));
    EXPECT_TRUE(a);
    auto o = rp->maps().get_blk_tx(path)->ctx;
    for (auto off : offsets) o->pre_block(off, "c1", "/lead");
    o->with_state([](restore_object::ObjState& s) { s.blocks_listed = true; });
    return o;
  }
  // A block of `plain` at the offset, stored with `algo`, its bytes reserved.
  CompressedDataBlock block(const std::string& path, uint64_t offset, const Bytes& plain, const std::string& algo,
                            std::string type = "Block") {
    rs::FileChunk c;
    c.block_id = "b" + std::to_string(offset);
    c.offset = offset;
    c.size = plain.size();
    c.checksum = infra::digest::digest(infra::digest::Algo::Sha256, plain.data(), plain.size());
    c.success = true;
    return with_chunk(path, rs::DataChunk{c}, plain, algo, std::move(type));
  }
  CompressedDataBlock with_chunk(const std::string& path, rs::DataChunk chunk, const Bytes& plain,
                                 const std::string& algo, std::string type = "Block") {
    CompressedDataBlock b;
    b.path = path;
    b.compression_algo = algo;
    b.block_type = std::move(type);
    b.download_info.download_type = b.block_type;
    b.download_info.url_type = "S3";
    pipedefs::ObjectBlock ob;
    ob.path = path;
    ob.chunk_info = chunk;
    ob.block_info.compression_algo = algo;
    b.blocks.push_back(ob);
    b.chunk = chunk;
    b.data = pipedefs::SharedBytes::of(std::make_shared<const Bytes>(encode(algo, plain)));
    const uint64_t n = pipeline_lib::chunk_size(chunk);
    EXPECT_TRUE(ctx->allocator().try_acquire_permits(n, infra::mem::kReserve));
    b.reservation = pipedefs::MemReservation(ctx->allocator(), n);
    return b;
  }
  void run(Decompressor& d, CompressedDataBlock b) { block_on(ctx->runtime(), d.do_decompression(std::move(b))); }
  // The block through the stage's receive loop, which ends when its queue closes after it.
  void run_through_loop(Decompressor& d, CompressedDataBlock b) {
    auto [tx, rx] = infra::sync::mpsc::channel<CompressedDataBlock>(kDecompressQueue);
    waitg::waitgroup::WaitGroup wg;
    auto loop = ctx->runtime().spawn(Decompressor::get_blocks(d, std::move(rx), wg.add_work()));
    ASSERT_TRUE(block_on(ctx->runtime(), tx.send(std::move(b))));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(block_on(ctx->runtime(), loop.join()));
  }
  size_t count(std::string_view needle) {
    size_t n = 0;
    for (const auto& l : logs.lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// The next item of the object's block queue: its bytes (freed as the consumer does), an
// error code, or the end.
struct Read {
  bool end = false;
  int64_t code = 0;
  Bytes bytes;
  std::string type;
};
Read read(Rig& r, restore_object::ObjContext& o) {
  auto v = block_on(r.ctx->runtime(), o.blk_rx().recv());
  Read out;
  if (!v) {
    out.end = true;
    return out;
  }
  if (!*v) {
    out.code = v->error().errcode();
    return out;
  }
  auto& b = **v;
  out.type = b.block_type;
  for (auto& buf : b.data) out.bytes.insert(out.bytes.end(), buf.data(), buf.data() + buf.len());
  b.reservation.release(pipedefs::kReleaseDoneBlock);
  return out;
}

TEST(Decompression, PermitCountFollowsTheCpuThreads) {
  struct Row {
    uint64_t threads, permits;
  };
  for (const Row& r : {Row{0, 4}, Row{1, 4}, Row{2, 4}, Row{3, 6}, Row{8, 16}}) {
    auto ctx = ctx_with(r.threads);
    EXPECT_EQ(Decompressor::permit_count(*ctx), r.permits) << r.threads;
  }
}

TEST(Decompression, EachCodecComesBackByteIdenticalAndTheLastBlockEndsTheQueue) {
  Rig r;
  const Bytes a = pattern(65536, 1), b = pattern(65536, 2), c = pattern(1000, 3);
  auto o = r.file("/r/f", {0, 65536, 131072, 132072});
  Decompressor d(r.ctx, r.rp, 4);
  r.run(d, r.block("/r/f", 0, a, "ZStd"));
  r.run(d, r.block("/r/f", 65536, b, "ZLib"));
  r.run(d, r.block("/r/f", 131072, c, "None"));
  // A zero range reaches its object as an empty buffer of its type.
  r.run(d, r.block("/r/f", 132072, Bytes(4096, 0), "None", "Zero"));
  EXPECT_EQ(read(r, *o).bytes, a);
  EXPECT_EQ(read(r, *o).bytes, b);
  EXPECT_EQ(read(r, *o).bytes, c);
  auto z = read(r, *o);
  EXPECT_EQ(z.type, "Zero");
  EXPECT_TRUE(z.bytes.empty());
  EXPECT_TRUE(read(r, *o).end);
  EXPECT_EQ(testing::reserved(*r.ctx), 0u);
  EXPECT_EQ(r.ctx->stats().stage_decompressor_chunk_out.load(), 4u);
}

TEST(Decompression, NoMoreDecodesRunThanThePermits) {
  Rig r(8);
  std::vector<uint64_t> offs;
  for (uint64_t i = 0; i < 40; ++i) offs.push_back(i * 262144);
  auto o = r.file("/r/f", offs);
  Decompressor d(r.ctx, r.rp, 4);
  const Bytes plain = pattern(262144, 9);
  std::vector<infra::runtime::JoinHandle<void>> hs;
  for (auto off : offs) {
    auto b = r.block("/r/f", off, plain, "ZStd");
    hs.push_back(r.ctx->runtime().spawn([](Decompressor d, CompressedDataBlock b) -> boost::asio::awaitable<void> {
      co_await d.do_decompression(std::move(b));
    }(d, std::move(b))));
  }
  for (size_t i = 0; i < offs.size(); ++i) EXPECT_EQ(read(r, *o).bytes, plain);
  for (auto& h : hs) EXPECT_TRUE(block_on(r.ctx->runtime(), h.join()));
  EXPECT_LE(d.peak_running(), 4u);
  EXPECT_GE(d.peak_running(), 1u);
  EXPECT_TRUE(read(r, *o).end);
  EXPECT_EQ(testing::reserved(*r.ctx), 0u);
}

// The receive loop with a full queue: no more decode at once than the permits, and every
// block arrives whole and checked.
TEST(Decompression, TheLoopDecodesAFullQueueWithinItsPermits) {
  Rig r(8);
  const uint64_t n = 262144;
  std::vector<uint64_t> offs;
  for (uint64_t i = 0; i < 48; ++i) offs.push_back(i * n);
  auto o = r.file("/r/f", offs);
  Decompressor d(r.ctx, r.rp, 4);
  auto [tx, rx] = infra::sync::mpsc::channel<CompressedDataBlock>(kDecompressQueue);
  waitg::waitgroup::WaitGroup wg;
  for (auto off : offs) ASSERT_TRUE(block_on(r.ctx->runtime(), tx.send(r.block("/r/f", off, pattern(n, uint32_t(off / n)), "ZStd"))));
  auto loop = r.ctx->runtime().spawn(Decompressor::get_blocks(d, std::move(rx), wg.add_work()));
  { auto gone = std::move(tx); }
  std::set<uint64_t> seen;
  for (size_t i = 0; i < offs.size(); ++i) {
    auto v = block_on(r.ctx->runtime(), o->blk_rx().recv());
    ASSERT_TRUE(v && *v);
    auto& b = **v;
    const uint64_t off = pipeline_lib::chunk_offset(b.chunk);
    ASSERT_EQ(b.data.size(), 1u);
    EXPECT_EQ(Bytes(b.data[0].data(), b.data[0].data() + b.data[0].len()), pattern(n, uint32_t(off / n))) << off;
    EXPECT_TRUE(seen.insert(off).second) << off;
    b.reservation.release(pipedefs::kReleaseDoneBlock);
  }
  EXPECT_TRUE(read(r, *o).end);
  EXPECT_TRUE(block_on(r.ctx->runtime(), loop.join()));
  block_on(r.ctx->runtime(), wg.wait());
  EXPECT_LE(d.peak_running(), 4u);
  EXPECT_GE(d.peak_running(), 1u);
  EXPECT_EQ(r.ctx->stats().stage_decompressor_item_in.load(), offs.size());
  EXPECT_EQ(r.ctx->stats().stage_decompressor_chunk_out.load(), offs.size());
  EXPECT_EQ(testing::reserved(*r.ctx), 0u);
}

// A buffer the service gives back is decoded into by the next block of its size, which still
// comes out whole and checked; a buffer of another shape is left to its owner. Every charge
// is given back and the spares stay within their bound.
TEST(Decompression, TheNextBlockIsDecodedIntoABufferTheServiceGaveBack) {
  Rig r;
  const uint64_t n = 65536;
  const Bytes a = pattern(n, 11), b = pattern(n, 12), c = pattern(n, 13);
  auto o = r.file("/r/f", {0, n, 2 * n});
  Decompressor d(r.ctx, r.rp, 4);
  auto hand = [&] {
    auto h = block_on(r.ctx->runtime(), o->next_block());
    EXPECT_TRUE(h && *h);
    return std::move(**h);
  };
  const uint64_t align = (*r.ctx->read_params())->buffer_alignment;
  ASSERT_FALSE(r.ctx->allocator().take_spare(n, align));

  r.run(d, r.block("/r/f", 0, a, "ZStd"));
  auto ha = hand();
  EXPECT_EQ(Bytes(ha.data.ptr, ha.data.ptr + ha.data.len), a);
  infra::mem::Buffer given = ha.data;
  o->free_block_mem(ha.data.ptr, ha.len, ha.offset, ha.block_type, &given);
  EXPECT_EQ(given.ptr, nullptr);  // taken over
  EXPECT_EQ(given.cap, 0u);

  r.run(d, r.block("/r/f", n, b, "ZLib"));
  auto hb = hand();
  EXPECT_EQ(hb.data.ptr, ha.data.ptr);  // the same memory, decoded again
  EXPECT_EQ(Bytes(hb.data.ptr, hb.data.ptr + hb.data.len), b);
  // Another capacity than the one lent: not ours to reuse, the caller frees it.
  infra::mem::Buffer odd = hb.data;
  odd.cap += 1;
  o->free_block_mem(hb.data.ptr, hb.len, hb.offset, hb.block_type, &odd);
  EXPECT_EQ(odd.ptr, hb.data.ptr);
  infra::mem::Buffer::free(hb.data);
  EXPECT_FALSE(r.ctx->allocator().take_spare(n, align));

  // A block failing its checksum leaves its decoded buffer as a spare, too.
  auto spoiled = r.block("/r/f", 2 * n, c, "None");
  auto bytes = std::make_shared<Bytes>(c);
  (*bytes)[7] ^= 1;
  spoiled.data = pipedefs::SharedBytes::of(bytes);
  r.run(d, std::move(spoiled));
  EXPECT_NE(read(r, *o).code, 0);
  EXPECT_TRUE(r.ctx->allocator().take_spare(n, align));
  EXPECT_EQ(testing::reserved(*r.ctx), 0u);
  EXPECT_EQ(o->lent_blocks(), 0u);
}

// A block that cannot be restored right fails its file, gives its bytes back as a failed
// block, and is never fetched again from cloud storage: run on its own or through the
// receive loop.
TEST(Decompression, AFailedBlockFailsItsPathAndGivesItsBytesBack) {
  struct Row {
    const char* name;
    std::function<void(CompressedDataBlock&)> spoil;
  };
  const Row rows[] = {
      {"undecodable", [](CompressedDataBlock& b) { b.data = pipedefs::SharedBytes::of(std::make_shared<const Bytes>(Bytes(100, 7))); }},
      // Decodes to the right size, but one bit differs from what was backed up.
      {"checksum", [](CompressedDataBlock& b) {
         auto bytes = std::make_shared<Bytes>(b.data.bytes().begin(), b.data.bytes().end());
         (*bytes)[5] ^= 1;
         b.data = pipedefs::SharedBytes::of(bytes);
       }},
      {"unknown codec", [](CompressedDataBlock& b) { b.compression_algo = "Lz9"; }},
  };
  for (const Row& row : rows) {
    for (const bool via_loop : {false, true}) {
      SCOPED_TRACE(via_loop ? "through the receive loop" : "its own task");
      Rig r;
      auto o = r.file("/r/f", {0});
      Decompressor d(r.ctx, r.rp, 4);
      auto b = r.block("/r/f", 0, pattern(1 << 20, 4), "None");
      row.spoil(b);
      EXPECT_EQ(testing::reserved(*r.ctx), 1u << 20);
      if (via_loop) {
        r.run_through_loop(d, std::move(b));
      } else {
        r.run(d, std::move(b));
      }
      EXPECT_NE(read(r, *o).code, 0) << row.name;
      EXPECT_TRUE(read(r, *o).end) << row.name;
      // Through the loop the block's task runs detached: wait until it has routed its error,
      // logged it and given the bytes back.
      infra::testing::eventually([&] {
        return testing::reserved(*r.ctx) == 0u &&
               r.count("Unable to decompress block for path=\"/r/f\", offset=0, block_type=\"Block\"") > 0 &&
               r.count("label=\"deserve block\"") > 0 && d.running() == 0u;
      });
      EXPECT_EQ(r.count("Unable to decompress block for path=\"/r/f\", offset=0, block_type=\"Block\""), 1u) << row.name;
      EXPECT_EQ(r.count("label=\"deserve block\""), 1u) << row.name;
      EXPECT_EQ(r.count("download_and_decompress"), 0u) << row.name;  // no cloud retry
      EXPECT_TRUE(r.rp->maps().is_marked({pipedefs::PathLevel{"/r/f"}})) << row.name;
      EXPECT_EQ(d.running(), 0u) << row.name;
    }
  }
}

// An attribute chunk never comes from the download stage: through the receive loop it ends
// the restore with the invariant's error, gives its bytes back and is never decoded.
TEST(Decompression, AnAttributeChunkThroughTheLoopEndsTheRestoreAndGivesItsBytesBack) {
  Rig r(2);
  Decompressor d(r.ctx, r.rp, 4);
  rs::AttrChunk a;
  a.size = 4096;
  r.run_through_loop(d, r.with_chunk("/r/f", rs::DataChunk{a}, pattern(4096, 3), "ZStd"));
  infra::testing::eventually([&] { return r.rp->fatal_error(); });
  infra::testing::eventually([&] { return testing::reserved(*r.ctx) == 0u; });
  EXPECT_GE(r.count("Unexpected attr chunk in decompression stage"), 1u);
  EXPECT_EQ(r.count("Unable to decompress"), 0u);
  EXPECT_EQ(d.peak_running(), 0u);
}

TEST(Decompression, ABlockOfAnUnregisteredPathGetsAPathErrorAndItsBytesBack) {
  Rig r;
  Decompressor d(r.ctx, r.rp, 4);
  r.run(d, r.block("/r/gone", 0, pattern(4096, 5), "ZStd"));
  EXPECT_EQ(testing::reserved(*r.ctx), 0u);
  EXPECT_EQ(r.count("Setting block level error. Unable to process_block for path=\"/r/gone\", offset=0"), 1u);
  EXPECT_TRUE(r.rp->maps().is_marked({pipedefs::PathLevel{"/r/gone"}}));
  EXPECT_EQ(r.ctx->stats().stage_decompressor_chunk_out.load(), 1u);
}

TEST(Decompression, ComponentBlocksReachTheirComponentAndAFailedOneItsComponentOnly) {
  Rig r;
  restore_object::ComponentData a, b;
  a.name = "a";
  a.chunks.emplace(1);
  b.name = "b";
  b.chunks.emplace(1);
  auto added = block_on(r.ctx->runtime(), r.rp->process_new_obj(testing::obj_info("/r/c", "Container"), "c1", "/lead",
                                                                std::vector<restore_object::ComponentData>{a, b},
                                                                std::nullopt));
  ASSERT_TRUE(added);
  auto cont = r.rp->maps().get_blk_tx("/r/c")->ctx;
  auto comp = [&](const std::string& name, const Bytes& plain) {
    rs::ComponentChunkInfo k;
    k.container_path = "/r/c";
    k.component_name = name;
    k.chunk.offset = 0;
    k.chunk.size = plain.size();
    k.chunk.checksum = infra::digest::digest(infra::digest::Algo::Sha1, plain.data(), plain.size());
    return r.with_chunk("/r/c", rs::DataChunk{k}, plain, "ZStd");
  };
  Decompressor d(r.ctx, r.rp, 4);
  const Bytes pa = pattern(8192, 6);
  r.run(d, comp("a", pa));
  auto bad = comp("b", pattern(8192, 7));
  bad.data = pipedefs::SharedBytes::of(std::make_shared<const Bytes>(Bytes(10, 1)));
  r.run(d, std::move(bad));
  auto got = testing::next_component_block(*r.ctx, *cont->component_store("a")->rx());
  EXPECT_EQ(got.kind, testing::Got::Item);
  EXPECT_EQ(testing::reserved(*r.ctx), 0u);
  EXPECT_TRUE(r.rp->maps().is_marked({pipedefs::ComponentLevel{"/r/c", "b"}}));
  EXPECT_FALSE(r.rp->maps().is_marked({pipedefs::ComponentLevel{"/r/c", "a"}}));
  EXPECT_EQ(r.count("Setting component block level error."), 1u);
}

// The stage loop: blocks after a restore-level error are drained and give their bytes back;
// a closed queue ends the loop and its unit of the wait group.
TEST(Decompression, TheLoopDropsBlocksAfterARestoreLevelErrorAndEndsWithItsQueue) {
  Rig r;
  auto o = r.file("/r/f", {0, 4096});
  waitg::waitgroup::WaitGroup wg;
  auto started = Decompressor::start(r.ctx, wg.add_work(), r.rp);
  EXPECT_EQ(r.count("comp_sema=4"), 1u);
  ASSERT_TRUE(block_on(r.ctx->runtime(), started.tx.send(r.block("/r/f", 0, pattern(4096, 1), "ZStd"))));
  EXPECT_EQ(read(r, *o).bytes, pattern(4096, 1));
  block_on(r.ctx->runtime(), r.rp->process_error({error::Error(error::Error::Tag::JobAborted), {pipedefs::RestoreLevel{}}}));
  ASSERT_TRUE(block_on(r.ctx->runtime(), started.tx.send(r.block("/r/f", 4096, pattern(4096, 2), "ZStd"))));
  { auto gone = std::move(started.tx); }
  EXPECT_TRUE(block_on(r.ctx->runtime(), started.task.join()));
  block_on(r.ctx->runtime(), wg.wait());
  EXPECT_EQ(r.ctx->stats().stage_decompressor_item_in.load(), 1u);
  EXPECT_EQ(testing::reserved(*r.ctx), 0u);
  EXPECT_EQ(r.count("Shutting down Decompressor receiver thread. Channel closed."), 1u);
}

}  // namespace
}  // namespace syncer::rst::pipeline::decompression
