#include "infra/mem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <thread>

#include "infra/test_util.h"

namespace infra::mem {
namespace {

using infra::testing::block_on;
using infra::testing::eventually;
using infra::testing::test_runtime;
using namespace std::chrono_literals;
constexpr uint64_t MiB = 1 << 20, KiB = 1 << 10;

TEST(Allocator, TwoChargesOf600KiBInOneMiB) {
  auto rt = test_runtime();
  auto a = Allocator::new_(1, 4096);
  EXPECT_EQ(a.available_permits(), MiB);
  auto first = block_on(rt, a.alloc(600 * KiB));
  ASSERT_TRUE(first);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first->ptr) % 4096, 0u);
  EXPECT_EQ(first->alignment, 4096u);
  EXPECT_EQ(a.available_permits(), MiB - 600 * KiB);
  auto second = rt.spawn(a.alloc(600 * KiB));
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(second.is_finished());
  {
    Block b = a.to_block(*first);  // the service hands the buffer back as a block
    EXPECT_EQ(b.credits(), 600 * KiB);
  }
  auto r = block_on(rt, second.join());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(a.available_permits(), MiB - 600 * KiB);
  a.free(**r);
  EXPECT_EQ(a.available_permits(), MiB);
}

TEST(Allocator, ChargeLargerThanLimitFailsAtOnce) {
  auto rt = test_runtime();
  auto a = Allocator::new_(1, 1);
  auto r = block_on(rt, a.alloc(MiB + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100103);
  EXPECT_EQ(r.error().to_string(), "Block size 1048577 exceeds memory limit 1048576");
  EXPECT_EQ(a.available_permits(), MiB);
  // 4 GiB and more is counted in full, never cut to 32 bits.
  auto big = Allocator::new_(8192, 1);
  auto s = block_on(rt, big.acquire_permits((4ull << 30) + 5, kAlloc));
  ASSERT_TRUE(s);
  EXPECT_EQ(big.available_permits(), (8192ull << 20) - (4ull << 30) - 5);
  big.release((4ull << 30) + 5);
  EXPECT_EQ(big.available_permits(), 8192ull << 20);
  // The limit in MiB saturates instead of wrapping.
  EXPECT_EQ(Allocator::new_(UINT64_MAX, 1).limit(), UINT64_MAX);
}

TEST(Allocator, ZeroLimitIsUnlimited) {
  auto rt = test_runtime();
  std::vector<std::pair<uint8_t, uint64_t>> seen;
  auto a = Allocator::with_callback_opt(0, 1, [&](uint8_t k, uint64_t n) { seen.emplace_back(k, n); });
  auto r = block_on(rt, a.alloc(5 * MiB));
  ASSERT_TRUE(r);
  EXPECT_EQ(a.available_permits(), 0u);
  a.free(*r);
  a.release(10);
  EXPECT_EQ(a.available_permits(), 0u);
  EXPECT_TRUE(seen.empty());
}

TEST(Allocator, SizeZeroAndBadAlignment) {
  auto rt = test_runtime();
  infra::testing::LogCapture cap("warn");
  std::vector<std::pair<uint8_t, uint64_t>> seen;
  auto a = Allocator::with_callback_opt(1, 64, [&](uint8_t k, uint64_t n) { seen.emplace_back(k, n); });
  auto z = block_on(rt, a.alloc(0));
  ASSERT_TRUE(z);
  EXPECT_EQ(z->ptr, nullptr);
  EXPECT_EQ(z->cap, 0u);
  EXPECT_EQ(z->alignment, 1u);
  EXPECT_TRUE(seen.empty());
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN infra::mem: aligned empty buffer are not supported (converted to zero-capacity "
                          "non-aligned buffer) op=\"new\" alignment=64\n"),
            std::string::npos);

  auto bad = Allocator::new_(1, 3);
  auto r = block_on(rt, bad.alloc(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100058);
  EXPECT_EQ(r.error().to_string(), "Memory Allocation Failed. Error invalid parameters to Layout::from_size_align");
  EXPECT_EQ(bad.available_permits(), MiB);

  auto cb = Allocator::with_callback_opt(1, 1, [&](uint8_t k, uint64_t n) { seen.emplace_back(k, n); });
  auto ok = block_on(rt, cb.alloc(10));
  cb.free(*ok);
  EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, uint64_t>>{{kAlloc, 10}, {kRelease, 10}}));
}

