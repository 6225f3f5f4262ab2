// Containers restored end to end against the double: listed over several pages, their
// component chunks through the block-metadata, download and decompression stages, taken by the
// consumer harness component by component.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <string>

#include "engtest/restore_consumer.h"
#include "syncer/rst/restore.h"
#include "syncer/rst/restore_object.h"
#include "syncer/rst/rst_double_test_util.h"
#include "syncer/rst/rst_test_util.h"

namespace syncer::rst::pipeline::listobjbmap {
namespace {

using rsttest::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ContainerRestoreE2E : public rsttest::RstDouble, public ::testing::WithParamInterface<bool> {
 protected:
  // Runs `aw` while moving the test clock, so that batching windows pass.
  template <class T>
  T drive(boost::asio::awaitable<T> aw) {
    auto fut = spawn(std::move(aw));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (fut.wait_for(1ms) != std::future_status::ready) {
      clock_.clk->advance(200ms);
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("restore did not finish");
    }
    return fut.get();
  }
  static std::string random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() | 1);
    return s;
  }
};

INSTANTIATE_TEST_SUITE_P(Codecs, ContainerRestoreE2E, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("Json") : std::string("MsgPack"); });

TEST_P(ContainerRestoreE2E, ComponentsComeBackByteIdenticalAndFailuresStayWithTheirComponent) {
  ctl("PUT", "/profiles/7/12", {{"bagPolicy", "Bag"}, {"chunkBudget", 2}, {"pageSize", 2}});
  const auto src = dir_ / ("ce2e" + std::to_string(seeds_++));
  const std::map<std::string, std::string> files = {
      {"x/meta", "container attribute"},
      {"x/a/data", random_bytes(2 * 65536 + 100, 1)},
      {"x/a/aa", "component attribute"},
      {"x/b/data", random_bytes(30, 2)},
      {"x/c/data", random_bytes(40, 3)},
      {"x/d/data", random_bytes(50, 4)},
      {"x/e/data", random_bytes(65536, 5)},
      {"f", random_bytes(70000, 6)},
  };
  for (const auto& [rel, bytes] : files) {
    fs::create_directories((src / rel).parent_path());
    std::ofstream(src / rel, std::ios::binary) << bytes;
  }
  const std::string compression = GetParam() ? "ZLib" : "ZStd";
  const json r = ctl("POST", "/snapshots/7/12",
                     {{"from",
                       {{"dir", src.string()},
                        {"syncMethod", "File64K"},
                        {"compression", compression},
                        {"prefix", "/r"},
                        {"containers", {"x"}},
                        {"componentErrors", {{"x/c", {{"code", "QuennarFS-77"}, {"msg", "component gone"}}}}},
                        // Stored as given: bytes that decompress under neither codec.
                        {"blocks", {{"x/d/data", {"00ff00ff00ff"}}}}}}});
  snapshot_ = r["id"];

  auto ctx = context(GetParam(), {10, 20, 2.0f, 500, 0}, nullptr, [](rd::ReadParams& p) {
    p.mem_limit = 4;
    p.cpu_threads = 2;
  });
  RestoreParams params;
  params.restore_containers = true;
  params.checkpoint_mode = CheckpointMode::None;
  auto job = restore::RestoreJob::new_(ctx, params);
  ASSERT_TRUE(job) << job.error().to_string();
  auto started = drive((*job)->start({"/r"}, std::nullopt, std::nullopt));
  ASSERT_TRUE(started) << started.error().to_string();
  auto root = std::dynamic_pointer_cast<restore_object::ObjContext>(started->root);
  ASSERT_TRUE(root);

  engtest::RestoreConsumer consumer(rt_, {.threads = 3});
  auto walked = std::async(std::launch::async, [&] { return consumer.walk(root); });
  while (walked.wait_for(1ms) != std::future_status::ready) clock_.clk->advance(200ms);
  const auto ledger = walked.get();

  ASSERT_TRUE(ledger.objects.contains("/r/x"));
  const auto& x = ledger.objects.at("/r/x");
  EXPECT_TRUE(x.errors.empty());
  EXPECT_EQ(x.attrs, (std::vector<std::string>{"meta"}));
  EXPECT_EQ(x.component_order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  for (const char* name : {"a", "b", "e"}) {
    SCOPED_TRACE(name);
    const auto& c = x.components.at(name);
    EXPECT_TRUE(c.errors.empty());
    EXPECT_TRUE(c.attr_errors.empty());
    EXPECT_TRUE(c.bytes == files.at(std::string("x/") + name + "/data")) << c.bytes.size();
  }
  EXPECT_EQ(x.components.at("a").attrs, (std::vector<std::string>{"aa"}));
  // Listed with an error: that error alone, on its attributes and on its blocks.
  EXPECT_EQ(x.components.at("c").attr_errors, (std::vector<int64_t>{100029}));
  EXPECT_EQ(x.components.at("c").errors, (std::vector<int64_t>{100029}));
  EXPECT_TRUE(x.components.at("c").bytes.empty());
  // A block that does not decompress closes its own component only.
  ASSERT_EQ(x.components.at("d").errors.size(), 1u);
  EXPECT_TRUE(x.components.at("d").bytes.empty());
  // The plain file beside it.
  ASSERT_TRUE(ledger.objects.contains("/r/f"));
  EXPECT_TRUE(ledger.objects.at("/r/f").errors.empty());
  EXPECT_EQ(ledger.objects.at("/r/f").blocks.size(), 2u);

  drive((*job)->close());
  EXPECT_EQ(testing::reserved(*ctx), 0u);
}

}  // namespace
}  // namespace syncer::rst::pipeline::listobjbmap
