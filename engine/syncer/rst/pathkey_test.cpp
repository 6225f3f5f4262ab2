#include "syncer/rst/pathkey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace syncer::rst::pathkey {
namespace {

TEST(PathKey, OrderAndEquality) {
  struct Row {
    const char* a;
    const char* b;
    int order;  // sign of compare(a, b)
  };
  const Row rows[] = {
      {"/a", "/a/.", 0},
      {"/a//b/./", "/a/b", 0},
      {"/a/b/", "/a/b", 0},
      {"a/./b", "a/b", 0},
      {"/a/b", "/a/b/c", -1},
      {"/a/b", "/a.b", -1},    // by bytes "/a.b" < "/a/b"; by components "a" < "a.b"
      {"/a/b/c", "/a.b", -1},
      {"/a/z", "/aa", -1},
      {"/A", "/a", -1},        // bytes, no case folding
      {"/\xc3\xa9", "/e", 1},  // bytes, no normalisation
      {"/a/../b", "/b", -1},   // ".." is a component of its own, never resolved
      {"/a/..", "/a", 1},
      {"/a/..", "/a/b", -1},   // ".." sorts before any name
      {"/", "a", -1},          // the root sorts before a name
      {"./a", "a", -1},        // a leading "." of a relative path counts
      {"", "/", -1},
      {"", "", 0},
      {"//", "/", 0},
      {"/./.", "/", 0},
  };
  for (const auto& r : rows) {
    const auto c = compare(r.a, r.b);
    const int got = c < 0 ? -1 : c > 0 ? 1 : 0;
    EXPECT_EQ(got, r.order) << r.a << " vs " << r.b;
    EXPECT_EQ(equal(r.a, r.b), r.order == 0) << r.a << " vs " << r.b;
    const auto back = compare(r.b, r.a);
    EXPECT_EQ(back < 0 ? -1 : back > 0 ? 1 : 0, -r.order) << r.b << " vs " << r.a;
    if (r.order == 0) {
      EXPECT_EQ(hash(r.a), hash(r.b)) << r.a << " vs " << r.b;
    }
  }

  std::vector<std::string> paths = {"/a.b", "/a/b/c", "/a/b", "/a", "/a b", "/"};
  std::sort(paths.begin(), paths.end(), Less{});
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/a", "/a/b", "/a/b/c", "/a b", "/a.b"}));

  std::unordered_set<std::string, Hash, Equal> set = {"/a//b/./", "/a/b/", "/a/b"};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(set.contains(std::string("/a/b/.")));
}

TEST(PathKey, ParentAndLiesUnder) {
  struct ParentRow {
    const char* path;
    std::optional<std::string> parent;
  };
  const ParentRow parents[] = {
      {"/", std::nullopt},
      {"", std::nullopt},
      {"//./", std::nullopt},
      {"/a", "/"},
      {"/a//b/", "/a"},
      {"/a/./b/.", "/a"},
      {"a", ""},
      {"a/b", "a"},
      {"/a/..", "/a"},
  };
  for (const auto& r : parents) EXPECT_EQ(parent(r.path), r.parent) << r.path;

  struct UnderRow {
    const char* path;
    const char* base;
    bool under;
  };
  const UnderRow unders[] = {
      {"/ab", "/a", false},  {"/a/b", "/a", true},   {"/a", "/a", true},   {"/a/", "/a/.", true},
      {"/a", "/a/b", false}, {"/a/b", "/", true},    {"a/b", "/", false},  {"/a.b/c", "/a", false},
      {"/a//b/c", "/a/b", true},
  };
  for (const auto& r : unders) EXPECT_EQ(lies_under(r.path, r.base), r.under) << r.path << " under " << r.base;

  EXPECT_EQ(normalize("//a//./b/"), "/a/b");
  EXPECT_EQ(normalize("./a/../b"), "./a/../b");
}

}  // namespace
}  // namespace syncer::rst::pathkey
