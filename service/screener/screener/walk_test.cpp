#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "metaio/handlers.h"
#include "screener/test_fixture.h"
#include "svcerror/fs_error.h"
#include "svctest/null_logger.h"

namespace screener::testing {
namespace {

using types::ChType;
using types::ObjType;
namespace stdfs = std::filesystem;

// The disk handler with scripted listings for chosen folders.
class ScriptedMeta : public metaio::refMetaIoHandler {
 public:
  std::function<std::optional<kit::Result<std::vector<types::DirEntry>>>(const std::string&)> script;
  kit::Result<std::vector<types::DirEntry>> ListDir(const std::string& dir) override {
    if (script) {
      if (auto r = script(dir)) return std::move(*r);
    }
    return metaio::refMetaIoHandler::ListDir(dir);
  }
};

types::DirEntry Dir(const std::string& name) {
  types::DirEntry e;
  e.Name = name;
  e.Type = ObjType::Folder;
  e.FileInfo.Type = ObjType::Folder;
  e.DataChangeDetector = "dd";
  e.MetaChangeDetector = "md";
  return e;
}

types::DirEntry File(const std::string& name) {
  types::DirEntry e = Dir(name);
  e.Type = e.FileInfo.Type = ObjType::RegularFile;
  return e;
}

class ScreenerWalk : public ScreenerTest {
 protected:
  // One backup: the walk driven to its end by the backup-job driver, the idle
  // timer moved on whenever the batcher waits.
  svctest::ScreenerDriver::Report RunWalk(spec::Params p, svctest::ScreenerDriver::Outcome outcome = nullptr) {
    Build(p);
    return Drive(outcome);
  }
  svctest::ScreenerDriver::Report RunWalk() { return RunWalk(BaseParams()); }
  std::shared_ptr<ScriptedMeta> Scripted() {
    auto m = std::make_shared<ScriptedMeta>();
    m->fs = std::make_shared<linuxfs::LinuxFS>();
    m->fset = std::make_shared<types::Fset>(set);
    return m;
  }
};

TEST_F(ScreenerWalk, FullWalkThenNoChangeThenExactlyTheChanges) {
  std::vector<std::string> files;
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 50; ++f) {
      std::string rel = (d % 4 == 0 ? "top" + std::to_string(d) + "/in" : "top" + std::to_string(d)) + "/f" +
                        std::to_string(f);
      Touch(rel, std::string(static_cast<size_t>(f), 'a'));
      files.push_back(rel);
    }
  }
  auto first = RunWalk();
  EXPECT_TRUE(first.doneErrors.empty());
  size_t added = 0, folders = 0;
  for (const auto& i : first.items) {
    EXPECT_EQ(i->ChType, ChType::Added) << i->RelativePath;
    added += i->ObjType == ObjType::RegularFile;
    folders += i->ObjType == ObjType::Folder;
  }
  EXPECT_EQ(added, 1000u);
  EXPECT_EQ(folders, 1u + 20 + 5);
  EXPECT_TRUE(s->GetError().Text().empty());
  EXPECT_TRUE(InFlight().empty());
  for (const auto& f : files) ASSERT_TRUE(Row(f).has_value()) << f;
  EXPECT_EQ(s->GetStats().FileAdded, 1000u);
  Close();

  auto second = RunWalk();
  EXPECT_EQ(Seen(second), std::vector<std::string>{"Folder:Added:."});
  EXPECT_EQ(s->GetStats().FileUnchanged, 1000u);
  Close();