TEST(Allocator, CancelledWaiterTakesNothing) {
  auto rt = test_runtime();
  auto a = Allocator::new_(1, 1);
  auto held = block_on(rt, a.alloc(MiB));
  auto waiter = rt.spawn(a.alloc(MiB / 2));
  std::this_thread::sleep_for(5ms);
  waiter.abort();
  auto r = block_on(rt, waiter.join());
  ASSERT_FALSE(r);
  a.free(*held);
  EXPECT_EQ(a.available_permits(), MiB);
}

TEST(Block, ChunkCreditsReturnOnlyAfterTheAllocationIsFree) {
  auto rt = test_runtime();
  auto a = Allocator::new_(16, 1);
  auto buf = block_on(rt, a.alloc(8 * MiB));
  ASSERT_TRUE(buf);
  const uint64_t after_alloc = 8 * MiB;
  std::vector<Block> chunks;
  std::optional<UploadBlock> upload;
  {
    auto it = a.to_block(*buf).chunk(MiB);
    uint64_t expect_off = 0;
    while (auto c = it.next()) {
      EXPECT_EQ(c->first, expect_off);
      EXPECT_EQ(c->second.len(), MiB);
      EXPECT_EQ(c->second.credits(), MiB);
      expect_off += MiB;
      chunks.push_back(std::move(c->second));
    }
    EXPECT_EQ(chunks.size(), 8u);
  }
  // A compressed copy of the first chunk carries its credits.
  uint64_t cr = chunks[0].take_credits();
  upload.emplace(UploadBlock::with_credits(std::make_shared<std::vector<uint8_t>>(10), cr, chunks[0].mem_tracker()));
  upload.reset();  // uploaded first: held until the allocation is freed
  while (chunks.size() > 1) {
    chunks.pop_back();
    EXPECT_EQ(a.available_permits(), 16 * MiB - after_alloc);
  }
  chunks.clear();  // the last share frees the allocation: everything back in one step
  EXPECT_EQ(a.available_permits(), 16 * MiB);
}

TEST(Block, UploadBlockOutlivingTheAllocationReturnsLater) {
  auto rt = test_runtime();
  auto a = Allocator::new_(4, 1);
  auto buf = block_on(rt, a.alloc(2 * MiB));
  Block b = a.to_block(*buf);
  b.trim(MiB);  // capacity beyond length still counts
  uint64_t cr = b.take_credits();
  auto up = UploadBlock::with_credits(std::make_shared<std::vector<uint8_t>>(1), cr, b.mem_tracker());
  { auto drop = std::move(b); }
  EXPECT_EQ(a.available_permits(), 2 * MiB);
  { auto drop = std::move(up); }
  EXPECT_EQ(a.available_permits(), 4 * MiB);
}

TEST(Block, EdgeCases) {
  auto a = Allocator::new_(1, 1);
  auto e = a.empty_block();
  EXPECT_EQ(e.len(), 0u);
  EXPECT_EQ(e.credits(), 0u);
  EXPECT_FALSE(std::move(e).chunk(10).next());
  a.free(Buffer::empty());
  EXPECT_EQ(a.available_permits(), MiB);
  auto u = Allocator::new_(0, 1);  // buffers made outside the allocator carry no charge
  EXPECT_FALSE(u.to_block(Buffer::alloc(10)).chunk(0).next());
  // 10 bytes in steps of 4: 4, 4, 2.
  auto it = u.to_block(Buffer::alloc(10)).chunk(4);
  std::vector<uint64_t> lens;
  while (auto c = it.next()) lens.push_back(c->second.len());
  EXPECT_EQ(lens, (std::vector<uint64_t>{4, 4, 2}));
}

