#include "migrationutils/migrationutils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "dbconnpool/sqlite.h"
#include "dbconnpool/test_support.h"
#include "smap/fset.h"
#include "svctest/capturing_logger.h"

namespace {

namespace stdfs = std::filesystem;
using migrationutils::spec::Error;
using types::ObjType;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds an older client's database with plain SQL, as that client left it
// (rollback journal, its own tables).
void MakeOlderDb(const std::string& path, const std::vector<std::string>& sql) {
  sqlite::Db db;
  std::string err;
  ASSERT_EQ(db.Open(path, &err), sqlite::kOk) << err;
  for (const auto& s : sql) ASSERT_EQ(db.Exec(s.c_str()), sqlite::kOk) << s << ": " << db.ErrMsg();
}

class NotExist : public kit::ErrorValue, public types::Existence {
 public:
  std::string Text() const override { return "no such file or directory"; }
  bool IsExist() const override { return false; }
  bool IsNotExist() const override { return true; }
};

// Disk as the upgrade sees it: a path is present with a type, gone, or fails.
class FakeMeta : public metaio::MetaIOHandler {
 public:
  std::map<std::string, ObjType> present;
  std::map<std::string, std::string> failing;
  kit::Result<std::vector<types::DirEntry>> ListDir(const std::string&) override { return kit::New("unused"); }
  ::fs::Ret<types::DirEntry> LookupPath(const std::string& p, bool skipAttrs) override {
    EXPECT_FALSE(skipAttrs);
    ::fs::Ret<types::DirEntry> r;
    if (auto it = present.find(p); it != present.end()) {
      r.value.Name = p;
      r.value.Type = it->second;
    } else if (auto f = failing.find(p); f != failing.end()) {
      r.err = kit::New(f->second);
    } else {
      r.err = kit::Make<NotExist>();
    }
    return r;
  }
  kit::Error SetWalkType(types::WalkType) override { return {}; }
};

struct Tlog {
  std::vector<std::tuple<std::string, ObjType, int>> inflight;  // path, type, stage
  std::vector<std::tuple<std::string, ObjType, int>> failed;
};

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = (dir_.path() / "a" / "b" / "config").string();
    stdfs::create_directories(cfg_);
    fset::spec::SmapFsetParams p;
    p.ConfigDirPath = cfg_;
    p.FsetName = "set";
    p.ProgressLogger = std::make_shared<storetest::RecordingProgress>();
    ASSERT_FALSE(fset::New(log_, p, &smap_));
  }
  void TearDown() override { smap_->Close(); }

  migrationutils::spec::MigrationParams Params(spec::WorkloadType w, const std::string& name = "set") {
    migrationutils::spec::MigrationParams p;
    p.Logger = log_;
    p.OlderSmapFilePathDir = cfg_;
    p.NewSmapHandle = smap_;
    p.FsetName = name;
    p.NConn = 4;
    p.Metaio = meta_;
    p.WorkloadType = w;
    return p;
  }

  Tlog Read() {
    Tlog t;
    std::vector<fset::spec::UncommitedEntry> in;
    EXPECT_FALSE(smap_->ListInFlight(&in));
    for (const auto& u : in) t.inflight.emplace_back(u.Path, u.Type, u.FailStage);
    std::unique_ptr<fset::spec::UncommitedEntryIterator> it;
    EXPECT_FALSE(smap_->ListFailed(&it));
    for (;;) {
      std::optional<fset::spec::UncommitedEntry> u;
      EXPECT_FALSE(it->Get(&u));
      if (!u) break;
      t.failed.emplace_back(u->Path, u->Type, u->FailStage);
      it->Incr();
    }
    std::sort(t.inflight.begin(), t.inflight.end());
    std::sort(t.failed.begin(), t.failed.end());
    return t;
  }

  std::string Corvane(const std::string& path, const std::vector<std::pair<std::string, int64_t>>& logqueue,
                      const std::vector<std::string>* mlog) {
    std::vector<std::string> sql = {"CREATE TABLE logqueue (id integer primary key, path text, mode integer)"};
    for (const auto& [p, m] : logqueue) {
      sql.push_back("INSERT INTO logqueue (path, mode) VALUES (x'" + Hex(p) + "', " + std::to_string(m) + ")");
    }
    if (mlog != nullptr) {
      sql.push_back("CREATE TABLE mlog (path text)");
      for (const auto& p : *mlog) sql.push_back("INSERT INTO mlog VALUES (x'" + Hex(p) + "')");
    }
    MakeOlderDb(path, sql);
    return path;
  }

  static std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
      out += d[c >> 4];
      out += d[c & 15];
    }
    return out;
  }

  storetest::TempDir dir_;
  std::string cfg_;
  std::shared_ptr<svctest::CapturingLogger> log_ = std::make_shared<svctest::CapturingLogger>();
  std::shared_ptr<fset::spec::Fset> smap_;
  std::shared_ptr<FakeMeta> meta_ = std::make_shared<FakeMeta>();
};

