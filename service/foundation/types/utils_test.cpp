#include "types/utils.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "kit/clock.h"
#include "svctest/hex.h"

namespace {

std::string Hex(std::string_view s) { return svctest::SpacedHex(s); }

TEST(Utils, EncodeFRNVectors) {
  struct {
    int64_t lo, hi;
    const char* want;
  } cases[] = {
      {1, 2, "82 a1 61 d3 00 00 00 00 00 00 00 01 a1 62 d3 00 00 00 00 00 00 00 02"},
      {-1, 0, "82 a1 61 d3 ff ff ff ff ff ff ff ff a1 62 d3 00 00 00 00 00 00 00 00"},
      {0x0102030405060708, INT64_MIN, "82 a1 61 d3 01 02 03 04 05 06 07 08 a1 62 d3 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    auto r = utils::EncodeFRN({c.lo, c.hi});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 23u);
    EXPECT_EQ(Hex(*r), c.want);
  }
}

TEST(Utils, SanitizeRestorePaths) {
  std::vector<std::pair<std::string, std::string>> logged;
  utils::LogFn log = [&](std::string_view level, const auto& kv) {
    EXPECT_EQ(level, "info");
    ASSERT_EQ(kv.size(), 2u);
    EXPECT_EQ(kv[0].second, "Ignoring restore path as its ancestor is already present");
    logged.push_back(kv[1]);
  };
  std::vector<std::string> paths = {"/a/b/", "/a//b/c", "/x", "/a/b"};
  auto r = utils::SanitizeRestorePaths(log, paths);
  ASSERT_TRUE(r.ok());
  auto got = *r;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"/a/b", "/x"}));
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/b", "/a/b/c", "/x", "/a/b"}));  // cleaned in place
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], (std::pair<std::string, std::string>{"Path", "/a/b/c"}));

  std::vector<std::string> root = {"/z/", "/a/..", "/q//"};
  auto bad = utils::SanitizeRestorePaths(log, root);
  EXPECT_EQ(bad.error().Text(), "restore of path '/' is not allowed");
  EXPECT_EQ(root, (std::vector<std::string>{"/z", "/", "/q//"}));
  std::vector<std::string> none;
  EXPECT_EQ(utils::SanitizeRestorePaths(log, none).error().Text(), "no paths to restore");
}

TEST(Utils, IsParentAndCleanPath) {
  struct {
    const char *parent, *child;
    bool want;
  } cases[] = {
      {"/a/b", "/a/bc", false}, {"/a/b/", "/a/b/c", true}, {"/a/b", "/a/b", false},
      {"/a/./b", "/a/c/../b/d", true}, {"/", "/a", true}, {".", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::IsParent(c.parent, c.child), c.want) << c.parent << " " << c.child;
  struct {
    const char *in, *want;
  } clean[] = {{"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"/..", "/"}, {"a/../..", ".."}, {"./a/.", "a"}};
  for (const auto& c : clean) EXPECT_EQ(utils::CleanPath(c.in), c.want) << c.in;
}

TEST(Utils, GetParentPathList) {
  std::vector<std::string> paths = {"/a/b/c.txt", "/a/d/e.txt"};
  EXPECT_EQ(utils::GetParentPathList(paths, false), (std::vector<std::string>{"/a/d", "/a/b", "/a"}));
  EXPECT_EQ(utils::GetParentPathList(paths, true), (std::vector<std::string>{"/a/d", "/a/b"}));
  EXPECT_EQ(utils::GetParentPathList({"x/y/z", "top"}, false), (std::vector<std::string>{"x/y", "x"}));
  // Descending order keeps a folder after every folder below it that shares its text.
  EXPECT_EQ(utils::GetParentPathList({"/a/b/c/d", "/a/b-x/y"}, false),
            (std::vector<std::string>{"/a/b/c", "/a/b-x", "/a/b", "/a"}));
}

TEST(Utils, LookupCacheEvictsByFirstInsertion) {
  auto c = utils::NewLookupCache(2);
  c->Store("x", true);
  c->Store("y", false);
  c->Store("x", false);  // does not renew x
  c->Store("z", true);
  EXPECT_FALSE(c->Get("x").found);
  auto y = c->Get("y");
  EXPECT_TRUE(y.found);
  EXPECT_FALSE(y.value);
  EXPECT_TRUE(c->Get("z").value);
  EXPECT_EQ(c->GetStats(), (types::LookupCacheStats{2, 1}));

  auto unbounded = utils::NewLookupCache(0);
  for (int i = 0; i < 1000; ++i) unbounded->Store(std::to_string(i), true);
  EXPECT_TRUE(unbounded->Get("0").found);
}

TEST(Utils, LookupCacheConcurrentUse) {
  auto c = utils::NewLookupCache(64);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        c->Store(std::to_string((i * 7 + t) % 200), true);
        c->Get(std::to_string(i % 200));
      }
    });
  }
  for (auto& t : ts) t.join();
  auto s = c->GetStats();
  EXPECT_EQ(s.HitCount + s.MissCount, 8000u);
}

