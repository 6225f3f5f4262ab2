#include "fsetlist/fsetlist.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "dbconnpool/sqlite.h"
#include "dbconnpool/test_support.h"
#include "errors/errors.h"
#include "fsetlist/dl/dl.h"
#include "svctest/capturing_logger.h"
#include "svctest/fake_backup_op.h"
#include "types/msgpack.h"

namespace {

using fsetlist::FsetState;
using fsetlist::spec::Error;
using fsetlist::spec::FsetAttr;
using Fake = svctest::FakeBackupOp;
using FsetPtr = std::shared_ptr<types::Fset>;
using EntryPtr = std::shared_ptr<types::FsetEntry>;

std::string Rule(const std::string& source, types::ContentRule r = {}, bool pending = false) {
  fsetlist::spec::ContentRule c;
  c.SourcePath = source;
  c.BackupContents = std::move(r);
  c.PendingFullScan = pending;
  return *msgpack::Marshal(c);
}

FsetPtr Policy(const std::string& name, const std::string& dest, const std::string& source,
               types::ContentRule r = {}) {
  auto f = std::make_shared<types::Fset>();
  f->Name = name;
  f->DestPath = dest;
  f->SourcePath = source;
  f->IOPath = source;
  f->BackupContents = std::move(r);
  return f;
}

// A set folder on storage as a backup job leaves it.
Fake::ListedObject Folder(const std::string& dest, const std::string& name, const std::string& source,
                          const std::string& extra = "") {
  return {dest, {{"o", name}, {"l", Rule(source)}, {"m", std::string(1, '\x01')}, {"n", "J" + extra},
                 {"p", "S" + extra}, {"k", "K" + extra}}};
}

std::string Raw(const std::string& file, const std::string& sql) {
  sqlite::Db db;
  EXPECT_EQ(db.Open(file, nullptr), sqlite::kOk);
  sqlite::Stmt st;
  if (db.Prepare(sql, false, &st) != sqlite::kOk) return "ERR " + db.ErrMsg();
  std::string out;
  while (st.Step() == sqlite::kRow) {
    if (!out.empty()) out += ";";
    for (int c = 0; c < st.ColumnCount(); ++c) out += (c ? "," : "") + (st.ColumnIsNull(c) ? "NULL" : st.ColumnBytes(c));
  }
  return out;
}

std::map<std::string, std::string> States(const std::vector<EntryPtr>& es) {
  std::map<std::string, std::string> out;
  for (const auto& e : es) {
    out[e->Info().DestPath] = e->IsAdded() ? "Added" : e->IsModified() ? "Modified" : e->IsDeleted() ? "Deleted" : "NoChange";
  }
  return out;
}

class FsetListTest : public ::testing::Test {
 protected:
  std::shared_ptr<fsetlist::spec::FsetList> Open() {
    std::shared_ptr<fsetlist::spec::FsetList> l;
    Error e = fsetlist::New(log_, progress_, dir_.path().string(), 4, &l);
    EXPECT_FALSE(e) << e.Text();
    return l;
  }
  std::shared_ptr<fsetlist::spec::FsetList> OpenCloud(Error* err = nullptr) {
    std::shared_ptr<fsetlist::spec::FsetList> l;
    Error e = fsetlist::NewCloudFsetList(log_, progress_, fake_, &l);
    if (err != nullptr) {
      *err = e;
    } else {
      EXPECT_FALSE(e) << e.Text();
    }
    return l;
  }
  std::string File() { return dir_.file("fsetlist.db"); }
  std::string LocalCookie() { return Raw(File(), "SELECT cookie FROM version"); }