// A block's allocation comes back as a spare once its last chunk goes, and the next
// charge of that size gets it back zero-filled.
TEST(Spares, BlockAllocationIsReusedZeroedByTheNextAlloc) {
  auto rt = test_runtime();
  auto a = Allocator::new_(4, 1);
  auto buf = block_on(rt, a.alloc(MiB));
  ASSERT_TRUE(buf);
  uint8_t* const p = buf->ptr;
  std::memset(p, 0xab, MiB);
  {
    std::vector<Block> chunks;
    auto it = a.to_block(*buf).chunk(64 * KiB);
    while (auto c = it.next()) chunks.push_back(std::move(c->second));
    chunks.pop_back();
    EXPECT_EQ(a.spare_stats().count, 0u);  // a chunk still holds the allocation
  }
  EXPECT_EQ(a.spare_stats().count, 1u);
  EXPECT_EQ(a.spare_stats().bytes, MiB);
  EXPECT_EQ(a.available_permits(), 4 * MiB);  // spares are not charged

  auto other = block_on(rt, a.alloc(512 * KiB));  // another size: not the spare
  ASSERT_TRUE(other);
  EXPECT_NE(other->ptr, p);
  auto again = block_on(rt, a.alloc(MiB));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ptr, p);
  EXPECT_EQ(std::count(again->ptr, again->ptr + MiB, 0), static_cast<std::ptrdiff_t>(MiB));
  EXPECT_EQ(a.spare_stats().count, 0u);
  EXPECT_EQ(a.available_permits(), 4 * MiB - MiB - 512 * KiB);

  // A buffer given back unused is kept as well, at its whole capacity.
  Buffer trimmed = *again;
  trimmed.len = 10;
  a.free(trimmed);
  a.free(*other);
  EXPECT_EQ(a.spare_stats().count, 2u);
  EXPECT_EQ(a.spare_stats().bytes, MiB + 512 * KiB);
  EXPECT_EQ(a.available_permits(), 4 * MiB);
  auto third = block_on(rt, a.alloc(MiB));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->ptr, p);
  EXPECT_EQ(third->len, MiB);
  a.free(*third);
}

TEST(Spares, RetainedBuffersStayWithinTheBounds) {
  // The bounds follow the memory limit between their floor and ceiling.
  struct Bound {
    uint64_t limit_mib;
    size_t count;
    uint64_t bytes;
  };
  for (const Bound& b : {Bound{0, 16, 32 * MiB}, Bound{64, 16, 32 * MiB}, Bound{512, 16 + 1536, 128 * MiB},
                         Bound{1 << 20, 16 + 3584, 256 * MiB}}) {
    auto a = Allocator::new_(b.limit_mib, 1);
    EXPECT_EQ(a.spare_count_bound(), b.count) << b.limit_mib;
    EXPECT_EQ(a.spare_byte_bound(), b.bytes) << b.limit_mib;
  }
  struct Case {
    uint64_t size;
    int blocks;
    size_t kept;
  };
  const Case cases[] = {
      {64 * KiB, 40, Allocator::kSpareCount},                // the count bounds small buffers
      {4 * MiB, 12, Allocator::kSpareBytes / (4 * MiB)},     // the bytes bound large ones
      {Allocator::kSpareBytes + 1, 2, 0},                    // larger than the whole bound: freed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto rt = test_runtime();
    auto a = Allocator::new_(100, 1);
    std::vector<Block> held;
    for (int i = 0; i < c.blocks; ++i) {
      auto b = block_on(rt, a.alloc(c.size));
      ASSERT_TRUE(b);
      held.push_back(a.to_block(*b));
    }
    held.clear();
    EXPECT_EQ(a.spare_stats().count, c.kept);
    EXPECT_EQ(a.spare_stats().bytes, c.kept * c.size);
    EXPECT_EQ(a.available_permits(), 100 * MiB);
  }
}

