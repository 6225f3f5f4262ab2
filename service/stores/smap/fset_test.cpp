#include "smap/fset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "dbconnpool/sqlite.h"
#include "dbconnpool/test_support.h"
#include "smap/dl/dl.h"

namespace {

namespace fs = std::filesystem;
using fset::Error;
using fset::spec::Entry;
using fset::spec::UncommitedEntry;
using types::ObjType;

Entry MakeEntry(const std::string& path, ObjType type = ObjType::RegularFile, uint64_t size = 1) {
  Entry e;
  e.Path = path;
  e.Type = type;
  e.FileID = "id:" + path;
  e.SyncMethod = 3;
  e.MTime = 1700000000;
  e.Size = size;
  e.MetaCD = std::string("\x81\xa1\x61\x01", 4);
  e.DataCD = std::string("\x82\x00\xff", 3);
  return e;
}

UncommitedEntry MakeU(const std::string& path, ObjType type = ObjType::RegularFile,
                      uint8_t stage = 0) {
  UncommitedEntry u;
  u.Path = path;
  u.Type = type;
  u.FailStage = stage;
  return u;
}

// Runs raw SQL against a store file from outside the store.
std::string Raw(const std::string& file, const std::string& sql) {
  sqlite::Db db;
  EXPECT_EQ(db.Open(file, nullptr), sqlite::kOk);
  sqlite::Stmt st;
  if (db.Prepare(sql, false, &st) != sqlite::kOk) return "ERR " + db.ErrMsg();
  std::string out;
  int rc;
  while ((rc = st.Step()) == sqlite::kRow) {
    if (!out.empty()) out += ";";
    for (int c = 0; c < st.ColumnCount(); ++c) out += (c ? "," : "") + st.ColumnBytes(c);
  }
  if (rc != sqlite::kDone) return "ERR " + db.ErrMsg();
  return out;
}

class SmapTest : public ::testing::Test {
 protected:
  std::shared_ptr<fset::spec::Fset> Open(const std::string& name = "set1", bool require_id = false,
                                         Error* err = nullptr) {
    fset::spec::SmapFsetParams p;
    p.ConfigDirPath = dir_.path().string();
    p.FsetName = name;
    p.ProgressLogger = progress_;
    p.RequireFileID = require_id;
    std::shared_ptr<fset::spec::Fset> s;
    Error e = fset::New(logger_.get(), p, &s);
    if (err != nullptr) {
      *err = e;
    } else {
      EXPECT_FALSE(e) << e.Text();
    }
    return s;
  }
  std::string File(const std::string& name = "set1") { return dir_.file(name + "-smap.db"); }

  std::vector<std::string> ListAll(fset::spec::Fset& s, const std::string& folder,
                                   int* fetches = nullptr) {
    std::unique_ptr<fset::spec::Iterator> it;
    EXPECT_FALSE(s.ListDir(folder, &it));
    std::vector<std::string> out;
    for (;;) {
      std::optional<Entry> e;
      Error err = it->Get(&e);
      EXPECT_FALSE(err) << err.Text();
      if (err || !e) break;
      out.push_back(e->Path);
      it->Incr();
    }
    if (fetches != nullptr) *fetches = dynamic_cast<fset::dl::smapIter&>(*it).PageFetches();
    return out;
  }

