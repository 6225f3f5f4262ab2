#include "troubleshoot/profiler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/thread.h"
#include "svctest/capturing_logger.h"
#include "svctest/temp_dir.h"
#include "kit/contention.h"
#include "troubleshoot/facility.h"

namespace troubleshoot {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class ProfilerTest : public svctest::TempDirTest {
 protected:
  std::shared_ptr<svctest::CapturingLogger> log = std::make_shared<svctest::CapturingLogger>();
  TroubleshootParams Params(const std::string& dir) { return {true, dir, 42, "1.2.3"}; }

  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // True once the file holds our encrypted format (header, whole blocks).
  static bool Encrypted(const std::string& path) {
    std::string d = Read(path);
    if (d.size() < 32) return false;
    uint64_t len = 0, piece = 0;
    std::memcpy(&len, d.data(), 8);
    std::memcpy(&piece, d.data() + 8, 8);
    return piece == 65536 && d.size() == 32 + (len + 15) / 16 * 16;
  }
  std::string Decrypt(const std::string& path) {
    std::string out = path + ".plain";
    std::string cmd = std::string(VELMAR_PYTHON) + " " + VELMAR_SOURCE_DIR +
                      "/testing/profile_reader.py --device-id 42 --client-version 1.2.3 " + path + " " + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << path;
    std::string text = Read(out);
    std::filesystem::remove(out);
    return text;
  }
};

TEST_F(ProfilerTest, FailedStartThenStopLeavesTheActiveCount) {
  const uint64_t before = ActiveProfilers();
  std::string notADir = Write("file", "x");
  auto p = NewProfiler("backup", log, Params(notADir + "/sub"));
  kit::Error err = p->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to create profile directory");
  EXPECT_EQ(ActiveProfilers(), before);
  EXPECT_FALSE(p->Stop());
  EXPECT_EQ(ActiveProfilers(), before);
  EXPECT_TRUE(log->Contains("failed to encrypt CPU profile file: %s error: %v= error=file does not exist") ||
              log->Contains("failed to encrypt CPU profile file: %s error: %v"));
  EXPECT_TRUE(log->Contains("error failed to create profile directory for %s: %v=backup"));
}

TEST_F(ProfilerTest, ShortJobLeavesOnlyCPUAndTraceFilesAndASecondProfilerCannotTrace) {
  auto first = NewProfiler("backup", log, Params(dir_ + "/a/b"));
  ASSERT_FALSE(first->Start());
  EXPECT_EQ(ActiveProfilers(), 1u);
  EXPECT_TRUE(kit::contention::On());

  auto second = NewProfiler("restore", log, Params(dir_ + "/c"));
  kit::Error err = second->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to start trace");
  EXPECT_TRUE(log->Contains("warn CPU profiling already active, %s will not capture CPU data: %v=restore"));
  EXPECT_TRUE(log->Contains("error failed to start trace for %s: %v=restore"));
  EXPECT_EQ(ActiveProfilers(), 1u);
  second->Stop();  // leaves the first one's CPU profile and trace running

  kit::Chan<int> ch(0);
  std::thread t([&] { ch.Send(1); });
  ch.Recv();
  t.join();

  first->Stop();
  EXPECT_EQ(ActiveProfilers(), 0u);
  EXPECT_FALSE(kit::contention::On());
  auto names = Files(dir_ + "/a/b");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with("cpu_backup_") && names[0].ends_with(".prof")) << names[0];
  EXPECT_TRUE(names[1].starts_with("trace_backup_") && names[1].ends_with(".out")) << names[1];
  EXPECT_EQ(names[0].substr(11, 15), names[1].substr(13, 15));  // one time text
  for (const auto& n : names) ASSERT_TRUE(Encrypted(dir_ + "/a/b/" + n)) << n;
  std::string trace = Decrypt(dir_ + "/a/b/" + names[1]);
  EXPECT_TRUE(trace.starts_with("trace: thread states and CPU times every 100 ms\n")) << trace.substr(0, 200);
  EXPECT_NE(trace.find("utime_ms="), std::string::npos);
  if (CPUProfileAvailable() && !kSanitized) {
    // gperftools' binary header: a zero word, then the header word count 3.
    std::string cpu = Decrypt(dir_ + "/a/b/" + names[0]);
    ASSERT_GE(cpu.size(), 16u);
    uint64_t words[2];
    std::memcpy(words, cpu.data(), 16);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 3u);
  }
  mode_t old = ::umask(022);
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~old);
}

