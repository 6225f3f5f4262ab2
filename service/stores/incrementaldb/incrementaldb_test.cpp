#include "incrementaldb/incrementaldb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "dbconnpool/sqlite.h"
#include "dbconnpool/test_support.h"
#include "incrementaldb/dl/dl.h"

namespace {

namespace fs = std::filesystem;
using incrementaldb::Error;
using incrementaldb::spec::Entry;
using types::ChType;

using Listed = std::vector<std::pair<std::string, ChType>>;

class IncrementalTest : public ::testing::Test {
 protected:
  std::shared_ptr<incrementaldb::spec::IncrementalTree> Open(const std::string& name = "set") {
    std::string file;
    EXPECT_FALSE(incrementaldb::FilePath(dir_.path().string(), 42, name, &file));
    std::shared_ptr<incrementaldb::spec::IncrementalTree> t;
    Error e = incrementaldb::New(logger_.get(), file, 4, &t);
    EXPECT_FALSE(e) << e.Text();
    return t;
  }
  std::string File(const std::string& name = "set") { return dir_.file("42-" + name + "-incremental.db"); }

  static Listed Drain(incrementaldb::spec::Iterator& it, int* fetches = nullptr) {
    Listed out;
    for (;;) {
      std::optional<Entry> e;
      Error err = it.Get(&e);
      EXPECT_FALSE(err) << err.Text();
      if (err || !e) break;
      out.emplace_back(e->RelPath, e->ChType);
      it.Incr();
    }
    if (fetches != nullptr) *fetches = dynamic_cast<incrementaldb::dl::tlogIter&>(it).PageFetches();
    return out;
  }
  Listed Deletions(incrementaldb::spec::IncrementalTree& t, int* fetches = nullptr) {
    std::unique_ptr<incrementaldb::spec::Iterator> it;
    EXPECT_FALSE(t.GetEntriesForDeletion(&it));
    return Drain(*it, fetches);
  }
  Listed Additions(incrementaldb::spec::IncrementalTree& t, int* fetches = nullptr) {
    std::unique_ptr<incrementaldb::spec::Iterator> it;
    EXPECT_FALSE(t.GetEntriesForAddModify(&it));
    return Drain(*it, fetches);
  }

  storetest::TempDir dir_;
  storetest::FileLogger logger_;
};

TEST_F(IncrementalTest, RefusedChangeTypesStoreNothing) {
  auto t = Open();
  for (ChType bad : {ChType::StatModified, ChType::NoChange}) {
    std::vector<Entry> in = {{"a", ChType::Added}, {"b", bad}};
    Error e = t->AddEntries(in);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "invalid change type '" + std::to_string(static_cast<int>(bad)) + "'");
  }
  EXPECT_TRUE(Additions(*t).empty());
  std::vector<Entry> none;
  EXPECT_FALSE(t->AddEntries(none));
}

TEST_F(IncrementalTest, ModifiedFoldsIntoAddedAndPassesKeepTheirTypes) {
  auto t = Open();
  std::vector<Entry> in = {{"m", ChType::Added},
                           {"m", ChType::Modified},
                           {"d", ChType::Deleted},
                           {"d", ChType::Added},
                           {"r", ChType::Deleted},
                           {"r", ChType::RemovedRenameSource},
                           {"n", ChType::Added},
                           {"n", ChType::AddedRenameTarget}};
  ASSERT_FALSE(t->AddEntries(in));
  EXPECT_EQ(in[1].ChType, ChType::Added);  // the caller's record is changed
  EXPECT_EQ(Deletions(*t),
            (Listed{{"r", ChType::RemovedRenameSource}, {"d", ChType::Deleted}}));
  EXPECT_EQ(Additions(*t), (Listed{{"d", ChType::Added},
                                   {"m", ChType::Added},
                                   {"n", ChType::AddedRenameTarget}}));
  t->Close();
  sqlite::Db db;
  db.Open(File(), nullptr);
  sqlite::Stmt st;
  db.Prepare("SELECT COUNT(*) FROM changelist WHERE path = 'm'", false, &st);
  ASSERT_EQ(st.Step(), sqlite::kRow);
  EXPECT_EQ(st.ColumnInt64(0), 1);
}