  storetest::TempDir dir_;
  storetest::FileLogger logger_;
  std::shared_ptr<storetest::RecordingProgress> progress_ =
      std::make_shared<storetest::RecordingProgress>();
};

TEST_F(SmapTest, NewFileHasVersion16AndIsValidOnlyWhenReopened) {
  auto s = Open();
  EXPECT_FALSE(s->IsValid());
  s->Close();
  EXPECT_EQ(Raw(File(), "SELECT version, cookie, updateTS FROM version"), "16,,0");
  s = Open();
  EXPECT_TRUE(s->IsValid());
  s->Close();
  EXPECT_EQ(Raw(File(), "SELECT COUNT(*) FROM version"), "1");
  EXPECT_TRUE(progress_->lines.empty());
}

TEST_F(SmapTest, NeedsProgressLogger) {
  fset::spec::SmapFsetParams p;
  p.ConfigDirPath = dir_.path().string();
  p.FsetName = "x";
  std::shared_ptr<fset::spec::Fset> s;
  EXPECT_EQ(fset::New(logger_.get(), p, &s).Text(), "progress logger can't be nil");
}

TEST_F(SmapTest, OtherVersionIsRefusedAndKept) {
  {
    sqlite::Db db;
    ASSERT_EQ(db.Open(File(), nullptr), sqlite::kOk);
    ASSERT_EQ(db.Exec("CREATE TABLE version (version integer, cookie blob, updateTS integer "
                      "DEFAULT 0); INSERT INTO version (version) VALUES (15);"
                      "CREATE TABLE keepme (a); INSERT INTO keepme VALUES ('precious');"),
              sqlite::kOk);
  }
  Error e;
  auto s = Open("set1", false, &e);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(),
            "failed to initialize fset dl: failed to prepare and validate db: failed to check and "
            "update version: invalid smap db version '15' found");
  EXPECT_EQ(s, nullptr);
  ASSERT_TRUE(fs::exists(File()));
  EXPECT_EQ(Raw(File(), "SELECT version FROM version"), "15");
  EXPECT_EQ(Raw(File(), "SELECT a FROM keepme"), "precious");
  EXPECT_TRUE(progress_->lines.empty());
}

// Damage that SQLite reports with one of the corrupt-file texts.
TEST_F(SmapTest, CorruptFileIsRecreatedAndReported) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* text;
  };
  const Case cases[] = {
      {"not-a-database",
       [](const std::string& f) { storetest::WriteFile(f, std::string(8192, 'x')); },
       "file is not a database"},
      {"schema-page-overwritten",
       [](const std::string& f) {
         {
           sqlite::Db db;
           db.Open(f, nullptr);
           db.Exec("PRAGMA journal_mode=DELETE; CREATE TABLE t (a); CREATE TABLE u (b);");
         }
         std::FILE* fp = std::fopen(f.c_str(), "r+b");
         std::fseek(fp, 100, SEEK_SET);
         std::string junk(3000, '\x07');
         std::fwrite(junk.data(), 1, junk.size(), fp);
         std::fclose(fp);
       },
       "malformed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string name = std::string("c_") + tc.name;
    tc.damage(File(name));
    progress_->lines.clear();
    auto s = Open(name);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->IsValid());
    ASSERT_EQ(progress_->lines.size(), 1u);
    const std::string& line = progress_->lines[0];
    EXPECT_EQ(line.rfind("Failed to init statemap db, dropping and downloading latest smap from "
                         "server. DB file path: " + File(name) + ". Error: failed to prepare and "
                         "validate db: ", 0),
              0u)
        << line;
    EXPECT_NE(line.find(tc.text), std::string::npos) << line;
    bool logged = false;
    for (const auto& l : logger_.Lines()) {
      logged |= l.find("level=info") != std::string::npos &&
                l.find("message=\"Failed to init smap DB, creating a new smap(rebuild "
                       "required)\"") != std::string::npos &&
                l.find("Fset=" + name) != std::string::npos &&
                l.find("Error=") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    ASSERT_FALSE(s->Insert({MakeEntry("a")}));
    std::optional<Entry> got;
    ASSERT_FALSE(s->GetObjectByPath("a", &got));
    EXPECT_TRUE(got.has_value());
    s->Close();
  }
}

TEST_F(SmapTest, MissingFileIDsRecreateOnlyWhenRequired) {
  auto s = Open();
  Entry no_id = MakeEntry("dir/f");
  no_id.FileID.clear();
  Entry root = MakeEntry(".", ObjType::Folder);
  root.FileID.clear();
  ASSERT_FALSE(s->Insert({no_id, root}));
  s->Close();

  s = Open("set1", false);
  EXPECT_TRUE(s->IsValid());
  std::optional<Entry> got;
  ASSERT_FALSE(s->GetObjectByPath("dir/f", &got));
  EXPECT_TRUE(got.has_value());
  s->Close();
  EXPECT_TRUE(progress_->lines.empty());

  s = Open("set1", true);
  EXPECT_FALSE(s->IsValid());
  ASSERT_EQ(progress_->lines.size(), 1u);
  EXPECT_NE(progress_->lines[0].find("invalid database entry: null fileID present in smap"),
            std::string::npos);
  ASSERT_FALSE(s->GetObjectByPath("dir/f", &got));
  EXPECT_FALSE(got.has_value());
  s->Close();

  // Only the root may lack a file id.
  s = Open("set1", true);
  ASSERT_FALSE(s->Insert({root}));
  s->Close();
  s = Open("set1", true);
  EXPECT_TRUE(s->IsValid());
  s->Close();
}

