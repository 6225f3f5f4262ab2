#include "walkcheckpoint/checkpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "dbconnpool/sqlite.h"
#include "dbconnpool/test_support.h"

namespace {

namespace fs = std::filesystem;
using checkpoint::Error;
using Paths = std::vector<std::string>;

class CheckpointTest : public ::testing::Test {
 protected:
  std::shared_ptr<checkpoint::spec::Checkpoint> Open(bool* valid, Error* err = nullptr) {
    std::shared_ptr<checkpoint::spec::Checkpoint> c;
    Error e = checkpoint::New(logger_.get(), File(), valid, &c);
    if (err != nullptr) {
      *err = e;
    } else {
      EXPECT_FALSE(e) << e.Text();
    }
    return c;
  }
  std::string File() { return utils::GetCheckpointPath(dir_.path().string(), 77); }
  static Paths Sorted(checkpoint::spec::Checkpoint& c) {
    Paths out;
    Error e = c.List(&out);
    EXPECT_FALSE(e) << e.Text();
    std::sort(out.begin(), out.end());
    return out;
  }

  storetest::TempDir dir_;
  storetest::FileLogger logger_;
};

TEST_F(CheckpointTest, NewFileHoldsTheRootAndIsValidWhenReopened) {
  EXPECT_EQ(File(), dir_.file("77-checkpoint.db"));
  bool valid = true;
  auto c = Open(&valid);
  EXPECT_FALSE(valid);
  EXPECT_EQ(Sorted(*c), Paths{"."});
  ASSERT_FALSE(c->Delete("."));
  ASSERT_FALSE(c->Add("x"));
  c->Close();
  c = Open(&valid);
  EXPECT_TRUE(valid);
  EXPECT_EQ(Sorted(*c), Paths{"x"});  // the root is not added again
}

TEST_F(CheckpointTest, ListDropsFoldersQueuedUnderAPendingAncestor) {
  struct Case {
    const char* name;
    Paths added;  // in order, after the root is deleted
    Paths want;
  };
  const Case cases[] = {
      {"root-first", {".", "a", "a/b"}, {"."}},
      {"child-first", {"a/b", "a"}, {"a", "a/b"}},
      {"parent-first", {"a", "a/b"}, {"a"}},
      {"underscore-is-literal", {"a_b", "axb/c"}, {"a_b", "axb/c"}},
      {"percent-is-literal", {"a%", "ab/c", "a%/d"}, {"a%", "ab/c"}},
      {"sibling-prefix", {"a", "a-x", "ab", "a/b/c"}, {"a", "a-x", "ab"}},
      {"re-added-moves-last", {"a/b", "a", "a/b"}, {"a"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    bool valid = false;
    auto c = Open(&valid);
    ASSERT_FALSE(c->Delete("."));
    for (const auto& p : tc.added) ASSERT_FALSE(c->Add(p));
    EXPECT_EQ(Sorted(*c), tc.want);
    EXPECT_EQ(Sorted(*c), tc.want);  // the dropped rows are gone
    ASSERT_FALSE(c->Drop());
  }
}

TEST_F(CheckpointTest, PathsRoundTripByteForByte) {
  bool valid = false;
  auto c = Open(&valid);
  ASSERT_FALSE(c->Delete("."));
  Paths odd = {"it's", "say \"hi\"", "100%", std::string("\xff\xfe/\x80", 4), "x' OR '1'='1"};
  for (const auto& p : odd) ASSERT_FALSE(c->Add(p));
  std::sort(odd.begin(), odd.end());
  EXPECT_EQ(Sorted(*c), odd);
  ASSERT_FALSE(c->Delete("it's"));
  ASSERT_FALSE(c->Delete("not there"));
  EXPECT_EQ(Sorted(*c).size(), odd.size() - 1);
}

TEST_F(CheckpointTest, EmptyPathRefused) {
  bool valid = false;
  auto c = Open(&valid);
  EXPECT_EQ(c->Add("").Text(), "empty path is not allowed in checkpoint db");
}

TEST_F(CheckpointTest, OtherVersionRefusedAndKept) {
  {
    sqlite::Db db;
    ASSERT_EQ(db.Open(File(), nullptr), sqlite::kOk);
    ASSERT_EQ(db.Exec("CREATE TABLE version (version INTEGER, isvalid INTEGER DEFAULT 0);"
                      "INSERT INTO version VALUES (2, 1);"),
              sqlite::kOk);
  }
  bool valid = true;
  Error e;
  auto c = Open(&valid, &e);
  ASSERT_TRUE(e);
  EXPECT_FALSE(valid);
  EXPECT_EQ(e.Text(),
            "failed to initialize checkpoint dl: failed to check validity of checkpoint db: "
            "invalid checkpoint db version '2' found");
  EXPECT_TRUE(fs::exists(File()));
}

TEST_F(CheckpointTest, CorruptFileRecreated) {
  storetest::WriteFile(File(), std::string(2048, '\x01'));
  bool valid = true;
  auto c = Open(&valid);
  EXPECT_FALSE(valid);
  EXPECT_EQ(Sorted(*c), Paths{"."});
  bool logged = false;
  for (const auto& l : logger_.Lines()) {
    logged |= l.find("Failed to init checkpoint DB, removing and creating new") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(CheckpointTest, ReInitAndDrop) {
  bool valid = false;
  auto c = Open(&valid);
  ASSERT_FALSE(c->Add("a"));
  ASSERT_FALSE(c->Add("b"));
  ASSERT_FALSE(c->ReInit());
  EXPECT_EQ(Sorted(*c), Paths{"."});
  ASSERT_FALSE(c->Drop());
  EXPECT_FALSE(fs::exists(File()));
  c = Open(&valid);
  fs::remove(File());
  EXPECT_FALSE(c->Drop());  // already gone
}

}  // namespace