TEST_F(IncrementalTest, ThousandDeletionsPagedDeepestFirst) {
  auto t = Open();
  std::vector<Entry> in;
  // A tree: folders d0..d9, each with 99 files: 1000 paths.
  for (int d = 0; d < 10; ++d) {
    in.push_back({"d" + std::to_string(d), ChType::Deleted});
    for (int f = 0; f < 99; ++f) {
      in.push_back({"d" + std::to_string(d) + "/f" + std::to_string(f), ChType::Deleted});
    }
  }
  std::reverse(in.begin(), in.end());
  ASSERT_FALSE(t->AddEntries(in));
  int fetches = 0;
  Listed got = Deletions(*t, &fetches);
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(fetches, 2);  // 512, then 488
  for (size_t i = 0; i < got.size(); ++i) {
    for (size_t j = i + 1; j < got.size(); ++j) {
      ASSERT_FALSE(utils::IsParent(got[i].first, got[j].first))
          << got[i].first << " came before its descendant " << got[j].first;
    }
  }
  EXPECT_TRUE(std::is_sorted(got.rbegin(), got.rend()));
}

TEST_F(IncrementalTest, FullPageOfAdditionsEndsWithEmptyFetch) {
  auto t = Open();
  std::vector<Entry> in;
  for (int i = 0; i < 512; ++i) in.push_back({"f" + std::to_string(1000 + i), ChType::Added});
  ASSERT_FALSE(t->AddEntries(in));
  int fetches = 0;
  Listed got = Additions(*t, &fetches);
  EXPECT_EQ(got.size(), 512u);
  EXPECT_EQ(fetches, 2);  // one full page (after the absent root), one empty page
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

TEST_F(IncrementalTest, RootFirstThenAscending) {
  auto t = Open();
  std::vector<Entry> in = {{"b", ChType::Added}, {".", ChType::Added}, {"a/x", ChType::Added},
                           {"a", ChType::Added}};
  ASSERT_FALSE(t->AddEntries(in));
  EXPECT_EQ(Additions(*t), (Listed{{".", ChType::Added},
                                   {"a", ChType::Added},
                                   {"a/x", ChType::Added},
                                   {"b", ChType::Added}}));
}

TEST_F(IncrementalTest, RootRenameTargetReturnsOnlyTheRoot) {
  auto t = Open();
  std::vector<Entry> in = {{".", ChType::AddedRenameTarget}, {"a", ChType::Added},
                           {"b", ChType::AddedRenameTarget}};
  ASSERT_FALSE(t->AddEntries(in));
  EXPECT_EQ(Additions(*t), (Listed{{".", ChType::AddedRenameTarget}}));
}

TEST_F(IncrementalTest, RenameTargetSkipsItsStoredDescendants) {
  auto t = Open();
  std::vector<Entry> in = {{"a", ChType::AddedRenameTarget}, {"a/b", ChType::Added},
                           {"a/b/c", ChType::Added},         {"a-x", ChType::Added},
                           {"ab", ChType::Added},            {"b", ChType::Added}};
  ASSERT_FALSE(t->AddEntries(in));
  EXPECT_EQ(Additions(*t), (Listed{{"a", ChType::AddedRenameTarget},
                                   {"a-x", ChType::Added},
                                   {"ab", ChType::Added},
                                   {"b", ChType::Added}}));
}

TEST_F(IncrementalTest, RenameTargetSkipCrossesPages) {
  auto t = Open();
  std::vector<Entry> in = {{"a", ChType::AddedRenameTarget}, {"z", ChType::Added}};
  for (int i = 0; i < 700; ++i) in.push_back({"a/" + std::to_string(1000 + i), ChType::Added});
  ASSERT_FALSE(t->AddEntries(in));
  EXPECT_EQ(Additions(*t), (Listed{{"a", ChType::AddedRenameTarget}, {"z", ChType::Added}}));
}

TEST_F(IncrementalTest, RenameSourcesByType) {
  auto t = Open();
  std::vector<Entry> in = {{"s1", ChType::RemovedRenameSource}, {"s2", ChType::RemovedRenameSource},
                           {"d", ChType::Deleted}};
  ASSERT_FALSE(t->AddEntries(in));
  std::vector<std::string> got;
  ASSERT_FALSE(t->GetRemovedRenameSourceEntries(&got));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(IncrementalTest, PathsRoundTripByteForByte) {
  auto t = Open();
  const std::string odd[] = {"it's", "say \"hi\"", "100%/x", "a_b%", std::string("\xff\x80q", 3),
                             "x' OR '1'='1"};
  std::vector<Entry> in;
  for (const auto& p : odd) in.push_back({p, ChType::Added});
  ASSERT_FALSE(t->AddEntries(in));
  Listed got = Additions(*t);
  std::vector<std::string> paths;
  for (const auto& [p, c] : got) paths.push_back(p);
  std::vector<std::string> want(std::begin(odd), std::end(odd));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(paths, want);
}

TEST_F(IncrementalTest, ResumeCookie) {
  auto t = Open();
  std::string c = "x";
  ASSERT_FALSE(t->GetResumeCookie(&c));
  EXPECT_TRUE(c.empty());
  ASSERT_FALSE(t->UpdateResumeCookie(std::string("\x00\x01\x02", 3)));
  ASSERT_FALSE(t->UpdateResumeCookie(std::string("\x09\x00", 2)));
  ASSERT_FALSE(t->GetResumeCookie(&c));
  EXPECT_EQ(c, std::string("\x09\x00", 2));
  t->Close();
  sqlite::Db db;
  db.Open(File(), nullptr);
  sqlite::Stmt st;
  db.Prepare("SELECT COUNT(*), MIN(updateTS) > 0 FROM resumeCookie", false, &st);
  ASSERT_EQ(st.Step(), sqlite::kRow);
  EXPECT_EQ(st.ColumnInt64(0), 1);
  EXPECT_EQ(st.ColumnInt64(1), 1);
}

TEST_F(IncrementalTest, CorruptFileRecreatedAndReInitEmpties) {
  storetest::WriteFile(File(), std::string(4096, 'q'));
  auto t = Open();
  bool logged = false;
  for (const auto& l : logger_.Lines()) {
    logged |= l.find("Failed to init incremental db, creating new") != std::string::npos &&
              l.find("file is not a database") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  std::vector<Entry> in = {{"a", ChType::Added}};
  ASSERT_FALSE(t->AddEntries(in));
  ASSERT_FALSE(t->UpdateResumeCookie("c"));
  ASSERT_FALSE(t->ReInit());
  EXPECT_TRUE(Additions(*t).empty());
  std::string c;
  ASSERT_FALSE(t->GetResumeCookie(&c));
  EXPECT_TRUE(c.empty());
}

TEST_F(IncrementalTest, DropOfGoneFileSucceeds) {
  auto t = Open();
  ASSERT_TRUE(fs::exists(File()));
  ASSERT_FALSE(t->Drop());
  EXPECT_FALSE(fs::exists(File()));
  auto u = Open("other");
  fs::remove(File("other"));
  EXPECT_FALSE(u->Drop());
}

TEST_F(IncrementalTest, FileNameStaysInTheFolder) {
  std::string f;
  EXPECT_TRUE(incrementaldb::FilePath(dir_.path().string(), 1, "../../etc/x", &f));
  EXPECT_TRUE(incrementaldb::FilePath(dir_.path().string(), 1, "a/b", &f));
  ASSERT_FALSE(incrementaldb::FilePath("/cfg", 7, "my set", &f));
  EXPECT_EQ(f, "/cfg/7-my set-incremental.db");
}

}  // namespace