TEST_F(SmapTest, SetNameThatWouldLeaveTheFolderIsRefused) {
  for (const char* name : {"../evil", "a/b", "/abs"}) {
    Error e;
    auto s = Open(name, false, &e);
    ASSERT_TRUE(e) << name;
    EXPECT_NE(e.Text().find("invalid store file name"), std::string::npos);
  }
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "evil-smap.db"));
  // Odd but harmless names stay inside the folder.
  for (const char* name : {"..", "it's 100%", ""}) {
    auto s = Open(name);
    ASSERT_NE(s, nullptr) << name;
    s->Close();
    EXPECT_TRUE(fs::exists(File(name)));
  }
}

TEST_F(SmapTest, EmptyListsPerOperation) {
  auto s = Open();
  EXPECT_EQ(s->Insert({}).Text(), "empty object list for insert/replace");
  EXPECT_EQ(s->AddInFlight({}).Text(), "empty object list for in flight additions");
  EXPECT_FALSE(s->Fail({}));
  EXPECT_FALSE(s->DeleteFailed({}));
  EXPECT_FALSE(s->Done({}));
  EXPECT_FALSE(s->Delete({}));
}

TEST_F(SmapTest, DoneWithUnknownEntryStoresNothingAndKeepsInFlight) {
  auto s = Open();
  ASSERT_FALSE(s->AddInFlight({MakeU("a"), MakeU("b"), MakeU("c")}));
  Error e = s->Done({MakeEntry("a"), MakeEntry("b", ObjType::Unknown), MakeEntry("c")});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "Unknown file type cannot be added to smap");
  std::vector<UncommitedEntry> inflight;
  ASSERT_FALSE(s->ListInFlight(&inflight));
  ASSERT_EQ(inflight.size(), 3u);
  EXPECT_EQ(inflight[0].Path, "c");  // path descending
  EXPECT_EQ(inflight[2].Path, "a");
  EXPECT_TRUE(ListAll(*s, ".").empty());

  ASSERT_FALSE(s->Done({MakeEntry("a"), MakeEntry("c")}));
  ASSERT_FALSE(s->ListInFlight(&inflight));
  ASSERT_EQ(inflight.size(), 1u);
  EXPECT_EQ(inflight[0].Path, "b");
  EXPECT_EQ(ListAll(*s, "."), (std::vector<std::string>{"a", "c"}));
}

TEST_F(SmapTest, InsertOf150WithBad120thKeepsFirstBatch) {
  auto s = Open();
  std::vector<Entry> in;
  for (int i = 0; i < 150; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    in.push_back(MakeEntry(name, i == 119 ? ObjType::Unknown : ObjType::RegularFile));
  }
  Error e = s->Insert(in);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "Unknown file type cannot be added to smap");
  auto listed = ListAll(*s, ".");
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed.front(), "f000");
  EXPECT_EQ(listed.back(), "f099");
}

TEST_F(SmapTest, FailTurnsInFlightIntoFailedAndDoneLeavesIt) {
  auto s = Open();
  ASSERT_FALSE(s->AddInFlight({MakeU("x"), MakeU("y")}));
  ASSERT_FALSE(s->Fail({MakeU("x", ObjType::RegularFile, 2)}));
  ASSERT_FALSE(s->Done({MakeEntry("x"), MakeEntry("y")}));
  std::vector<UncommitedEntry> inflight;
  ASSERT_FALSE(s->ListInFlight(&inflight));
  EXPECT_TRUE(inflight.empty());
  std::unique_ptr<fset::spec::UncommitedEntryIterator> it;
  ASSERT_FALSE(s->ListFailed(&it));
  std::optional<UncommitedEntry> u;
  ASSERT_FALSE(it->Get(&u));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Path, "x");
  EXPECT_EQ(u->FailStage, 2);
  it->Incr();
  ASSERT_FALSE(it->Get(&u));
  EXPECT_FALSE(u.has_value());
  ASSERT_FALSE(s->DeleteFailed({MakeU("x")}));
  ASSERT_FALSE(s->ListFailed(&it));
  ASSERT_FALSE(it->Get(&u));
  EXPECT_FALSE(u.has_value());
}