TEST_F(ProfilerTest, EveryIntervalGivesFourEncryptedSnapshots) {
  auto fc = std::make_shared<kit::FakeClock>();
  auto prev = kit::SetClock(fc);
  {
    auto p = NewProfiler("backup", log, Params(dir_));
    ASSERT_FALSE(p->Start());
    ASSERT_TRUE(fc->AwaitPending(2));  // the trace sampler's and the capture task's tickers
    fc->Advance(kCaptureInterval);
    const std::string when = TimeText(fc->Now());
    std::vector<std::string> snaps;
    for (const char* k : {"block", "heap", "mutex", "tasks"}) snaps.push_back(dir_ + "/" + k + "_backup_" + when + ".prof");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::all_of(snaps.begin(), snaps.end(), [](const std::string& s) { return Encrypted(s); })) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "snapshots never appeared";
      std::this_thread::yield();
    }
    p->Stop();
    EXPECT_EQ(Files(dir_).size(), 6u);
    EXPECT_TRUE(Decrypt(snaps[0]).starts_with("--- blocking profile"));
    std::string heap = Decrypt(snaps[1]);
    EXPECT_TRUE(heap.starts_with("heap profile\n<malloc version=")) << heap.substr(0, 100);
    EXPECT_NE(heap.find("# VmRSS "), std::string::npos);
    EXPECT_TRUE(Decrypt(snaps[2]).starts_with("--- mutex profile"));
    std::string tasks = Decrypt(snaps[3]);
    EXPECT_TRUE(tasks.starts_with("tasks profile: total ")) << tasks;
    EXPECT_NE(tasks.find("\"profiler\""), std::string::npos) << tasks;
    EXPECT_TRUE(log->Contains("info Starting profiling routine for %s=backup interval=120s"));
  }
  kit::SetClock(prev);
}

TEST_F(ProfilerTest, KitMutexAndWaitsAreSampledOnlyWhileOn) {
  kit::Mutex mu;
  auto contend = [&] {
    std::unique_lock l(mu);
    std::thread t([&] { std::lock_guard g(mu); });
    kit::Chan<int> ch(0);
    std::thread s([&] { ch.Send(1); });
    ch.Recv();
    s.join();
    l.unlock();
    t.join();
  };
  const auto before = kit::contention::Snapshot(kit::contention::Kind::kMutex).size();
  contend();
  EXPECT_EQ(kit::contention::Snapshot(kit::contention::Kind::kMutex).size(), before);
  AcquireSampling();
  // The helper thread may take the lock before contending; repeat until a wait is recorded.
  for (int i = 0; i < 100 && kit::contention::Snapshot(kit::contention::Kind::kMutex).size() == before; ++i) {
    contend();
  }
  ReleaseSampling();
  EXPECT_GT(kit::contention::Snapshot(kit::contention::Kind::kMutex).size(), before);
  EXPECT_NE(MutexProfile().find("contended locks per call site"), std::string::npos);
}

TEST_F(ProfilerTest, KitStressPassesWhileACPUProfileRuns) {
  if (kSanitized || !CPUProfileAvailable()) GTEST_SKIP() << "CPU profiling is off in sanitizer builds";
  auto p = NewProfiler("backup", log, Params(dir_));
  ASSERT_FALSE(p->Start());
  // Channel hand-overs and file I/O across threads, with SIGPROF arriving.
  kit::Chan<int> ch(0);
  constexpr int kN = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kN; ++i) ch.Send(i);
    ch.Close();
  });
  long sum = 0;
  std::string path = P("io");
  for (;;) {
    auto v = ch.Recv();
    if (!v) break;
    sum += *v;
    if (*v % 1000 == 0) {
      Write("io", std::string(4096, 'y'));
      ASSERT_EQ(Read(path).size(), 4096u);
    }
  }
  producer.join();
  EXPECT_EQ(sum, static_cast<long>(kN) * (kN - 1) / 2);
  p->Stop();
}

}  // namespace
}  // namespace troubleshoot
