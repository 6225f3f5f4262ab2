#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "incrementaldb/incrementaldb.h"
#include "metaio/handlers.h"
#include "screener/test_fixture.h"
#include "svcerror/fs_error.h"
#include "svctest/scripted_changelist.h"

namespace screener::testing {
namespace {

using types::ChType;
using types::ObjType;
namespace stdfs = std::filesystem;

class ChangeListWalk : public ScreenerTest {
 protected:
  void SetUp() override {
    ScreenerTest::SetUp();
    journal = std::make_shared<svctest::ScriptedChangeList>();
    forced = std::make_shared<svctest::ScriptedForceResync>();
  }
  // A first backup by the folder walk, so the state map holds the tree.
  void FirstBackup() {
    Build();
    Drive();
    Close();
  }
  spec::Params JournalParams() {
    auto p = BaseParams();
    p.ChangeListHandle = journal;
    p.WalkerDirLookupCache = utils::NewLookupCache(0);
    p.EstimatorDirLookupCache = utils::NewLookupCache(0);
    return p;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  size_t Lines(const std::string& message) {
    size_t n = 0;
    for (const auto& l : log->Records()) n += l.Get("message") == message;
    return n;
  }
  void Journal(std::vector<std::pair<std::string, ChType>> items) {
    journal->items.clear();
    for (auto& [p, t] : items) journal->items.push_back({p, t, {}});
  }

  std::shared_ptr<svctest::ScriptedChangeList> journal;
  std::shared_ptr<svctest::ScriptedForceResync> forced;
};

TEST_F(ChangeListWalk, DeletionsAcknowledgedBeforeAdditions) {
  Touch("gone");
  Touch("keep", "kept");
  Touch("mod", "1");
  FirstBackup();
  stdfs::remove(P("src/gone"));
  Touch("mod", "22");
  Touch("new");
  Journal({{"gone", ChType::Added}, {"mod", ChType::Modified}, {"new", ChType::Added}, {"tmp", ChType::Added}});
  forced->paths = {"keep"};
  auto p = JournalParams();
  p.ForceResyncHandle = forced;
  p.UseEstimate = true;
  Build(p);
  auto [est, estErr] = s->Estimate();  // fills the store; the walk reuses it
  EXPECT_FALSE(estErr);
  EXPECT_EQ(est.FileDeleted, 2u);
  EXPECT_EQ(est.FileAdded, 1u);  // new; the estimate commits nothing, so keep is unchanged

  bool keepGoneWhenSentAgain = false;
  auto r = Drive([&](spec::Item& i) {
    if (i.RelativePath == "keep" && i.ChType == ChType::Added) keepGoneWhenSentAgain = !Row("keep").has_value();
    i.NewCksum = "ck";
  });
  EXPECT_FALSE(s->GetError()) << s->GetError().Text();
  EXPECT_EQ(Seen(r), (std::vector<std::string>{"Folder:Added:.", "RegularFile:Deleted:keep", "RegularFile:Deleted:gone",
                                               "RegularFile:Added:keep", "RegularFile:Modified:mod",
                                               "RegularFile:Added:new"}));
  EXPECT_TRUE(keepGoneWhenSentAgain);  // the forced deletion was committed before the addition left
  EXPECT_EQ(journal->iterators(), 1);   // once per screener
  EXPECT_EQ(s->GetStats().ScanType, types::ScanType::Incremental);
  EXPECT_FALSE(Row("gone").has_value());
  EXPECT_EQ(Row("mod")->Size, 2u);
  EXPECT_TRUE(Row("keep").has_value());
  EXPECT_TRUE(Row("new").has_value());
  EXPECT_FALSE(Row("tmp").has_value());  // created and removed between the backups: nothing
  EXPECT_TRUE(Failed().empty());
  EXPECT_TRUE(InFlight().empty());
  EXPECT_FALSE(stdfs::exists(P("cfg/7-set1-incremental.db")));  // dropped at the walk's end
  EXPECT_EQ(forced->batchSizes, (std::vector<size_t>{1, 0}));
}

TEST_F(ChangeListWalk, FullScanRequestWalksTheRoot) {
  Touch("a", "same");
  Touch("b", "1");
  FirstBackup();
  Touch("b", "22");
  Touch("c");
  Touch("d/e");
  journal->fullScanRequest = true;
  auto p = JournalParams();
  p.ProcessParent = true;
  Build(p);
  auto r = Drive();
  EXPECT_FALSE(s->GetError()) << s->GetError().Text();
  auto seen = Seen(r);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "Folder:Added:.");
  seen.erase(std::remove_if(seen.begin(), seen.end(), [](const std::string& x) { return x.ends_with(":."); }),
             seen.end());
  // The root's cache entry does not stop a rename target: its contents are walked.
  EXPECT_EQ(Sorted(seen), (std::vector<std::string>{"Folder:Added:d", "RegularFile:Added:c", "RegularFile:Added:d/e",
                                                    "RegularFile:Modified:b"}));
  EXPECT_EQ(journal->cookiesIssued(), std::vector<std::string>{});  // a full-scan request has no cookie
}

TEST_F(ChangeListWalk, RemovedRenameSourceDeletesTheStoredTreeOnce) {
  Touch("old/f1");
  Touch("old/f2");
  FirstBackup();
  stdfs::rename(P("src/old"), P("src/new"));
  Journal({{"old", ChType::RemovedRenameSource}, {"old/f1", ChType::Deleted}, {"new", ChType::AddedRenameTarget}});
  Build(JournalParams());
  auto r = Drive();
  EXPECT_FALSE(s->GetError()) << s->GetError().Text();
  EXPECT_EQ(Seen(r), (std::vector<std::string>{"Folder:Added:.", "RegularFile:Deleted:old/f1",
                                               "RegularFile:Deleted:old/f2", "Folder:Deleted:old", "Folder:Added:new",
                                               "RegularFile:Added:new/f1", "RegularFile:Added:new/f2"}));
  EXPECT_EQ(Lines("Skipping deletion as it will be handled by recursive deletion"), 1u);
  EXPECT_FALSE(Row("old/f1").has_value());
  EXPECT_TRUE(Row("new/f2").has_value());
}

TEST_F(ChangeListWalk, SkipEmptyDirSendsRenameTargetsAndAncestorsOfFiles) {
  stdfs::create_directories(P("src/n1"));
  Touch("r1/f");
  Touch("x/y/f");
  Journal({{"n1", ChType::Added},
           {"r1", ChType::AddedRenameTarget},
           {"x", ChType::Added},
           {"x/y", ChType::Added},
           {"x/y/f", ChType::Added}});
  auto p = JournalParams();
  p.SkipEmptyDir = true;
  Build(p);
  auto r = Drive();
  EXPECT_FALSE(s->GetError()) << s->GetError().Text();
  // n1 is new, empty and only Added: not sent. x and x/y go out as the
  // ancestors of x/y/f, root first, once.
  // r1's contents come from a scan worker and may interleave with x.
  auto seen = Seen(r);
  EXPECT_EQ(Sorted(seen), (std::vector<std::string>{"Folder:Added:.", "Folder:Added:r1", "Folder:Added:x",
                                                    "Folder:Added:x/y", "RegularFile:Added:r1/f",
                                                    "RegularFile:Added:x/y/f"}));
  auto at = [&](const std::string& x) { return std::find(seen.begin(), seen.end(), x) - seen.begin(); };
  EXPECT_LT(at("Folder:Added:x"), at("Folder:Added:x/y"));
  EXPECT_LT(at("Folder:Added:x/y"), at("RegularFile:Added:x/y/f"));
}

TEST_F(ChangeListWalk, PathsLeavingTheSetEndThePopulation) {
  Touch("a");
  struct Case {
    const char* name;
    std::vector<std::string> journal, forced;
    kit::Error batchErr;
    std::string want;
  } cases[] = {
      {"absolute", {"/x"}, {}, nullptr,
       "error populating incremental db: failed to add changelist entries: absolute path '/x' is not allowed from "
       "changelist"},
      {"parent", {"a", "../x"}, {}, nullptr,
       "error populating incremental db: failed to add changelist entries: path '../x' outside the backup set is not "
       "allowed from changelist"},
      {"climbs out", {"a/../../x"}, {}, nullptr,
       "error populating incremental db: failed to add changelist entries: path 'a/../../x' outside the backup set is "
       "not allowed from changelist"},
      {"dot dot", {".."}, {}, nullptr,
       "error populating incremental db: failed to add changelist entries: path '..' outside the backup set is not "
       "allowed from changelist"},
      {"forced absolute", {"a"}, {"/etc/passwd"}, nullptr,
       "error populating incremental db: failed to add force-resync entries: absolute path '/etc/passwd' is not "
       "allowed for force-resync"},
      {"forced parent", {}, {"../x"}, nullptr,
       "error populating incremental db: failed to add force-resync entries: path '../x' outside the backup set is not "
       "allowed for force-resync"},
      {"unreadable change list", {"a"}, {}, kit::New("journal gone"),
       "error populating incremental db: failed to add changelist entries: error from NextBatch: journal gone"},
  };
  for (const auto& c : cases) {
    journal->items.clear();
    for (const auto& j : c.journal) journal->items.push_back({j, ChType::Added, {}});
    journal->batchErr = c.batchErr;
    forced->paths = c.forced;
    auto p = JournalParams();
    p.ForceResyncHandle = forced;
    Build(p);
    auto r = Drive();
    EXPECT_EQ(s->GetError().Text(), c.want) << c.name;
    EXPECT_TRUE(r.items.empty()) << c.name;  // nothing leaves, nothing is committed
    EXPECT_TRUE(InFlight().empty()) << c.name;
    EXPECT_TRUE(checker->OpenedOps().empty()) << c.name;
    Close();
  }
}

TEST_F(ChangeListWalk, StoreFilledOnceWithACookieAfterEveryBatch) {
  rule.ExcludeFolders = {"skipped"};
  for (int i = 0; i < 1200; ++i) {
    journal->items.push_back({(i % 100 ? "f" : "skipped/f") + std::to_string(i), ChType::Modified, {}});
  }
  Build(JournalParams());
  std::string dbPath;
  ASSERT_FALSE(incrementaldb::FilePath(P("cfg"), 7, "set1", &dbPath));
  std::shared_ptr<incrementaldb::spec::IncrementalTree> db;
  ASSERT_FALSE(incrementaldb::New(log, dbPath, incrementaldb::kDefaultConns, &db));
  s->incrementalDB = db;
  ASSERT_FALSE(w->populateIncrementalDB());
  ASSERT_FALSE(s->estimator->populateIncrementalDB());
  EXPECT_EQ(journal->iterators(), 1);
  std::string cookie;
  ASSERT_FALSE(db->GetResumeCookie(&cookie));
  EXPECT_EQ(cookie, "cookie-1200-end");
  EXPECT_EQ(journal->cookiesIssued(), (std::vector<std::string>{"cookie-1000", "cookie-1200", "cookie-1200-end"}));
  auto done = log->Records();
  auto it = std::find_if(done.begin(), done.end(), [](const svctest::LogLine& l) {
    return l.Get("message") == "Done processing the changelist from NextBatch";
  });
  ASSERT_NE(it, done.end());
  EXPECT_EQ(it->Get("ChangeListEntryCount"), "1200");
  EXPECT_EQ(it->Get("LocalStateEntryCount"), "1188");
  EXPECT_EQ(it->Get("InEligibleEntries"), "12");
  std::unique_ptr<incrementaldb::spec::Iterator> adds;
  ASSERT_FALSE(db->GetEntriesForAddModify(&adds));
  std::optional<incrementaldb::spec::Entry> first;
  ASSERT_FALSE(adds->Get(&first));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ChType, ChType::Added);  // Modified is stored as Added
  adds.reset();
  db->Close();
  s->incrementalDB.reset();
  Close();

