#include "statlib/statlib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fs/fs.h"
#include "svctest/hex.h"
#include "svctest/temp_dir.h"

namespace statlib {
namespace {

using svctest::Hex;

class StatTest : public svctest::TempDirTest {
 protected:
  std::string File(const std::string& n, const std::string& content = "hello") { return Write(n, content); }
};

TEST(ACL, Version3RecordIs29ExactBytes) {
  auto b = MarshalACLv3(fs::UnixACL{0100644, 501, 20});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(Hex(b->view()), "83A44D6F6465CE000081A4A3554944CE000001F5A3474944CE00000014");
  auto back = UnmarshalACLv3(*b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (fs::UnixACL{0100644, 501, 20}));
  auto sum = utils::ACLSum(*b);
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(sum->size(), 20u);
}

TEST(ACL, Version3ReadsAnyWidthAndMissingKeys) {
  // {"UID": 7 (fixint)} : Mode and GID absent.
  auto r = UnmarshalACLv3(kit::Bytes(std::string("\x81\xa3UID\x07", 6)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (fs::UnixACL{0, 7, 0}));
  auto empty = UnmarshalACLv3(kit::Bytes::Empty());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text().rfind("failed to unmarshal aclBuf: ", 0), 0u);
}

TEST(ACL, Version1Text) {
  struct Case {
    std::string text;
    bool ok;
    fs::UnixACL acl;
    std::string err;
  } cases[] = {
      {"(420,501,20)", true, {420, 501, 20}, ""},
      {"[ 420 , 501,20 ]", true, {420, 501, 20}, ""},
      {"(420,501)", false, {}, "invalid format of aclBuf found, wantLen=3, gotLen=2"},
      {"x", false, {}, "invalid format of aclBuf found, length=1"},
      {"", false, {}, "empty aclBuf found"},
      {"(1,2,4294967296)", false, {}, "failed to parse uint: parsing \"4294967296\": value out of range"},
      {"(1,-2,3)", false, {}, "failed to parse uint: parsing \"-2\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalACLv1(kit::Bytes(c.text));
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(*r, c.acl) << c.text;
    else EXPECT_EQ(r.error().Text(), c.err) << c.text;
  }
}

TEST(ObjType, ClassificationTable) {
  using types::ObjType;
  struct Case {
    uint32_t sys;
    ObjType want;
  } cases[] = {
      {S_IFDIR | 0755, ObjType::Folder},      {S_IFREG | 0644, ObjType::RegularFile},
      {S_IFLNK | 0777, ObjType::SoftLinkFile}, {S_IFSOCK | 0755, ObjType::Socket},
      {S_IFIFO | 0644, ObjType::Pipe},         {S_IFCHR | 0600, ObjType::CharDevice},
      {S_IFBLK | 0600, ObjType::BlockDevice},  {S_IFREG | S_ISUID | S_ISGID | S_ISVTX, ObjType::RegularFile},
  };
  for (const auto& c : cases) EXPECT_EQ(GetObjType(fs::ModeWordFromSys(c.sys)), c.want) << std::oct << c.sys;
  EXPECT_EQ(fs::ModeWordFromSys(S_IFCHR | 0640), types::ModeDevice | types::ModeCharDevice | 0640);
  EXPECT_EQ(fs::ModeWordFromSys(S_IFDIR | S_ISVTX | 0777), types::ModeDir | types::ModeSticky | 0777);
  EXPECT_EQ(fs::SysPermFromModeWord(types::ModeSetuid | types::ModeSetgid | types::ModeDir | 0750),
            static_cast<uint32_t>(S_ISUID | S_ISGID | 0750));
}

TEST_F(StatTest, LstatFillsRecordAndAttributes) {
  std::string f = File("f", "12345");
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  auto r = Lstat(f, false);
  ASSERT_FALSE(r.err) << r.err.Text();
  struct stat st {};
  ASSERT_EQ(::lstat(f.c_str(), &st), 0);
  const auto& fi = r.value;
  EXPECT_EQ(fi.Type, types::ObjType::RegularFile);
  EXPECT_EQ(fi.Stat.Size, 5u);
  EXPECT_EQ(fi.Stat.Mtime, st.st_mtim.tv_sec);
  EXPECT_EQ(fi.Stat.NanoMtime, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ(fi.Attrs.NanoChangeTime, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec);
  EXPECT_EQ(fi.Attrs.ACLVer, 3);
  EXPECT_EQ(fi.Attrs.ACL.size(), 29u);
  EXPECT_EQ(*UnmarshalACLv3(fi.Attrs.ACL), (fs::UnixACL{st.st_mode, st.st_uid, st.st_gid}));
  EXPECT_EQ(fi.Attrs.SysMode, st.st_mode);
  EXPECT_EQ(fi.Attrs.Mode, 0640u);
  EXPECT_FALSE(fi.Attrs.OneDriveOnDemand);
  EXPECT_GE(fi.Attrs.CreationTime, 0);

  auto skipped = Lstat(f, true);
  EXPECT_EQ(skipped.value.Attrs, types::ActiveAttr{});
  EXPECT_EQ(skipped.value.Stat, fi.Stat);

  auto missing = Lstat(P("none"), false);
  EXPECT_EQ(missing.err.Text(), "failed to open file for stat, path=" + P("none") + ": no such file or directory");
}

TEST_F(StatTest, LstatOfSymlinkDescribesTheLink) {
  File("target", std::string(100, 'x'));
  ASSERT_EQ(::symlink("target", P("l").c_str()), 0);
  auto r = Lstat(P("l"), false);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.Type, types::ObjType::SoftLinkFile);
  EXPECT_EQ(r.value.Stat.Size, 6u);
  EXPECT_EQ(r.value.Attrs.Mode & types::ModeSymlink, types::ModeSymlink);
}

TEST_F(StatTest, OnDemandCheck) {
  auto sparse = [&](const std::string& p) {
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_EQ(::ftruncate(fd, 4096), 0);
    ::close(fd);
  };
  std::filesystem::create_directories(P("Library/CloudStorage/OneDrive-Me"));
  std::string cloud = P("Library/CloudStorage/OneDrive-Me/doc");
  sparse(cloud);
  EXPECT_TRUE(Lstat(cloud, false).value.Attrs.OneDriveOnDemand);
  std::string empty = P("Library/CloudStorage/OneDrive-Me/empty");
  File("Library/CloudStorage/OneDrive-Me/empty", "");
  EXPECT_FALSE(Lstat(empty, false).value.Attrs.OneDriveOnDemand);

  std::string recall = P("recall");
  sparse(recall);
  EXPECT_FALSE(Lstat(recall, false).value.Attrs.OneDriveOnDemand);
  ASSERT_EQ(::setxattr(recall.c_str(), "user.com.microsoft.OneDrive.RecallOnOpen", "", 0, 0), 0);
  EXPECT_TRUE(Lstat(recall, false).value.Attrs.OneDriveOnDemand);
}

TEST(Owners, ConcurrentLookups) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (uint32_t u = 0; u < 50; ++u) got[i] += Owners().Name(3000000000u + u % 5);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(Owners, UnknownIdsAreCachedEmpty) {
  EXPECT_EQ(Owners().Name(4000000000u), "");
  EXPECT_EQ(Owners().Name(4000000000u), "");
  // root's full-name field cut at its first comma.
  std::string root = Owners().Name(0);
  EXPECT_EQ(root.find(','), std::string::npos);
}

TEST_F(StatTest, RestoreTimesAndOwnership) {
  std::string f = File("f");
  types::FileInfo fi;
  fi.Type = types::ObjType::RegularFile;
  fi.Stat.NanoMtime = 1700000000123456789LL;
  ASSERT_FALSE(RestoreTimes(f, fi));
  struct stat st {};
  ASSERT_EQ(::lstat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_atim.tv_sec, 1700000000);  // access time follows the modification time
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);

  fi.Stat.NanoMtime = 0;
  fi.Stat.Mtime = 1600000000;
  ASSERT_FALSE(RestoreTimes(f, fi));
  ASSERT_EQ(::lstat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);

  fi.Attrs.ACLVer = 3;
  fi.Attrs.ACL = *MarshalACLv3(fs::UnixACL{S_IFREG | 04751, ::getuid(), ::getgid()});
  ASSERT_FALSE(RestoreOwnership(f, fi));
  ASSERT_EQ(::lstat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04751u);

  fi.Attrs.ACLVer = 0;
  EXPECT_EQ(RestoreOwnership(f, fi).Text(), "invalid ACL version, got=0");
  fi.Attrs.ACLVer = 1;
  fi.Attrs.ACL = kit::Bytes("(420,501)");
  EXPECT_EQ(RestoreOwnership(f, fi).Text(),
            "failed to unmarshal aclBuf for version 1: invalid format of aclBuf found, wantLen=3, gotLen=2");

  EXPECT_EQ(SetMode(P("none"), 0644).Text(), "chmod " + P("none") + ": no such file or directory");
  EXPECT_EQ(RestoreTimes(P("none"), fi).Text(),
            "failed to set mtime: chtimes " + P("none") + ": no such file or directory");
}

TEST_F(StatTest, RestoreNeverGoesThroughALink) {
  std::string target = File("target");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), nullptr, 0), 0);
  struct stat before {};
  ASSERT_EQ(::lstat(target.c_str(), &before), 0);
  ASSERT_EQ(::symlink("target", P("l").c_str()), 0);

  types::FileInfo fi;
  fi.Stat.Mtime = 1000;
  fi.Attrs.ACLVer = 3;
  fi.Attrs.ACL = *MarshalACLv3(fs::UnixACL{S_IFREG | 0777, ::getuid(), ::getgid()});
  // A link restored as a link: owner only; times and mode are not touched.
  fi.Type = types::ObjType::SoftLinkFile;
  ASSERT_FALSE(RestoreTimes(P("l"), fi));
  ASSERT_FALSE(RestoreOwnership(P("l"), fi));
  // A record of a file applied where a link now stands: the target stays as it was.
  fi.Type = types::ObjType::RegularFile;
  EXPECT_FALSE(RestoreTimes(P("l"), fi));
  EXPECT_TRUE(RestoreOwnership(P("l"), fi));  // a link has no mode of its own to set
  struct stat after {};
  ASSERT_EQ(::lstat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(StatTest, SoftLinkFolderAndPipeDecodeButChangeNothing) {
  ASSERT_EQ(::mkfifo(P("p").c_str(), 0600), 0);
  types::FileInfo fi;
  fi.Type = types::ObjType::Pipe;
  fi.Attrs.ACLVer = 0;
  EXPECT_EQ(RestoreOwnership(P("p"), fi).Text(), "invalid ACL version, got=0");
  fi.Attrs.ACLVer = 3;
  fi.Attrs.ACL = *MarshalACLv3(fs::UnixACL{0777, 0, 0});
  EXPECT_FALSE(RestoreOwnership(P("p"), fi));
  fi.Type = types::ObjType::SoftLinkFolder;
  EXPECT_FALSE(RestoreOwnership(P("p"), fi));
  struct stat st {};
  ASSERT_EQ(::lstat(P("p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StatTest, ChownAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  std::string f = File("f");
  types::FileInfo fi;
  fi.Type = types::ObjType::RegularFile;
  fi.Attrs.ACLVer = 3;
  fi.Attrs.ACL = *MarshalACLv3(fs::UnixACL{0644, 501, 20});
  ASSERT_FALSE(RestoreOwnership(f, fi));
  struct stat st {};
  ASSERT_EQ(::lstat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 501u);
  EXPECT_EQ(st.st_gid, 20u);
}

}  // namespace
}  // namespace statlib
