// A restore from start to the last confirmed object against the storage-service double: the
// four stages, the router and the consumer commands, played by a harness that writes each
// block at its offset, fsyncs each file and confirms it, as the service does.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "engtest/restore_consumer.h"
#include "syncer/rst/restore.h"
#include "syncer/rst/restore_object.h"
#include "syncer/rst/rst_double_test_util.h"
#include "syncer/rst/rst_test_util.h"

namespace syncer::rst::restore {
namespace {

using rsttest::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class RestoreE2E : public rsttest::RstDouble {
 protected:
  // Files under "/r" by size in 64 KiB blocks; `zero` marks the blocks left zero.
  std::map<std::string, Bytes> seed_tree(const std::vector<std::vector<bool>>& files, const std::string& codec,
                                         const std::string& bag_policy) {
    ctl("PUT", "/profiles/7/12", {{"bagPolicy", bag_policy}});
    const auto src = dir_ / ("e2e" + std::to_string(seeds_++));
    std::mt19937_64 rng(seeds_);
    std::map<std::string, Bytes> out;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string rel = (i % 3 == 0 ? "d" + std::to_string(i % 7) + "/" : "") + "f" + std::to_string(i);
      fs::create_directories((src / rel).parent_path());
      Bytes b;
      for (bool z : files[i])
        for (int k = 0; k < 65536; ++k) b.push_back(z ? 0 : static_cast<uint8_t>(rng() | 1));
      std::ofstream(src / rel, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
      out["/r/" + rel] = std::move(b);
    }
    const json r = ctl("POST", "/snapshots/7/12",
                       {{"from", {{"dir", src.string()}, {"syncMethod", "File64K"}, {"compression", codec}, {"prefix", "/r"}}}});
    snapshot_ = r["id"];
    return out;
  }

  // Runs `aw` while moving the test clock, so that batching windows pass.
  template <class T>
  T drive(boost::asio::awaitable<T> aw) {
    auto fut = spawn(std::move(aw));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (fut.wait_for(1ms) != std::future_status::ready) {
      clock_.clk->advance(200ms);
      if (std::chrono::steady_clock::now() > deadline) {
        for (const auto& l : log_.lines())
          if (l.find("ERROR") != std::string::npos || l.find("WARN") != std::string::npos) std::cerr << l << "\n";
        throw std::runtime_error("restore did not finish");
      }
    }
    return fut.get();
  }

  // A restore of "/r" without checkpoints, started on `ctx`: its job and root folder. On a
  // failure to start, the job or the root is null and the failure is recorded.
  struct Begun {
    std::unique_ptr<RestoreJob> job;
    std::shared_ptr<restore_object::ObjContext> root;
    bool resume = false;
  };
  Begun begin_restore(std::shared_ptr<context::Context> ctx) {
    RestoreParams params;
    params.checkpoint_mode = CheckpointMode::None;
    auto job = RestoreJob::new_(std::move(ctx), params);
    if (!job) {
      ADD_FAILURE() << job.error().to_string();
      return {};
    }
    auto started = drive((*job)->start({"/r"}, std::nullopt, std::nullopt));
    if (!started) {
      ADD_FAILURE() << started.error().to_string();
      return {};
    }
    Begun b{std::move(*job), std::dynamic_pointer_cast<restore_object::ObjContext>(started->root), started->resume};
    if (!b.root) ADD_FAILURE() << "the root is not an object context";
    return b;
  }

  // The service's side: walks the tree and, like the service's workers, restores the files
  // side by side: each block written at its offset into `out`, each file fsynced and
  // confirmed. Errors met are counted.
  static boost::asio::awaitable<void> consume(restore_object::ObjRef folder, fs::path out, std::atomic<int>* errors,
                                              std::atomic<int>* files) {
    std::vector<infra::runtime::JoinHandle<void>> running;
    for (;;) {
      auto next = folder->next_object();
      auto child = co_await std::move(next);
      if (!child) {
        ++*errors;
        continue;
      }
      if (!*child) break;
      auto obj = std::move(**child);
      const fs::path dst = out / obj->path().substr(1);
      if (obj->is_folder()) {
        fs::create_directories(dst);
        running.push_back(obj->ctx()->runtime().spawn(consume(obj, out, errors, files)));
        continue;
      }
      running.push_back(obj->ctx()->runtime().spawn(write_file(obj, dst, errors, files)));
    }
    for (auto& h : running) {
      auto j = h.join();
      auto r = co_await std::move(j);
      (void)r;
    }
  }

  static boost::asio::awaitable<void> write_file(restore_object::ObjRef obj, fs::path dst, std::atomic<int>* errors,
                                                 std::atomic<int>* files) {
    fs::create_directories(dst.parent_path());
    const int fd = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    bool failed = false;
    for (;;) {
      auto nb = obj->next_block();
      auto blk = co_await std::move(nb);
      if (!blk) {
        failed = true;
        ++*errors;
        break;
      }
      if (!*blk) break;
      auto& h = **blk;
      if (h.data.len != 0) {
        EXPECT_EQ(::pwrite(fd, h.data.ptr, h.data.len, static_cast<off_t>(h.offset)), static_cast<ssize_t>(h.data.len));
      } else {
        // A zero range: the file's size covers it.
        struct stat st {};
        ::fstat(fd, &st);
        if (static_cast<uint64_t>(st.st_size) < h.offset + h.len) {
          EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(h.offset + h.len)), 0);
        }
      }
      const auto* ptr = h.data.ptr;
      const std::string type = h.block_type;
      obj->free_block_mem(ptr, h.len, h.offset, type);
      infra::mem::Buffer::free(h.data);
      auto ck = obj->checkpoint_block(h.len, h.offset, false);
      co_await std::move(ck);
    }
    ::fsync(fd);
    ::close(fd);
    auto done = obj->done_object(failed);
    co_await std::move(done);
    ++*files;
  }
};

