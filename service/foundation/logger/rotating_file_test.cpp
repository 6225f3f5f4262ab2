#include "logger/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "logger/test_util.h"

namespace logger {
namespace {

using namespace std::chrono;
using testing::ListDir;
using testing::ReadFile;
using testing::TempDir;

// A clock that moves one second per reading.
RotatingFile::Clock SteppingClock() {
  auto t = std::make_shared<system_clock::time_point>(seconds{1709371815} + milliseconds{250});
  return [t] {
    auto now = *t;
    *t += seconds{1};
    return now;
  };
}

TEST(RotatingFile, BackupName) {
  system_clock::time_point t{seconds{1709371815} + milliseconds{250}};
  EXPECT_EQ(RotatingFile::BackupName("/var/log/pramvel.log", t, false),
            "/var/log/pramvel-2024-03-02T09-30-15.250.log");
  EXPECT_EQ(RotatingFile::BackupName("/var/log/a.b.txt", t, false),
            "/var/log/a.b-2024-03-02T09-30-15.250.txt");
  EXPECT_EQ(RotatingFile::BackupName("/var/log.d/noext", t, false),
            "/var/log.d/noext-2024-03-02T09-30-15.250");
}

TEST(RotatingFile, NinthRotationKeepsEightBackups) {
  TempDir dir;
  RotatingFile f;
  f.set_filename((dir.path() / "pramvel.log").string());
  f.set_max_bytes(10);
  f.set_max_backups(8);
  f.set_clock(SteppingClock());
  for (int i = 0; i < 10; ++i) ASSERT_EQ(f.Write("0123456789"), "");  // each write fills a file
  auto names = ListDir(dir.path());
  ASSERT_EQ(names.size(), 9u);
  EXPECT_EQ(names.back(), "pramvel.log");
  // The oldest backup (made at the first rotation, 09-30-15) is gone.
  EXPECT_EQ(names.front(), "pramvel-2024-03-02T09-30-16.250.log");
  EXPECT_EQ(ReadFile(dir.path() / "pramvel.log"), "0123456789");
}

TEST(RotatingFile, RestartAppendsUntilTheLimit) {
  TempDir dir;
  auto name = (dir.path() / "svc.log").string();
  {
    RotatingFile f;
    f.set_filename(name);
    f.set_max_bytes(16);
    ASSERT_EQ(f.Write("first\n"), "");
  }
  RotatingFile f;
  f.set_filename(name);
  f.set_max_bytes(16);
  f.set_clock(SteppingClock());
  ASSERT_EQ(f.Write("second\n"), "");
  EXPECT_EQ(ReadFile(name), "first\nsecond\n");
  EXPECT_EQ(ListDir(dir.path()).size(), 1u);
  ASSERT_EQ(f.Write("third\n"), "");  // 13 + 6 > 16: rotates
  EXPECT_EQ(ReadFile(name), "third\n");
  EXPECT_EQ(ReadFile(dir.path() / "svc-2024-03-02T09-30-15.250.log"), "first\nsecond\n");
}

TEST(RotatingFile, RotationsInOneMillisecondKeepEveryBackup) {
  TempDir dir;
  RotatingFile f;
  f.set_filename((dir.path() / "q.log").string());
  f.set_max_bytes(2);
  f.set_clock([] { return system_clock::time_point{seconds{1709371815}}; });
  for (const char* w : {"a\n", "b\n", "c\n"}) ASSERT_EQ(f.Write(w), "");
  auto names = ListDir(dir.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(ReadFile(dir.path() / "q-2024-03-02T09-30-15.000.log"), "a\n");
  EXPECT_EQ(ReadFile(dir.path() / "q-2024-03-02T09-30-15.001.log"), "b\n");
}

TEST(RotatingFile, OverlongWriteIsRefused) {
  TempDir dir;
  RotatingFile f;
  f.set_filename((dir.path() / "a.log").string());
  f.set_max_bytes(4);
  EXPECT_EQ(f.Write("12345"), "write length 5 exceeds maximum file size 4");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.log"));
}

TEST(RotatingFile, PlantedSymlinkIsNotFollowed) {
  TempDir dir;
  auto victim = dir.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  auto name = dir.path() / "pramvel.log";
  std::filesystem::create_symlink(victim, name);
  RotatingFile f;
  f.set_filename(name.string());
  f.set_clock(SteppingClock());
  ASSERT_EQ(f.Write("line\n"), "");
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(name));
  EXPECT_EQ(ReadFile(name), "line\n");
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RotatingFile, HardLinkIsNotAppendedTo) {
  TempDir dir;
  auto victim = dir.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  auto name = dir.path() / "pramvel.log";
  std::filesystem::create_hard_link(victim, name);
  RotatingFile f;
  f.set_filename(name.string());
  f.set_clock(SteppingClock());
  ASSERT_EQ(f.Write("line\n"), "");
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_EQ(ReadFile(name), "line\n");
}

TEST(RotatingFile, MissingFoldersArePrivate) {
  TempDir dir;
  auto name = dir.path() / "a" / "b" / "x.log";
  RotatingFile f;
  f.set_filename(name.string());
  ASSERT_EQ(f.Write("x\n"), "");
  for (auto p : {dir.path() / "a", dir.path() / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

TEST(RotatingFile, RotationKeepsTheFileMode) {
  TempDir dir;
  auto name = dir.path() / "m.log";
  RotatingFile f;
  f.set_filename(name.string());
  f.set_clock(SteppingClock());
  ASSERT_EQ(f.Write("x\n"), "");
  ASSERT_EQ(::chmod(name.c_str(), 0640), 0);
  ASSERT_EQ(f.Rotate(), "");
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(RotatingFile, CompressedBackups) {
  TempDir dir;
  RotatingFile f;
  f.set_filename((dir.path() / "c.log").string());
  f.set_max_bytes(4);
  f.set_max_backups(2);
  f.set_compress(true);
  f.set_clock(SteppingClock());
  for (int i = 0; i < 5; ++i) ASSERT_EQ(f.Write("abcd"), "");
  auto names = ListDir(dir.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "c-2024-03-02T09-30-17.250.log.gz");
  EXPECT_EQ(names[1], "c-2024-03-02T09-30-18.250.log.gz");
}

}  // namespace
}  // namespace logger