TEST_F(SmapTest, DeleteRemovesOnlyListedRowsAndInFlight) {
  auto s = Open();
  ASSERT_FALSE(s->Insert({MakeEntry("d", ObjType::Folder), MakeEntry("d/f"), MakeEntry("e")}));
  ASSERT_FALSE(s->AddInFlight({MakeU("d", ObjType::Folder)}));
  ASSERT_FALSE(s->Delete({MakeEntry("d", ObjType::Folder), MakeEntry("e", ObjType::Unknown)}));
  EXPECT_EQ(ListAll(*s, "."), (std::vector<std::string>{"e"}));
  EXPECT_EQ(ListAll(*s, "d"), (std::vector<std::string>{"d/f"}));
  std::vector<UncommitedEntry> inflight;
  ASSERT_FALSE(s->ListInFlight(&inflight));
  EXPECT_TRUE(inflight.empty());
}

TEST_F(SmapTest, ListDirPagesBy128) {
  struct Case {
    int children;
    int fetches;
  };
  for (const Case& tc : {Case{0, 1}, Case{127, 1}, Case{128, 2}, Case{129, 2}, Case{256, 3}}) {
    SCOPED_TRACE(tc.children);
    std::string name = "p" + std::to_string(tc.children);
    auto s = Open(name);
    std::vector<Entry> in;
    for (int i = 0; i < tc.children; ++i) in.push_back(MakeEntry("dir/c" + std::to_string(i)));
    in.push_back(MakeEntry("dir", ObjType::Folder));
    in.push_back(MakeEntry("other/c0"));
    ASSERT_FALSE(s->Insert(in));
    int fetches = 0;
    auto listed = ListAll(*s, "dir", &fetches);
    EXPECT_EQ(static_cast<int>(listed.size()), tc.children);
    EXPECT_EQ(fetches, tc.fetches);
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size());
    s->Close();
  }
}

TEST_F(SmapTest, ListDirSeesRowsWrittenBetweenPages) {
  auto s = Open();
  std::vector<Entry> in;
  for (int i = 0; i < 128; ++i) in.push_back(MakeEntry("a" + std::to_string(1000 + i)));
  ASSERT_FALSE(s->Insert(in));
  std::unique_ptr<fset::spec::Iterator> it;
  ASSERT_FALSE(s->ListDir(".", &it));
  int n = 0;
  std::optional<Entry> e;
  for (; n < 128; ++n) {
    ASSERT_FALSE(it->Get(&e));
    it->Incr();
  }
  ASSERT_FALSE(s->Insert({MakeEntry("z-late"), MakeEntry("a0-early")}));
  ASSERT_FALSE(it->Get(&e));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Path, "z-late");  // behind the cursor only
}

TEST_F(SmapTest, PathsRoundTripByteForByte) {
  auto s = Open();
  const std::string odd[] = {
      "it's", "say \"hi\"", "100%", "a%_b", std::string("\xff\xfe\x80", 3), "x' OR '1'='1",
      "dir with space",
  };
  std::vector<Entry> in;
  std::vector<UncommitedEntry> u;
  for (const auto& n : odd) {
    in.push_back(MakeEntry(n, ObjType::Folder));
    in.push_back(MakeEntry(n + "/" + n));
    u.push_back(MakeU(n + "/" + n));
  }
  ASSERT_FALSE(s->Insert(in));
  ASSERT_FALSE(s->AddInFlight(u));
  for (const auto& n : odd) {
    std::optional<Entry> got;
    ASSERT_FALSE(s->GetObjectByPath(n + "/" + n, &got));
    ASSERT_TRUE(got.has_value()) << n;
    EXPECT_EQ(got->FileID, "id:" + n + "/" + n);
    EXPECT_EQ(ListAll(*s, n), (std::vector<std::string>{n + "/" + n}));
  }
  std::vector<UncommitedEntry> back;
  ASSERT_FALSE(s->ListInFlight(&back));
  std::set<std::string> want, have;
  for (const auto& x : u) want.insert(x.Path);
  for (const auto& x : back) have.insert(x.Path);
  EXPECT_EQ(want, have);
  EXPECT_EQ(ListAll(*s, ".").size(), std::size(odd));
}

