#include "dataio/write_handler.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fs/linuxfs.h"
#include "svctest/capturing_logger.h"
#include "svctest/forwarding_fs.h"
#include "svctest/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using dataio::RestoreObjParams;
using types::ObjType;

class WriteHandlerTest : public svctest::TempDirTest {
 protected:
  dataio::WriteConfig Cfg(const std::string& prefix, const std::string& restorePath, types::FileRestoreOption opt = 1) {
    dataio::WriteConfig c;
    c.BaseDirMap = {{prefix, P("R")}};
    c.RestorePaths = {restorePath};
    c.FileRestoreOption = opt;
    return c;
  }
  std::shared_ptr<dataio::WriteHandler> Handler(dataio::WriteConfig c) {
    auto h = dataio::NewWriteHandler(fs_, log_, std::move(c));
    EXPECT_TRUE(h.ok()) << h.error().Text();
    return h.ok() ? *h : nullptr;
  }
  kit::Error NewErr(dataio::WriteConfig c) {
    auto h = dataio::NewWriteHandler(fs_, log_, std::move(c));
    return h.ok() ? kit::Error() : h.error();
  }
  static RestoreObjParams Obj(const std::string& path, ObjType t = ObjType::RegularFile, int64_t mtime = 1000,
                              uint64_t size = 0, bool resume = false) {
    RestoreObjParams p;
    p.Path = path;
    p.ObjType = t;
    p.Mtime = mtime;
    p.Size = size;
    p.IsResume = resume;
    return p;
  }
  // Prepare, write, commit one file.
  kit::Error WriteFile(dataio::WriteHandler& h, const std::string& path, const std::string& content,
                       kit::Error restoreErr = {}) {
    auto f = h.Prepare(Obj(path, ObjType::RegularFile, 1000, content.size()));
    if (!f.ok()) return f.error();
    auto w = (*f)->WriteAt(content, 0);
    if (w.err) return w.err;
    if (auto e = (*f)->Sync()) return e;
    return (*f)->Commit(restoreErr);
  }
  static std::string Read(const std::string& p) { return svctest::TempDirTest::Read(p); }

  std::shared_ptr<svctest::ForwardingFS> fs_ =
      std::make_shared<svctest::ForwardingFS>(std::make_shared<linuxfs::LinuxFS>());
  std::shared_ptr<svctest::CapturingLogger> log_ = std::make_shared<svctest::CapturingLogger>();
};

TEST_F(WriteHandlerTest, TargetMapping) {
  auto h = Handler(Cfg("/Users/a", "/Users/a/Docs"));
  auto docs = h->Prepare(Obj("/Users/a/Docs", ObjType::Folder));  // folders come first
  ASSERT_TRUE(docs.ok()) << docs.error().Text();
  ASSERT_FALSE((*docs)->Commit({}));
  ASSERT_FALSE(WriteFile(*h, "/Users/a/Docs/x.txt", "hello"));
  EXPECT_EQ(Read(P("R/Docs/x.txt")), "hello");
  EXPECT_FALSE(stdfs::exists(P("R/Docs/x.txt.restored")));
  auto bad = h->Prepare(Obj("/Other/x"));
  EXPECT_EQ(bad.error().Text(), "failed to get target path: base dir not found for path=/Other/x");

  // Upward paths preserved, set folder dropped.
  auto c = Cfg("/Set", "/Set/a/b/c.txt");
  c.PreserveUpwardDirectoryPath = true;
  c.SkipFset = true;
  c.BaseDirMap = {{"/Set", P("U")}};
  auto u = Handler(c);
  EXPECT_TRUE(stdfs::is_directory(P("U/a/b")));
  ASSERT_FALSE(WriteFile(*u, "/Set/a/b/c.txt", "c"));
  EXPECT_EQ(Read(P("U/a/b/c.txt")), "c");
  EXPECT_EQ(dynamic_cast<dataio::WriteHandlerV2&>(*u).GetRestorePathParentsList(),
            (std::vector<std::string>{"/Set/a/b", "/Set/a", "/Set"}));

  // The estimation configuration: no map, restore path "/".
  dataio::WriteConfig est;
  est.RestorePaths = {"/"};
  auto e = Handler(est);
  EXPECT_EQ(e->Prepare(Obj("/x")).error().Text(), "failed to get target path: base dir not found for path=/x");
}