  storetest::TempDir dir_;
  std::shared_ptr<svctest::CapturingLogger> log_ = std::make_shared<svctest::CapturingLogger>();
  std::shared_ptr<storetest::RecordingProgress> progress_ = std::make_shared<storetest::RecordingProgress>();
  std::shared_ptr<Fake> fake_ = Fake::New();
};

// ------------------------------------------------------------ local list

TEST_F(FsetListTest, MissingFileIsRebuiltFromStorageWithANewCookieOnBothSides) {
  const std::string odd = std::string("n'%\xff", 4);
  fake_->ScriptRootListing({{"/", {}}, Folder("/a", "A", "/src/a"), Folder("/" + odd, odd, "/src/" + odd, "2"),
                            {"/.metadata/x", {{"o", "meta"}}}});
  auto l = Open();
  std::vector<EntryPtr> es;
  Error e = l->Reconcile({Policy("A", "/a", "/src/a")}, fake_, &es);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(States(es), (std::map<std::string, std::string>{{"/a", "NoChange"}, {"/" + odd, "Deleted"}}));
  EXPECT_EQ(fake_->OpenPages(), 0);
  EXPECT_EQ(fake_->DoubleDone(), 0);
  ASSERT_EQ(LocalCookie().size(), 8u);
  EXPECT_EQ(fake_->Attr("q"), LocalCookie());
  EXPECT_EQ(Raw(File(), "SELECT name, destPath, bkpContentVer, journalState, snapshotState, cookie FROM fsetlist "
                        "ORDER BY destPath"),
            "A,/a,1,J,S,K;" + odd + ",/" + odd + ",1,J2,S2,K2");
  std::string cookie;
  ASSERT_FALSE(l->GetFsetCookie("/" + odd, &cookie));
  EXPECT_EQ(cookie, "K2");
  EXPECT_TRUE(log_->Contains("message=Skipping metadata fset Path=/.metadata/x"));
  EXPECT_TRUE(log_->Contains("message=Fset list rebuilt successfully with 3 fsets"));
  // The stored previous states reach the policy set.
  auto info = es.back()->Info();
  EXPECT_EQ(info.GetPrevJournalState().str(), "J");
  EXPECT_EQ(info.GetPrevSnapshotState().str(), "S");
  EXPECT_EQ(info.GetPrevSourcePath(), "/src/a");
  l->Close();
}

TEST_F(FsetListTest, CorruptFileIsReplacedAndRebuilt) {
  storetest::WriteFile(File(), std::string(8192, 'x'));
  fake_->ScriptRootListing({{"/", {}}, Folder("/a", "A", "/s")});
  auto l = Open();
  ASSERT_EQ(progress_->lines.size(), 1u);
  EXPECT_EQ(progress_->lines[0],
            "Failed to init fset list dl, dropping and downloading latest fset list from server. DB file path: " + File());
  EXPECT_TRUE(log_->Contains("Failed to init fset list dl, creating a new fset list(rebuild required)"));
  std::vector<EntryPtr> es;
  ASSERT_FALSE(l->Reconcile({}, fake_, &es));
  EXPECT_EQ(States(es), (std::map<std::string, std::string>{{"/a", "Deleted"}}));
  EXPECT_EQ(fake_->Attr("q"), LocalCookie());
  l->Close();
}

TEST_F(FsetListTest, MatchingCookieSkipsTheRebuildButRenewsTheCookie) {
  fake_->ScriptRootListing({{"/", {}}, Folder("/a", "A", "/s")});
  auto l = Open();
  std::vector<EntryPtr> es;
  ASSERT_FALSE(l->Reconcile({}, fake_, &es));
  l->Close();
  const std::string first = LocalCookie();

  // Second job: same file, same storage.
  l = Open();
  ASSERT_FALSE(l->Reconcile({Policy("A", "/a", "/s")}, fake_, &es));
  EXPECT_EQ(fake_->Calls(Fake::Op::ListRootDir), 1);
  EXPECT_EQ(States(es), (std::map<std::string, std::string>{{"/a", "NoChange"}}));
  EXPECT_NE(LocalCookie(), first);
  EXPECT_EQ(fake_->Attr("q"), LocalCookie());

  // Storage holds a cookie the file lacks (a job stopped between the two
  // writes): rebuilt.
  fake_->SetAttr("q", "other");
  ASSERT_FALSE(l->Reconcile({Policy("A", "/a", "/s")}, fake_, &es));
  EXPECT_EQ(fake_->Calls(Fake::Op::ListRootDir), 2);
  EXPECT_TRUE(log_->Contains("message=Fset list cookie mismatch"));
  EXPECT_EQ(fake_->Attr("q"), LocalCookie());
  l->Close();
}

TEST_F(FsetListTest, SetCookieFailureLeavesAMismatchThatTheNextJobRepairs) {
  fake_->ScriptRootListing({{"/", {}}, Folder("/a", "A", "/s")});
  auto l = Open();
  std::vector<EntryPtr> es;
  ASSERT_FALSE(l->Reconcile({}, fake_, &es));
  const std::string before = LocalCookie();
  fake_->Inject(Fake::Op::SetCSetAttr, Fake::Fault::Err(lumarc::NewLumarcError(kit::New("down"), 100095, false), 1));
  Error e = l->Reconcile({}, fake_, &es);
  ASSERT_TRUE(e);
  EXPECT_EQ(LocalCookie(), before);  // storage first: the local file was not touched
  EXPECT_TRUE(log_->Contains("message=Failed to set cset attr"));
  ASSERT_FALSE(l->Reconcile({}, fake_, &es));
  EXPECT_EQ(fake_->Attr("q"), LocalCookie());
  l->Close();
}

TEST_F(FsetListTest, EngineAndAnswerFailuresOfTheCookieRead) {
  fake_->ScriptRootListing({{"/", {}}});
  auto l = Open();
  std::vector<EntryPtr> es;
  ASSERT_FALSE(l->Reconcile({}, fake_, &es));  // the file now has a cookie
  struct Case {
    Fake::Fault fault;
    std::string want;
    int64_t code;
    bool hint;
  } cases[] = {
      {Fake::Fault::Err(lumarc::NewLumarcError(kit::New("net down"), 100095, false)), "net down", 100095, false},
      {Fake::Fault::Err(lumarc::NewLumarcError(kit::New("cancelled"), 100072, true)), "cancelled", 100072, true},
      {Fake::Fault::Err(kit::New("plain")), "data pipeline err translation failed,plain", 0, false},
      {Fake::Fault::Token("tok"), "non empty next page token received", -1, false},
      {Fake::Fault::NoAttrs(), "no attr info found for fsetlist cookie", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    fake_->Inject(Fake::Op::GetCSetAttr, c.fault);
    Error e = l->Reconcile({}, fake_, &es);
    fake_->ClearFaults();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "failed to validate and construct fset list: " + c.want);
    const auto* je = kit::As<errors::Error>(e);
    if (c.code >= 0) {
      ASSERT_NE(je, nullptr);
      EXPECT_EQ(je->Code(), c.code);
      EXPECT_EQ(je->IsAbortable(), c.hint);
    } else {
      EXPECT_EQ(je, nullptr);
    }
  }
  l->Close();
}

TEST_F(FsetListTest, RebuildEdgeCases) {
  auto l = Open();
  std::vector<EntryPtr> es;
  // A folder without "l" or "m": an empty rule of version 1.
  fake_->ScriptRootListing({{"/", {}}, {"/bare", {{"o", "bare"}}}});
  ASSERT_FALSE(l->Reconcile({}, fake_, &es));
  EXPECT_EQ(Raw(File(), "SELECT name, bkpContentVer, journalState, cookie FROM fsetlist"), "bare,1,NULL,NULL");
  EXPECT_TRUE(log_->Contains("Content rule attr version and content rule not found on storage, setting dummy values"));
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0]->Info().SourcePath, "");

  // Refused listings leave the file and storage as they were.
  const std::string cookie = LocalCookie();
  const std::string rows = Raw(File(), "SELECT name FROM fsetlist");
  struct Case {
    std::vector<Fake::ListedObject> listing;
    std::string want;
  } cases[] = {
      {{{"/", {}}, {"/v2", {{"o", "v2"}, {"l", Rule("/s")}, {"m", std::string(1, '\x02')}}}},
       "content rule attr version 2 is not supported"},
      {{{"/", {}}, {"/bad", {{"o", "bad"}, {"l", "\xc1garbage"}, {"m", std::string(1, '\x01')}}}},
       "failed to unmarshal content rule attr buf"},
      {{}, "zero length response from list object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    fake_->ScriptRootListing(c.listing);
    fake_->SetAttr("q", "mismatch");
    Error e = l->Reconcile({}, fake_, &es);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find("failed to rebuild fset list: " + c.want), std::string::npos) << e.Text();
    EXPECT_EQ(fake_->Attr("q"), "mismatch");
    EXPECT_EQ(LocalCookie(), cookie);
    EXPECT_EQ(Raw(File(), "SELECT name FROM fsetlist"), rows);
    EXPECT_EQ(fake_->OpenPages(), 0);
  }
  // Only the root: an empty list.
  fake_->ScriptRootListing({{"/", {}}});
  ASSERT_FALSE(l->Reconcile({}, fake_, &es));
  EXPECT_TRUE(es.empty());
  // The listing fails in the engine: code and hint kept.
  fake_->SetAttr("q", "mismatch");
  fake_->Inject(Fake::Op::ListRootDir, Fake::Fault::Err(lumarc::NewLumarcError(kit::New("list failed"), 100044, true)));
  Error e = l->Reconcile({}, fake_, &es);
  ASSERT_NE(kit::As<errors::Error>(e), nullptr);
  EXPECT_EQ(kit::As<errors::Error>(e)->Code(), 100044);
  EXPECT_TRUE(log_->Contains("message=Error from ListFsets"));
  l->Close();
}