  // A batch that cannot be read leaves the cookie of the last stored batch.
  ASSERT_FALSE(incrementaldb::New(log, dbPath, incrementaldb::kDefaultConns, &db));
  ASSERT_FALSE(db->ReInit());
  journal->batchErr = kit::New("journal gone");
  journal->failAfterBatches = 1;
  Build(JournalParams());
  s->incrementalDB = db;
  EXPECT_EQ(w->populateIncrementalDB().Text(), "failed to add changelist entries: error from NextBatch: journal gone");
  ASSERT_FALSE(db->GetResumeCookie(&cookie));
  EXPECT_EQ(cookie, "cookie-1000");
  EXPECT_FALSE(s->estimator->populateIncrementalDB());  // done, also after a failure
  db->Close();
}

TEST_F(ChangeListWalk, ProgressLinesFollowTheInterval) {
  for (int i = 0; i < 2500; ++i) forced->paths.push_back("p" + std::to_string(i));
  auto p = JournalParams();
  p.ForceResyncHandle = forced;
  Build(p);
  w->changeListProgressEvery = 1000;
  auto r = Drive();
  EXPECT_FALSE(s->GetError()) << s->GetError().Text();
  EXPECT_EQ(Seen(r), std::vector<std::string>{"Folder:Added:."});  // none of them exists
  EXPECT_EQ(Lines("Fetched deleted entries"), 2u);
  EXPECT_EQ(Lines("Fetched added/modified entries"), 2u);
  EXPECT_EQ(forced->batchSizes.size(), 80u);  // 79 of at most 32, then the end
  EXPECT_TRUE(std::all_of(forced->batchSizes.begin(), forced->batchSizes.end(), [](size_t n) { return n <= 32; }));
}

// Answers every lookup below "deep" with a folder, and a file for the leaf,
// without touching the disk: no real tree can be that deep.
class DeepMeta : public metaio::refMetaIoHandler {
 public:
  std::string leaf;
  std::atomic<int> lookups{0};
  fs::Ret<types::DirEntry> LookupPath(const std::string& rel, bool skipAttrs) override {
    if (rel.rfind("deep", 0) != 0) return metaio::refMetaIoHandler::LookupPath(rel, skipAttrs);
    ++lookups;
    fs::Ret<types::DirEntry> r;
    r.value.Name = rel.substr(rel.rfind('/') + 1);
    r.value.Type = r.value.FileInfo.Type = rel == leaf ? ObjType::RegularFile : ObjType::Folder;
    r.value.FileInfo.Stat.Mtime = 1700000000;
    r.value.DataChangeDetector = "dd";
    r.value.MetaChangeDetector = "md";
    return r;
  }
};

TEST_F(ChangeListWalk, MissingAncestorsOfADeepFileSentRootFirst) {
  constexpr int kDepth = 3000;
  std::string path = "deep";
  std::vector<std::string> want = {"Folder:Added:."};
  for (int i = 1; i < kDepth; ++i) {
    want.push_back("Folder:Added:" + path);
    path += "/d";
  }
  want.push_back("Folder:Added:" + path);
  path += "/f";
  want.push_back("RegularFile:Added:" + path);
  auto meta = std::make_shared<DeepMeta>();
  meta->fs = std::make_shared<linuxfs::LinuxFS>();
  meta->fset = std::make_shared<types::Fset>(set);
  meta->leaf = path;
  Journal({{path, ChType::Added}});
  checker->recordPaths = false;
  auto p = JournalParams();
  p.SkipEmptyDir = true;
  p.MetaHandle = meta;
  Build(p);
  auto r = Drive();
  EXPECT_FALSE(s->GetError()) << s->GetError().Text();
  EXPECT_EQ(Seen(r), want);
  EXPECT_EQ(meta->lookups.load(), kDepth + 1);  // each ancestor once, and the file
  EXPECT_TRUE(Row(path).has_value());
}

class NotExisting : public metaio::refMetaIoHandler {
 public:
  fs::Ret<types::DirEntry> LookupPath(const std::string& rel, bool skipAttrs) override {
    if (rel != "locked") return metaio::refMetaIoHandler::LookupPath(rel, skipAttrs);
    fs::Ret<types::DirEntry> r;
    r.err = kit::New("permission denied");
    r.value.Err = r.err;
    return r;
  }
};

TEST_F(ChangeListWalk, LookupFailuresOtherThanMissingAreRecordedAsFailed) {
  Touch("locked");
  FirstBackup();
  auto meta = std::make_shared<NotExisting>();
  meta->fs = std::make_shared<linuxfs::LinuxFS>();
  meta->fset = std::make_shared<types::Fset>(set);
  Journal({{"locked", ChType::Modified}});
  auto p = JournalParams();
  p.MetaHandle = meta;
  Build(p);
  auto r = Drive();
  EXPECT_EQ(Seen(r), std::vector<std::string>{"Folder:Added:."});
  auto f = Failed();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Path, "locked");
  EXPECT_TRUE(Row("locked").has_value());  // not deleted for a lookup that failed
  EXPECT_TRUE(log->Contains("Error in lookup in changelist walk"));
}

}  // namespace
}  // namespace screener::testing
