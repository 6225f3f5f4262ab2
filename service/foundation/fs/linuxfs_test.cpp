#include "fs/linuxfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "fs/test_util.h"
#include "svcerror/fs_error.h"

namespace linuxfs {
namespace {

using fs::testing::TempDirTest;
using types::ObjType;

int64_t CodeOf(const kit::Error& e) {
  auto* c = kit::As<types::ErrorCode>(e);
  return c ? c->Code() : -1;
}

// Root can make device nodes only with CAP_MKNOD; the probe tells.
bool CanMknod(const std::string& dir) {
  std::string p = dir + "/probe-dev";
  if (::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) return false;
  ::unlink(p.c_str());
  return true;
}

TEST_F(TempDirTest, ReadDirListsAndStatsEveryEntry) {
  LinuxFS fsys;
  Write("f", "12345");
  ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("f", P("l").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("p").c_str(), 0644), 0);
  auto r = fsys.ReadDir(dir_ + "//");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::map<std::string, types::FSDirEntry> byName;
  for (auto& e : *r) byName[e.Name] = e;
  ASSERT_EQ(byName.size(), 4u);
  EXPECT_EQ(byName["f"].Type, ObjType::RegularFile);
  EXPECT_EQ(byName["f"].FileInfo.Stat.Size, 5u);
  EXPECT_EQ(byName["f"].FileInfo.Attrs.ACLVer, 3);  // attributes included
  EXPECT_EQ(byName["d"].Type, ObjType::Folder);
  EXPECT_EQ(byName["l"].Type, ObjType::SoftLinkFile);
  EXPECT_EQ(byName["p"].Type, ObjType::Pipe);
  for (auto& [n, e] : byName) {
    EXPECT_FALSE(e.Err) << n;
    EXPECT_TRUE(e.FileID.IsNil());
  }
}

TEST_F(TempDirTest, ReadDirKeepsAnEntryThatCannotBeStatted) {
  // A folder whose path is close to the path limit: listing works, but the
  // joined path of a long entry name is too long for lstat, whoever we are.
  std::string deep = dir_;
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string part(100, 'd');
  while (deep.size() + part.size() + 1 < 4050) {
    ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    deep += "/" + part;
  }
  std::string longName(200, 'f');
  int f = ::openat(fd, longName.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ::close(f);
  ::close(fd);

  LinuxFS fsys;
  auto r = fsys.ReadDir(deep);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  const auto& e = (*r)[0];
  EXPECT_EQ(e.Name, longName);
  EXPECT_EQ(e.Type, ObjType::RegularFile);  // from the folder's own type information
  ASSERT_TRUE(e.Err);
  EXPECT_EQ(CodeOf(e.Err), 300007);
  EXPECT_EQ(e.FileInfo.Stat, types::Stat{});
  EXPECT_TRUE(e.FileInfo.Attrs.ACL.IsNil());
}

TEST_F(TempDirTest, ReadDirFailures) {
  LinuxFS fsys;
  auto missing = fsys.ReadDir(P("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(CodeOf(missing.error()), 0);
  EXPECT_TRUE(kit::As<types::Existence>(missing.error())->IsNotExist());
  EXPECT_EQ(missing.error().Text(), "open " + P("missing") + ": no such file or directory");

  auto onFile = fsys.ReadDir(Write("f", "x"));
  ASSERT_FALSE(onFile.ok());
  EXPECT_EQ(onFile.error().Text(),
            "failed to open path=" + P("f") + " in read dir: open " + P("f") + ": not a directory");
  EXPECT_EQ(CodeOf(onFile.error()), 300000);
}

TEST_F(TempDirTest, LookupPathAndLstat) {
  LinuxFS fsys;
  Write("f", "abc");
  auto r = fsys.LookupPath(P("f") + "/", false);
  EXPECT_TRUE(r.err);  // a trailing separator on a file is not a folder
  r = fsys.LookupPath(P("f"), true);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.Name, "f");
  EXPECT_EQ(r.value.Type, ObjType::RegularFile);
  EXPECT_EQ(r.value.FileInfo.Stat.Size, 3u);
  EXPECT_EQ(r.value.FileInfo.Attrs, types::ActiveAttr{});
  auto d = fsys.LookupPath(dir_ + "/", false);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.value.Name, std::filesystem::path(dir_).filename().string());
  auto m = fsys.Lstat(P("none"), false);
  EXPECT_EQ(CodeOf(m.err), 300001);
}

TEST(DeviceInfoText, DecodeTable) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t dev;
    int64_t mode;
    std::string err;
  } cases[] = {
      {"8612:259", true, 259, 8612, ""},
      // A number with the top bit set, as written (unsigned) and as signed.
      {"24996:18446744071562069761", true, 0xFFFFFFFF80000701ull, 24996, ""},
      {"24996:-2147481855", true, 0xFFFFFFFF80000701ull, 24996, ""},
      {"1:2:3", false, 0, 0, "unexpected device file info to decode"},
      {"12", false, 0, 0, "unexpected device file info to decode"},
      {"x:1", false, 0, 0, "failed to parse device file mode: parsing \"x\": invalid syntax"},
      {"1:", false, 0, 0, "failed to parse device file id: parsing \"\": invalid syntax"},
      {"1:99999999999999999999", false, 0, 0, "failed to parse device file id: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = DecodeDeviceFileInfo(kit::Bytes(c.text));
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->dev, c.dev) << c.text;
      EXPECT_EQ(r->mode, c.mode) << c.text;
    } else {
      EXPECT_EQ(r.error().Text(), c.err) << c.text;
    }
  }
}