TEST_F(FsetListTest, ReconcileStates) {
  types::ContentRule pendingRule;
  fake_->ScriptRootListing({{"/", {}},
                            Folder("/same", "same", "/s1"),
                            Folder("/moved", "moved", "/old"),
                            Folder("/gone", "gone", "/g"),
                            {"/pending", {{"o", "pending"}, {"l", Rule("/p", {}, true)}, {"m", std::string(1, '\x01')}}},
                            Folder("/rule", "rule", "/r")});
  auto l = Open();
  types::ContentRule more;
  more.ExcludeTypes = {"tmp"};
  std::vector<FsetPtr> policy = {Policy("same", "/same", "/s1"), Policy("moved", "/moved", "/new"),
                                 Policy("pending", "/pending", "/p"), Policy("rule", "/rule", "/r", more),
                                 Policy("new", "/new", "/n")};
  std::vector<EntryPtr> es;
  ASSERT_FALSE(l->Reconcile(policy, fake_, &es));
  ASSERT_EQ(es.size(), 6u);
  EXPECT_TRUE(es[0]->IsDeleted());  // deletions first
  EXPECT_EQ(es[0]->Info().DestPath, "/gone");
  EXPECT_EQ(States(es), (std::map<std::string, std::string>{{"/same", "NoChange"},
                                                            {"/moved", "Modified"},
                                                            {"/gone", "Deleted"},
                                                            {"/pending", "NoChange"},
                                                            {"/rule", "Modified"},
                                                            {"/new", "Added"}}));
  EXPECT_TRUE(es[2]->HasSourcePathChanged());   // moved
  EXPECT_FALSE(es[4]->HasSourcePathChanged());  // rule
  EXPECT_TRUE(es[3]->IsFullScan());             // pending full scan carried over
  EXPECT_TRUE(policy[2]->GetPendingFullScan());
  EXPECT_FALSE(es[1]->IsFullScan());
  EXPECT_EQ(progress_->lines, (std::vector<std::string>{
                                  "Converting to full scan because of source path change for fset: moved",
                                  "Converting to full scan because of policy content change for fset: rule"}));
  // The entry shares the caller's record.
  es[1]->SetIOPath("/snap/s1");
  EXPECT_EQ(policy[0]->IOPath, "/snap/s1");
  l->Close();
}