TEST(Utils, SmallHelpers) {
  EXPECT_EQ(utils::GetCheckpointPath("/cfg/", 42), "/cfg/42-checkpoint.db");
  auto empty = utils::GetEmptyScanTelemetry();
  ASSERT_EQ(empty.FileDistBySize.size(), 6u);
  EXPECT_EQ(empty.FileDistBySize[5].SizeStr, ">16MB");
  EXPECT_EQ(empty.FolderDistByAge[3].AgeStr, "270 Days-1 Year");
  EXPECT_EQ(empty.FileChangedDistByAge.size(), 6u);
  EXPECT_EQ(empty.FileAdded, 0u);
  EXPECT_TRUE(utils::IsStringPresent(types::CorruptDBErrList, "sqlite: file is not a database (26)"));
  EXPECT_FALSE(utils::IsStringPresent(types::CorruptDBErrList, "locked"));
  EXPECT_TRUE(utils::IsStringPresent(std::vector<std::string>{""}, "x"));
  EXPECT_FALSE(utils::IsStringPresent(std::vector<std::string>{}, "x"));
  EXPECT_EQ(utils::FormatUnixTime(0, 0), "0");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(utils::FormatUnixTime(0, 1), "1970-01-01 00:00:00");
  EXPECT_EQ(utils::FormatUnixTime(59, 2500000000), "1970-01-01 00:01:01");
  kit::Error root = kit::New("root");
  EXPECT_EQ(utils::RootError(kit::Wrap(kit::Wrap(root, "a"), "b")), root);
}

TEST(Utils, CookieIsClockNanosBigEndian) {
  auto fc = std::make_shared<kit::FakeClock>(kit::Time(std::chrono::nanoseconds(0x0102030405060708)));
  auto prev = kit::SetClock(fc);
  EXPECT_EQ(Hex(utils::GenerateCookie()), "01 02 03 04 05 06 07 08");
  kit::SetClock(prev);
}

TEST(Utils, DefaultSetAndSnapshot) {
  types::Fset f;
  f.Name = "s";
  utils::noOpFset e(f);
  EXPECT_TRUE(e.IsAdded());
  EXPECT_FALSE(e.IsModified() || e.IsDeleted() || e.IsFullScan() || e.HasSourcePathChanged());
  e.SetIOPath("/io");
  EXPECT_FALSE(e.SetJournalState(kit::Bytes("j")));
  e.SetPrevMtime(5);
  EXPECT_EQ(e.GetPrevMtime(), 5);
  EXPECT_EQ(f.IOPath, "/io");
  EXPECT_EQ(e.Info().GetPrevJournalState().str(), "j");
  utils::noOpSnapShotInfo si;
  EXPECT_EQ(si.GetSnapID(), "");
  EXPECT_EQ(si.GetResyncInfo(), types::ResyncInfo{});
  EXPECT_EQ(static_cast<int>(si.GetChecksumAlgo()), 0);
}

TEST(Utils, LogUlimit) {
  std::vector<std::pair<std::string, std::string>> got;
  utils::LogUlimit([&](std::string_view level, const auto& kv) {
    EXPECT_EQ(level, "info");
    got = kv;
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].second, "ulimit of process is set to");
  EXPECT_EQ(got[1].first, "Current");
  EXPECT_EQ(got[2].first, "Max");
}

}  // namespace