TEST_F(WriteHandlerTest, ConstructionErrors) {
  struct Case {
    const char* name;
    std::function<void(dataio::WriteConfig&)> edit;
    std::string want;
  } cases[] = {
      {"no paths", [](auto& c) { c.RestorePaths.clear(); }, "invalid path prefixes"},
      {"trailing slash", [](auto& c) { c.BaseDirMap = {{"/Users/a/", "/tmp/x"}}; }, "invalid base dir map"},
      {"relative key", [](auto& c) { c.BaseDirMap = {{"Users", "/tmp/x"}}; }, "invalid base dir map"},
      {"empty key", [](auto& c) { c.BaseDirMap = {{"", "/tmp/x"}}; }, "invalid base dir map"},
      {"two parents", [](auto& c) { c.RestorePaths = {"/a/x", "/b/y"}; }, "Invalid restore job paths"},
      {"option 5 without hook", [](auto& c) { c.FileRestoreOption = 5; },
       "encryption param can't be nil for OverwriteAndEncrypt file restore option"},
      {"5001 folders", [](auto& c) { c.NOpenFolder = 5001; }, "NOpenFolder cannot be greater than 5000, got=5001"},
      {"5001 set-stats", [](auto& c) { c.NSetStatAndAttr = 5001; }, "NSetStatAndAttr cannot be greater than 5000, got=5001"},
  };
  for (const auto& c : cases) {
    auto cfg = Cfg("/Users/a", "/Users/a/Docs");
    c.edit(cfg);
    EXPECT_EQ(NewErr(cfg).Text(), c.want) << c.name;
  }
  EXPECT_TRUE(log_->Contains("Invalid prefix, Prefix should not end with '/'"));
  auto ok = Cfg("/", "/Users/a/Docs");
  ok.NOpenFolder = 5000;
  EXPECT_FALSE(NewErr(ok));
}

TEST_F(WriteHandlerTest, PathsThatWouldLeaveTheBaseAreRefused) {
  auto c = Cfg("/Set", "/Set/a");
  c.PreserveUpwardDirectoryPath = true;
  auto h = Handler(c);
  for (const char* p : {"/Set/../../etc/x", "/Set/a/../../../x", "/Set/.."}) {
    auto r = h->Prepare(Obj(p));
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().Text(), std::string("failed to get target path: invalid path=") + p);
  }
  EXPECT_FALSE(h->Prepare(Obj(std::string("/Set/a\0b", 8))).ok());
  EXPECT_FALSE(stdfs::exists(P("etc")));
  EXPECT_FALSE(stdfs::exists("/etc/x"));
}

TEST_F(WriteHandlerTest, NoWritingThroughLinksBelowTheBase) {
  auto h = Handler(Cfg("/S", "/S/top"));
  stdfs::create_directories(P("R/top"));
  stdfs::create_directories(P("outside"));
  // A link in a folder's place.
  stdfs::create_directory_symlink(P("outside"), P("R/top/d"));
  auto r = h->Prepare(Obj("/S/top/d", ObjType::Folder));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("failed to create folder=" + P("R/top/d")), std::string::npos) << r.error().Text();
  // A link two levels above a file.
  auto f = h->Prepare(Obj("/S/top/d/e/f.txt"));
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().Text().find("symbolic link"), std::string::npos) << f.error().Text();
  EXPECT_TRUE(stdfs::is_empty(P("outside")));
  // A link at the temporary name before a resume is not followed.
  Write("victim", "keep");
  stdfs::create_symlink(P("victim"), P("R/top/g.txt.restored"));
  auto g = h->Prepare(Obj("/S/top/g.txt", ObjType::RegularFile, 1, 4, true));
  if (g.ok()) {
    (void)(*g)->WriteAt(std::string("evil"), 0);
    (void)(*g)->Commit(kit::New("stop"));
  }
  EXPECT_EQ(Read(P("victim")), "keep");
}