TEST_F(TempDirTest, SymlinkRoundTrip) {
  LinuxFS fsys;
  ASSERT_EQ(::symlink("../some/where", P("l").c_str()), 0);
  auto src = fsys.OpenSpecial(P("l"), ObjType::SoftLinkFile);
  auto data = (*src)->ReadSpecial();
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->str(), "../some/where");
  // Over an existing file, and over an empty folder.
  Write("dst", "x");
  ASSERT_EQ(::mkdir(P("dstdir").c_str(), 0755), 0);
  for (const char* name : {"dst", "dstdir", "fresh"}) {
    auto dst = fsys.CreateSpecial(P(name), ObjType::SoftLinkFile);
    auto w = (*dst)->WriteSpecial(*data);
    EXPECT_FALSE(w.err) << name << ": " << w.err.Text();
    EXPECT_EQ(w.value, 0u);
    char buf[64] = {};
    ASSERT_EQ(::readlink(P(name).c_str(), buf, sizeof buf), 13) << name;
    EXPECT_STREQ(buf, "../some/where");
  }
  auto missing = fsys.OpenSpecial(P("nolink"), ObjType::SoftLinkFile);
  ASSERT_TRUE(missing.ok());
  auto err = (*missing)->ReadSpecial().error();
  EXPECT_EQ(err.Text(), "failed to read sym link in read special for path=" + P("nolink") + ": readlink " +
                            P("nolink") + ": no such file or directory");
  EXPECT_EQ(CodeOf(err), 300000);
}