TEST_F(UpgradeTest, OlderFilePlacePerWorkload) {
  struct Case {
    spec::WorkloadType w;
    std::string want;
  } cases[] = {
      {0, (dir_.path() / "a" / "b" / "set.db").string()},
      {1, cfg_ + "/set.db"},
      {11, (dir_.path() / "a" / "set.smdb").string()},
      {5, cfg_ + "/set.db"},
  };
  for (const auto& c : cases) {
    std::string got;
    ASSERT_FALSE(migrationutils::olderSmapPath(Params(c.w), &got));
    EXPECT_EQ(got, c.want) << int(c.w);
    // With a trailing separator on the folder, the same place.
    auto p = Params(c.w);
    p.OlderSmapFilePathDir += "/";
    ASSERT_FALSE(migrationutils::olderSmapPath(p, &got));
    EXPECT_EQ(got, c.want) << int(c.w);
  }
}

TEST_F(UpgradeTest, SetNamesThatAreNotOneElementAreRefused) {
  for (const char* bad : {"../set", "a/b", "..", ""}) {
    Error e = migrationutils::DoUpgrade(Params(0, bad));
    ASSERT_TRUE(e) << bad;
    EXPECT_NE(e.Text().find("invalid store file name"), std::string::npos) << e.Text();
  }
  EXPECT_TRUE(Read().inflight.empty());
}

TEST_F(UpgradeTest, MissingOlderFile) {
  EXPECT_FALSE(migrationutils::DoUpgrade(Params(1)));  // NAS: nothing to carry
  EXPECT_TRUE(log_->Contains("message=Older smap file not found"));
  for (spec::WorkloadType w : {0, 11, 5}) {
    Error e = migrationutils::DoUpgrade(Params(w));
    ASSERT_TRUE(e) << int(w);
    EXPECT_NE(e.Text().find("no such file or directory"), std::string::npos) << e.Text();
  }
  EXPECT_TRUE(Read().inflight.empty());
}

TEST_F(UpgradeTest, UnsupportedWorkloadWithAFilePresent) {
  Corvane(cfg_ + "/set.db", {{"a", 0100644}}, nullptr);
  EXPECT_EQ(migrationutils::DoUpgrade(Params(5)).Text(), "unsupported workload type '5'");
}

TEST_F(UpgradeTest, ModeTable) {
  struct Case {
    uint32_t mode;
    ObjType type;
  } cases[] = {{0040755, ObjType::Folder},   {0120777, ObjType::SoftLinkFile}, {0100644, ObjType::RegularFile},
               {0000644, ObjType::RegularFile}, {0010644, ObjType::Unknown},   {0020644, ObjType::Unknown},
               {0060644, ObjType::Unknown},   {0140755, ObjType::Unknown},      {0170000, ObjType::RegularFile}};
  for (const auto& c : cases) EXPECT_EQ(migrationutils::getObjectType(c.mode), c.type) << std::oct << c.mode;
}

