#include <gtest/gtest.h>

#include <filesystem>

#include "backup/forcedresync.h"
#include "backup/scanmetaio.h"
#include "fs/linuxfs.h"
#include "kit/msgpack.h"
#include "statlib/statlib.h"
#include "svctest/capturing_logger.h"
#include "svctest/forwarding_fs.h"
#include "svctest/temp_dir.h"

namespace {

class ForcedResyncTest : public svctest::TempDirTest {
 protected:
  std::vector<std::vector<std::string>> Batches(const std::vector<std::string>& items) {
    forcedresync::ResyncMap m{{"S", items}};
    auto h = forcedresync::NewForceResyncHandler(log_, m, "S", dir_, fs_);
    auto it = *h->GetIterator();
    std::vector<std::vector<std::string>> out;
    for (int guard = 0; guard < 100; ++guard) {
      auto b = *it->NextBatch();
      out.push_back(b);
      if (b.empty()) break;
    }
    return out;
  }
  std::shared_ptr<svctest::ForwardingFS> fs_ =
      std::make_shared<svctest::ForwardingFS>(std::make_shared<linuxfs::LinuxFS>());
  std::shared_ptr<svctest::CapturingLogger> log_ = std::make_shared<svctest::CapturingLogger>();
};

TEST_F(ForcedResyncTest, BatchesOfAtMost32FilesFoldersSkipped) {
  std::vector<std::string> files, mixed;
  for (int i = 0; i < 70; ++i) files.push_back(Write("f" + std::to_string(i), "x").substr(dir_.size() + 1));
  auto b = Batches(files);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].size(), 32u);
  EXPECT_EQ(b[1].size(), 32u);
  EXPECT_EQ(b[2].size(), 6u);
  EXPECT_TRUE(b[3].empty());
  EXPECT_EQ(b[0][0], "f0");
  for (int i = 0; i < 40; ++i) {
    std::filesystem::create_directory(P("d" + std::to_string(i)));
    mixed.push_back("d" + std::to_string(i));
  }
  mixed.insert(mixed.end(), {"f1", "f2", "f3"});
  b = Batches(mixed);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], (std::vector<std::string>{"f1", "f2", "f3"}));
  EXPECT_TRUE(log_->Records().empty());
}

TEST_F(ForcedResyncTest, UncheckablePathsArePassedOn) {
  Write("f", "x");
  const int before = fs_->Calls("Lstat");
  const std::vector<std::string> items{"missing", "../x", "a/../../y", "/../z", "sub/../f"};
  auto b = Batches(items);
  EXPECT_EQ(b[0], items);  // as given, in request order
  EXPECT_EQ(fs_->Calls("Lstat") - before, 2);  // only "missing" and "f": nothing outside the set
  std::vector<std::pair<std::string, std::string>> fails;
  for (const auto& l : log_->Records()) {
    if (l.Get("error") == "Failed to check if a resync path is a directory.") fails.emplace_back(l.Get("Path"), l.Get("Reason"));
  }
  const std::string parent = std::filesystem::path(dir_).parent_path().string();
  ASSERT_EQ(fails.size(), 4u);
  EXPECT_EQ(fails[0].first, dir_ + "/missing");
  EXPECT_NE(fails[0].second, "the path leaves the backup set");
  EXPECT_EQ(fails[1], std::make_pair(parent + "/x", std::string("the path leaves the backup set")));
  EXPECT_EQ(fails[2], std::make_pair(parent + "/y", std::string("the path leaves the backup set")));
  EXPECT_EQ(fails[3], std::make_pair(parent + "/z", std::string("the path leaves the backup set")));
  EXPECT_EQ(forcedresync::NewForceResyncHandler(log_, std::nullopt, "S", dir_, fs_), nullptr);
  EXPECT_EQ(forcedresync::NewForceResyncHandler(log_, forcedresync::ResyncMap{{"T", {"a"}}}, "S", dir_, fs_), nullptr);
}

class CompareMetaCDTest : public svctest::TempDirTest {};

TEST_F(CompareMetaCDTest, Table) {
  Write("f", "x");
  auto fset = std::make_shared<types::Fset>();
  fset->IOPath = dir_;
  const kit::Bytes liveACL = *scanmetaio::liveACLSumForRelPath(fset.get(), "f");
  ASSERT_EQ(liveACL.size(), 20u);
  const std::string sum20(20, 's'), other20(20, 'o');
  auto stored = [](bool marker, kit::Bytes xs, kit::Bytes acl) {
    scanmetaio::migRefMetaCD m;
    m.MigrationMarker = marker;
    m.SecondsChangeTime = 5;
    m.XAttrSum = std::move(xs);
    m.ACLSum = std::move(acl);
    return kit::Bytes(*kit::mp::Marshal(m));
  };
  auto live = [](kit::Bytes xs) {
    scanmetaio::refMetaCD r;
    r.NanoChangeTime = 999999;
    r.XattrSum = std::move(xs);
    return kit::Bytes(*kit::mp::Marshal(r));
  };
  struct Case {
    const char* name;
    kit::Bytes stored, live;
    types::ChType want;
    const char* log;
  } cases[] = {
      {"equal sums, times differ", stored(true, sum20, liveACL), live(sum20), types::ChType::NoChange, nullptr},
      {"both xattr sums empty", stored(true, kit::Bytes(), liveACL), live(kit::Bytes()), types::ChType::NoChange, nullptr},
      {"no marker", stored(false, sum20, liveACL), live(sum20), types::ChType::StatModified, nullptr},
      {"stored sum, live none", stored(true, sum20, liveACL), live(kit::Bytes()), types::ChType::StatModified,
       "modified xattr sum with migration metaCD marker"},
      {"other acl", stored(true, sum20, other20), live(sum20), types::ChType::StatModified,
       "modified acl sum with migration metaCD marker"},
      {"stored undecodable", kit::Bytes("\xc1"), live(sum20), types::ChType::StatModified,
       "failed to unmarshal smap metaCD with migration marker structure"},
      {"live undecodable", stored(true, sum20, liveACL), kit::Bytes("\x93"), types::ChType::StatModified,
       "failed to unmarshal source metaCD"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<svctest::CapturingLogger>();
    scanmetaio::screenerMetaIOHandler h(nullptr, log, fset);
    EXPECT_EQ(h.CompareMetaCD("f", c.stored, c.live), c.want) << c.name;
    if (c.log != nullptr) {
      EXPECT_TRUE(log->Contains(c.log)) << c.name;
    } else {
      EXPECT_TRUE(log->Records().empty()) << c.name;
    }
  }
  // A path that cannot be read: StatModified.
  scanmetaio::screenerMetaIOHandler h(nullptr, nullptr, fset);
  EXPECT_EQ(h.CompareMetaCD("gone", stored(true, sum20, liveACL), live(sum20)), types::ChType::StatModified);
  EXPECT_EQ(scanmetaio::liveACLSumForRelPath(nullptr, "f").error().Text(), "fset is nil");
}

}  // namespace
