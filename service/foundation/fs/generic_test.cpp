#include "fs/generic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include <gtest/gtest.h>

#include "fs/test_util.h"
#include "svcerror/fs_error.h"

namespace generic {
namespace {

using fs::testing::TempDirTest;

int64_t CodeOf(const kit::Error& e) {
  auto* c = kit::As<types::ErrorCode>(e);
  return c ? c->Code() : -1;
}

TEST(GetFSErrorCode, Table) {
  struct Case {
    int errnum;
    int64_t code;
  } cases[] = {{EPERM, 300004}, {EACCES, 300004}, {ENOENT, 300001}, {EIO, 300003},     {ENXIO, 300003},
               {ENOSPC, 300011}, {ENAMETOOLONG, 300007}, {EEXIST, 300000}, {EOVERFLOW, 300000}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetFSErrorCode(kit::FromErrno(c.errnum)), c.code) << c.errnum;
    // Found anywhere in the chain.
    EXPECT_EQ(GetFSErrorCode(kit::Wrap(kit::NewPathError("open", "/x", c.errnum), "ctx")), c.code) << c.errnum;
  }
  EXPECT_EQ(GetFSErrorCode(kit::New("no number here")), 300000);
  EXPECT_EQ(GetFSErrorCode(nullptr), 300000);
}

// Scripted positional reads: each step returns a count or -errno.
struct Script {
  std::deque<ssize_t> steps;
  std::vector<std::chrono::milliseconds> sleeps;
  ReadHooks hooks{[this](int, void* buf, size_t n, off_t) -> ssize_t {
                    if (steps.empty()) return 0;
                    ssize_t s = steps.front();
                    steps.pop_front();
                    if (s < 0) {
                      errno = static_cast<int>(-s);
                      return -1;
                    }
                    size_t k = std::min(static_cast<size_t>(s), n);
                    std::memset(buf, 'r', k);
                    return static_cast<ssize_t>(k);
                  },
                  [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
};

TEST(ReadRecovery, FillsAfterTransientFaults) {
  Script s;
  s.steps = {-EIO, -EIO, 6};
  std::vector<char> buf(10);
  auto r = ReadRecovery(-1, buf, 0, 4, s.hooks);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, 10u);
  // First re-read immediate, then 10 ms, 20 ms.
  EXPECT_EQ(s.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(10),
                                                               std::chrono::milliseconds(20)}));
}

TEST(ReadRecovery, GivesUpAfterTenAttempts) {
  Script s;
  s.steps = std::deque<ssize_t>(10, -EIO);
  s.steps[3] = 2;
  std::vector<char> buf(100);
  auto r = ReadRecovery(-1, buf, 0, 40, s.hooks);
  EXPECT_EQ(r.value, 42u);
  EXPECT_EQ(r.err.Text(), "failed to read full buffer after 10 retries (read 42/100)");
  EXPECT_EQ(CodeOf(r.err), 300000);
  ASSERT_EQ(s.sleeps.size(), 9u);
  EXPECT_EQ(s.sleeps.back(), std::chrono::milliseconds(2560));
}

TEST(ReadRecovery, EndOfFileMidway) {
  Script s;
  s.steps = {-EIO, 0};
  std::vector<char> buf(10);
  auto r = ReadRecovery(-1, buf, 0, 3, s.hooks);
  EXPECT_EQ(r.value, 3u);
  EXPECT_EQ(r.err.Text(), "unexpected EOF");
  EXPECT_EQ(CodeOf(r.err), 300000);
}

TEST_F(TempDirTest, ReadAtWithInjectedFaultRecovers) {
  std::string p = Write("f", "0123456789");
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int calls = 0;
  ReadHooks hooks{[&](int f, void* b, size_t n, off_t off) -> ssize_t {
                    ++calls;
                    if (calls == 1) return ::pread(f, b, std::min<size_t>(n, 4), off);  // short read
                    if (calls == 2) {
                      errno = EIO;
                      return -1;
                    }
                    return ::pread(f, b, n, off);
                  },
                  [](std::chrono::milliseconds) {}};
  refFile file(fd, p, 0, hooks);
  std::vector<char> buf(10);
  auto r = file.ReadAt(buf, 0);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "0123456789");
  EXPECT_FALSE(file.Close());
}