TEST_F(UpgradeTest, FileServerCarriesPendingAndMissedItemsAndLeavesTheFileAsItWas) {
  const std::string odd = std::string("q'%\xff", 4);
  std::vector<std::string> mlog = {"m/gone", "m/file", "m/dir", "m/broken", odd};
  const std::string file = Corvane((dir_.path() / "a" / "b" / "set.db").string(),
                                   {{"f", 0100644}, {"d", 0040755}, {"l", 0120777}, {"", 0040755}, {"c", 0020600},
                                    {"p", 0010600}},
                                   &mlog);
  meta_->present = {{"m/file", ObjType::RegularFile}, {"m/dir", ObjType::Folder}, {odd, ObjType::RegularFile}};
  meta_->failing = {{"m/broken", "permission denied"}};
  const std::string before = FileBytes(file);

  Error e = migrationutils::DoUpgrade(Params(0));
  ASSERT_FALSE(e) << e.Text();
  Tlog t = Read();
  using T = std::tuple<std::string, ObjType, int>;
  EXPECT_EQ(t.inflight, (std::vector<T>{{".", ObjType::Folder, 0},
                                        {"d", ObjType::Folder, 0},
                                        {"f", ObjType::RegularFile, 0},
                                        {"l", ObjType::SoftLinkFile, 0}}));
  EXPECT_EQ(t.failed, (std::vector<T>{{"c", ObjType::Unknown, 1},
                                      {"m/broken", ObjType::Unknown, 1},
                                      {"m/dir", ObjType::Folder, 1},
                                      {"m/file", ObjType::RegularFile, 1},
                                      {"p", ObjType::Unknown, 1},
                                      {odd, ObjType::RegularFile, 1}}));
  EXPECT_TRUE(log_->Contains("message=Starting upgrade for FS"));
  EXPECT_TRUE(log_->Contains("Module=migration message=Successfully upgraded tlog Entries=4"));
  EXPECT_TRUE(log_->Contains("Module=migration message=Successfully upgraded mlog Entries=4"));
  EXPECT_TRUE(log_->Contains("Module=migration message=Found empty path in tlog entry"));
  EXPECT_TRUE(log_->Contains("Error=Failed to get disk entry type Path=m/broken Cause=permission denied"));
  EXPECT_EQ(FileBytes(file), before);
  EXPECT_FALSE(stdfs::exists(file + "-wal"));
}

TEST_F(UpgradeTest, NasWithoutMlogTable) {
  const std::string file = Corvane(cfg_ + "/set.db", {{"x", 0100600}}, nullptr);
  const std::string before = FileBytes(file);
  ASSERT_FALSE(migrationutils::DoUpgrade(Params(1)));
  Tlog t = Read();
  EXPECT_EQ(t.inflight.size(), 1u);
  EXPECT_TRUE(t.failed.empty());
  EXPECT_TRUE(log_->Contains("message=MLog table is not present in older smap, skipping mlog upgrade"));
  EXPECT_TRUE(log_->Contains("message=Starting upgrade for NAS"));
  EXPECT_EQ(FileBytes(file), before);
}

TEST_F(UpgradeTest, MissingMetadataHandlerSkipsEveryWorkload) {
  Corvane((dir_.path() / "a" / "b" / "set.db").string(), {{"x", 0100600}}, nullptr);
  Corvane(cfg_ + "/set.db", {{"x", 0100600}}, nullptr);
  MakeOlderDb((dir_.path() / "a" / "set.smdb").string(), {"CREATE TABLE ffqueue (rpath text)"});
  for (spec::WorkloadType w : {0, 1, 11}) {
    auto p = Params(w);
    p.Metaio = nullptr;
    EXPECT_FALSE(migrationutils::DoUpgrade(p)) << int(w);
  }
  EXPECT_TRUE(Read().inflight.empty());
  int skips = 0;
  for (const auto& l : log_->Records()) skips += l.Get("message") == "MetaIO is nil, skipping upgrade as it is a deleted fset";
  EXPECT_EQ(skips, 3);
}