  std::map<std::string, std::string> want;
  for (int k = 0; k < 10; ++k) {
    stdfs::remove(P("src/" + files[k * 97]));
    want[files[k * 97]] = "Deleted";
  }
  for (int k = 0; k < 3; ++k) {  // new sizes
    std::ofstream(P("src/" + files[k * 97 + 1]), std::ios::app) << "more";
    want[files[k * 97 + 1]] = "Modified";
  }
  for (int k = 3; k < 5; ++k) {  // new modification times
    struct utimbuf t{1600000000, 1600000000 + k};
    ASSERT_EQ(::utime(P("src/" + files[k * 97 + 1]).c_str(), &t), 0);
    want[files[k * 97 + 1]] = "Modified";
  }
  ASSERT_EQ(::chmod(P("src/" + files[5]).c_str(), 0600), 0);
  want[files[5]] = "StatModified";
  auto third = RunWalk();
  std::map<std::string, std::string> got;
  for (const auto& i : third.items) {
    if (i->ObjType == ObjType::Folder) {
      // Only the root and folders whose entries changed come.
      bool parentOfChange = i->RelativePath == ".";
      for (const auto& [p, c] : want) parentOfChange |= utils::DirPath(p) == i->RelativePath;
      EXPECT_TRUE(parentOfChange) << i->RelativePath;
      continue;
    }
    got[i->RelativePath] = std::string(types::String(i->ChType));
  }
  EXPECT_EQ(got, want);
  for (int k = 0; k < 10; ++k) EXPECT_FALSE(Row(files[k * 97]).has_value());
}

TEST_F(ScreenerWalk, MergesListingAndRowsInNameOrder) {
  for (const char* n : {"a", "c", "d"}) Touch(n);
  RunWalk();
  Close();
  stdfs::remove(P("src/c"));
  Touch("b");
  std::ofstream(P("src/d"), std::ios::app) << "grown";
  auto r = RunWalk();
  EXPECT_EQ(Seen(r), (std::vector<std::string>{"Folder:Added:.", "RegularFile:Added:b", "RegularFile:Deleted:c",
                                               "RegularFile:Modified:d"}));
  EXPECT_EQ(r.items[3]->OldCksum, "");  // checksums are carried, never stored
  EXPECT_EQ(r.items[3]->Stat.PrevSize, 1u);
}

TEST_F(ScreenerWalk, BadListings) {
  Touch("sub/a");
  Touch("sub/b");
  Touch("bad/x");
  RunWalk();
  Close();
  auto m = Scripted();
  m->script = [&](const std::string& d) -> std::optional<kit::Result<std::vector<types::DirEntry>>> {
    if (d == ".") return std::vector<types::DirEntry>{Dir("bad"), File("dup"), File("dup"), Dir("sub")};
    if (d == "sub") return kit::Result<std::vector<types::DirEntry>>(::errors::NewFsError(kit::NewPathError("open", "sub", ENOENT), 300001));
    if (d == "bad") return kit::Result<std::vector<types::DirEntry>>(kit::New("device gone"));
    return std::nullopt;
  };
  auto p = BaseParams();
  p.MetaHandle = m;
  auto r = RunWalk(p);
  auto seen = Seen(r);
  // A vanished folder: what the map holds under it first, the folder last.
  auto at = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
  EXPECT_LT(at("RegularFile:Deleted:sub/a"), at("Folder:Deleted:sub"));
  EXPECT_LT(at("RegularFile:Deleted:sub/b"), at("Folder:Deleted:sub"));
  EXPECT_LT(at("Folder:Deleted:sub"), static_cast<long>(seen.size()));
  EXPECT_EQ(at("RegularFile:Added:dup"), at("RegularFile:Added:dup"));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "RegularFile:Added:dup"), 1);
  EXPECT_TRUE(log->Contains("duplicate entry found in source list"));
  // Another folder's failure loses only that folder.
  auto f = Failed();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Path, "bad");
  EXPECT_EQ(f[0].FailStage, 1);
  EXPECT_TRUE(s->GetError().Text().empty());
  EXPECT_EQ(s->GetStats().FolderMissed, 1u);
  EXPECT_TRUE(Row("bad/x").has_value());
  Close();

  // The root's failure aborts the walk.
  m->script = [](const std::string& d) -> std::optional<kit::Result<std::vector<types::DirEntry>>> {
    if (d == ".") return kit::Result<std::vector<types::DirEntry>>(kit::New("root unreadable"));
    return std::nullopt;
  };
  r = RunWalk(p);
  EXPECT_EQ(s->GetError().Text(), "root unreadable");
  Close();

  // Out of order and nameless entries abort the screener.
  for (auto [entries, want] : std::vector<std::pair<std::vector<types::DirEntry>, std::string>>{
           {{File("b"), File("")}, "entry of type RegularFile with empty name found in directory ."}}) {
    m->script = [entries](const std::string& d) -> std::optional<kit::Result<std::vector<types::DirEntry>>> {
      if (d == ".") return entries;
      return std::nullopt;
    };
    RunWalk(p);
    EXPECT_EQ(s->GetError().Text(), want);
    Close();
  }
}

