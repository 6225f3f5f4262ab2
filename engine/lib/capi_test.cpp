// The C interface as the service sees it: only velmar.h and libvelmar.so.

#include <velmar.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string text_of(const Buffer& b) {
  return b.ptr ? std::string(reinterpret_cast<const char*>(b.ptr), b.len) : std::string();
}

Dispatcher* open_dispatcher(uint32_t cap) {
  Dispatcher* d = nullptr;
  EXPECT_EQ(new_dispatcher(4, 8, cap, &d, 1, "backup"), 0);
  EXPECT_NE(d, nullptr);
  return d;
}

// A fresh folder under the test's temporary directory.
fs::path temp_dir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("velmar-capi-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

}  // namespace

TEST(CApi, ShutdownYieldsTheMarkOnEveryCall) {
  Dispatcher* d = open_dispatcher(200);
  shutdown_dispatcher(d);
  for (int i = 0; i < 3; ++i) {
    Value v{};
    ASSERT_EQ(get_response(d, &v), 0);
    EXPECT_EQ(v.reqid, 0u);
    EXPECT_TRUE(v.dispatcher_shutdown);
    EXPECT_EQ(v.err_ptr, nullptr);
  }
  uint64_t n = 99;
  EXPECT_EQ(ipc_channel_len(d, &n), 0);
  EXPECT_EQ(n, 0u);
  close_dispatcher(d);
}

TEST(CApi, NullRecordOrCounterPointersAreRefused) {
  Dispatcher* d = open_dispatcher(0);
  uint64_t n = 0;
  EXPECT_EQ(get_response(d, nullptr), -1);
  EXPECT_EQ(ipc_channel_len(d, nullptr), -1);
  EXPECT_EQ(ipc_channel_len(nullptr, &n), -1);
  EXPECT_EQ(ipc_channel_len(d, &n), 0);
  shutdown_dispatcher(d);
  close_dispatcher(d);
}

TEST(CApi, SecondDispatcherSharesTheRuntimeWithItsOwnCapacity) {
  Dispatcher* a = nullptr;
  Dispatcher* b = nullptr;
  ASSERT_EQ(new_dispatcher(4, 8, 50, &a, 1, "first"), 0);
  ASSERT_EQ(new_dispatcher(1, 1, 10, &b, 2, "second"), 0);
  shutdown_dispatcher(a);
  shutdown_dispatcher(b);
  close_dispatcher(a);
  close_dispatcher(b);
}

TEST(CApi, OperationTextThatIsNotUtf8IsRefused) {
  Dispatcher* d = nullptr;
  EXPECT_EQ(new_dispatcher(1, 1, 1, &d, 1, "bad\xff"), 100035);
  EXPECT_EQ(d, nullptr);
}

TEST(CApi, ResponseWorkersAllSeeTheMarkAfterShutdown) {
  Dispatcher* d = open_dispatcher(200);
  std::vector<std::thread> workers;
  for (int i = 0; i < 10; ++i) {
    workers.emplace_back([d] {
      Value v{};
      ASSERT_EQ(get_response(d, &v), 0);
      EXPECT_TRUE(v.dispatcher_shutdown);
    });
  }
  shutdown_dispatcher(d);
  for (auto& t : workers) t.join();
  close_dispatcher(d);
}

TEST(CApiLog, BadLogDirectoryGivesCode400) {
  fs::path dir = temp_dir("log");
  fs::path file = dir / "plain-file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  fs::path ro = dir / "read-only";
  fs::create_directories(ro);
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);

  struct Case {
    fs::path base;
    std::string msg;
  };
  const Case cases[] = {
      {dir / "missing",
       "Error Occurred in Logger. Error Not a valid log_dir_path or valid permissions given for "
       "log directory param on system"},
      {file,
       "Error Occurred in Logger. Error Not a valid log_dir_path or valid permissions given for "
       "log directory param on system"},
      {ro,
       "Error Occurred in Logger. Error Not valid write permissions given for log directory "
       "param on system"},
  };
  for (const auto& c : cases) {
    LoggerType* sink = get_file_logger(c.base.c_str(), "logs", "engine.log", get_daily_rolling());
    ErrInfo* e = init_logger("info", false, sink);
    ASSERT_NE(e, nullptr) << c.base;
    EXPECT_EQ(e->code, 400);
    EXPECT_EQ(text_of(e->msg), c.msg);
    EXPECT_TRUE(e->abort_hint);
    free_err_info(e);
  }
  chmod(ro.c_str(), 0755);
  fs::remove_all(dir);
}

TEST(CApiLog, FilterThatIsNotUtf8IsRefusedWithARecord) {
  ErrInfo* e = init_logger("info\xfe", false, get_stdout_logger());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 100035);
  free_err_info(e);
}

TEST(CApiLog, FirstStartWinsAndLaterBadDirectoriesStillFail) {
  fs::path dir = temp_dir("log-ok");
  LoggerType* sink = get_file_logger(dir.c_str(), "logs", "engine.log", get_size_rolling(1, 0));
  EXPECT_EQ(init_logger("TRACE", true, sink), nullptr);
  EXPECT_EQ(init_logger("error", false, get_stdout_logger()), nullptr);
  ErrInfo* e = init_logger("info", false,
                           get_file_logger((dir / "nope").c_str(), "a", "b", get_daily_rolling()));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 400);
  free_err_info(e);
  // A dispatcher created now logs into the started file log.
  Dispatcher* d = open_dispatcher(1);
  shutdown_dispatcher(d);
  close_dispatcher(d);
  free_err_info(nullptr);
  // The log stays open for the rest of the process; an unlinked file takes its lines.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(CApiDeathTest, NullPointersStopTheProcessWithTheirNames) {
  EXPECT_DEATH(shutdown_dispatcher(nullptr), "assertion failed: !ptr.is_null\\(\\)");
  EXPECT_DEATH(get_size_rolling(0, 3), "assertion failed: size > 0");
  EXPECT_DEATH(get_file_logger(nullptr, "a", "b", nullptr),
               "assertion failed: !log_base_path.is_null\\(\\)");
  EXPECT_DEATH(get_file_logger("/tmp", nullptr, "b", nullptr),
               "assertion failed: !log_folder_name.is_null\\(\\)");
  EXPECT_DEATH(get_file_logger("/tmp", "a", nullptr, nullptr),
               "assertion failed: !log_file_name.is_null\\(\\)");
  EXPECT_DEATH(get_file_logger("/tmp", "a", "b", nullptr),
               "assertion failed: !rolling_type_ptr.is_null\\(\\)");
  EXPECT_DEATH(init_logger(nullptr, false, nullptr), "assertion failed: !filter_ptr.is_null\\(\\)");
  EXPECT_DEATH(init_logger("info", false, nullptr),
               "assertion failed: !logger_type_ptr.is_null\\(\\)");
}
