#include "syncer/rst/restore.h"

#include <gtest/gtest.h>

#include "engtest/recording_clients.h"
#include "infra/test_util.h"
#include "syncer/bkp/params.h"
#include "syncer/context/context.h"
#include "syncer/context/task_params.h"
#include "syncer/rst/rst_test_util.h"

namespace syncer::rst::restore {
namespace {

using infra::testing::LogCapture;

size_t count(LogCapture& logs, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : logs.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

TEST(RestoreJob, CheckpointNameAndWriterDefaults) {
  struct Case {
    std::string path;
    CheckpointMode mode;
    uint64_t after, after_container;
    std::string name, file;
    uint64_t bytes, containers;
  };
  const Case cases[] = {
      {"/ck", CheckpointMode::BlockLevel, 0, 0, "7-1234", "/ck/7-1234", 64ull << 20, 50},
      {"", CheckpointMode::BlockLevel, 5, 6, "", "", 5, 6},
      {"/ck", CheckpointMode::None, 0, 0, "", "/ck/7-1234", 64ull << 20, 50},
  };
  for (const auto& c : cases) {
    RestoreParams p;
    p.checkpoint_path = c.path;
    p.checkpoint_mode = c.mode;
    p.checkpoint_after = c.after;
    p.checkpoint_after_container = c.after_container;
    auto r = RestoreJob::new_(testing::read_ctx(), p);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ((*r)->get_checkpoint_file_name(), c.name) << c.path;
    EXPECT_EQ((*r)->checkpoint().path(), c.file);
    EXPECT_EQ((*r)->checkpoint().bytes_between_saves(), c.bytes);
    EXPECT_EQ((*r)->checkpoint().containers_between_saves(), c.containers);
  }
}

TEST(RestoreJob, ParameterCombinations) {
  struct Case {
    bool containers, ordered, include;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {true, true, false, "UnexpectedInput Error: ordered restore is not supported for containers restore"},
      {false, false, true, "UnexpectedInput Error: include_containers is supported only for containers restore"},
      {true, false, true, ""},
      {false, true, false, ""},
  };
  for (const auto& c : cases) {
    RestoreParams p;
    p.restore_containers = c.containers;
    p.ordered_restore = c.ordered;
    if (c.include) p.include_containers.emplace(std::set<std::string>{"/c"});
    auto r = RestoreJob::new_(testing::read_ctx(), p);
    if (*c.error == 0) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().errcode(), 100035);
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_FALSE(r.error().abort_hint());
    }
  }
}

TEST(RestoreJob, NeedsAReadSession) {
  qnspec::session::Session s;
  s.access_token = qnspec::SecretString("access-secret");
  s.token_type = qnspec::session::TokenType::Access;
  auto bp = bkp::BackupParams::new_("qn.example:443", 3, 7, s, "tenant-1", 1234, "fs");
  ASSERT_TRUE(bp);
  auto ctx = context::ContextBuilder::new_(context::TaskParams{std::move(*bp)})
                 .with_runtime(infra::testing::test_runtime())
                 .with_client_factory(std::make_shared<engtest::RecordingFactory>())
                 .build();
  ASSERT_TRUE(ctx);
  auto r = RestoreJob::new_(*ctx, RestoreParams{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Unknown error Could not fetch restore param in backup context");
}

TEST(RestoreJob, AbortMarksTheContext) {
  auto ctx = testing::read_ctx();
  auto r = RestoreJob::new_(ctx, RestoreParams{});
  ASSERT_TRUE(r);
  (*r)->abort();
  auto e = ctx->fatal_err();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->errcode(), 100033);
}

TEST(RestoreJob, PathOrderAndConflicts) {
  std::vector<std::string> v = {"/a.b", "/b", "/a/b/c", "/a/b", "/a"};
  RestoreJob::sort_paths(v);
  EXPECT_EQ(v, (std::vector<std::string>{"/a", "/a/b", "/a/b/c", "/a.b", "/b"}));

  struct Case {
    std::vector<std::string> paths;
    const char* log;  // empty: passes
  };
  const Case cases[] = {
      {{"/a", "/a/b"}, "parent child relation"},
      {{"/a/b", "/a/b"}, "parent child relation"},
      {{"/a/b", "/a.b"}, ""},
      {{"/b", "/a"}, "Paths not sorted in restore request. \"/b\", \"/a\""},
      {{}, ""},
      {{"/a"}, ""},
  };
  for (const auto& c : cases) {
    LogCapture logs("syncer::rst=debug");
    auto r = RestoreJob::check_restore_path_conflict(c.paths);
    if (*c.log == 0) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), 100025);
    EXPECT_EQ(r.error().to_string(), "One or more path in restore request have parent child relation. Error \"" +
                                         c.paths[0] + "\", \"" + c.paths[1] + "\"");
    EXPECT_EQ(count(logs, c.log), 1u);
  }
}

TEST(RestoreJob, EstimateKeys) {
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    std::vector<uint64_t> in;
    std::optional<std::vector<uint64_t>> out;
  };
  const Case cases[] = {
      {{5, 1, 3}, std::vector<uint64_t>{1, 3, 5, kMax}},
      {{}, std::vector<uint64_t>{kMax}},
      {{kMax, 2}, std::vector<uint64_t>{2, kMax}},
      {{1, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = RestoreJob::validate_and_process_est_dist_keys(c.in);
    if (c.out) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().errcode(), 100035);
      EXPECT_EQ(r.error().to_string(), "UnexpectedInput Error: duplicates in estimate_distribution_keys for restore-estimate");
    }
  }
}

}  // namespace
}  // namespace syncer::rst::restore