TEST_F(WriteHandlerTest, RestoreOptions) {
  stdfs::create_directories(P("R/Docs"));
  auto make = [&](types::FileRestoreOption opt) { return Handler(Cfg("/U", "/U/Docs", opt)); };
  // 1: replaced at commit, never looked at.
  Write("R/Docs/t.txt", "old");
  int looks = fs_->Calls("LookupPath");
  ASSERT_FALSE(WriteFile(*make(1), "/U/Docs/t.txt", "new"));
  EXPECT_EQ(Read(P("R/Docs/t.txt")), "new");
  EXPECT_EQ(fs_->Calls("LookupPath"), looks);
  // 2: skipped.
  auto h2 = make(2);
  auto s = h2->Prepare(Obj("/U/Docs/t.txt"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(dynamic_cast<dataio::RestoreFileV2*>(s->get()), nullptr);  // the no-op handle
  EXPECT_EQ((*s)->WriteAt(std::string("12345"), 0).value, 5u);
  EXPECT_FALSE((*s)->Commit({}));
  EXPECT_EQ(Read(P("R/Docs/t.txt")), "new");
  // 4: newer target skipped, equal time restored over.
  auto h4 = make(4);
  struct timespec ts[2] = {{0, UTIME_OMIT}, {2000, 0}};
  ::utimensat(AT_FDCWD, P("R/Docs/t.txt").c_str(), ts, AT_SYMLINK_NOFOLLOW);
  auto skip = h4->Prepare(Obj("/U/Docs/t.txt", ObjType::RegularFile, 1999));
  EXPECT_EQ(dynamic_cast<dataio::RestoreFileV2*>(skip->get()), nullptr);
  auto over = h4->Prepare(Obj("/U/Docs/t.txt", ObjType::RegularFile, 2000, 1));
  ASSERT_NE(dynamic_cast<dataio::RestoreFileV2*>(over->get()), nullptr);
  (void)(*over)->WriteAt(std::string("4"), 0);
  ASSERT_FALSE((*over)->Commit({}));
  EXPECT_EQ(Read(P("R/Docs/t.txt")), "4");
}

TEST_F(WriteHandlerTest, RenameExistingMovesAsideAndBack) {
  stdfs::create_directories(P("R/Docs"));
  Write("R/Docs/target.txt", "orig");
  Write("R/Docs/target.txt.orig", "older");
  auto h = Handler(Cfg("/U", "/U/Docs", 3));
  // A failed restore moves it back.
  ASSERT_FALSE(WriteFile(*h, "/U/Docs/target.txt", "new", kit::New("download failed")));
  EXPECT_EQ(Read(P("R/Docs/target.txt")), "orig");
  EXPECT_FALSE(stdfs::exists(P("R/Docs/target.txt.orig1")));
  EXPECT_FALSE(stdfs::exists(P("R/Docs/target.txt.restored")));
  // So does a commit that fails itself; the temporary file stays for resume.
  auto f = h->Prepare(Obj("/U/Docs/target.txt", ObjType::RegularFile, 1000, 3));
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(stdfs::exists(P("R/Docs/target.txt")));  // moved aside
  (void)(*f)->WriteAt(std::string("new"), 0);
  fs_->Fail("Rename", kit::New("rename refused"), 1);
  kit::Error e = (*f)->Commit({});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "failed to rename target file: rename refused");
  EXPECT_EQ(Read(P("R/Docs/target.txt")), "orig");
  EXPECT_TRUE(stdfs::exists(P("R/Docs/target.txt.restored")));
  // A good restore keeps the original under the first free name.
  ASSERT_FALSE(WriteFile(*h, "/U/Docs/target.txt", "new"));
  EXPECT_EQ(Read(P("R/Docs/target.txt")), "new");
  EXPECT_EQ(Read(P("R/Docs/target.txt.orig1")), "orig");
  EXPECT_EQ(Read(P("R/Docs/target.txt.orig")), "older");
}

TEST_F(WriteHandlerTest, Resume) {
  stdfs::create_directories(P("R/Docs"));
  auto h = Handler(Cfg("/U", "/U/Docs"));
  // Half written by an earlier run: reopened without truncation.
  Write("R/Docs/r.bin", "target");
  Write("R/Docs/r.bin.restored", "abc");
  auto f = h->Prepare(Obj("/U/Docs/r.bin", ObjType::RegularFile, 1, 6, true));
  ASSERT_TRUE(f.ok()) << f.error().Text();
  (void)(*f)->WriteAt(std::string("de"), 3);
  kit::Error e = (*f)->Commit({});
  EXPECT_EQ(e.Text(), "final size mismatch for '" + P("R/Docs/r.bin.restored") + "' want=6, got=5");
  EXPECT_EQ(Read(P("R/Docs/r.bin")), "target");
  f = h->Prepare(Obj("/U/Docs/r.bin", ObjType::RegularFile, 1, 6, true));
  (void)(*f)->WriteAt(std::string("f"), 5);
  ASSERT_FALSE((*f)->Commit({}));
  EXPECT_EQ(Read(P("R/Docs/r.bin")), "abcdef");
  // Neither file: refused. Committed already with the right stats: no-op.
  EXPECT_EQ(h->Prepare(Obj("/U/Docs/none", ObjType::RegularFile, 1, 1, true)).error().Text(),
            "original file and tmp file not present in resume case for file '" + P("R/Docs/none") + "'");
  struct timespec ts[2] = {{0, UTIME_OMIT}, {77, 0}};
  ::utimensat(AT_FDCWD, P("R/Docs/r.bin").c_str(), ts, 0);
  auto done = h->Prepare(Obj("/U/Docs/r.bin", ObjType::RegularFile, 77, 6, true));
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(dynamic_cast<dataio::RestoreFileV2*>(done->get()), nullptr);
  auto older = h->Prepare(Obj("/U/Docs/r.bin", ObjType::RegularFile, 78, 6, true));
  EXPECT_EQ(older.error().Text().rfind("original file '" + P("R/Docs/r.bin") + "' present with older stats", 0), 0u);
}

// Stats given only after the commit: a stop between putting the file in place
// and applying them leaves a target that the resumed run takes as committed,
// and the stats it then gives still land on it.
TEST_F(WriteHandlerTest, AStopBetweenTheCommitAndLaterStatsResumesOntoTheTarget) {
  stdfs::create_directories(P("R/Docs"));
  auto cfg = Cfg("/U", "/U/Docs");
  cfg.AttrRestoreOption = 1;  // times only
  auto first = Handler(cfg);
  auto f = first->Prepare(Obj("/U/Docs/s.bin", ObjType::RegularFile, 1500, 3));
  ASSERT_TRUE(f.ok()) << f.error().Text();
  ASSERT_FALSE((*f)->WriteAt(std::string("abc"), 0).err);
  ASSERT_FALSE((*f)->Commit({}));
  struct stat s {};
  ASSERT_EQ(::stat(P("R/Docs/s.bin").c_str(), &s), 0);
  EXPECT_EQ(s.st_mtim.tv_sec, 1500);  // in place with its time, before any stats were given

  auto again = Handler(cfg);
  auto r = again->Prepare(Obj("/U/Docs/s.bin", ObjType::RegularFile, 1500, 3, true));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_FALSE((*r)->WriteAt(std::string("xyz"), 0).err);
  ASSERT_FALSE((*r)->Commit({}));
  types::Stat st;
  st.Mtime = 1500;
  st.NanoMtime = 1500000000700;
  types::ActiveAttr attr;
  attr.NanoMtime = st.NanoMtime;
  const size_t before = fs_->SetStats().size();
  ASSERT_FALSE((*r)->SetStatAndAttr(&st, &attr, {}));
  ASSERT_EQ(fs_->SetStats().size(), before + 1);
  EXPECT_EQ(fs_->SetStats().back().first, P("R/Docs/s.bin"));
  ASSERT_EQ(::stat(P("R/Docs/s.bin").c_str(), &s), 0);
  EXPECT_EQ(s.st_mtim.tv_nsec, 700);
  EXPECT_EQ(Read(P("R/Docs/s.bin")), "abc");  // the data written before the stop stays
}

TEST_F(WriteHandlerTest, HandleOperations) {
  stdfs::create_directories(P("R"));
  auto cfg = Cfg("/U", "/U/Docs");
  cfg.AttrRestoreOption = 1;  // times only
  auto h = Handler(cfg);
  auto d = h->Prepare(Obj("/U/Docs", ObjType::Folder));
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ((*d)->WriteAt(std::string("x"), 0).err.Text(), "invalid operation");
  EXPECT_EQ((*d)->WriteSpecial(kit::Bytes("x")).Text(), "invalid operation");
  EXPECT_EQ(dynamic_cast<dataio::RestoreFileV2&>(**d).GetCtx().error(), dataio::ErrNotImplemented());
  auto f = h->Prepare(Obj("/U/Docs/a.txt"));
  EXPECT_EQ((*f)->WriteSpecial(kit::Bytes("x")), dataio::ErrNotImplemented());
  EXPECT_EQ((*f)->SetStatAndAttr(nullptr, nullptr, {}).Text(), "stat cannot be nil");
  types::Stat st;
  EXPECT_EQ((*f)->SetStatAndAttr(&st, nullptr, {}).Text(), "attr cannot be nil");
  (void)(*f)->WriteAt(std::string("abc"), 0);
  ASSERT_FALSE((*f)->Commit({}));
  st.Mtime = 1234;
  st.NanoMtime = 1234000000000;
  types::ActiveAttr attr;
  attr.NanoMtime = 1234000000000;
  kit::Error se = (*f)->SetStatAndAttr(&st, &attr, {});
  ASSERT_FALSE(se) << se.Text();
  EXPECT_EQ(fs_->SetStats().back().first, P("R/Docs/a.txt"));
  EXPECT_EQ(fs_->SetStats().back().second.Stat.Mtime, 1234);
  ASSERT_FALSE((*d)->Commit({}));
  EXPECT_TRUE(log_->Contains("semaphoreCount=1"));
}

TEST_F(WriteHandlerTest, SpecialFilesAreCommittedUnderTheirNames) {
  stdfs::create_directories(P("R/Docs"));
  auto h = Handler(Cfg("/U", "/U/Docs"));
  struct Case {
    const char* name;
    ObjType type;
    kit::Bytes payload;
  } cases[] = {{"fifo", ObjType::Pipe, kit::Bytes()},
               {"link", ObjType::SoftLinkFile, kit::Bytes("some/where")},
               {"sock", ObjType::Socket, kit::Bytes()}};
  for (const auto& c : cases) {
    auto f = h->Prepare(Obj(std::string("/U/Docs/") + c.name, c.type));
    ASSERT_TRUE(f.ok()) << c.name;
    EXPECT_EQ((*f)->WriteAt(std::string("x"), 0).err, dataio::ErrNotImplemented());
    ASSERT_FALSE((*f)->WriteSpecial(c.payload)) << c.name;
    ASSERT_FALSE((*f)->Commit({})) << c.name;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(P(std::string("R/Docs/") + c.name + ".restored"))));
  }
  EXPECT_TRUE(stdfs::is_fifo(P("R/Docs/fifo")));
  EXPECT_EQ(stdfs::read_symlink(P("R/Docs/link")), "some/where");
  EXPECT_TRUE(stdfs::is_socket(P("R/Docs/sock")));
}

