#include "folderlist/folderlist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dbconnpool/test_support.h"
#include "platform/hidden.h"
#include "smap/fset.h"
#include "svctest/capturing_logger.h"
#include "svctest/fake_clock.h"
#include "svctest/temp_dir.h"

namespace folderlist {
namespace {

namespace stdfs = std::filesystem;
using spec::DirEntry;

class FolderListTest : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    stdfs::create_directories(P("src/docs/sub"));
    stdfs::create_directories(P("src/music"));
    Write("src/a.txt", "hello text\n");
    Write("src/x.tmp", "scratch\n");
    Write("src/docs/d.txt", "doc\n");
    stdfs::create_symlink("a.txt", P("src/link"));
    ASSERT_EQ(::mkfifo(P("src/fifo").c_str(), 0600), 0);
    set_.Name = "docs";
    set_.SourcePath = P("src");
    set_.DestPath = "docs";
  }
  void TearDown() override {
    platform::SetHiddenProbe(nullptr);
    TempDirTest::TearDown();
  }

  std::map<std::string, DirEntry> List(const std::string& rel, const brackwell::backup::spec::Fset& set,
                                       const spec::FolderListingRequest* base = nullptr) {
    spec::FolderListingRequest req = base ? *base : spec::FolderListingRequest{};
    req.RelativePath = rel;
    req.Fset = set;
    auto l = New(log_, req);
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().Text());
    if (!l.ok()) return {};
    auto entries = (*l)->ListFolder();
    EXPECT_FALSE(entries.IsNil());
    (*l)->Close();
    std::map<std::string, DirEntry> out;
    for (const auto& e : entries) out[e.Name] = e;
    return out;
  }

  static DirEntry Entry(const std::string& name, bool dir, bool excluded, bool pathExcluded, bool link = false,
                        bool hidden = false) {
    return DirEntry{name, dir, hidden, excluded, pathExcluded, link};
  }

  std::shared_ptr<svctest::CapturingLogger> log_ = std::make_shared<svctest::CapturingLogger>();
  brackwell::backup::spec::Fset set_;
};

TEST_F(FolderListTest, KindsOfEntries) {
  auto got = List("", set_);
  // The pipe is left out; the link is flagged and is no folder.
  EXPECT_EQ(got.count("fifo"), 0u);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got["link"], Entry("link", false, false, true, true));
  EXPECT_EQ(got["docs"], Entry("docs", true, false, true));
  EXPECT_EQ(got["a.txt"], Entry("a.txt", false, false, true));
  EXPECT_EQ(List("docs", set_)["sub"], Entry("sub", true, false, true));
}

TEST_F(FolderListTest, PathSelectionAndGlobalExcludes) {
  auto set = set_;
  set.BackupFilter.PathSelection = {"-/", "+docs"};
  set.BackupFilter.GlobalExcludeTypes = {"*.tmp"};
  auto got = List("", set);
  // Outside the selection: neither refused by the rules nor selected.
  EXPECT_EQ(got["music"], Entry("music", true, false, false));
  EXPECT_EQ(got["a.txt"], Entry("a.txt", false, false, false));
  EXPECT_EQ(got["docs"], Entry("docs", true, false, true));
  // A global exclude wins whatever the selection says.
  EXPECT_EQ(got["x.tmp"], Entry("x.tmp", false, true, false));
  EXPECT_EQ(List("docs", set)["d.txt"], Entry("d.txt", false, false, true));
}

TEST_F(FolderListTest, HiddenFlagComesFromThePlatform) {
  Write("src/.profile", "x");
  auto got = List("", set_);
  EXPECT_TRUE(got[".profile"].IsHidden);
  EXPECT_FALSE(got["a.txt"].IsHidden);

  std::vector<std::string> asked;
  platform::SetHiddenProbe([&](const char* p) {
    asked.push_back(p);
    return std::string(p).ends_with("/a.txt") ? 1 : -1;
  });
  got = List("", set_);
  EXPECT_TRUE(got["a.txt"].IsHidden);
  EXPECT_FALSE(got[".profile"].IsHidden);  // unreadable counts as not hidden
  EXPECT_NE(std::find(asked.begin(), asked.end(), P("src/a.txt")), asked.end());
}