// A vector given back comes out again, its bytes as left, for its own length only; the
// vectors share the buffers' bounds.
TEST(Spares, ByteVectorsComeBackByLengthWithinTheSharedBounds) {
  auto rt = test_runtime();
  auto a = Allocator::new_(0, 1);
  std::vector<uint8_t> v(MiB, 0x5a);
  const uint8_t* const p = v.data();
  a.keep_spare_bytes(std::move(v));
  a.keep_spare_bytes(std::vector<uint8_t>());  // nothing to keep
  EXPECT_EQ(a.spare_stats().count, 1u);
  EXPECT_EQ(a.spare_stats().bytes, MiB);
  EXPECT_FALSE(a.take_spare_bytes(MiB - 1));
  EXPECT_FALSE(a.take_spare(MiB, 1));  // a vector is never handed out as a buffer
  auto back = a.take_spare_bytes(MiB);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data(), p);
  EXPECT_EQ(std::count(back->begin(), back->end(), 0x5a), static_cast<std::ptrdiff_t>(MiB));
  EXPECT_EQ(a.spare_stats().count, 0u);

  // Buffers and vectors together stay within the byte bound (32 MiB here).
  for (int i = 0; i < 20; ++i) a.keep_spare_bytes(std::vector<uint8_t>(2 * MiB));
  auto buf = block_on(rt, a.alloc(MiB));
  ASSERT_TRUE(buf);
  a.free(*buf);
  EXPECT_EQ(a.spare_stats().count, 16u);
  EXPECT_EQ(a.spare_stats().bytes, 32 * MiB);
  // The count bound holds for both kinds.
  auto b = Allocator::new_(0, 1);
  for (int i = 0; i < 20; ++i) b.keep_spare_bytes(std::vector<uint8_t>(64 * KiB));
  auto small = block_on(rt, b.alloc(64 * KiB));
  ASSERT_TRUE(small);
  b.free(*small);
  EXPECT_EQ(b.spare_stats().count, Allocator::kSpareCount);
  EXPECT_EQ(b.spare_stats().bytes, Allocator::kSpareCount * 64 * KiB);
}

// A vector kept "first" makes the oldest buffer spares go when the bounds are full, never
// another vector; one larger than the byte bound is not kept and drops nothing.
TEST(Spares, VectorsKeptFirstPushOutTheOldestBuffers) {
  auto rt = test_runtime();
  auto a = Allocator::new_(0, 1);  // bounds: 16 spares, 32 MiB
  std::vector<const uint8_t*> bufs;
  std::vector<Buffer> held;
  for (int i = 0; i < 16; ++i) {
    auto b = block_on(rt, a.alloc(2 * MiB));
    ASSERT_TRUE(b);
    bufs.push_back(b->ptr);
    held.push_back(*b);
  }
  for (auto& b : held) a.free(b);
  EXPECT_EQ(a.spare_stats().bytes, 32 * MiB);

  a.keep_spare_bytes(std::vector<uint8_t>(MiB));  // the plain keep finds no room
  EXPECT_FALSE(a.take_spare_bytes(MiB));
  a.keep_spare_bytes_first(std::vector<uint8_t>(3 * MiB));  // two buffers make room
  a.keep_spare_bytes_first(std::vector<uint8_t>(64 * MiB));  // over the byte bound: dropped alone
  EXPECT_EQ(a.spare_stats().count, 15u);
  EXPECT_EQ(a.spare_stats().bytes, 31 * MiB);
  EXPECT_TRUE(a.take_spare_bytes(3 * MiB));
  std::vector<const uint8_t*> left;
  while (auto b = a.take_spare(2 * MiB, 1)) left.push_back(b->data());
  std::sort(left.begin(), left.end());
  std::vector<const uint8_t*> want(bufs.begin() + 2, bufs.end());  // the two oldest went
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);

  // Vectors alone at the bounds: a new one finds no buffer to push out and is not kept.
  auto v = Allocator::new_(0, 1);
  for (int i = 0; i < 16; ++i) v.keep_spare_bytes(std::vector<uint8_t>(2 * MiB));
  v.keep_spare_bytes_first(std::vector<uint8_t>(MiB));
  EXPECT_EQ(v.spare_stats().count, 16u);
  EXPECT_FALSE(v.take_spare_bytes(MiB));
}

