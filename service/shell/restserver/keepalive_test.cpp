#include "restserver/keepalive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "restserver/test_logger.h"

namespace restserver {
namespace {

class KeepAliveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keepalive-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/pramvel.lock";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  int Run(const std::string& path) {
    int status = -1;
    RunProcessKeepAlive(path, log_, [&](int s) { status = s; });
    return status;
  }

  std::shared_ptr<testing::MemoryLogger> log_ = std::make_shared<testing::MemoryLogger>();
  std::string dir_;
  std::string path_;
};

TEST_F(KeepAliveTest, FreeLockEndsWithZeroAndCreatesFile) {
  EXPECT_EQ(Run(path_), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  EXPECT_TRUE(log_->Contains("Process lock acquired. Releasing and exiting..."));
  EXPECT_TRUE(log_->Contains("error=taking lock on lock file lockObjectName=" + path_));
}

TEST_F(KeepAliveTest, ExistingFileIsNotTruncated) {
  std::ofstream(path_) << "client data";
  EXPECT_EQ(Run(path_), 0);
  std::ifstream in(path_);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "client data");
}

TEST_F(KeepAliveTest, UnopenablePathEndsWithOne) {
  for (const std::string& path : {std::string(), dir_ + "/missing/dir/lock"}) {
    EXPECT_EQ(Run(path), 1) << path;
  }
  EXPECT_TRUE(log_->Contains("failed to create / open process locker object at acquireProcessLock"));
  EXPECT_TRUE(log_->Contains("Failed to acquire keep-alive lock for process: "));
}

TEST_F(KeepAliveTest, WaitsForTheHolderToRelease) {
  int held = ::open(path_.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  int status = -1;
  std::thread task([&] { status = Run(path_); });
  while (!log_->Contains("taking lock on lock file")) std::this_thread::yield();
  ::close(held);  // the client goes away
  task.join();
  EXPECT_EQ(status, 0);
  // The task released its lock again.
  int again = ::open(path_.c_str(), O_RDWR);
  EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
  ::close(again);
}

}  // namespace
}  // namespace restserver