TEST_F(ScreenerWalk, DeletedSetSendsContentsBeforeFolders) {
  Touch("a/b/c");
  Touch("a/d");
  Touch("e");
  RunWalk();
  ASSERT_FALSE(smap->AddInFlight({{"a/d", 0, ObjType::RegularFile, {}, {}, {}}}));
  Close();
  deleted = true;
  auto r = RunWalk();
  auto seen = Seen(r);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "RegularFile:Deleted:a/d");  // the in-flight row first
  EXPECT_EQ(seen.back(), "Folder:Deleted:.");
  auto at = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
  EXPECT_LT(at("RegularFile:Deleted:a/b/c"), at("Folder:Deleted:a/b"));
  EXPECT_LT(at("Folder:Deleted:a/b"), at("Folder:Deleted:a"));
  EXPECT_TRUE(s->IsLiveBackup());
  EXPECT_FALSE(Row("e").has_value());
  EXPECT_FALSE(stdfs::exists(P("cfg/7-set1-incremental.db")));
}

TEST_F(ScreenerWalk, DeepChainOnProductionStacks) {
  constexpr int kDepth = 20000;
  auto m = Scripted();
  m->script = [&](const std::string& d) -> std::optional<kit::Result<std::vector<types::DirEntry>>> {
    if (d == ".") return std::vector<types::DirEntry>{Dir("a1"), Dir("a2"), Dir("c")};
    if (d == "a1" || d == "a2") return std::vector<types::DirEntry>{};
    if (getLevel(d) < kDepth) return std::vector<types::DirEntry>{Dir("c")};
    return std::vector<types::DirEntry>{};
  };
  auto p = BaseParams();
  p.MetaHandle = m;
  p.ScanWorkersCount = 1;
  p.Smap = fset::NewEmptySmap();  // rows of 20,000 ever longer paths would only measure SQLite
  p.Logger = std::make_shared<svctest::NullLogger>();  // and keeping their log lines the memory
  checker->recordPaths = false;
  auto r = RunWalk(p);
  EXPECT_EQ(r.items.size(), 3u + kDepth);
  EXPECT_TRUE(s->GetError().Text().empty());
  EXPECT_EQ(s->GetStats().MaxDepth, static_cast<uint64_t>(kDepth + 1));
}

TEST_F(ScreenerWalk, VanishedDeepChainDeletedDeepestFirst) {
  constexpr int kDepth = 3000;
  auto m = Scripted();
  bool gone = false;
  m->script = [&](const std::string& d) -> std::optional<kit::Result<std::vector<types::DirEntry>>> {
    if (d == ".") {
      if (gone) return std::vector<types::DirEntry>{Dir("a1"), Dir("a2")};
      return std::vector<types::DirEntry>{Dir("a1"), Dir("a2"), Dir("c")};
    }
    if (d != "a1" && d != "a2" && getLevel(d) < kDepth) return std::vector<types::DirEntry>{Dir("c")};
    return std::vector<types::DirEntry>{};
  };
  auto p = BaseParams();
  p.MetaHandle = m;
  p.ScanWorkersCount = 1;
  auto r = RunWalk(p);
  ASSERT_EQ(r.items.size(), 3u + kDepth);
  Close();
  gone = true;
  r = RunWalk(p);
  EXPECT_EQ(r.items.size(), 1u + kDepth);
  std::string deepest = "c";
  for (int i = 1; i < kDepth; ++i) deepest += "/c";
  EXPECT_EQ(r.items[1]->RelativePath, deepest);
  EXPECT_EQ(r.items.back()->RelativePath, "c");
  EXPECT_FALSE(Row("c").has_value());
}

