#include "metaio/metaio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "fs/linuxfs.h"
#include "fs/test_util.h"
#include "metaio/test_logger.h"
#include "svctest/hex.h"

namespace metaio {
namespace {

using fs::testing::TempDirTest;
using testing::RecordingLogger;
using types::ObjType;

using svctest::Hex;

void SetMtime(const std::string& p, int64_t sec) {
  struct timespec t[2] = {{static_cast<time_t>(sec), 0}, {static_cast<time_t>(sec), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

// The Linux file system with scripted faults this platform cannot produce
// for root: unreadable files and entries that cannot be stat'ed.
class FaultyFS : public linuxfs::LinuxFS {
 public:
  std::string failOpen, failStat;
  kit::Result<fs::FilePtr> Open(const std::string& path) override {
    if (path == failOpen) return kit::NewPathError("open", path, EACCES);
    return LinuxFS::Open(path);
  }
  fs::Ret<types::FileInfo> Lstat(const std::string& path, bool skip) override {
    if (path == failStat) return {{}, kit::NewPathError("lstat", path, EACCES)};
    return LinuxFS::Lstat(path, skip);
  }
};

class MetaIOTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fsys_ = std::make_shared<FaultyFS>();
    log_ = std::make_shared<RecordingLogger>();
    auto set = std::make_shared<types::Fset>();
    set->Name = "set1";
    set->IOPath = dir_;
    h_.fs = fsys_;
    h_.fset = set;
    h_.logger = log_;
  }
  std::map<std::string, types::DirEntry> List(const std::string& rel) {
    auto r = h_.ListDir(rel);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    std::map<std::string, types::DirEntry> m;
    if (r.ok()) {
      for (auto& e : *r) m[e.Name] = e;
    }
    return m;
  }
  std::shared_ptr<FaultyFS> fsys_;
  std::shared_ptr<RecordingLogger> log_;
  refMetaIoHandler h_;
};

TEST(Detectors, ByteLayouts) {
  EXPECT_EQ(Hex(DataChangeDetector(1700000000, 5)->view()), "82A161D3000000006553F100A162CF0000000000000005");
  EXPECT_EQ(Hex(MetaChangeDetector(-1, kit::Bytes())->view()), "82A161D3FFFFFFFFFFFFFFFFA162C400");
  auto meta = MetaChangeDetector(1, kit::Bytes(std::string(20, '\x11')));
  EXPECT_EQ(meta->size(), 36u);
  EXPECT_EQ(Hex(meta->view().substr(0, 16)), "82A161D30000000000000001A162C414");
}

TEST_F(MetaIOTest, RootListingAndDataDetectorVector) {
  std::string f = Write("f", "12345");
  SetMtime(f, 1700000000);
  auto m = List(".");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(Hex(m["f"].DataChangeDetector.view()), "82A161D3000000006553F100A162CF0000000000000005");
  EXPECT_EQ(m["f"].MetaChangeDetector.size(), 16u);
  EXPECT_EQ(Hex(m["f"].MetaChangeDetector.view().substr(12)), "A162C400");
}

TEST_F(MetaIOTest, FolderAndSpecialSizesAreZero) {
  ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a-long-target-name", P("d/l").c_str()), 0);
  auto d = h_.LookupPath("d", false);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.value.FileInfo.Stat.Size, 0u);
  auto sub = List("d");
  EXPECT_EQ(sub["l"].FileInfo.Stat.Size, 0u);
  EXPECT_EQ(sub["l"].DataChangeDetector.str().substr(14), std::string("\xcf\0\0\0\0\0\0\0\0", 9));
  // A file added in a later second changes the folder's data detector.
  SetMtime(P("d"), 1000);
  auto before = h_.LookupPath("d", false).value.DataChangeDetector;
  Write("d/new", "x");
  EXPECT_NE(h_.LookupPath("d", false).value.DataChangeDetector, before);
}

TEST_F(MetaIOTest, ChmodChangesOnlyTheMetadataDetector) {
  std::string f = Write("f", "abc");
  SetMtime(f, 1600000000);
  auto a = h_.LookupPath("f", false).value;
  // Make sure the status-change time can move.
  struct stat st {};
  ASSERT_EQ(::lstat(f.c_str(), &st), 0);
  struct timespec now {};
  do {
    ::clock_gettime(CLOCK_REALTIME, &now);
  } while (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec == st.st_ctim.tv_nsec);
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  auto b = h_.LookupPath("f", false).value;
  EXPECT_EQ(a.DataChangeDetector, b.DataChangeDetector);
  EXPECT_NE(a.MetaChangeDetector, b.MetaChangeDetector);
}

TEST_F(MetaIOTest, ModificationTimeAloneChangesOnlyTheDataDetector) {
  // Setting a time on Linux also moves the status-change time, so the two
  // records are made to differ in the modification time only.
  std::string f = Write("f", "abc");
  auto found = fsys_->LookupPath(f, false);
  ASSERT_FALSE(found.err);
  types::FSDirEntry later = found.value;
  later.FileInfo.Stat.Mtime += 1;
  auto a = h_.Translate(f, found.value), b = h_.Translate(f, later);
  EXPECT_NE(a.DataChangeDetector, b.DataChangeDetector);
  EXPECT_EQ(a.MetaChangeDetector, b.MetaChangeDetector);
}

TEST_F(MetaIOTest, SameSizeRewriteInTheSameSecondKeepsDataDetector) {
  std::string f = Write("f", "abc");
  SetMtime(f, 1600000000);
  auto a = h_.LookupPath("f", false).value;
  Write("f", "xyz");
  struct timespec t[2] = {{1600000000, 999}, {1600000000, 999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), t, 0), 0);
  EXPECT_EQ(h_.LookupPath("f", false).value.DataChangeDetector, a.DataChangeDetector);
  // A different second does change it.
  SetMtime(f, 1600000001);
  EXPECT_NE(h_.LookupPath("f", false).value.DataChangeDetector, a.DataChangeDetector);
}

TEST_F(MetaIOTest, AttributesGrowTheMetadataDetector) {
  std::string f = Write("f", "abc");
  ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
  ASSERT_EQ(::setxattr(f.c_str(), "user.tag", "v", 1, 0), 0);
  ASSERT_EQ(::setxattr(P("d").c_str(), "user.tag", "v", 1, 0), 0);
  auto m = List(".");
  EXPECT_EQ(m["f"].MetaChangeDetector.size(), 36u);
  EXPECT_EQ(m["d"].MetaChangeDetector.size(), 36u);
  // Same attributes, same digest.
  EXPECT_EQ(m["f"].MetaChangeDetector.view().substr(14), m["d"].MetaChangeDetector.view().substr(14));
}

TEST_F(MetaIOTest, UnreadableFileStillGetsDetectorsAndALogLine) {
  Write("f", "abc");
  fsys_->failOpen = P("f");
  auto e = h_.LookupPath("f", false);
  ASSERT_FALSE(e.err);
  EXPECT_EQ(e.value.DataChangeDetector.size(), 23u);
  EXPECT_EQ(e.value.MetaChangeDetector.size(), 16u);
  auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_EQ(lines[0].Get("message"), "failed to open file to read xattrs in getXAttrs");
  EXPECT_EQ(lines[0].Get("path"), P("f"));
  EXPECT_EQ(lines[0].Get("Error"), "open " + P("f") + ": permission denied");
}

TEST_F(MetaIOTest, EntryThatCannotBeStattedKeepsItsErr) {
  Write("ok", "1");
  Write("bad", "2");
  fsys_->failStat = P("bad");
  auto m = List(".");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(m["bad"].Err);
  EXPECT_TRUE(m["bad"].DataChangeDetector.IsNil());
  EXPECT_TRUE(m["bad"].MetaChangeDetector.IsNil());
  EXPECT_FALSE(m["ok"].Err);
  auto one = h_.LookupPath("bad", false);
  EXPECT_TRUE(one.err);
}

TEST_F(MetaIOTest, FailuresOfTheFolderOrPathComeBackUnchanged) {
  auto r = h_.ListDir("missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "open " + P("missing") + ": no such file or directory");
  auto l = h_.LookupPath("missing/x", false);
  EXPECT_EQ(kit::ErrnoOf(l.err), ENOENT);
  EXPECT_EQ(l.value.Name, "");
}

TEST_F(MetaIOTest, SpecialObjectsAreDetected) {
  ASSERT_EQ(::mkfifo(P("p").c_str(), 0644), 0);
  auto m = List(".");
  EXPECT_EQ(m["p"].Type, ObjType::Pipe);
  EXPECT_EQ(m["p"].DataChangeDetector.size(), 23u);
  EXPECT_EQ(m["p"].MetaChangeDetector.size(), 16u);
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(MetaIOTest, SetWalkTypeLogsAndAsksTheFileSystem) {
  EXPECT_FALSE(h_.SetWalkType(types::WalkType::PathWalk));
  EXPECT_EQ(h_.SetWalkType(types::WalkType::IDWalk).Text(), "invalid walk type '2' found");
  auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, "info");
  EXPECT_EQ(lines[1].Get("message"), "setting walk type");
  EXPECT_EQ(lines[1].Get("walkType"), "2");
  EXPECT_EQ(lines[1].Get("fset"), "set1");
}

}  // namespace
}  // namespace metaio