TEST_F(FolderListTest, AllDrivesAsksByPathBelowTheSourcePath) {
  auto set = set_;
  set.Name = kAllDrivesFsetName;
  // The selection is written in paths below the source path itself.
  set.BackupFilter.PathSelection = {"-/", "+" + P("src/docs").substr(1)};
  auto got = List("", set);
  EXPECT_TRUE(got["docs"].IsPathExcluded);
  EXPECT_FALSE(got["music"].IsPathExcluded);
}

TEST_F(FolderListTest, NothingToListGivesAnEmptyList) {
  auto bad = set_;
  bad.BackupFilter.IncludeTypes = {"(a"};
  struct Case {
    const char* name;
    std::string rel;
    brackwell::backup::spec::Fset set;
    std::string logged;
  } cases[] = {
      {"missing folder", "nowhere", set_, "Failed to list directory"},
      {"filter cannot be built", "", bad, "Failed to create filter handle"},
      {"climbs out of the source", "../", set_, "Failed to list directory"},
      {"climbs out further down", "docs/../../src", set_, "Failed to list directory"},
      {"through a link", "up", set_, "Failed to list directory"},
  };
  stdfs::create_directory_symlink(dir_, P("src/up"));
  for (const auto& c : cases) {
    EXPECT_TRUE(List(c.rel, c.set).empty()) << c.name;
    EXPECT_TRUE(log_->Contains(c.logged)) << c.name;
  }
  // A leading "/" names a folder below the source, as any other path does.
  EXPECT_EQ(List("/docs", set_).count("sub"), 1u);
}

TEST_F(FolderListTest, MimeRulesOverLibmagic) {
  auto set = set_;
  set.BackupFilter.UseMimeFilter = true;
  set.BackupFilter.MimeTypes = {"text/plain"};
  std::ofstream(P("src/pic.png"), std::ios::binary)
      << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  spec::FolderListingRequest base;
  base.MimeConfig.MagicDBPath = "/usr/lib/file";
  auto got = List("", set, &base);
  EXPECT_EQ(got["a.txt"], Entry("a.txt", false, false, true));
  EXPECT_EQ(got["pic.png"], Entry("pic.png", false, true, false));
  EXPECT_EQ(got["docs"], Entry("docs", true, false, true));

  base.MimeConfig.MagicDBPath = P("no-such-db");
  spec::FolderListingRequest req = base;
  req.Fset = set;
  auto l = New(log_, req);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Text().rfind("magicmime.NewMagicPool failed", 0), 0u) << l.error().Text();
}

TEST_F(FolderListTest, DirectoryFilterStopsAtASetWhoseFilterCannotBeBuilt) {
  auto second = set_;
  second.SourcePath = P("src/docs");
  second.BackupFilter.PathSelection = {"-/"};  // the root is admitted all the same
  auto bad = set_;
  bad.SourcePath = P("bad");
  bad.BackupFilter.IncludeTypes = {"(a"};
  directoryFiltering f(log_, {set_, second, bad, set_});
  auto got = f.FilterDirectoryPaths();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (spec::DirpathEntry{P("src"), false}));
  EXPECT_EQ(got[1], (spec::DirpathEntry{P("src/docs"), false}));
  EXPECT_TRUE(log_->Contains("Failed to create filter handle"));

  directoryFiltering none(log_, {});
  EXPECT_FALSE(none.FilterDirectoryPaths().IsNil());
}

