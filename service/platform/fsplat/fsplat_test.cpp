#include "platform/fsplat/fsplat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fsplat {
namespace {

class FsplatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fsplat-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST(XattrNames, MapBothWays) {
  struct Case {
    std::string stored, system;
  } cases[] = {
      {"com.apple.quarantine", "user.com.apple.quarantine"},
      {"a", "user.a"},
      {"security.selinux", "security.selinux"},
      {"trusted.x", "trusted.x"},
      {"user.system.x", "user.system.x"},
      {"user.user.x", "user.user.x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XattrNameToSystem(c.stored), c.system) << c.stored;
    EXPECT_EQ(XattrNameFromSystem(c.system), c.stored) << c.system;
  }
}

TEST(DeviceNumbers, RoundTripIncludingTopBit) {
  struct Case {
    uint32_t major, minor, dev32;
  } cases[] = {{1, 3, 0x103}, {8, 0, 0x800}, {7, 0x80001, 0x80000701u}, {4095, 0xfffff, 0xffffffffu}};
  for (const auto& c : cases) {
    auto d = DeviceNumber32(::makedev(c.major, c.minor));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, c.dev32);
    EXPECT_EQ(DeviceFromNumber32(c.dev32), ::makedev(c.major, c.minor));
  }
  EXPECT_FALSE(DeviceNumber32(::makedev(4096, 0)).has_value());
  EXPECT_FALSE(DeviceNumber32(::makedev(1, 1u << 20)).has_value());
}

TEST_F(FsplatTest, RenameRefusesExistingDirectoryUnlessSameObject) {
  ASSERT_EQ(::mkdir(P("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(P("b").c_str(), 0755), 0);
  EXPECT_EQ(Rename(P("a"), P("b")), EEXIST);
  EXPECT_TRUE(std::filesystem::is_directory(P("a")));
  // The same object under a second name (what a case-only rename is elsewhere).
  EXPECT_EQ(Rename(P("a"), P("a")), 0);
  std::ofstream(P("f")) << "x";
  EXPECT_EQ(Rename(P("f"), P("b")), EEXIST);
  EXPECT_EQ(Rename(P("f"), P("g")), 0);
  std::ofstream(P("h")) << "y";
  EXPECT_EQ(Rename(P("g"), P("h")), 0);  // files are replaced as usual
  EXPECT_EQ(Rename(P("missing"), P("x")), ENOENT);
}

TEST_F(FsplatTest, RenameOnACaseInsensitiveVolume) {
  // A volume that folds the letter case of names: "D1" and "d1" are one folder.
  IdentifyFn folded = [](const std::string& path, ObjectID& out) {
    std::string p = path;
    for (size_t i = p.rfind('/') + 1; i < p.size(); ++i) p[i] = static_cast<char>(std::tolower(p[i]));
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return errno;
    out = ObjectID{S_ISDIR(st.st_mode), st.st_dev, st.st_ino};
    return 0;
  };
  ASSERT_EQ(::mkdir(P("d1").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(P("d2").c_str(), 0755), 0);
  // Another folder under another case is refused.
  EXPECT_EQ(RenameWith(P("d1"), P("D2"), folded), EEXIST);
  EXPECT_TRUE(std::filesystem::is_directory(P("d1")));
  // Only the letter case changes: the same object, so it goes ahead.
  EXPECT_EQ(RenameWith(P("d1"), P("D1"), folded), 0);
  EXPECT_TRUE(std::filesystem::is_directory(P("D1")));
}

TEST_F(FsplatTest, LstatDescribesTheLinkAndSetBirthTimeNeedsThePath) {
  std::ofstream(P("t")) << "12345";
  ASSERT_EQ(::symlink("t", P("l").c_str()), 0);
  StatBuf st;
  ASSERT_EQ(Lstat(P("l"), st), 0);
  EXPECT_TRUE(S_ISLNK(st.mode));
  EXPECT_EQ(st.size, 1u);
  ASSERT_EQ(Lstat(P("t"), st), 0);
  EXPECT_EQ(st.size, 5u);
  EXPECT_EQ(Lstat(P("none"), st), ENOENT);
  EXPECT_EQ(SetBirthTime(P("t"), {1, 2}), 0);
  EXPECT_EQ(SetBirthTime(P("none"), {1, 2}), ENOENT);
}

TEST_F(FsplatTest, FullFsyncFlushesAndReportsBadDescriptors) {
  int fd = ::open(P("s").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FullFsync(fd), 0);
  ::close(fd);
  EXPECT_EQ(FullFsync(-1), EBADF);
}

}  // namespace
}  // namespace fsplat