// Pages of scripted entries for the root; nothing below it.
class PagedMeta : public metaio::MetaIOHandlerV3 {
 public:
  metaio::refMetaIoHandler disk;
  std::vector<std::vector<types::DirEntry>> pages;
  kit::Result<std::vector<types::DirEntry>> ListDir(const std::string& d) override { return disk.ListDir(d); }
  fs::Ret<types::DirEntry> LookupPath(const std::string& p, bool skip) override { return disk.LookupPath(p, skip); }
  kit::Error SetWalkType(types::WalkType t) override { return disk.SetWalkType(t); }
  kit::Result<metaio::ListDirPagedResponse> ListDirPaged(const metaio::ListDirPagedRequest& req) override {
    metaio::ListDirPagedResponse r;
    if (req.RelDirPath != ".") return r;
    size_t at = req.Token.empty() ? 0 : std::stoul(req.Token.str());
    if (at < pages.size()) r.Entries = pages[at];
    if (at + 1 < pages.size()) r.NextToken = kit::Bytes(std::to_string(at + 1));
    return r;
  }
};

TEST_F(ScreenerWalk, PagedListing) {
  for (const char* n : {"b", "c", "e"}) Touch(n);
  RunWalk();  // rows b, c, e
  Close();
  struct Case {
    const char* name;
    std::vector<std::vector<types::DirEntry>> pages;
    bool v3;
    std::vector<std::string> want;  // items after the root
    std::string err;
  } cases[] = {
      {"pages merged in their order, rows after the last page gone",
       {{File("a"), File("c")}, {File("d")}},
       true,
       {"RegularFile:Added:a", "RegularFile:Deleted:b", "RegularFile:Modified:c", "RegularFile:Added:d",
        "RegularFile:Deleted:e"},
       ""},
      {"order checked across pages", {{File("c")}, {File("a")}}, true, {}, "found source entry in incorrect order, path: [a] prevSourcePath: [c]"},
      {"no paged listing", {}, false, {}, "MetaIOHandlerV3 not implemented"},
  };
  for (const auto& c : cases) {
    auto p = BaseParams();
    p.UsePagedSourceListing = true;
    p.Smap = nullptr;
    if (c.v3) {
      auto m = std::make_shared<PagedMeta>();
      m->disk.fs = std::make_shared<linuxfs::LinuxFS>();
      m->disk.fset = std::make_shared<types::Fset>(set);
      m->pages = c.pages;
      p.MetaHandle = m;
    }
    Build(p);
    // Nothing is acknowledged, so every case starts from the same rows.
    auto r = Drive([](spec::Item& i) { i.Aborted = true; });
    auto seen = Seen(r);
    std::vector<std::string> got;
    for (const auto& x : seen) {
      if (x.find(":.") == std::string::npos) got.push_back(x);
    }
    if (c.err.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_EQ(s->GetError().Text(), c.err) << c.name;
    Close();
  }
}

// The folders sent as empty-folder deletions, in hand-out order.
std::vector<std::string> EmptyDirDeletions(const svctest::ScreenerDriver::Report& r) {
  std::vector<std::string> v;
  for (const auto& i : r.items) {
    if (i->Flag & types::EmptyDir) {
      EXPECT_EQ(i->ChType, ChType::Deleted) << i->RelativePath;
      v.push_back(i->RelativePath);
    }
  }
  return v;
}

TEST_F(ScreenerWalk, EmptyFolderModeDeletesTreesWithoutFiles) {
  stdfs::create_directories(P("src/only/empty"));
  Touch("mixed/f");
  stdfs::create_directories(P("src/mixed/e"));
  Touch("filtered/x.tmp");
  Touch("keep/a/b/file");
  stdfs::create_directories(P("src/keep/a/none"));
  rule.ExcludeTypes = {"*.tmp"};
  auto p = BaseParams();
  p.SkipEmptyDir = true;
  auto r = RunWalk(p);
  EXPECT_TRUE(s->GetError().Text().empty());
  auto gone = EmptyDirDeletions(r);
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::string>{"filtered", "keep/a/none", "mixed/e", "only", "only/empty"}));
  auto seen = Seen(r);
  auto at = [&](const std::string& x) { return std::find(seen.begin(), seen.end(), x) - seen.begin(); };
  // A new empty folder is sent added first; a tree goes deepest first.
  EXPECT_LT(at("Folder:Added:only/empty"), at("Folder:Deleted:only/empty"));
  EXPECT_LT(at("Folder:Deleted:only/empty"), at("Folder:Deleted:only"));
  EXPECT_LT(at("RegularFile:Added:keep/a/b/file"), static_cast<long>(seen.size()));
  EXPECT_LT(at("RegularFile:Added:mixed/f"), static_cast<long>(seen.size()));
  EXPECT_EQ(s->GetStats().EmptyFolders, 5u);
  Close();

  // The root is never deleted, even when nothing is left in it.
  for (const char* d : {"only", "mixed", "filtered", "keep"}) stdfs::remove_all(P("src/" + std::string(d)));
  r = RunWalk(p);
  EXPECT_TRUE(EmptyDirDeletions(r).empty());
  EXPECT_EQ(Seen(r).front(), "Folder:Added:.");
  Close();

  // A folder whose only subfolder fails entry processing is not empty, and a
  // folder whose listing fails is not either.
  auto m = Scripted();
  m->script = [](const std::string& d) -> std::optional<kit::Result<std::vector<types::DirEntry>>> {
    if (d == ".") return std::vector<types::DirEntry>{Dir("p"), Dir("q"), Dir("z")};
    if (d == "p") {
      auto bad = Dir("bad");
      bad.Err = kit::New("unreadable entry");
      return std::vector<types::DirEntry>{bad};
    }
    if (d == "q") return kit::Result<std::vector<types::DirEntry>>(kit::New("device gone"));
    return std::vector<types::DirEntry>{};
  };
  p = BaseParams();
  p.SkipEmptyDir = true;
  p.MetaHandle = m;
  r = RunWalk(p);
  EXPECT_EQ(EmptyDirDeletions(r), (std::vector<std::string>{"z"}));
  EXPECT_TRUE(s->GetError().Text().empty());
}

