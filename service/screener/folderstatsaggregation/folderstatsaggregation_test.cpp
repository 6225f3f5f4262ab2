#include "folderstatsaggregation/folderstatsaggregation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "screener/test_fixture.h"
#include "svcerror/fs_error.h"

namespace folderstatsaggregation {
namespace {

using types::ObjType;
namespace stdfs = std::filesystem;

// The disk handler, with one path whose lookup is not permitted.
class PermMeta : public metaio::refMetaIoHandler {
 public:
  fs::Ret<types::DirEntry> LookupPath(const std::string& rel, bool skipAttrs) override {
    if (rel != "noperm") return metaio::refMetaIoHandler::LookupPath(rel, skipAttrs);
    fs::Ret<types::DirEntry> r;
    r.err = ::errors::NewFsError(kit::New("operation not permitted"), types::EPPerm);
    r.value.Err = r.err;
    return r;
  }
};

class FolderStatsTest : public screener::testing::ScreenerTest {
 protected:
  spec::Params Params() {
    auto base = BaseParams();
    auto meta = std::make_shared<PermMeta>();
    meta->fs = std::make_shared<linuxfs::LinuxFS>();
    meta->fset = std::make_shared<types::Fset>(set);
    spec::Params p;
    p.Fset = set;
    p.MetaIO = meta;
    p.Logger = log;
    p.ConfigDirPath = P("cfg");
    p.FilterHandle = base.FilterHandle;
    p.ProgressLogger = progress;
    return p;
  }
  std::shared_ptr<spec::FolderStatsAggregator> Make() {
    auto a = New(Params());
    EXPECT_TRUE(a.ok());
    return a.ok() ? *a : nullptr;
  }
  std::shared_ptr<fset::spec::Fset> WritableMap() {
    std::shared_ptr<fset::spec::Fset> m;
    EXPECT_FALSE(fset::New(log, {P("cfg"), set.Name, 2, progress, false}, &m));
    return m;
  }
  std::vector<std::string> ConfigFiles() {
    std::vector<std::string> v;
    for (const auto& e : stdfs::directory_iterator(P("cfg"))) v.push_back(e.path().filename().string());
    return v;
  }
  static fset::spec::Entry Row(const std::string& path, ObjType t, uint64_t size) {
    fset::spec::Entry e;
    e.Path = path;
    e.Type = t;
    e.Size = size;
    return e;
  }
};

TEST_F(FolderStatsTest, NewChecksInOrder) {
  struct Case {
    const char* name;
    bool logger, progress, meta;
    std::string want;
  } cases[] = {
      {"nothing", false, false, false, "logger cannot be nil"},
      {"logger only", true, false, false, "progressLogger cannot be nil"},
      {"no metadata handler", true, true, false, "metaIO cannot be nil"},
      {"complete", true, true, true, ""},
  };
  for (const auto& c : cases) {
    auto p = Params();
    if (!c.logger) p.Logger = nullptr;
    if (!c.progress) p.ProgressLogger = nullptr;
    if (!c.meta) p.MetaIO = nullptr;
    auto a = New(p);
    EXPECT_EQ(a.ok() ? std::string() : a.error().Text(), c.want) << c.name;
  }
}

TEST_F(FolderStatsTest, FolderStatsCountsTheSourceAsNew) {
  for (const char* f : {"a", "b", "c"}) Touch(f, std::string(10, 'x'));
  stdfs::create_symlink("a", P("src/link"));
  auto stats = Make()->FolderStats();
  ASSERT_TRUE(stats.ok()) << stats.error().Text();
  EXPECT_EQ(stats->FileCount, 3u);
  EXPECT_EQ(stats->SpecialFileCount, 1u);
  EXPECT_EQ(stats->FileSize, 30u);  // links add no data size
  EXPECT_EQ(stats->FolderCount, 1u);
  EXPECT_TRUE(ConfigFiles().empty());  // no state map made, no change list left
}

TEST_F(FolderStatsTest, SmapStatsAddTheFailedEntries) {
  struct Case {
    const char* name;
    std::vector<fset::spec::Entry> stored;
    fset::spec::UncommitedEntry failed;
    std::string disk;  // bytes on disk under the failed path; none when empty
    types::FsetStats want;
    bool wantLogged;
  } cases[] = {
      {"grown stored file", {Row("f", ObjType::RegularFile, 100)}, {"f", 1, ObjType::RegularFile, {}, {}, {}},
       std::string(150, 'x'), {1, 0, 0, 150}, false},
      {"shrunk stored file", {Row("f", ObjType::RegularFile, 100)}, {"f", 1, ObjType::RegularFile, {}, {}, {}},
       std::string(40, 'x'), {1, 0, 0, 40}, false},
      {"new file", {Row("g", ObjType::RegularFile, 5)}, {"f", 1, ObjType::RegularFile, {}, {}, {}},
       std::string(7, 'x'), {2, 0, 0, 12}, false},
      {"not permitted", {Row("g", ObjType::RegularFile, 5)}, {"noperm", 1, ObjType::RegularFile, {}, {}, {}}, "x",
       {1, 0, 0, 5}, false},
      {"gone from disk", {Row("g", ObjType::RegularFile, 5)}, {"f", 1, ObjType::RegularFile, {}, {}, {}}, "",
       {1, 0, 0, 5}, true},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(P("cfg"));
    stdfs::create_directories(P("cfg"));
    stdfs::remove_all(P("src"));
    stdfs::create_directories(P("src"));
    if (!c.disk.empty()) Touch(c.failed.Path, c.disk);
    auto m = WritableMap();
    ASSERT_FALSE(m->Insert(c.stored));
    ASSERT_FALSE(m->Fail({c.failed}));
    m->Close();
    const size_t linesBefore = log->Records().size();
    auto stats = Make()->SmapStats();
    ASSERT_TRUE(stats.ok()) << c.name << ": " << stats.error().Text();
    EXPECT_EQ(*stats, c.want) << c.name;
    bool logged = false;
    auto lines = log->Records();
    for (size_t i = linesBefore; i < lines.size(); ++i) {
      logged |= lines[i].Get("message") == "Failed to get file stats, skipping path from aggregation";
    }
    EXPECT_EQ(logged, c.wantLogged) << c.name;
  }
}

TEST_F(FolderStatsTest, SmapStatsNeverChangeTheMap) {
  auto none = Make()->SmapStats();
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_EQ(*none, types::FsetStats{});
  EXPECT_TRUE(ConfigFiles().empty());  // no map made where none was

  const std::string file = P("cfg/set1-smap.db");
  std::ofstream(file, std::ios::binary) << std::string(8192, 'x');
  auto corrupt = Make()->SmapStats();
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error().Text(),
            "error from smap initialization: failed to initialize fset dl: failed to prepare and validate db: failed "
            "to create get query: file is not a database");
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(8192, 'x'));
  EXPECT_EQ(ConfigFiles(), std::vector<std::string>{"set1-smap.db"});
  EXPECT_TRUE(progress->lines.empty());
}

}  // namespace
}  // namespace folderstatsaggregation