TEST(ContentRuleTest, Comparison) {
  auto with = [](auto set) {
    types::ContentRule r;
    set(r);
    return r;
  };
  using R = types::ContentRule;
  struct Case {
    const char* name;
    R policy;
    R stored;
    bool modified;
  } cases[] = {
      {"equal", R{}, R{}, false},
      {"nil and empty list", with([](R& r) { r.IncludeTypes = kit::Slice<std::string>::Empty(); }), R{}, false},
      {"reordered", with([](R& r) { r.ExcludeTypes = {"a", "b"}; }), with([](R& r) { r.ExcludeTypes = {"b", "a"}; }), false},
      {"other length", with([](R& r) { r.ExcludeTypes = {"a", "b"}; }), with([](R& r) { r.ExcludeTypes = {"a"}; }), true},
      {"a,a against a,b", with([](R& r) { r.IncludeFolders = {"a", "b"}; }),
       with([](R& r) { r.IncludeFolders = {"a", "a"}; }), true},
      {"a,b against a,a", with([](R& r) { r.IncludeFolders = {"a", "a"}; }),
       with([](R& r) { r.IncludeFolders = {"a", "b"}; }), true},
      {"path selection", with([](R& r) { r.PathSelection = {"x"}; }), R{}, true},
      {"mime types", with([](R& r) { r.MimeTypes = {"x"}; }), R{}, true},
      {"online mail", with([](R& r) { r.OnlineMailExcludes = {"x"}; }), R{}, true},
      {"global excludes", with([](R& r) { r.GlobalExcludeTypes = {"x"}; }), R{}, true},
      {"global folders", with([](R& r) { r.GlobalExcludeFolders = {"x"}; }), R{}, true},
      {"global regex", with([](R& r) { r.GlobalRegex = {"x"}; }), R{}, true},
      {"exclude folders", with([](R& r) { r.ExcludeFolders = {"x"}; }), R{}, true},
      {"case", with([](R& r) { r.CaseInsensitiveIncExc = true; }), R{}, true},
      {"adc", with([](R& r) { r.AdcBaud = true; }), R{}, true},
      {"network paths", with([](R& r) { r.NetworkPathExclusion = true; }), R{}, true},
      {"relative paths", with([](R& r) { r.RelativePathExclusion = true; }), R{}, true},
      {"skip empty", with([](R& r) { r.SkipEmptyFolders = true; }), R{}, true},
      {"data access", with([](R& r) { r.DataAccessAllowed = true; }), R{}, true},
      {"storage account", with([](R& r) { r.FsetAtStorageAccount = true; }), R{}, true},
      {"access tier", with([](R& r) { r.AccessTierPolicy = "hot"; }), R{}, true},
      {"access tier nil and empty", with([](R& r) { r.AccessTierPolicy = kit::Bytes::Empty(); }), R{}, false},
      {"ExcludeTRM turned on", with([](R& r) { r.ExcludeTRM = true; }), R{}, false},
      {"ExcludeTRM turned off", R{}, with([](R& r) { r.ExcludeTRM = true; }), true},
  };
  for (const auto& c : cases) {
    types::Fset p, s;
    p.SourcePath = s.SourcePath = "/src";
    p.BackupContents = c.policy;
    s.BackupContents = c.stored;
    EXPECT_EQ(fsetlist::isFsetModified(p, s), c.modified) << c.name;
  }
  types::Fset p, s;
  p.SourcePath = "/a";
  s.SourcePath = "/b";
  EXPECT_TRUE(fsetlist::isFsetModified(p, s));
}