TEST_F(ScreenerWalk, EmptyFolderModeDeepChainOnProductionStacks) {
  constexpr int kDepth = 20000;
  auto m = Scripted();
  m->script = [&](const std::string& d) -> std::optional<kit::Result<std::vector<types::DirEntry>>> {
    if (d == ".") return std::vector<types::DirEntry>{Dir("a1"), Dir("a2"), Dir("c")};
    if (d == "a1" || d == "a2") return std::vector<types::DirEntry>{};
    if (getLevel(d) < kDepth) return std::vector<types::DirEntry>{Dir("c")};
    return std::vector<types::DirEntry>{};
  };
  auto p = BaseParams();
  p.MetaHandle = m;
  p.ScanWorkersCount = 1;
  p.SkipEmptyDir = true;
  p.Smap = fset::NewEmptySmap();
  p.Logger = std::make_shared<svctest::NullLogger>();
  checker->recordPaths = false;
  auto r = RunWalk(p);
  EXPECT_TRUE(s->GetError().Text().empty());
  ASSERT_EQ(r.items.size(), 3u + kDepth + 2u + kDepth);
  auto gone = EmptyDirDeletions(r);
  ASSERT_EQ(gone.size(), 2u + kDepth);
  EXPECT_EQ(getLevel(gone[2]), kDepth);  // after a1 and a2: the chain deepest first
  EXPECT_EQ(gone.back(), "c");
}

TEST_F(ScreenerWalk, EmptyFolderModeRowReadFailureMidMerge) {
  stdfs::create_directories(P("src/top/p/e"));
  Touch("top/p/x");
  RunWalk();
  Close();
  stdfs::remove(P("src/top/p/x"));  // top/p now holds only an empty folder
  auto failing = BuildFailing();
  s.reset();
  failing->failRowsOf = "top/p";
  failing->rowsErr = kit::New("rows unreadable");
  auto p = BaseParams();
  p.SkipEmptyDir = true;
  p.Smap = failing;
  auto r = RunWalk(p);
  EXPECT_EQ(s->GetError().Text(), "rows unreadable");
  // The folder answers "not empty": neither it nor its parent is deleted.
  auto gone = EmptyDirDeletions(r);
  EXPECT_EQ(std::count(gone.begin(), gone.end(), "top/p"), 0);
  EXPECT_EQ(std::count(gone.begin(), gone.end(), "top"), 0);
  EXPECT_TRUE(Row("top/p").has_value());
}

}  // namespace
}  // namespace screener::testing