TEST_F(TempDirTest, ReadAtAndEndOfFile) {
  RefFs fsys;
  auto f = fsys.Open(Write("f", "abcdef"));
  ASSERT_TRUE(f.ok());
  std::vector<char> buf(4);
  auto r = (*f)->ReadAt(buf, 1);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(buf.data(), 4), "bcde");
  r = (*f)->ReadAt(buf, 4);
  EXPECT_EQ(r.value, 2u);
  EXPECT_TRUE(IsEOF(r.err));
  EXPECT_EQ(CodeOf(r.err), 300000);
  r = (*f)->ReadAt(buf, 100);
  EXPECT_EQ(r.value, 0u);
  EXPECT_TRUE(IsEOF(r.err));
  EXPECT_FALSE((*f)->Close());
  EXPECT_TRUE((*f)->Close());  // a closed handle is not used again
}

TEST_F(TempDirTest, CreateKeepsExistingContent) {
  RefFs fsys;
  std::string p = Write("f", "0123456789");
  auto f = fsys.Create(p);
  ASSERT_TRUE(f.ok());
  auto w = (*f)->WriteAt(std::string_view("AB"), 3);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.value, 2u);
  EXPECT_FALSE((*f)->Sync());
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ(Read(p), "012AB56789");
  auto created = fsys.Create(P("new"));
  ASSERT_TRUE(created.ok());
  EXPECT_EQ((*created)->Name(), P("new"));
  struct stat st {};
  ASSERT_EQ(::stat(P("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(TempDirTest, OpenAndCreateNeverFollowAFinalLink) {
  RefFs fsys;
  std::string target = Write("target", "secret");
  ASSERT_EQ(::symlink("target", P("l").c_str()), 0);
  auto o = fsys.Open(P("l"));
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(kit::ErrnoOf(o.error()), ELOOP);
  auto c = fsys.Create(P("l"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(kit::ErrnoOf(c.error()), ELOOP);
  EXPECT_EQ(Read(target), "secret");
  // Links in the middle of a path are still walked.
  ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
  Write("d/f", "inner");
  ASSERT_EQ(::symlink("d", P("dl").c_str()), 0);
  EXPECT_TRUE(fsys.Open(P("dl/f")).ok());
}

TEST_F(TempDirTest, OpenFailuresAreCodedFsErrors) {
  RefFs fsys;
  auto f = fsys.Open(P("missing"));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(CodeOf(f.error()), 300001);
  auto* ex = kit::As<types::Existence>(f.error());
  ASSERT_NE(ex, nullptr);
  EXPECT_TRUE(ex->IsNotExist());
  EXPECT_EQ(f.error().Text(), "open " + P("missing") + ": no such file or directory");
  auto longName = fsys.Open(P(std::string(300, 'n')));
  EXPECT_EQ(CodeOf(longName.error()), 300007);
}

TEST_F(TempDirTest, FolderHandleMakesNoCallUntilUsed) {
  RefFs fsys;
  auto d = fsys.OpenFolder(P("nowhere"));
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE((*d)->Close());
  auto st = (*d)->Stat();
  EXPECT_EQ(CodeOf(st.err), 300001);
  EXPECT_EQ((*d)->Sync().Text(), "not implemented");
  std::vector<char> buf(1);
  EXPECT_EQ((*d)->ReadAt(buf, 0).err.Text(), "not implemented");
  auto real = fsys.OpenFolder(dir_);
  auto rs = (*real)->Stat();
  EXPECT_FALSE(rs.err);
  EXPECT_EQ(rs.value.Type, types::ObjType::Folder);
  EXPECT_NE(dynamic_cast<fs::FileV2*>(real->get()), nullptr);
}

TEST_F(TempDirTest, BaseAnswersNotImplemented) {
  RefFs fsys;
  EXPECT_EQ(fsys.Lstat(dir_, false).err.Text(), "Not Implemented");
  EXPECT_EQ(fsys.LookupPath(dir_, false).err.Text(), "Not Implemented");
  EXPECT_EQ(fsys.ReadDir(dir_).error().Text(), "Not Implemented");
  EXPECT_EQ(fsys.SetStat(dir_, {}, 0).Text(), "Not Implemented");
  EXPECT_EQ(fsys.GetID(dir_).error().Text(), "Not Implemented");
  auto sp = fsys.OpenSpecial(P("x"), types::ObjType::Pipe);
  ASSERT_TRUE(sp.ok());
  EXPECT_EQ((*sp)->Name(), "");
  EXPECT_EQ((*sp)->ReadSpecial().error().Text(), "not implemented");
}

TEST_F(TempDirTest, SetWalkType) {
  RefFs fsys;
  EXPECT_FALSE(fsys.SetWalkType(types::WalkType::PathWalk));
  EXPECT_EQ(fsys.SetWalkType(types::WalkType::IDWalk).Text(), "invalid walk type '2' found");
}

TEST_F(TempDirTest, MkdirRemoveAndRemoveAll) {
  RefFs fsys;
  EXPECT_FALSE(fsys.MkdirAll(P("a/b/c"), types::ModeDir | 0750));
  EXPECT_FALSE(fsys.MkdirAll(P("a/b/c"), 0750));  // already there
  struct stat st {};
  ASSERT_EQ(::stat(P("a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);  // the usual umask 022 leaves it whole
  Write("a/f", "x");
  EXPECT_TRUE(fsys.MkdirAll(P("a/f/g"), 0755));
  EXPECT_EQ(CodeOf(fsys.Mkdir(P("a"), 0755)), 300000);
  EXPECT_TRUE(kit::As<types::Existence>(fsys.Mkdir(P("a"), 0755))->IsExist());

  // Remove: a file, an empty folder; a non-empty folder reports rmdir's error.
  EXPECT_FALSE(fsys.Remove(P("a/f")));
  EXPECT_FALSE(fsys.Remove(P("a/b/c")));
  kit::Error e = fsys.Remove(P("a"));
  EXPECT_EQ(kit::ErrnoOf(e), ENOTEMPTY);
  EXPECT_EQ(kit::ErrnoOf(fsys.Remove(P("missing"))), ENOENT);

  Write("a/b/x", "1");
  ASSERT_EQ(::symlink(dir_.c_str(), P("a/b/up").c_str()), 0);  // never followed
  EXPECT_FALSE(fsys.RemoveAll(P("a")));
  EXPECT_FALSE(std::filesystem::exists(P("a")));
  EXPECT_TRUE(std::filesystem::exists(dir_));
  EXPECT_FALSE(fsys.RemoveAll(P("missing")));
}

TEST_F(TempDirTest, RenameRefusesAnExistingDirectory) {
  RefFs fsys;
  ASSERT_FALSE(fsys.Mkdir(P("d1"), 0755));
  ASSERT_FALSE(fsys.Mkdir(P("d2"), 0755));
  kit::Error e = fsys.Rename(P("d1"), P("d2"));
  ASSERT_TRUE(e);
  EXPECT_EQ(kit::ErrnoOf(e), EEXIST);
  EXPECT_TRUE(kit::As<types::Existence>(e)->IsExist());
  EXPECT_EQ(e.Text(), "rename " + P("d1") + " " + P("d2") + ": file exists");
  EXPECT_TRUE(std::filesystem::exists(P("d1")));
  EXPECT_FALSE(fsys.Rename(P("d1"), P("d1")));  // same object
  Write("f", "x");
  EXPECT_FALSE(fsys.Rename(P("f"), P("g")));
  EXPECT_EQ(Read(P("g")), "x");
}

}  // namespace
}  // namespace generic