TEST_F(UpgradeTest, EndpointFailedQueue) {
  // Paths keep their elements apart with the byte 0x01.
  const std::string file = (dir_.path() / "a" / "set.smdb").string();
  MakeOlderDb(file, {"CREATE TABLE ffqueue (id integer primary key, rpath text, extra blob)",
                     "INSERT INTO ffqueue (rpath) VALUES (x'" + Hex("d\x01" "f") + "')",
                     "INSERT INTO ffqueue (rpath) VALUES ('gone-but-mapped')",
                     "INSERT INTO ffqueue (rpath) VALUES ('gone')",
                     "INSERT INTO ffqueue (rpath) VALUES ('odd')"});
  meta_->present = {{"d/f", ObjType::RegularFile}};
  meta_->failing = {{"odd", "i/o error"}};
  fset::spec::Entry mapped;
  mapped.Path = "gone-but-mapped";
  mapped.Type = ObjType::Folder;
  ASSERT_FALSE(smap_->Insert({mapped}));
  const std::string before = FileBytes(file);

  ASSERT_FALSE(migrationutils::DoUpgrade(Params(11)));
  using T = std::tuple<std::string, ObjType, int>;
  EXPECT_EQ(Read().failed, (std::vector<T>{{"d/f", ObjType::RegularFile, 1},
                                           {"gone-but-mapped", ObjType::Folder, 1},
                                           {"odd", ObjType::Unknown, 1}}));
  EXPECT_TRUE(log_->Contains("message=Starting upgrade for EndPoint"));
  EXPECT_EQ(FileBytes(file), before);
}

TEST_F(UpgradeTest, BadOlderFilesEndTheUpgradeAndStayAsTheyWere) {
  const std::string place = (dir_.path() / "a" / "b" / "set.db").string();
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;  // text inside the error
    std::string line;  // error line logged
  } cases[] = {
      {"not a database", [&] { storetest::WriteFile(place, std::string(2048, 'z')); },
       "failed to initialize legacy smap dl: failed to create query to check mlog table: file is not a database",
       "Error from corvane smap init"},
      {"no logqueue", [&] { MakeOlderDb(place, {"CREATE TABLE other (x)"}); },
       "failed to get tlog entries: failed to create get query for legacy tlog: no such table: logqueue",
       "Error from tlog upgrade"},
      {"null path", [&] { MakeOlderDb(place, {"CREATE TABLE logqueue (path text, mode integer)",
                                              "INSERT INTO logqueue VALUES (NULL, 33188)"}); },
       "failed to get tlog entries: failed to scan legacy tlog row", "Error from tlog upgrade"},
      {"text mode", [&] { MakeOlderDb(place, {"CREATE TABLE logqueue (path text, mode)",
                                              "INSERT INTO logqueue VALUES ('a', 'rw')"}); },
       "failed to get tlog entries: failed to scan legacy tlog row", "Error from tlog upgrade"},
      {"mode out of range", [&] { MakeOlderDb(place, {"CREATE TABLE logqueue (path text, mode integer)",
                                                      "INSERT INTO logqueue VALUES ('a', 4294967296)"}); },
       "failed to get tlog entries: failed to scan legacy tlog row", "Error from tlog upgrade"},
      {"null mlog path", [&] { MakeOlderDb(place, {"CREATE TABLE logqueue (path text, mode integer)",
                                                   "CREATE TABLE mlog (path text)", "INSERT INTO mlog VALUES (NULL)"}); },
       "failed to get mlog entries: failed to scan legacy mlog row", "Error from mlog upgrade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(place);
    c.make();
    const std::string before = FileBytes(place);
    Error e = migrationutils::DoUpgrade(Params(0));
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find(c.want), std::string::npos) << e.Text();
    EXPECT_TRUE(log_->Contains("Error=" + c.line));
    EXPECT_EQ(FileBytes(place), before);
  }
}

TEST_F(UpgradeTest, EndpointMapLookupFailureEndsTheUpgrade) {
  MakeOlderDb((dir_.path() / "a" / "set.smdb").string(),
              {"CREATE TABLE ffqueue (rpath text)", "INSERT INTO ffqueue VALUES ('gone')"});
  smap_->Close();  // the map's look-up now fails
  Error e = migrationutils::DoUpgrade(Params(11));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("failed to get object by path from smap", 0), 0u) << e.Text();
  EXPECT_TRUE(log_->Contains("Error=Failed to get object by path from smap Path=gone"));
  EXPECT_TRUE(log_->Contains("Error=Error from mlog upgrade"));
}

}  // namespace