TEST_F(WriteHandlerTest, ConcurrentWritesOfOneHandle) {
  stdfs::create_directories(P("R/Docs"));
  auto h = Handler(Cfg("/U", "/U/Docs"));
  constexpr int kParts = 16, kLen = 4096;
  auto f = h->Prepare(Obj("/U/Docs/big", ObjType::RegularFile, 1, kParts * kLen));
  ASSERT_TRUE(f.ok());
  std::vector<std::thread> ts;
  std::string want;
  for (int i = 0; i < kParts; ++i) want += std::string(kLen, static_cast<char>('a' + i));
  for (int i = 0; i < kParts; ++i) {
    ts.emplace_back([&, i] {
      EXPECT_FALSE((*f)->WriteAt(std::string_view(want).substr(i * kLen, kLen), i * kLen).err);
    });
  }
  std::thread syncer([&] {
    for (int i = 0; i < 8; ++i) EXPECT_FALSE((*f)->Sync());
  });
  for (auto& t : ts) t.join();
  syncer.join();
  ASSERT_FALSE((*f)->Commit({}));
  EXPECT_EQ(Read(P("R/Docs/big")), want);
}

TEST_F(WriteHandlerTest, FolderOpensStayWithinTheirLimit) {
  auto cfg = Cfg("/U", "/U/Docs");
  cfg.NOpenFolder = 8;
  auto h = Handler(cfg);
  stdfs::create_directories(P("R/Docs"));
  std::vector<std::thread> ts;
  for (int t = 0; t < 32; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < 2000; i += 32) {
        auto d = h->Prepare(Obj("/U/Docs/d" + std::to_string(i), ObjType::Folder));
        ASSERT_TRUE(d.ok()) << d.error().Text();
        EXPECT_FALSE((*d)->Commit({}));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(fs_->Calls("Mkdir"), 2000);
  EXPECT_LE(fs_->MaxInFlight("Mkdir"), 8);
  EXPECT_LE(fs_->MaxInFlight("OpenFolder"), 8);
}

class CountingEncryption : public dataio::Encryption {
 public:
  kit::Error Encrypt(const std::string& p) override {
    paths.push_back(p);
    return {};
  }
  std::vector<std::string> paths;
};

TEST_F(WriteHandlerTest, OverwriteAndEncryptThroughAHook) {
  stdfs::create_directories(P("R/Docs"));
  Write("R/Docs/e.txt", "plain");
  auto enc = std::make_shared<CountingEncryption>();
  auto cfg = Cfg("/U", "/U/Docs", 5);
  cfg.Encryption = enc;
  auto h = Handler(cfg);
  ASSERT_FALSE(WriteFile(*h, "/U/Docs/e.txt", "new"));
  EXPECT_EQ(Read(P("R/Docs/e.txt")), "new");
  EXPECT_TRUE(enc->paths.empty());  // the target was not encrypted on disk
  cfg.FileRestoreOption = 9;
  auto bad = Handler(cfg);
  EXPECT_EQ(bad->Prepare(Obj("/U/Docs/e.txt")).error().Text(),
            "failed to get restore path: Unsupported restore option=9");
}

}  // namespace