// Decoded blocks come in every length: a decode buffer is made at its length's size class,
// and any decode of that class takes it again; an exact take never gets a larger buffer.
TEST(Spares, DecodeBuffersServeTheLengthsOfTheirClass) {
  struct Class {
    uint64_t len, cap;
  };
  for (const Class& c : {Class{0, 0}, Class{1, 4 * KiB}, Class{4 * KiB, 4 * KiB}, Class{4 * KiB + 1, 8 * KiB},
                         Class{100000, 106496}, Class{MiB, MiB}, Class{MiB + 1, MiB + 128 * KiB},
                         Class{~uint64_t{0}, ~uint64_t{0}}}) {
    EXPECT_EQ(Allocator::spare_class_cap(c.len), c.cap) << c.len;
  }
  auto a = Allocator::new_(64, 1);
  for (uint64_t align : {1u, 4096u}) {
    SCOPED_TRACE(align);
    auto v = BufVec::new_for_overwrite(100000, align);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->len(), 100000u);
    EXPECT_EQ(v->cap(), 106496u);
    const uint8_t* const p = v->data();
    a.keep_spare(std::move(*v));
    struct Take {
      uint64_t len, align;
      bool decode, got;
    };
    const Take takes[] = {
        {100000, align, false, false},   // exact: not a larger buffer
        {106497, align, true, false},    // longer than the buffer
        {50000, align, true, false},     // a smaller class
        {100000, align == 1 ? 4096u : 1u, true, false},  // another alignment
        {99000, align, true, true},      // the same class
        {106496, align, true, true},     // the class's top
        {106496, align, false, true},    // exactly its capacity
    };
    for (const Take& t : takes) {
      auto got = t.decode ? a.take_decode_spare(t.len, t.align) : a.take_spare(t.len, t.align);
      ASSERT_EQ(bool(got), t.got) << t.len << (t.decode ? " decode" : " exact");
      if (!got) continue;
      EXPECT_EQ(got->data(), p);
      EXPECT_EQ(got->len(), t.len);
      EXPECT_EQ(got->cap(), 106496u);
      a.keep_spare(std::move(*got));
      EXPECT_EQ(a.spare_stats().bytes, 106496u);  // kept at its whole capacity
    }
    ASSERT_TRUE(a.take_spare(106496, align));
    EXPECT_EQ(a.spare_stats().count, 0u);
  }
}

