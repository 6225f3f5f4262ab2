#include "logger/logger.h"

#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "logger/panichandler.h"
#include "logger/test_util.h"

namespace logger {
namespace {

using testing::Lines;
using testing::ReadFile;
using testing::TempDir;

// Replaces a well-formed `ts` value with "TS"; leaves a malformed one as it is.
std::string MaskTs(const std::string& line) {
  auto at = line.find("ts=");
  if (at == std::string::npos) return line;
  size_t i = at + 3;
  auto digits = [&](int n) {
    for (int k = 0; k < n; ++k, ++i) {
      if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i]))) return false;
    }
    return true;
  };
  auto lit = [&](char c) { return i < line.size() && line[i++] == c; };
  if (!(digits(4) && lit('-') && digits(2) && lit('-') && digits(2) && lit('T') && digits(2) &&
        lit(':') && digits(2) && lit(':') && digits(2)))
    return line;
  if (i < line.size() && line[i] == '.') {
    ++i;
    size_t start = i;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i == start || i - start > 9 || line[i - 1] == '0') return line;
  }
  if (i < line.size() && line[i] == 'Z') {
    ++i;
  } else if (!((lit('+') || (--i, lit('-'))) && digits(2) && lit(':') && digits(2))) {
    return line;
  }
  return line.substr(0, at) + "ts=TS" + line.substr(i);
}

TEST(Logger, LineLayout) {
  TempDir dir;
  auto log = InitLogger(dir.path().string(), "pramvel.log", 8, 1, "debug");
  int line = __LINE__ + 1;
  log->Info({"message", "Dataplane will listen on ", "addr", "127.0.0.1", "port", 40123});
  log->Close();
  auto lines = Lines(ReadFile(dir.path() / "pramvel.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(MaskTs(lines[0]), "level=info ts=TS filename=logger_test.cpp:" + std::to_string(line) +
                                 R"( message="Dataplane will listen on " addr=127.0.0.1 port=40123)");
}

TEST(Logger, LevelWordsOfInitLogger) {
  struct Case {
    std::string word;
    bool debug_written;
  } cases[] = {{"info", false}, {"debug", true}, {"warn", true}, {"error", true}, {"", true}};
  for (const auto& c : cases) {
    TempDir dir;
    auto log = InitLogger(dir.path().string(), "j.log", 0, 0, c.word);
    log->Debug({"message", "d"});
    log->Info({"message", "i"});
    auto text = ReadFile(dir.path() / "j.log");
    EXPECT_EQ(text.find("message=d") != std::string::npos, c.debug_written) << c.word;
    EXPECT_NE(text.find("message=i"), std::string::npos) << c.word;
  }
}

TEST(Logger, LevelNumbers) {
  TempDir dir;
  auto log = NewFileLogger({dir.path().string(), "e.log", 1});
  log->Warn({"message", "w"});
  log->Error({"error", "e"});
  EXPECT_FALSE(log->Log({"message", "plain"}));
  auto lines = Lines(ReadFile(dir.path() / "e.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("level=error ", 0), 0u);
  // Lines without a level pass every filter and start with the time stamp.
  EXPECT_EQ(MaskTs(lines[1]).rfind("ts=TS filename=logger_test.cpp:", 0), 0u) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" message=plain")) << lines[1];
}

TEST(Logger, ErrorLinesCarryTheStack) {
  TempDir dir;
  auto log = InitLogger(dir.path().string(), "s.log", 0, 0, "debug");
  log->Error({"error", "boom"});
  auto lines = Lines(ReadFile(dir.path() / "s.log"));
  ASSERT_EQ(lines.size(), 1u);
  auto at = lines[0].find(" error=boom stack=\"");
  ASSERT_NE(at, std::string::npos) << lines[0];
  EXPECT_GT(lines[0].size(), at + 20);
  EXPECT_EQ(lines[0].back(), '"');
}

TEST(Logger, OddItems) {
  TempDir dir;
  auto log = InitLogger(dir.path().string(), "o.log", 0, 0, "debug");
  log->Info({"message", "m", "dangling"});
  log->Log({"dangling"});
  auto lines = Lines(ReadFile(dir.path() / "o.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" message=m dangling=(MISSING)")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" dangling=null")) << lines[1];
}

TEST(Logger, FailedLineIsReported) {
  TempDir dir;
  auto log = InitLogger(dir.path().string(), "f.log", 0, 0, "debug");
  log->Info({"=", "bad key"});
  EXPECT_EQ(log->Log({Value(), 1}).Text(), "key is nil");
  auto lines = Lines(ReadFile(dir.path() / "f.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"(level=warn msg="Error in log" error="invalid key")");
}

TEST(Logger, LineOverTheLimitIsLost) {
  TempDir dir;
  auto log = InitLogger(dir.path().string(), "big.log", 0, 1, "debug");
  log->Info({"message", std::string(1048576, 'x')});
  auto lines = Lines(ReadFile(dir.path() / "big.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(R"(level=warn msg="Error in log" error="write length 10486)", 0), 0u)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"( exceeds maximum file size 1048576")")) << lines[0];
}

TEST(Logger, CloseThenWriteReopens) {
  TempDir dir;
  auto log = InitLogger(dir.path().string(), "r.log", 0, 0, "info");
  log->Info({"message", "a"});
  log->Close();
  log->Info({"message", "b"});
  EXPECT_EQ(Lines(ReadFile(dir.path() / "r.log")).size(), 2u);
}

TEST(Logger, LinesFromManyTasksNeverInterleave) {
  TempDir dir;
  auto log = InitLogger(dir.path().string(), "m.log", 0, 0, "debug");
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&log, t] {
      for (int i = 0; i < 250; ++i) log->Info({"task", t, "i", i, "pad", std::string(100, 'x')});
    });
  }
  for (auto& t : tasks) t.join();
  auto lines = Lines(ReadFile(dir.path() / "m.log"));
  ASSERT_EQ(lines.size(), 1000u);
  for (const auto& l : lines) {
    ASSERT_EQ(MaskTs(l).rfind("level=info ts=TS filename=logger_test.cpp:", 0), 0u) << l;
    ASSERT_TRUE(l.ends_with(" pad=" + std::string(100, 'x'))) << l;
  }
}

TEST(PanicHandlerDeathTest, CrashIsLoggedAndEndsTheProcess) {
  TempDir dir;
  auto path = dir.path().string();
  EXPECT_EXIT(
      {
        auto log = InitLogger(path, "c.log", 0, 0, "debug");
        brackwell::panichandler::PanicHandler(log.get(), [] { throw std::runtime_error("bad"); });
      },
      ::testing::ExitedWithCode(1), "");
  auto text = ReadFile(dir.path() / "c.log");
  EXPECT_NE(text.find(R"(Error="Dataplane Crash" Panic=bad stack=")"), std::string::npos) << text;
}

TEST(PanicHandler, NormalEndDoesNothing) {
  int ran = 0;
  ostrand::panichandler::PanicHandler(nullptr, [&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace logger