TEST_F(SmapTest, GetObjectByPathRootAndAbsent) {
  auto s = Open();
  Entry root = MakeEntry(".", ObjType::Folder);
  ASSERT_FALSE(s->Insert({root, MakeEntry("a")}));
  std::optional<Entry> got;
  ASSERT_FALSE(s->GetObjectByPath(".", &got));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Path, ".");
  EXPECT_EQ(got->Type, ObjType::Folder);
  EXPECT_EQ(got->MetaCD, root.MetaCD);
  EXPECT_EQ(got->DataCD, root.DataCD);
  EXPECT_EQ(got->Size, 1u);
  EXPECT_EQ(got->MTime, 1700000000);
  EXPECT_EQ(got->SyncMethod, 3);
  EXPECT_EQ(Raw(File(), "SELECT quote(parent), name FROM smap WHERE name = '.'"), "'',.");
  EXPECT_EQ(Raw(File(), "SELECT parent FROM smap WHERE name = 'a'"), ".");
  ASSERT_FALSE(s->GetObjectByPath("missing/path", &got));
  EXPECT_FALSE(got.has_value());
}

TEST_F(SmapTest, StatsPerKind) {
  auto s = Open();
  types::FsetStats st;
  ASSERT_FALSE(s->GetStats(&st));
  EXPECT_EQ(st.FileCount + st.FolderCount + st.SpecialFileCount + st.FileSize, 0u);
  ASSERT_FALSE(s->Insert({MakeEntry("f1", ObjType::RegularFile, 10),
                          MakeEntry("f2", ObjType::RegularFile, 32),
                          MakeEntry("d", ObjType::Folder, 4096),
                          MakeEntry("l", ObjType::SoftLinkFile, 7),
                          MakeEntry("p", ObjType::Pipe, 0)}));
  s->Close();
  Raw(File(), "INSERT INTO smap (name, parent, type, size) VALUES ('u', '.', 99, 500)");
  s = Open();
  ASSERT_FALSE(s->GetStats(&st));
  EXPECT_EQ(st.FileCount, 2u);
  EXPECT_EQ(st.FileSize, 42u);
  EXPECT_EQ(st.FolderCount, 1u);
  EXPECT_EQ(st.SpecialFileCount, 2u);
}

// Failed rows are rewritten while they are listed (recovery); every row must
// still come exactly once, path descending.
TEST_F(SmapTest, ListFailedSurvivesRemovalOfListedRows) {
  auto s = Open();
  std::vector<UncommitedEntry> failed;
  for (int i = 0; i < 4200; ++i) failed.push_back(MakeU("p" + std::to_string(100000 + i)));
  ASSERT_FALSE(s->Fail(failed));
  std::unique_ptr<fset::spec::UncommitedEntryIterator> it;
  ASSERT_FALSE(s->ListFailed(&it));
  std::vector<std::string> seen;
  std::vector<UncommitedEntry> handled;
  for (;;) {
    std::optional<UncommitedEntry> u;
    ASSERT_FALSE(it->Get(&u));
    if (!u) break;
    seen.push_back(u->Path);
    handled.push_back(*u);
    if (handled.size() == 300) {  // recovery moves what it listed back in flight
      ASSERT_FALSE(s->DeleteFailed(handled));
      ASSERT_FALSE(s->AddInFlight(handled));
      handled.clear();
    }
    it->Incr();
  }
  ASSERT_EQ(seen.size(), 4200u);
  EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend()));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 4200u);
  EXPECT_EQ(dynamic_cast<fset::dl::tlogIter&>(*it).PageFetches(), 2);
}

