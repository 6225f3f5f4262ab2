#include "conflictchecker/paths.h"

#include <gtest/gtest.h>

#include "conflictchecker/trie.h"

namespace lumarc::conflictchecker {
namespace {

using V = std::vector<std::string>;

TEST(Paths, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},           {"//", "/"},          {"/a//b/", "/a/b"}, {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"}, {"/../a", "/a"},    {"../a", "../a"},     {"a/../..", ".."},  {"a/..", "."},
      {"./a/b/", "a/b"},   {"../../x/../y", "../../y"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Paths, AncestorsAndSplit) {
  EXPECT_EQ(getAncestors("/a/b/c"), (V{"/a/b/c", "/a/b", "/a", "/"}));
  EXPECT_EQ(getAncestors("/a//b/"), (V{"/a/b", "/a", "/"}));
  EXPECT_EQ(getAncestors("a/b"), (V{"a/b", "a"}));
  EXPECT_EQ(getAncestors("/"), (V{"/"}));
  EXPECT_EQ(getAncestors("."), (V{"."}));

  EXPECT_EQ(splitPath("/a/b"), (V{"/", "a", "b"}));
  EXPECT_EQ(splitPath("a/b/"), (V{"a", "b"}));
  EXPECT_EQ(splitPath("/"), (V{"/"}));
  EXPECT_EQ(splitPath("."), V{});
  EXPECT_EQ(splitPath(""), V{});
}

TEST(Paths, IsParent) {
  struct Case {
    const char *a, *b;
    bool want;
  } cases[] = {
      {"/a", "/a/b", true},   {"/a/b", "/a/bc", false}, {"/a/b", "/a/b", false}, {"/a//b/", "/a/b/c", true},
      {"/", "/a", true},      {"/", "/", false},        {"/", "a", false},       {"a", "a/b", true},
      {".", "a", false},      {"/a/b/c", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isParent(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(Trie, InsertSearchStartsWith) {
  Trie t;
  EXPECT_FALSE(t.StartsWith("."));
  t.Insert("/a/x", 7, ConflictCheckOperation::FileDelete);
  t.Insert("/a/x", 8, ConflictCheckOperation::FileDelete);  // replaces
  t.Insert("/a/x", 9, ConflictCheckOperation::FolderDelete);
  auto rec = t.Search("/a//x/");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at(ConflictCheckOperation::FileDelete), 8u);
  EXPECT_EQ(rec->at(ConflictCheckOperation::FolderDelete), 9u);
  EXPECT_FALSE(t.Search("/a"));
  EXPECT_FALSE(t.Search("/a/x/y"));
  EXPECT_TRUE(t.StartsWith("/a"));
  EXPECT_TRUE(t.StartsWith("/"));
  EXPECT_TRUE(t.StartsWith("/a/x"));
  EXPECT_FALSE(t.StartsWith("/a/xy"));
  EXPECT_FALSE(t.StartsWith("a"));
  EXPECT_TRUE(t.StartsWith("."));
}

}  // namespace
}  // namespace lumarc::conflictchecker