// Stats given before the commit (attributes before the data) are kept and
// applied at the commit: a file gets them on its temporary file after the
// last write and before the rename, a folder after its children.
TEST_F(WriteHandlerTest, StatsGivenBeforeTheCommitApplyAtTheCommit) {
  stdfs::create_directories(P("R"));
  auto cfg = Cfg("/U", "/U/Docs");
  cfg.AttrRestoreOption = 1;  // times only
  auto h = Handler(cfg);
  types::Stat st;
  st.Mtime = 1234;
  st.NanoMtime = 1234000000500;
  types::ActiveAttr attr;
  attr.NanoMtime = st.NanoMtime;
  auto d = h->Prepare(Obj("/U/Docs", ObjType::Folder));
  ASSERT_TRUE(d.ok()) << d.error().Text();
  ASSERT_FALSE((*d)->SetStatAndAttr(&st, &attr, {}));
  auto f = h->Prepare(Obj("/U/Docs/a.txt", ObjType::RegularFile, 1234, 3));
  ASSERT_TRUE(f.ok()) << f.error().Text();
  ASSERT_FALSE((*f)->SetStatAndAttr(&st, &attr, {}));
  EXPECT_TRUE(fs_->SetStats().empty());
  ASSERT_FALSE((*f)->WriteAt(std::string("abc"), 0).err);
  ASSERT_FALSE((*f)->Commit({}));
  ASSERT_EQ(fs_->SetStats().size(), 1u);
  EXPECT_EQ(fs_->SetStats()[0].first, P("R/Docs/a.txt.restored"));
  ASSERT_FALSE((*d)->Commit({}));
  ASSERT_EQ(fs_->SetStats().size(), 2u);
  EXPECT_EQ(fs_->SetStats()[1].first, P("R/Docs"));
  for (const char* p : {"R/Docs/a.txt", "R/Docs"}) {
    struct stat s {};
    ASSERT_EQ(::stat(P(p).c_str(), &s), 0) << p;
    EXPECT_EQ(s.st_mtim.tv_sec, 1234) << p;
    EXPECT_EQ(s.st_mtim.tv_nsec, 500) << p;
  }
  EXPECT_EQ(Read(P("R/Docs/a.txt")), "abc");

  // A failed restore discards the file; its kept stats go with it.
  auto g = h->Prepare(Obj("/U/Docs/b.txt"));
  ASSERT_FALSE((*g)->SetStatAndAttr(&st, &attr, {}));
  EXPECT_FALSE((*g)->Commit(kit::New("data failed")));
  EXPECT_EQ(fs_->SetStats().size(), 2u);

  // Stats that cannot be applied fail the commit; the target is not put in place.
  auto k = h->Prepare(Obj("/U/Docs/c.txt"));
  ASSERT_FALSE((*k)->SetStatAndAttr(&st, &attr, {}));
  fs_->Fail("SetStat", kit::New("utimes refused"));
  kit::Error ce = (*k)->Commit({});
  EXPECT_EQ(ce.Text(), "failed to set stats and attrs: utimes refused");
  EXPECT_FALSE(stdfs::exists(P("R/Docs/c.txt")));
}
