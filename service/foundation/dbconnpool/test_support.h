// Helpers shared by the store tests: a fresh temporary folder per test and
// loggers that record their lines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "dbconnpool/foundation.h"
#include "logger/logger.h"

namespace storetest {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "db") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("velmar_" + tag + "_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" +
             info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A real service logger writing into its own temporary folder.
class FileLogger {
 public:
  FileLogger() : dir_("log") {
    logger::LogParams p;
    p.FilePath = dir_.path().string();
    p.FileName = "test.log";
    p.Level = 9;
    log_ = logger::NewFileLogger(p);
  }
  const std::shared_ptr<logger::Logger>& get() const { return log_; }
  std::vector<std::string> Lines() const {
    std::ifstream in(dir_.path() / "test.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  TempDir dir_;
  std::shared_ptr<logger::Logger> log_;
};

class RecordingProgress : public storekit::ProgressLog {
 public:
  void Log(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace storetest