class SmapListingTest : public FolderListTest {
 protected:
  void Store(const std::string& set, int rows) {
    stdfs::create_directories(P("cfg/smap"));
    fset::spec::SmapFsetParams p;
    p.ConfigDirPath = P("cfg/smap");
    p.FsetName = set;
    p.ProgressLogger = std::make_shared<storetest::RecordingProgress>();
    std::shared_ptr<fset::spec::Fset> s;
    ASSERT_FALSE(fset::New(log_, p, &s));
    std::vector<fset::spec::Entry> es;
    for (int i = 0; i < rows; ++i) {
      fset::spec::Entry e;
      char name[16];
      std::snprintf(name, sizeof name, "f%04d", i);
      e.Path = name;
      e.Type = types::ObjType::RegularFile;
      es.push_back(e);
    }
    if (!es.empty()) {
      ASSERT_FALSE(s->Insert(es));
    }
    s->Close();
  }
  kit::Error Call(SmapListing& l, const std::string& set, const std::string& cookie, size_t* n, std::string* out,
                  std::string* first = nullptr) {
    spec::FolderListingRequest req;
    req.Fset.Name = set;
    req.ConfigDir = P("cfg");
    req.SmapListingCookie = cookie;
    kit::Slice<spec::SmapEntry> entries;
    kit::Error err = l.ListSmap(req, &entries, out);
    EXPECT_FALSE(entries.IsNil());
    *n = entries.size();
    if (first && !entries.empty()) *first = entries[0].Path;
    return err;
  }
};

TEST_F(SmapListingTest, PagesOfAHundredUnderOneCookie) {
  Store("big", 250);
  Store("even", 100);
  SmapListing l(log_);
  struct Step {
    std::string set, cookie;
    size_t wantN;
    std::string wantCookie, wantFirst;
  } steps[] = {
      {"big", "", 100, "1", "f0000"},      {"big", "1", 100, "1", "f0100"}, {"big", "1", 50, "", "f0200"},
      {"big", "1", 100, "2", "f0000"},  // the ended cookie starts over, with a new number
      {"even", "", 100, "3", "f0000"},     {"even", "3", 0, "", ""},
  };
  for (const auto& s : steps) {
    size_t n = 0;
    std::string cookie, first;
    ASSERT_FALSE(Call(l, s.set, s.cookie, &n, &cookie, &first));
    EXPECT_EQ(n, s.wantN) << s.set << " " << s.cookie;
    EXPECT_EQ(cookie, s.wantCookie) << s.set << " " << s.cookie;
    EXPECT_EQ(first, s.wantFirst) << s.set << " " << s.cookie;
  }
  EXPECT_EQ(l.Open(), 1u);  // cookie 2 goes on
}

TEST_F(SmapListingTest, NamesAndMissingMaps) {
  Store("s", 3);
  Write("cfg/x-smap.db", "not to be opened");
  SmapListing l(log_);
  size_t n = 0;
  std::string cookie;
  kit::Error err = Call(l, "gone", "", &n, &cookie);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "smap doesn't exist for fset: gone");
  // "../x" would name cfg/x-smap.db: refused before any file is opened.
  for (const std::string& bad : {std::string("../x"), std::string("a/b"), std::string("s\0", 2)}) {
    err = Call(l, bad, "", &n, &cookie);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Text().rfind("invalid store file name", 0), 0u) << err.Text();
  }
  EXPECT_EQ(l.Open(), 0u);
  // A cookie never handed out starts a listing.
  ASSERT_FALSE(Call(l, "s", "77", &n, &cookie));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(cookie, "");
}

TEST_F(SmapListingTest, AbandonedListingIsReleasedAndItsCookieRefused) {
  Store("s", 250);
  svctest::FakeClockScope clock;
  SmapListing l(log_);
  size_t n = 0;
  std::string cookie;
  ASSERT_FALSE(Call(l, "s", "", &n, &cookie));
  ASSERT_EQ(cookie, "1");
  clock.fc->Advance(std::chrono::seconds(1000));
  ASSERT_FALSE(Call(l, "s", "", &n, &cookie));  // not idle long enough yet
  ASSERT_EQ(cookie, "2");
  EXPECT_EQ(l.Open(), 2u);
  clock.fc->Advance(std::chrono::seconds(801));
  ASSERT_FALSE(Call(l, "s", "2", &n, &cookie));  // in use: cookie 2 stays fresh
  ASSERT_FALSE(Call(l, "s", "", &n, &cookie));  // a start releases cookie 1
  EXPECT_EQ(cookie, "3");
  EXPECT_EQ(l.Open(), 2u);
  kit::Error err = Call(l, "s", "1", &n, &cookie);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to cache entries: Connection already closed");
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(log_->Contains("Releasing abandoned smap listing"));
}

}  // namespace
}  // namespace folderlist