TEST_F(TempDirTest, PipeAndSocketRoundTrip) {
  LinuxFS fsys;
  Write("p", "regular file first");
  auto pipe = fsys.CreateSpecial(P("p"), ObjType::Pipe);
  auto bytes = fsys.OpenSpecial(P("p"), ObjType::Pipe).value()->ReadSpecial();
  ASSERT_TRUE(bytes.ok());
  EXPECT_FALSE((*pipe)->WriteSpecial(*bytes).err);
  struct stat st {};
  ASSERT_EQ(::lstat(P("p").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  auto sock = fsys.CreateSpecial(P("s"), ObjType::Socket);
  EXPECT_FALSE((*sock)->WriteSpecial(kit::Bytes::Empty()).err);
  ASSERT_EQ(::lstat(P("s").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(fsys.OpenSpecial(P("s"), ObjType::Socket).value()->ReadSpecial()->size(), 0u);
  // An existing entry is not replaced by a socket.
  auto again = (*sock)->WriteSpecial(kit::Bytes::Empty());
  ASSERT_TRUE(again.err);
  EXPECT_EQ(kit::ErrnoOf(again.err), EADDRINUSE);
  EXPECT_EQ(again.err.Text().rfind("failed to create special file of type=6 in write special for path=", 0), 0u);
}

TEST_F(TempDirTest, UnsupportedTypesAndHandleLimits) {
  LinuxFS fsys;
  auto h = fsys.OpenSpecial(P("x"), ObjType::Unknown);
  EXPECT_EQ(h.value()->ReadSpecial().error().Text(), "special file type not supported. Type: Unknown");
  auto w = fsys.CreateSpecial(P("x"), ObjType::RegularFile)->get()->WriteSpecial(kit::Bytes("a"));
  EXPECT_EQ(w.err.Text(), "special file type not supported. Type: RegularFile");
  EXPECT_EQ(CodeOf(w.err), 300000);
  auto sp = fsys.OpenSpecial(P("nothing"), ObjType::Pipe);
  ASSERT_TRUE(sp.ok());  // nothing is opened
  EXPECT_EQ((*sp)->Stat().err.Text(), "not implemented");
  EXPECT_EQ((*sp)->Sync().Text(), "not implemented");
  EXPECT_FALSE((*sp)->Close());
  auto* v2 = dynamic_cast<fs::FileV2*>(sp->get());
  ASSERT_NE(v2, nullptr);
  EXPECT_TRUE(v2->GetXAttrs().err);
  EXPECT_EQ(static_cast<refSpecialFile*>(sp->get())->perm(), 0u);
  EXPECT_EQ(static_cast<refSpecialFile*>(fsys.CreateSpecial(P("y"), ObjType::Pipe)->get())->perm(), 0666u);
}

TEST_F(TempDirTest, DeviceRoundTripIncludingTopBit) {
  if (!CanMknod(dir_)) GTEST_SKIP() << "device nodes need root with CAP_MKNOD";
  LinuxFS fsys;
  struct Case {
    mode_t type;
    ObjType objType;
    dev_t dev;
  } cases[] = {
      {S_IFCHR, ObjType::CharDevice, ::makedev(1, 3)},
      {S_IFBLK, ObjType::BlockDevice, ::makedev(7, 0x80001)},  // 32-bit number with its top bit set
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string src = P("src" + std::to_string(i)), dst = P("dst" + std::to_string(i));
    ++i;
    ASSERT_EQ(::mknod(src.c_str(), c.type | 0640, c.dev), 0);
    auto text = fsys.OpenSpecial(src, c.objType).value()->ReadSpecial();
    ASSERT_TRUE(text.ok()) << text.error().Text();
    Write("dst" + std::to_string(i - 1), "in the way");
    auto w = fsys.CreateSpecial(dst, c.objType).value()->WriteSpecial(*text);
    ASSERT_FALSE(w.err) << text->str() << ": " << w.err.Text();
    struct stat st {};
    ASSERT_EQ(::lstat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    EXPECT_EQ(st.st_rdev, c.dev);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~022u);
    auto lst = fsys.Lstat(dst, false);
    EXPECT_EQ(lst.value.Type, c.objType);
  }
  auto text = fsys.OpenSpecial(P("src1"), ObjType::BlockDevice).value()->ReadSpecial();
  EXPECT_EQ(text->str(), std::to_string(S_IFBLK | 0640) + ":18446744071562069761");
}

TEST_F(TempDirTest, SetStatOptionTable) {
  LinuxFS fsys;
  struct Case {
    types::AttrRestoreOption opt;
    bool modeSet;
  } cases[] = {{0, true}, {1, false}, {2, true}, {3, false}};
  for (const auto& c : cases) {
    std::string f = Write("f" + std::to_string(c.opt), "x");
    ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
    types::FileInfo fi;
    fi.Type = ObjType::RegularFile;
    fi.Stat.NanoMtime = 1500000000000000001LL;
    fi.Attrs.ACLVer = 3;
    fi.Attrs.ACL = *statlib::MarshalACLv3(fs::UnixACL{S_IFREG | 0755, ::getuid(), ::getgid()});
    ASSERT_FALSE(fsys.SetStat(f, fi, c.opt)) << int(c.opt);
    struct stat st {};
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000) << int(c.opt);
    EXPECT_EQ(st.st_mtim.tv_nsec, 1) << int(c.opt);
    EXPECT_EQ(st.st_mode & 0777, c.modeSet ? 0755u : 0600u) << int(c.opt);
  }
  types::FileInfo bad;
  bad.Type = ObjType::RegularFile;
  bad.Attrs.ACLVer = 9;
  std::string f = Write("g", "x");
  EXPECT_EQ(fsys.SetStat(f, bad, 0).Text(), "failed to set ACL: invalid ACL version, got=9");
  EXPECT_FALSE(fsys.SetStat(f, bad, 1));
  kit::Error e = fsys.SetStat(P("missing"), bad, 0);
  EXPECT_EQ(CodeOf(e), 300001);
  EXPECT_EQ(e.Text().rfind("failed to set file time: failed to set mtime: ", 0), 0u);
}

TEST_F(TempDirTest, HandlesCarryAttributeBlobs) {
  LinuxFS fsys;
  std::string f = Write("f", "x");
  ASSERT_EQ(::setxattr(f.c_str(), "user.k", "v", 1, 0), 0);
  auto file = fsys.Open(f);
  auto* v2 = dynamic_cast<fs::FileV2*>(file->get());
  ASSERT_NE(v2, nullptr);
  auto blob = v2->GetXAttrs();
  ASSERT_FALSE(blob.err);
  EXPECT_GT(blob.value.size(), 1u);
  ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
  auto folder = fsys.OpenFolder(P("d"));
  EXPECT_FALSE(dynamic_cast<fs::FileV2*>(folder->get())->SetXAttrs(blob.value));
  EXPECT_EQ(dynamic_cast<fs::FileV2*>(folder->get())->GetXAttrs().value, blob.value);
  auto dst = fsys.Create(P("copy"));
  EXPECT_FALSE(dynamic_cast<fs::FileV2*>(dst->get())->SetXAttrs(blob.value));
  EXPECT_EQ(dynamic_cast<fs::FileV2*>(dst->get())->GetXAttrs().value, blob.value);
  auto bad = dynamic_cast<fs::FileV2*>(dst->get())->SetXAttrs(kit::Bytes("\x05"));
  EXPECT_EQ(bad.Text(), "invalid version: 5 received");
  EXPECT_EQ(CodeOf(bad), 300000);
}

}  // namespace
}  // namespace linuxfs