// Callers and consumers on many threads: a spare is never handed to two users at once
// (each user's pattern stays intact until it lets go), every new buffer is zero, the
// bounds hold and the budget ends full.
TEST(Spares, ConcurrentUsersNeverShareABuffer) {
  auto a = Allocator::new_(64, 1);
  constexpr int kThreads = 8, kRounds = 300;
  const uint64_t sizes[] = {64 * KiB, 256 * KiB};
  std::atomic<int> faults{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const uint64_t n = sizes[(t + r) % 2];
        if (!a.try_acquire_permits(n, kAlloc)) {
          ++faults;
          continue;
        }
        auto v = a.charged_bufvec(n);
        if (!v) {
          ++faults;
          continue;
        }
        Buffer b = Buffer::from_bufvec(std::move(*v));
        if (std::count(b.ptr, b.ptr + n, 0) != static_cast<std::ptrdiff_t>(n)) ++faults;
        const auto mark = static_cast<uint8_t>(t + 1);
        std::memset(b.ptr, mark, n);
        std::this_thread::yield();
        if (std::count(b.ptr, b.ptr + n, mark) != static_cast<std::ptrdiff_t>(n)) ++faults;
        if (r % 3 == 0) {
          a.free(b);
        } else {
          auto it = a.to_block(b).chunk(64 * KiB);
          while (auto c = it.next()) {
          }
        }
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_LE(a.spare_stats().count, a.spare_count_bound());
  EXPECT_LE(a.spare_stats().bytes, a.spare_byte_bound());
  EXPECT_GT(a.spare_stats().count, 0u);
  EXPECT_EQ(a.available_permits(), 64 * MiB);
}

// A wave of large buffers allocated before any is freed must come from glibc's heaps, not
// each from a mapping of its own whose free is a munmap. Sizes grow from case to case (and
// stay above anything else here), so each is one glibc has not been given before.
TEST(Spares, FreshLargeBuffersAreNotMappingsOfTheirOwn) {
  struct Case {
    const char* name;
    uint64_t size;
    std::function<void*(uint64_t)> make;
    std::function<void(void*)> drop;
  };
  std::vector<Case> cases;
  cases.push_back({"BufVec", 20 * MiB, [](uint64_t n) -> void* { return BufVec::new_(n, 1)->release().ptr; },
                   [](void* p) { std::free(p); }});
  cases.push_back({"aligned BufVec", 22 * MiB,
                   [](uint64_t n) -> void* { return BufVec::new_(n, 4096)->release().ptr; },
                   [](void* p) { std::free(p); }});
  cases.push_back({"Buffer::alloc", 24 * MiB, [](uint64_t n) -> void* { return Buffer::alloc(n).ptr; },
                   [](void* p) { std::free(p); }});
  cases.push_back({"a vector after heap_serves_up_to", 26 * MiB,
                   [](uint64_t n) -> void* {
                     heap_serves_up_to(n);
                     return new std::vector<uint8_t>(n);
                   },
                   [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = mallinfo2().hblks;
    void* p = c.make(c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mallinfo2().hblks, before);
    c.drop(p);
  }
}

TEST(Buffer, Conversions) {
  auto s = Buffer::from_string("abc");
  EXPECT_EQ(s.len, 3u);
  EXPECT_EQ(s.alignment, 1u);
  EXPECT_EQ(Buffer::to_vec(s), (std::vector<uint8_t>{'a', 'b', 'c'}));
  auto p = Buffer::from_pathbuf("");
  EXPECT_EQ(p.ptr, nullptr);
  EXPECT_EQ(p.cap, 0u);
  EXPECT_EQ(p.alignment, 1u);
  EXPECT_EQ(Buffer::alloc(0).ptr, nullptr);
  auto z = Buffer::alloc(4);
  EXPECT_EQ(Buffer::to_vec(z), std::vector<uint8_t>(4, 0));
  auto v = BufVec::new_(128, 64);
  ASSERT_TRUE(v);
  auto b = Buffer::from_bufvec(std::move(*v));
  EXPECT_EQ(b.alignment, 64u);
  EXPECT_EQ(b.cap, 128u);
  Buffer::free(b);
  // A released buffer taken back is owned (and freed) by the vector again.
  auto r = BufVec::new_(256, 64);
  ASSERT_TRUE(r);
  const uint8_t* at = r->data();
  auto back = BufVec::adopt(r->release());
  EXPECT_EQ(back.data(), at);
  EXPECT_EQ(back.len(), 256u);
  EXPECT_EQ(back.cap(), 256u);
  EXPECT_EQ(back.alignment(), 64u);
  EXPECT_EQ(r->cap(), 0u);
  EXPECT_EQ(BufVec::adopt(Buffer::empty()).cap(), 0u);
  // Without the zero fill: the same shapes and the same refusals.
  for (uint64_t align : {1u, 4096u}) {
    auto w = BufVec::new_for_overwrite(8192, align);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->len(), 8192u);
    EXPECT_EQ(w->alignment(), align);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w->data()) % align, 0u);
    EXPECT_EQ(BufVec::new_for_overwrite(0, align)->cap(), 0u);
    EXPECT_FALSE(BufVec::new_for_overwrite(uint64_t{1} << 62, align));
  }
  EXPECT_FALSE(BufVec::new_for_overwrite(64, 3));
  auto nv = BufVec::get_non_aligned_bufvec_from_bytes(std::vector<uint8_t>{1, 2});
  EXPECT_EQ(BufVec::get_vec_u8_from_non_aligned_bufvec(nv), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(nv.cap(), 0u);
  uint8_t dst[6] = {};
  CallerBuffer cur{dst, 6};
  const uint8_t src[] = {1, 2, 3};
  cur = cur.incr_cpy(src, 3).incr_cpy(src, 2);
  EXPECT_EQ(cur.remaining, 1u);
  EXPECT_EQ(dst[4], 2);
}

TEST(Allocator, StartLine) {
  infra::testing::LogCapture cap("info");
  log_init();
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO infra::alloc: op=\"log_init\" os=\"macos\" arch=\"x86_64\" env=\"\" jemalloc=false\n"),
            std::string::npos);
}

}  // namespace
}  // namespace infra::mem
