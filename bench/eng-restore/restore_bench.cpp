// Decompressed blocks handed to the service: 1,000,000 blocks of 64 KiB go through
// ObjContext::new_block into 8 objects' block queues and are read by 8 reader tasks, beside
// the same hand-over through bare channels of the same capacity. Compare items_per_second.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <future>
#include <vector>

#include "engtest/recording_clients.h"
#include "infra/mem.h"
#include "infra/runtime.h"
#include "syncer/context/context.h"
#include "syncer/context/task_params.h"
#include "syncer/rd/params.h"
#include "syncer/rst/restore_object.h"

namespace {

namespace asio = boost::asio;
using namespace syncer::rst;
using restore_object::BlockItem;

constexpr int kBlocks = 1'000'000;
constexpr int kObjects = 8;
constexpr uint64_t kSize = 64 << 10;

std::shared_ptr<syncer::context::Context> ctx() {
  static auto c = [] {
    qnspec::session::Session s;
    s.access_token = qnspec::SecretString("access-secret");
    s.token_type = qnspec::session::TokenType::Access;
    auto p = syncer::rd::ReadParams::new_("qn.example:443", 3, 7, "snap-1", s, "tenant-1", 1, "vmware");
    p->mem_limit = 64;
    auto rt = infra::runtime::get_runtime(4, 8, {});
    return *syncer::context::ContextBuilder::new_(syncer::context::TaskParams{std::move(*p)})
                .with_runtime(std::move(*rt))
                .with_client_factory(std::make_shared<engtest::RecordingFactory>())
                .build();
  }();
  return c;
}

void wait_all(std::vector<asio::awaitable<void>> tasks) {
  std::vector<std::future<void>> fs;
  for (auto& t : tasks) {
    auto p = std::make_shared<std::promise<void>>();
    fs.push_back(p->get_future());
    asio::co_spawn(ctx()->runtime().executor(), std::move(t), [p](std::exception_ptr) { p->set_value(); });
  }
  for (auto& f : fs) f.wait();
}

pipedefs::DataBlock make_block(uint64_t offset) {
  pipedefs::DataBlock b;
  b.block_type = "Block";
  qnspec::restore_spec::FileChunk c;
  c.offset = offset;
  c.size = kSize;
  b.chunk.kind = c;
  return b;
}

asio::awaitable<void> reserve_into(pipedefs::DataBlock& b) {
  auto r = co_await ctx()->allocator().reserve(kSize);
  (void)r;
  b.reservation = pipedefs::MemReservation(ctx()->allocator(), kSize);
}

asio::awaitable<void> produce(restore_object::RstObj h) {
  for (int i = 0; i < kBlocks / kObjects; ++i) {
    auto b = make_block(uint64_t(i) * kSize);
    co_await reserve_into(b);
    auto last = co_await h.obj_ctx->new_block(h.blk_tx, std::move(b));
    (void)last;
  }
}

asio::awaitable<void> consume(restore_object::ObjRef o) {
  for (;;) {
    auto v = co_await o->blk_rx().recv();
    if (!v) break;
    if (*v) (*v)->reservation.release(pipedefs::kReleaseDoneBlock);
  }
}

void BM_Restore_NewBlockToReaders(benchmark::State& state) {
  restore_ckpt::RestoreCheckpoint ck("", 1, 1, CheckpointMode::None);
  for (auto _ : state) {
    std::vector<asio::awaitable<void>> tasks;
    for (int i = 0; i < kObjects; ++i) {
      pipedefs::ObjectInfo info;
      info.path = "/r/f" + std::to_string(i);
      info.stat.sync_method = "VMDK";
      auto h = restore_object::RstObj::new_(ctx(), std::nullopt, std::move(info), ck);
      tasks.push_back(consume(h.obj_ctx));
      h.obj_tx = infra::sync::mpsc::channel<restore_object::ObjItem>(1).first;
      tasks.push_back(produce(std::move(h)));
    }
    wait_all(std::move(tasks));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBlocks);
}

// The reference: the same blocks through bare channels of the same capacity.
asio::awaitable<void> produce_bare(restore_object::Tx<BlockItem> tx) {
  for (int i = 0; i < kBlocks / kObjects; ++i) {
    auto b = make_block(uint64_t(i) * kSize);
    co_await reserve_into(b);
    auto item = BlockItem(std::move(b));
    auto r = co_await tx.send(std::move(item));
    (void)r;
  }
}

asio::awaitable<void> consume_bare(std::shared_ptr<restore_object::Rx<BlockItem>> rx) {
  for (;;) {
    auto v = co_await rx->recv();
    if (!v) break;
    if (*v) (*v)->reservation.release(pipedefs::kReleaseDoneBlock);
  }
}

void BM_Restore_BareChannels(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<asio::awaitable<void>> tasks;
    for (int i = 0; i < kObjects; ++i) {
      auto [tx, rx] = infra::sync::mpsc::channel<BlockItem>(restore_object::kFileBlockQueue);
      tasks.push_back(consume_bare(std::make_shared<restore_object::Rx<BlockItem>>(std::move(rx))));
      tasks.push_back(produce_bare(std::move(tx)));
    }
    wait_all(std::move(tasks));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBlocks);
}

BENCHMARK(BM_Restore_NewBlockToReaders)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Restore_BareChannels)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