TEST_F(SmapTest, ReInitDropAndClose) {
  auto s = Open();
  ASSERT_FALSE(s->Insert({MakeEntry("a")}));
  s->Close();
  s = Open();
  ASSERT_TRUE(s->IsValid());
  ASSERT_FALSE(s->ReInit());
  EXPECT_TRUE(s->IsValid());  // left as it was
  EXPECT_TRUE(ListAll(*s, ".").empty());
  ASSERT_FALSE(s->Insert({MakeEntry("b")}));
  ASSERT_FALSE(s->Drop());
  EXPECT_FALSE(fs::exists(File()));
  std::optional<Entry> got;
  EXPECT_TRUE(s->GetObjectByPath("b", &got));

  auto t = Open("t");
  t->Close();
  Error e = t->Insert({MakeEntry("x")});
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("database is closed"), std::string::npos);
  EXPECT_TRUE(fs::exists(File("t")));
}

TEST_F(SmapTest, ResetBlobFileChecksumAndEmptySmap) {
  auto s = Open();
  EXPECT_FALSE(s->ResetBlobFileChecksum({"a", "g", "r"}));
  auto e = fset::NewEmptySmap();
  EXPECT_FALSE(e->ResetBlobFileChecksum({}));
  EXPECT_TRUE(e->IsValid());
  EXPECT_FALSE(e->Insert({}));
  EXPECT_FALSE(e->Done({MakeEntry("a", ObjType::Unknown)}));
  std::unique_ptr<fset::spec::Iterator> it;
  ASSERT_FALSE(e->ListDir(".", &it));
  std::optional<Entry> got;
  EXPECT_FALSE(it->Get(&got));
  EXPECT_FALSE(got.has_value());
  types::FsetStats st;
  EXPECT_FALSE(e->GetStats(&st));
  EXPECT_EQ(st.FileCount, 0u);
}

}  // namespace

// Eight readers beside the writer on one store: each acknowledged group lands
// whole (one folder per group), and readers never see part of one.
TEST_F(SmapTest, EightReadersBesideTheWriter) {
  fset::spec::SmapFsetParams p;
  p.ConfigDirPath = dir_.path().string();
  p.FsetName = "conc";
  p.NConn = 9;
  p.ProgressLogger = progress_;
  std::shared_ptr<fset::spec::Fset> s;
  ASSERT_FALSE(fset::New(logger_.get(), p, &s));
  constexpr int kGroups = 60, kPerGroup = 200;
  std::atomic<int> written{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      int seen_groups = 0;
      while (seen_groups < kGroups) {
        int upto = written.load();
        for (int g = (r * 7) % std::max(upto, 1); g < upto; g += 3) {
          std::unique_ptr<fset::spec::Iterator> it;
          if (s->ListDir("g" + std::to_string(g), &it)) ++failures;
          int n = 0;
          for (;;) {
            std::optional<Entry> e;
            if (it->Get(&e)) {
              ++failures;
              break;
            }
            if (!e) break;
            ++n;
            it->Incr();
          }
          if (n != kPerGroup) ++failures;
          std::optional<Entry> one;
          if (s->GetObjectByPath("g" + std::to_string(g) + "/f7", &one) || !one) ++failures;
        }
        seen_groups = upto;
      }
    });
  }
  for (int g = 0; g < kGroups; ++g) {
    std::vector<Entry> group;
    std::vector<UncommitedEntry> inflight;
    for (int i = 0; i < kPerGroup; ++i) {
      std::string path = "g" + std::to_string(g) + "/f" + std::to_string(i);
      group.push_back(MakeEntry(path));
      inflight.push_back(MakeU(path));
    }
    ASSERT_FALSE(s->AddInFlight(inflight));
    ASSERT_FALSE(s->Done(group));
    written = g + 1;
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<UncommitedEntry> left;
  ASSERT_FALSE(s->ListInFlight(&left));
  EXPECT_TRUE(left.empty());
  s->Close();
}

namespace {

TEST(SmapPathTest, SplitAndJoin) {
  struct Case {
    const char* path;
    const char* parent;
    const char* name;
    const char* back;  // the path a row reads back as
  };
  const Case cases[] = {
      {"", "", ".", "."},           {".", "", ".", "."},
      {"a", ".", "a", "a"},         {"./a", ".", "a", "a"},
      {"a/b/c", "a/b", "c", "a/b/c"}, {"a//b/", "a", "b", "a/b"},
      {".hidden/x", ".hidden", "x", ".hidden/x"}, {"a/../b", ".", "b", "b"},
  };
  for (const auto& tc : cases) {
    std::string parent, name;
    fset::dl::SplitPath(tc.path, &parent, &name);
    EXPECT_EQ(parent, tc.parent) << tc.path;
    EXPECT_EQ(name, tc.name) << tc.path;
    EXPECT_EQ(fset::dl::JoinPath(parent, name), tc.back) << tc.path;
  }
}

}  // namespace

