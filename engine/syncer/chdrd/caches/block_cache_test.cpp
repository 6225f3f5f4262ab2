// The block cache's batched get over a scripted block fetcher: budgets, order, repeats,
// sparse marks and per-block errors.

#include "syncer/chdrd/caches/block_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "infra/test_util.h"

namespace syncer::chdrd::caches::block_cache {
namespace {

namespace asio = boost::asio;
using qnspec::restore_spec::FetchChunkObject;
using types::ReqType;
using types::SharedBytes;
constexpr uint64_t MiB = 1 << 20;

// Block ids name their answer: "d…" bytes of the entry's size (filled with the id's first
// byte after 'd'), "z…" zeros, "s…" sparse (100084), "e…" a download error.
class ScriptedBlocks : public BlockCache::Generic::Fetcher {
 public:
  asio::awaitable<infra::Expected<Results, error::Error>> batched_fetch_data(const KeyArgs& keys) override {
    std::set<std::string> ids;
    for (const auto& [k, e] : keys) ids.insert(k);
    {
      std::lock_guard lk(mu_);
      batches_.push_back(ids);
    }
    Results out;
    for (const auto& [k, e] : keys) {
      const uint64_t n = std::min<uint64_t>(e.size, 64);
      switch (k[0]) {
        case 'd': out.emplace(k, std::make_shared<const std::vector<uint8_t>>(n, uint8_t(k[1]))); break;
        case 'z': out.emplace(k, std::make_shared<const std::vector<uint8_t>>(n, 0)); break;
        case 's': out.emplace(k, infra::unexpected(error::Error(error::ErrorKind::Tag::CompleteSparseBlock))); break;
        default: out.emplace(k, infra::unexpected(error::Error::unknown("download failed for " + k)));
      }
    }
    co_return out;
  }
  std::vector<std::set<std::string>> batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::vector<std::set<std::string>> batches_;
};

FetchChunkObject entry(std::string id, uint64_t size = 16) {
  FetchChunkObject c;
  c.block.block_id = std::move(id);
  c.block.block_size = size;
  c.block.success = true;
  c.size = size;
  return c;
}

class BlockCacheTest : public ::testing::Test {
 protected:
  infra::runtime::SpannedRuntime rt_ = infra::testing::test_runtime();
  std::shared_ptr<ScriptedBlocks> f_ = std::make_shared<ScriptedBlocks>();
  types::CachedReadDataLimit limits_{8 * MiB, 8 * MiB};
  BlockCache bc_{f_, 64, limits_};

  void SetUp() override { bc_.cache().start(rt_); }
  void TearDown() override { (void)run(bc_.cache().close()); }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return infra::testing::block_on(rt_, std::move(aw));
  }
  infra::Expected<std::vector<SharedBytes>, error::Error> get(std::vector<FetchChunkObject> es,
                                                             ReqType kind = ReqType::Current) {
    return run(bc_.batched_get(std::move(es), kind));
  }
};

TEST_F(BlockCacheTest, EmptyListTakesNoPermitAndCallsNothing) {
  auto all = run(limits_.get_current_data_limit().limited_acquire(8 * MiB));  // budget exhausted
  auto r = get({});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(f_->batches().empty());
}

TEST_F(BlockCacheTest, ResultsInInputOrderRepeatsShareBytesFetchedOnce) {
  auto r = get({entry("d1"), entry("d2"), entry("d1"), entry("z3")});
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0]->at(0), '1');
  EXPECT_EQ((*r)[1]->at(0), '2');
  EXPECT_EQ((*r)[0].get(), (*r)[2].get());  // the same bytes, not a copy
  EXPECT_EQ(*(*r)[3], std::vector<uint8_t>(16, 0));
  EXPECT_EQ(f_->batches(), (std::vector<std::set<std::string>>{{"d1", "d2", "z3"}}));
}

TEST_F(BlockCacheTest, SparseMarksAndErrors) {
  struct Row {
    const char* name;
    std::vector<std::string> ids;
    int64_t code;  // 0: success
  };
  const Row rows[] = {
      {"sparse alone", {"s1"}, 100084},
      {"zero and sparse", {"z2", "s3"}, 100083},
      {"zeros alone", {"z4", "z5"}, 0},
      {"an error on the second of three", {"d6", "e7", "d8"}, 100001},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    infra::testing::LogCapture log("error");
    std::vector<FetchChunkObject> es;
    for (const auto& id : r.ids) es.push_back(entry(id));
    auto got = get(es);
    if (r.code == 0) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), r.ids.size());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().errcode(), r.code);
    }
  }
  // The blocks around the failed one stay cached; the failed one is fetched again.
  auto before = f_->batches().size();
  auto again = get({entry("d6"), entry("e7"), entry("d8")});
  EXPECT_FALSE(again);
  ASSERT_EQ(f_->batches().size(), before + 1);
  EXPECT_EQ(f_->batches().back(), (std::set<std::string>{"e7"}));
}

TEST_F(BlockCacheTest, OneBlockOverTheBudgetLogsAndCompletes) {
  infra::testing::LogCapture log("error");
  auto r = get({entry("dA", 16 * MiB)});
  ASSERT_TRUE(r) << r.error().to_string();
  bool logged = false;
  for (const auto& l : log.lines())
    logged |= l.find("Unexpected. Data length is greater then max download limit for req_type: Current") !=
                  std::string::npos &&
              l.find("data_len=16777216") != std::string::npos && l.find("max_limit=8388608") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_EQ(limits_.get_current_data_limit().available_permits(), 8 * MiB);  // all given back
}

TEST_F(BlockCacheTest, CachedBlocksStillWaitForTheirBudget) {
  ASSERT_TRUE(get({entry("dB", 4 * MiB)}));
  auto held = run(limits_.get_current_data_limit().limited_acquire(6 * MiB));
  auto waiting = rt_.spawn(bc_.batched_get({entry("dB", 4 * MiB)}, ReqType::Current));
  infra::testing::eventually([&] { return limits_.get_current_data_limit().waiters() == 1; });
  EXPECT_FALSE(waiting.is_finished());
  { auto release = std::move(held); }
  auto r = run(waiting.join()).value();
  ASSERT_TRUE(r);
  EXPECT_EQ(f_->batches().size(), 1u);  // served from the cache
}

TEST_F(BlockCacheTest, ReadAheadHoldingItsWholeBudgetNeverDelaysACurrentRead) {
  auto ahead_all = run(limits_.get_ahead_data_limit().limited_acquire(8 * MiB));
  auto stuck = rt_.spawn(bc_.batched_get({entry("dC", MiB)}, ReqType::Ahead));
  infra::testing::eventually([&] { return limits_.get_ahead_data_limit().waiters() == 1; });
  auto r = get({entry("dD", 8 * MiB)}, ReqType::Current);
  ASSERT_TRUE(r);
  EXPECT_FALSE(stuck.is_finished());
  { auto release = std::move(ahead_all); }
  EXPECT_TRUE(run(stuck.join()).value());
}

}  // namespace
}  // namespace syncer::chdrd::caches::block_cache