TEST_F(RestoreE2E, EveryFileComesBackByteIdentical) {
  struct Row {
    const char* codec;
    const char* bags;
  };
  size_t runs = 0;
  for (const Row& row : {Row{"ZStd", "Bag"}, Row{"ZLib", "Block"}}) {
    ++runs;
    SCOPED_TRACE(std::string(row.codec) + " " + row.bags);
    ctl("POST", "/reset");
    std::vector<std::vector<bool>> shapes;
    for (int i = 0; i < 60; ++i) {
      std::vector<bool> s(static_cast<size_t>(i % 5 + 1), false);
      if (i % 4 == 1) s[s.size() / 2] = true;  // a zero range
      shapes.push_back(s);
    }
    shapes.push_back({});  // an empty file
    auto want = seed_tree(shapes, row.codec, row.bags);
    auto ctx = context(false, {10, 20, 2.0f, 500, 0}, nullptr, [](rd::ReadParams& p) {
      p.mem_limit = 4;
      p.cpu_threads = 2;
    });
    auto [job, root, resume] = begin_restore(ctx);
    ASSERT_TRUE(job && root);
    EXPECT_FALSE(resume);
    EXPECT_EQ(lines("Checkpoint disabled, skipping checkpointing").size(), runs);
    const fs::path out = dir_ / ("out" + std::to_string(seeds_));
    std::atomic<int> errors{0}, files{0};
    drive(consume(root, out, &errors, &files));
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(files.load(), static_cast<int>(want.size()));
    for (const auto& [path, bytes] : want) {
      std::ifstream in(out / path.substr(1), std::ios::binary);
      Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(got == bytes) << path << " " << got.size() << " vs " << bytes.size();
    }
    drive(job->close());
    EXPECT_EQ(testing::reserved(*ctx), 0u);
  }
}