namespace {

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SmapReadOnlyTest : public SmapTest {
 protected:
  Error OpenRO(std::shared_ptr<fset::spec::Fset>* out) {
    fset::spec::SmapFsetParams p;
    p.ConfigDirPath = dir_.path().string();
    p.FsetName = "set1";
    p.NConn = 2;
    p.ProgressLogger = progress_;
    p.ReadOnly = true;
    return fset::New(logger_.get(), p, out);
  }
  std::set<std::string> Files() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.insert(e.path().filename().string());
    return names;
  }
};

TEST_F(SmapReadOnlyTest, ReadsAndNeverChangesTheFile) {
  auto w = Open();
  ASSERT_FALSE(w->Insert({MakeEntry("a", ObjType::RegularFile, 10)}));
  ASSERT_FALSE(w->Fail({MakeU("b")}));

  std::shared_ptr<fset::spec::Fset> ro;
  ASSERT_FALSE(OpenRO(&ro));
  EXPECT_TRUE(ro->IsValid());
  types::FsetStats st;
  ASSERT_FALSE(ro->GetStats(&st));
  EXPECT_EQ(st.FileCount, 1u);
  EXPECT_EQ(st.FileSize, 10u);
  ASSERT_FALSE(w->Insert({MakeEntry("c", ObjType::RegularFile, 5)}));  // a backup writes beside it
  ASSERT_FALSE(ro->GetStats(&st));
  EXPECT_EQ(st.FileCount, 2u);
  EXPECT_TRUE(ro->Insert({MakeEntry("d")}));
  EXPECT_EQ(ro->Drop().Text(), "smap is open read-only");
  EXPECT_EQ(ro->ReInit().Text(), "smap is open read-only");
  ro->Close();
  w->Close();
  EXPECT_EQ(Raw(File(), "SELECT COUNT(*) FROM smap"), "2");
}

TEST_F(SmapReadOnlyTest, MissingCorruptOrOtherVersionFilesStayAsTheyAre) {
  std::shared_ptr<fset::spec::Fset> ro;
  Error e = OpenRO(&ro);
  ASSERT_TRUE(e);
  EXPECT_EQ(kit::ErrnoOf(e), ENOENT);
  EXPECT_EQ(ro, nullptr);
  EXPECT_TRUE(Files().empty());

  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string want;
  } cases[] = {
      {"not a database", [](const std::string& f) { storetest::WriteFile(f, std::string(8192, 'x')); },
       "failed to initialize fset dl: failed to prepare and validate db: failed to create get query: file is not a "
       "database"},
      {"other version",
       [](const std::string& f) {
         sqlite::Db db;
         ASSERT_EQ(db.Open(f, nullptr), sqlite::kOk);
         ASSERT_EQ(db.Exec("CREATE TABLE version (version integer, cookie blob, updateTS integer DEFAULT 0);"
                           "INSERT INTO version (version) VALUES (15);"),
                   sqlite::kOk);
       },
       "failed to initialize fset dl: failed to prepare and validate db: invalid smap db version '15' found"},
      {"no version row",
       [](const std::string& f) {
         sqlite::Db db;
         ASSERT_EQ(db.Open(f, nullptr), sqlite::kOk);
         ASSERT_EQ(db.Exec("CREATE TABLE version (version integer, cookie blob, updateTS integer DEFAULT 0);"),
                   sqlite::kOk);
       },
       "failed to initialize fset dl: failed to prepare and validate db: smap db version not found"},
  };
  for (const auto& c : cases) {
    fs::remove(File());
    c.make(File());
    const std::string before = Bytes(File());
    const auto files = Files();
    e = OpenRO(&ro);
    EXPECT_EQ(e.Text(), c.want) << c.name;
    EXPECT_EQ(ro, nullptr) << c.name;
    EXPECT_EQ(Bytes(File()), before) << c.name;
    EXPECT_EQ(Files(), files) << c.name;
  }
  EXPECT_TRUE(progress_->lines.empty());
}

}  // namespace
