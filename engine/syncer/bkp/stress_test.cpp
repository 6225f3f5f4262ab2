#include <gtest/gtest.h>

#include <thread>

#include "syncer/bkp/bkp_test_util.h"

namespace syncer::bkp::file {
namespace {

// Eight service threads back up a thousand files (blobs and three-block files) under a
// 64 MiB memory limit; afterwards every byte is back and every count is zero.
TEST(IntakeStress, ThousandFilesFromEightThreads) {
  constexpr int kThreads = 8, kFilesPerThread = 125;
  bkptest::Options o;
  o.mem_limit_mib = 64;
  auto s = bkptest::make_session(o);
  s->start_pipeline();
  std::mutex mu;
  std::vector<FilePtr> files;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFilesPerThread; ++i) {
        std::string path = "stress/" + std::to_string(t) + "/" + std::to_string(i);
        if (i % 2 == 0) {
          std::optional<infra::mem::Block> data;
          data.emplace(s->block(2000 + i));
          auto r = s->run(FileInner::backup_blob(*s->pipe, s->backup_wg, std::make_shared<const std::string>(path),
                                                 s->ctx, s->hcm, bkptest::args("FileBlob", 2000 + i),
                                                 std::move(data), {}, {}));
          if (!r) failures.fetch_add(1);
          continue;
        }
        auto f = s->start(path, "File64K");
        if (!f) {
          failures.fetch_add(1);
          continue;
        }
        for (uint64_t b = 0; b < 3; ++b)
          if (!f->write(b * 65536, s->buffer(b == 2 ? 4000 : 65536), false)) failures.fetch_add(1);
        s->run(f->close());
        std::lock_guard lk(mu);
        files.push_back(f);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  s->shutdown();
  EXPECT_EQ(s->script->blobs.load(), uint64_t(kThreads * ((kFilesPerThread + 1) / 2)));
  EXPECT_EQ(s->script->chunks.load(), files.size() * 3);
  // The backup's buffers get two thirds of the memory limit.
  EXPECT_EQ(s->ctx->allocator().limit(), 42u << 20);
  EXPECT_EQ(s->ctx->allocator().available_permits(), s->ctx->allocator().limit());
  EXPECT_EQ(s->backup_wg.get_count(), 0);
  for (const auto& f : files) {
    EXPECT_EQ(f->wg().get_count(), 0);
    EXPECT_TRUE(f->is_committed());
  }
  EXPECT_EQ(s->pipe->running_stages(), 0);
}

}  // namespace
}  // namespace syncer::bkp::file