TEST_F(FsetListTest, UpdateOrInsertMerges) {
  auto l = Open();
  FsetAttr full{"N", "/d", 1, kit::Bytes(Rule("/s")), kit::Bytes("J"), kit::Bytes("S"), kit::Bytes("K")};
  ASSERT_FALSE(l->UpdateOrInsert(full));  // no row: inserted
  EXPECT_TRUE(log_->Contains("message=No row found to update in fsetlist, inserting new "));
  EXPECT_TRUE(l->Insert(full));           // the destination is unique
  const std::string cols = "SELECT name, bkpContentVer, journalState, snapshotState, cookie FROM fsetlist";
  struct Case {
    const char* name;
    FsetAttr rec;
    std::string want;
  } cases[] = {
      {"journal only", {"", "/d", 0, {}, kit::Bytes("J2"), {}, {}}, "N,1,J2,S,K"},
      {"empty cookie clears", {"", "/d", 0, {}, {}, {}, kit::Bytes::Empty()}, "N,1,J2,S,NULL"},
      {"empty name and content keep", {"", "/d", 0, kit::Bytes::Empty(), {}, kit::Bytes("S3"), {}}, "N,1,J2,S3,NULL"},
      {"name and state", {"N2", "/d", 0, {}, {}, kit::Bytes::Empty(), {}}, "N2,1,J2,NULL,NULL"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(l->UpdateOrInsert(c.rec)) << c.name;
    EXPECT_EQ(Raw(File(), cols), c.want) << c.name;
  }
  EXPECT_EQ(l->UpdateOrInsert(FsetAttr{"", "", 0, {}, {}, {}, {}}).Text(), "destPath cannot be empty");
  Error e = l->UpdateOrInsert(FsetAttr{"", "/d", 0, {}, {}, {}, {}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("failed to create update query", 0), 0u);
  std::string cookie = "x";
  ASSERT_FALSE(l->GetFsetCookie("/none", &cookie));
  EXPECT_EQ(cookie, "");
  ASSERT_FALSE(l->Delete("/none"));
  ASSERT_FALSE(l->Delete("/d"));
  EXPECT_EQ(Raw(File(), cols), "");
  EXPECT_FALSE(l->Sync());
  l->Close();
}

TEST_F(FsetListTest, NeedsLoggers) {
  std::shared_ptr<fsetlist::spec::FsetList> l;
  EXPECT_EQ(fsetlist::New(nullptr, progress_, dir_.path().string(), 4, &l).Text(),
            "logger and progress logger cannot be nil");
  EXPECT_EQ(fsetlist::New(log_, nullptr, dir_.path().string(), 4, &l).Text(),
            "logger and progress logger cannot be nil");
}

// ---------------------------------------------------------------- entries

TEST_F(FsetListTest, EntryFullScanTable) {
  auto l = Open();
  struct Case {
    FsetState state;
    bool pending;
    bool setFull;
    bool want;
  } cases[] = {
      {FsetState::Added, false, false, true},    {FsetState::Modified, false, false, true},
      {FsetState::NoChange, false, false, false}, {FsetState::NoChange, true, false, true},
      {FsetState::Deleted, true, false, false},  {FsetState::Deleted, true, true, true},
      {FsetState::NoChange, false, true, true},
  };
  for (const auto& c : cases) {
    auto f = Policy("n", "/d", "/s");
    f->SetPendingFullScan(c.pending);
    EntryPtr e;
    ASSERT_FALSE(fsetlist::NewFsetEntry(f, c.state, fake_, l, false, &e));
    if (c.setFull) e->SetFullScan();
    EXPECT_EQ(e->IsFullScan(), c.want) << int(c.state) << c.pending << c.setFull;
  }
  EntryPtr e;
  EXPECT_EQ(fsetlist::NewFsetEntry(nullptr, FsetState::Added, fake_, l, false, &e).Text(), "fset cannot be nil");
  EXPECT_EQ(fsetlist::NewFsetEntry(Policy("n", "/d", "/s"), FsetState::Added, nullptr, l, false, &e).Text(),
            "data pipeline cannot be nil");
  EXPECT_EQ(fsetlist::NewFsetEntry(Policy("n", "/d", "/s"), FsetState::Added, fake_, nullptr, false, &e).Text(),
            "fset list cannot be nil");
  l->Close();
}

TEST_F(FsetListTest, EntryStoresStatesOnTheFolderAndInTheList) {
  auto l = Open();
  ASSERT_FALSE(l->Insert(FsetAttr{"N", "/d", 1, kit::Bytes(Rule("/s")), kit::Bytes("J"), kit::Bytes("S"), kit::Bytes("K")}));
  EntryPtr e;
  ASSERT_FALSE(fsetlist::NewFsetEntry(Policy("N", "/d", "/s"), FsetState::NoChange, fake_, l, false, &e));
  e->SetPrevMtime(1234);

  // Nil: refused before storage is touched.
  EXPECT_EQ(e->SetSnapState(kit::Bytes::Nil()).Text(), "snapshot state cannot be nil");
  EXPECT_EQ(e->SetJournalState(kit::Bytes::Nil()).Text(), "journal state cannot be nil");
  EXPECT_TRUE(fake_->FolderCalls().empty());

  ASSERT_FALSE(e->SetSnapState(kit::Bytes("S2")));
  ASSERT_FALSE(e->SetJournalState(kit::Bytes::Empty()));  // empty: stored, clearing the old one
  auto calls = fake_->FolderCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/d");
  EXPECT_EQ(calls[0].stat.Mtime, 1234);
  EXPECT_EQ(calls[0].stat.PrevMtime, 1234);
  EXPECT_TRUE(calls[0].skipBatchWait);
  ASSERT_EQ(calls[0].attrs.size(), 1u);
  EXPECT_EQ(calls[0].attrs.at("p").AttrBuf.str(), "S2");
  ASSERT_EQ(calls[1].attrs.count("n"), 1u);
  EXPECT_EQ(calls[1].attrs.at("n").AttrBuf.str(), "");
  EXPECT_EQ(Raw(File(), "SELECT name, journalState, snapshotState, cookie FROM fsetlist"), "N,NULL,S2,K");

  fake_->Inject(Fake::Op::CreateFolderV2, Fake::Fault::Err(lumarc::NewLumarcError(kit::New("nope"), 100030, true)));
  Error err = e->SetSnapState(kit::Bytes("S3"));
  ASSERT_NE(kit::As<errors::Error>(err), nullptr);
  EXPECT_EQ(kit::As<errors::Error>(err)->Code(), 100030);
  EXPECT_EQ(Raw(File(), "SELECT snapshotState FROM fsetlist"), "S2");
  l->Close();
}

// ------------------------------------------------------------ cloud list

TEST_F(FsetListTest, CloudListWithoutStoredValueStartsEmptyAndClean) {
  auto l = OpenCloud();
  // Before Reconcile the list is not open.
  EXPECT_EQ(l->UpdateOrInsert(FsetAttr{"", "/d", 0, {}, kit::Bytes("J"), {}, {}}).Text(), "unexpected fsetlist state: 0");
  std::vector<EntryPtr> es;
  ASSERT_FALSE(l->Reconcile({Policy("A", "/a", "/s"), Policy("B", "/b", "/t")}, fake_, &es));
  EXPECT_EQ(States(es), (std::map<std::string, std::string>{{"/a", "Added"}, {"/b", "Added"}}));
  EXPECT_EQ(fake_->Calls(Fake::Op::ListRootDir), 0);
  // Storage now holds a dirty value.
  fsetlist::spec::FsetListAttr stored;
  ASSERT_FALSE(fsetlist::decodeFsetListAttr(*fake_->Attr("x"), &stored));
  EXPECT_TRUE(stored.Dirty);

  ASSERT_FALSE(l->Insert(FsetAttr{"A", "/a", 1, kit::Bytes(Rule("/s")), {}, {}, {}}));
  EXPECT_EQ(l->Insert(FsetAttr{"A", "/a", 1, kit::Bytes(Rule("/s")), {}, {}, {}}).Text(),
            "fset with destPath '/a' already exists");
  ASSERT_FALSE(l->UpdateOrInsert(FsetAttr{"", "/a", 0, {}, kit::Bytes("J"), {}, kit::Bytes("K")}));
  std::string cookie;
  ASSERT_FALSE(l->GetFsetCookie("/a", &cookie));
  EXPECT_EQ(cookie, "K");
  ASSERT_FALSE(l->Sync());
  ASSERT_FALSE(fsetlist::decodeFsetListAttr(*fake_->Attr("x"), &stored));
  EXPECT_FALSE(stored.Dirty);
  ASSERT_EQ(stored.FsetAttrMap.size(), 1u);
  EXPECT_EQ(stored.FsetAttrMap["/a"].JournalState.str(), "J");
  // Every key written; an empty byte field as nil.
  const std::string x = *fake_->Attr("x");
  EXPECT_NE(x.find("\xa1" "f\xc0"), std::string::npos);
  for (const char* k : {"\xa1" "a", "\xa1" "b", "\xa1" "c"}) EXPECT_NE(x.find(k), std::string::npos);

  const std::string synced = "unexpected fsetlist state: 2";
  EXPECT_EQ(l->UpdateOrInsert(FsetAttr{"", "/a", 0, {}, kit::Bytes("J"), {}, {}}).Text(), synced);
  EXPECT_EQ(l->Delete("/a").Text(), synced);
  EXPECT_EQ(l->GetFsetCookie("/a", &cookie).Text(), synced);
  EXPECT_EQ(l->Sync().Text(), synced);
  EXPECT_EQ(l->Delete("").Text(), "destPath cannot be empty");
}

TEST_F(FsetListTest, CloudDirtyProtocolOverJobs) {
  fake_->ScriptRootListing({{"/", {}}, Folder("/a", "A", "/s")});
  // Job 1 stores the set and syncs.
  {
    auto l = OpenCloud();
    std::vector<EntryPtr> es;
    ASSERT_FALSE(l->Reconcile({Policy("A", "/a", "/s")}, fake_, &es));
    ASSERT_FALSE(l->UpdateOrInsert(FsetAttr{"A", "/a", 1, kit::Bytes(Rule("/s")), {}, {}, {}}));
    ASSERT_FALSE(es[0]->SetJournalState(kit::Bytes("J1")));
    ASSERT_FALSE(l->Sync());
  }
  // Job 2 sees job 1's list and stops before Sync.
  {
    auto l = OpenCloud();
    std::vector<EntryPtr> es;
    ASSERT_FALSE(l->Reconcile({Policy("A", "/a", "/s")}, fake_, &es));
    EXPECT_EQ(States(es), (std::map<std::string, std::string>{{"/a", "NoChange"}}));
    EXPECT_EQ(es[0]->Info().GetPrevJournalState().str(), "J1");
    ASSERT_FALSE(es[0]->SetJournalState(kit::Bytes("J2")));
  }
  EXPECT_EQ(fake_->Calls(Fake::Op::ListRootDir), 0);
  // Job 3 finds the value dirty and rebuilds from the set folders, which
  // carry job 2's journal state.
  {
    auto l = OpenCloud();
    std::vector<EntryPtr> es;
    ASSERT_FALSE(l->Reconcile({Policy("A", "/a", "/s"), Policy("B", "/b", "/t")}, fake_, &es));
    EXPECT_EQ(fake_->Calls(Fake::Op::ListRootDir), 1);
    EXPECT_EQ(fake_->OpenPages(), 0);
    EXPECT_EQ(States(es), (std::map<std::string, std::string>{{"/a", "NoChange"}, {"/b", "Added"}}));
    EXPECT_EQ(es[0]->Info().GetPrevJournalState().str(), "J2");
    ASSERT_FALSE(l->Sync());
  }
}

TEST_F(FsetListTest, CloudValuesThatDoNotReadAreRefusedAndNotOverwritten) {
  fsetlist::spec::FsetListAttr v2;
  v2.Version = 2;
  fsetlist::spec::FsetListAttr badRule;
  badRule.FsetAttrMap["/a"] = FsetAttr{"A", "/a", 1, kit::Bytes("\xc1"), {}, {}, {}};
  struct Case {
    std::string value;
    std::string want;
    bool atCreation;
  } cases[] = {
      {*msgpack::Marshal(v2), "failed to initialize fset list dl: failed to load fsetlist attr: unsupported fsetlist attr version: 2", true},
      {"\x93\x01", "failed to initialize fset list dl: failed to load fsetlist attr: failed to unmarshal fsetlist attr", true},
      {*msgpack::Marshal(badRule), "failed to validate and construct fset list: failed to get local fsetlist cookie: failed to unmarshal content rule attr buf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    fake_->SetAttr("x", c.value);
    const int writes = fake_->Calls(Fake::Op::SetCSetAttr);
    Error e;
    auto l = OpenCloud(&e);
    if (!c.atCreation) {
      ASSERT_FALSE(e) << e.Text();
      std::vector<EntryPtr> es;
      e = l->Reconcile({}, fake_, &es);
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text().rfind(c.want, 0), 0u) << e.Text();
    EXPECT_EQ(fake_->Calls(Fake::Op::SetCSetAttr), writes);
    EXPECT_EQ(fake_->Attr("x"), c.value);
  }
  // Engine failures at load keep code and hint.
  fake_->Inject(Fake::Op::GetCSetAttr, Fake::Fault::Err(lumarc::NewLumarcError(kit::New("x"), 100096, true)));
  Error e;
  OpenCloud(&e);
  ASSERT_NE(kit::As<errors::Error>(e), nullptr);
  EXPECT_EQ(kit::As<errors::Error>(e)->Code(), 100096);
  fake_->Inject(Fake::Op::GetCSetAttr, Fake::Fault::Token("more"));
  OpenCloud(&e);
  EXPECT_EQ(e.Text(), "failed to initialize fset list dl: failed to load fsetlist attr: non empty next page token received");
}

TEST_F(FsetListTest, CloudDirtyWriteFailureKeepsTheListClosed) {
  auto l = OpenCloud();
  fake_->Inject(Fake::Op::SetCSetAttr, Fake::Fault::Err(lumarc::NewLumarcError(kit::New("down"), 100095, false), 1));
  std::vector<EntryPtr> es;
  Error e = l->Reconcile({Policy("A", "/a", "/s")}, fake_, &es);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("failed to sync fsetlist attr"), std::string::npos) << e.Text();
  EXPECT_FALSE(fake_->Attr("x").has_value());
  EXPECT_EQ(l->Sync().Text(), "unexpected fsetlist state: 0");
}

TEST_F(FsetListTest, ConcurrentUpdatesOnEachListKind) {
  fake_->ScriptRootListing({{"/", {}}});
  auto local = Open();
  auto cloud = OpenCloud();
  std::vector<EntryPtr> es;
  ASSERT_FALSE(local->Reconcile({}, fake_, &es));
  ASSERT_FALSE(cloud->Reconcile({}, fake_, &es));
  for (auto& l : {local, cloud}) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          const std::string d = "/s" + std::to_string(i % 5);
          EXPECT_FALSE(l->UpdateOrInsert(FsetAttr{"n" + std::to_string(t), d, 1, kit::Bytes(Rule("/x")),
                                                  kit::Bytes("J" + std::to_string(t)), {}, {}}));
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(Raw(File(), "SELECT COUNT(*) FROM fsetlist"), "5");
  ASSERT_FALSE(cloud->Sync());
  fsetlist::spec::FsetListAttr stored;
  ASSERT_FALSE(fsetlist::decodeFsetListAttr(*fake_->Attr("x"), &stored));
  EXPECT_EQ(stored.FsetAttrMap.size(), 5u);
  local->Close();
}

}  // namespace