// A consumer of a few threads that takes files in the order they are offered, each to its end,
// as the service's workers do: however the block metadata of many small files is fetched side
// by side, memory goes to the files offered first, so the files in hand always get their
// blocks. (Downloads in the order fetches happen to end once filled the memory with blocks of
// files not yet taken while the threads waited on files whose blocks could not be reserved.)
TEST_F(RestoreE2E, AFewConsumerThreadsTakingFilesInOfferedOrderAlwaysProgress) {
  struct Row {
    size_t threads;       // a folder's reader holds its thread while the folder is listed
    uint32_t meta_batch;  // block-id records over the 16 metadata fetches in flight
  };
  // 96 files of one 64 KiB block: six times what the 1 MiB memory limit holds.
  const auto want = seed_tree(std::vector<std::vector<bool>>(96, {false}), "ZStd", "Bag");
  for (const Row& row : {Row{3, 32}, Row{6, 32}, Row{6, 512}}) {
    SCOPED_TRACE("threads " + std::to_string(row.threads) + ", meta batch " + std::to_string(row.meta_batch));
    auto ctx = context(
        false, {10, 20, 2.0f, 500, 0},
        [&](qnspec::cset::GetSyncConfigRsp& c) {
          c.batching_boundaries.max_download_meta_batch = row.meta_batch;
          c.batching_boundaries.max_download_meta_wait = 1;
        },
        [](rd::ReadParams& p) {
          p.mem_limit = 1;
          p.cpu_threads = 2;
        });
    auto [job, root, resume] = begin_restore(ctx);
    ASSERT_TRUE(job && root);
    const fs::path out = dir_ / ("few" + std::to_string(row.threads) + "-" + std::to_string(row.meta_batch));
    engtest::RestoreConsumer consumer(rt_, {.threads = row.threads, .read_blocks = true});
    consumer.write_files_to(out.string());
    std::promise<engtest::Ledger> walked;
    auto ledger_f = walked.get_future();
    std::thread walker([&] { walked.set_value(consumer.walk(root)); });
    // The watchdog: 20 s without a block taken or a file finished is a stall.
    auto last = consumer.progress();
    auto since = std::chrono::steady_clock::now();
    while (ledger_f.wait_for(1ms) != std::future_status::ready) {
      clock_.clk->advance(200ms);
      const auto p = consumer.progress();
      if (p.blocks != last.blocks || p.objects != last.objects) {
        last = p;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > 20s) {
        std::string hand;
        for (const auto& h : p.in_hand) hand += " " + h;
        ADD_FAILURE() << "stalled: " << p.blocks << " blocks taken, " << p.queued << " offered and not taken, "
                      << testing::reserved(*ctx) << " bytes reserved, threads on" << hand;
        // The threads wait on queues nothing will fill: there is no way back from here.
        std::fflush(stdout);
        std::_Exit(1);
      }
    }
    walker.join();
    const auto ledger = ledger_f.get();
    drive(job->close());
    EXPECT_TRUE(ledger.root_errors.empty());
    size_t files = 0;
    for (const auto& [path, o] : ledger.objects) {
      EXPECT_TRUE(o.errors.empty()) << path;
      if (o.folder) continue;
      ++files;
      std::ifstream in(out / path.substr(1), std::ios::binary);
      Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(got == want.at(path)) << path;
    }
    EXPECT_EQ(files, want.size());
    EXPECT_EQ(testing::reserved(*ctx), 0u);
  }
}

TEST_F(RestoreE2E, NestedPathsAreRefusedBeforeAnythingStarts) {
  seed_tree({{false}}, "ZStd", "Block");
  auto ctx = context();
  auto job = RestoreJob::new_(ctx, RestoreParams{});
  ASSERT_TRUE(job);
  auto r = drive((*job)->start({"/a/b", "/a"}, std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100025);
  EXPECT_TRUE(lines("Starting Decompressor receiver thread.").empty());
}

// Without a sync configuration the download stage cannot start: start returns its error and
// the decompression stage already running winds down.
TEST_F(RestoreE2E, AStageThatCannotStartFailsTheStartAndTheOthersWindDown) {
  auto ctx = testing::read_ctx();
  RestoreParams params;
  params.checkpoint_mode = CheckpointMode::None;
  auto job = RestoreJob::new_(ctx, params);
  ASSERT_TRUE(job);
  auto r = drive((*job)->start({"/r"}, std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100068);
  drive((*job)->wait());
  EXPECT_EQ(lines("Shutting down Decompressor receiver thread. Channel closed.").size(), 1u);
}

}  // namespace
}  // namespace syncer::rst::restore
