#include "path_selection.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

std::unique_ptr<refPathFilter> MustBuild(const std::vector<std::string>& entries) {
  std::string error;
  auto tree = refPathFilter::Build(entries, &error);
  EXPECT_NE(tree, nullptr) << error;
  return tree;
}

struct Query {
  const char* path;
  bool selected;
};

TEST(PathSelection, EmptyListSelectsEverything) {
  auto tree = MustBuild({});
  ASSERT_NE(tree, nullptr);
  for (const char* p : {"a", "a/b/c", "", "Users"}) EXPECT_TRUE(tree->IsSelected(p)) << p;
}

TEST(PathSelection, IncludeUnderExclude) {
  auto tree = MustBuild({"-/", "+Users/u/Documents"});
  ASSERT_NE(tree, nullptr);
  const Query queries[] = {
      {"Users", true},  // leads to a selected entry
      {"Users/u", true},
      {"/Users/u/", true},
      {"Users/v", false},
      {"Users/u/Music", false},
      {"Users/u/Documents", true},
      {"Users/u/Documents/a.txt", true},
      {"Applications", false},
      {"users/u/Documents", false},  // case-sensitive
  };
  for (const auto& q : queries) EXPECT_EQ(tree->IsSelected(q.path), q.selected) << q.path;
}

TEST(PathSelection, ExcludeUnderInclude) {
  auto tree = MustBuild({"+/", "-a", "+a/b"});
  ASSERT_NE(tree, nullptr);
  const Query queries[] = {
      {"a/x", false}, {"a/b", true}, {"a/b/c/d", true}, {"a", true}, {"z", true},
  };
  for (const auto& q : queries) EXPECT_EQ(tree->IsSelected(q.path), q.selected) << q.path;

  auto plain = MustBuild({"+/", "-Library/Caches"});
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->IsSelected("Library/Caches"));
  EXPECT_FALSE(plain->IsSelected("Library/Caches/x"));
  EXPECT_TRUE(plain->IsSelected("Library"));
  EXPECT_TRUE(plain->IsSelected("Library/Prefs"));
}

TEST(PathSelection, BadListsFailWithTheirText) {
  struct Case {
    std::vector<std::string> entries;
    std::string error;
  } cases[] = {
      {{"+/", "+a/b", "-a"}, "Inconsistent path filter definition"},
      {{"+/", "+a", "-/a/"}, "Inconsistent path filter definition"},
      {{"x/"}, "Invalid input path selection list, invalid character 120"},
      {{"+/", "a"}, "Invalid input path selection list, invalid character 97"},
      {{"+a"}, "Invalid input path selection list, invalid root, +a"},
      {{"+//"}, "Invalid input path selection list, invalid root, +//"},
      {{"+/", ""}, "Invalid input path selection list, empty entry at position 1"},
      {{""}, "Invalid input path selection list, empty entry at position 0"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(refPathFilter::Build(c.entries, &error), nullptr) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace halvo
