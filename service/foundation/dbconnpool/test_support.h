// Helpers shared by the store tests: a fresh temporary folder per test and
// loggers that record their lines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "dbconnpool/seam.h"

namespace storetest {

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("velmar_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" +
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

class RecordingLogger : public storekit::Logger {
 public:
  void Info(storekit::KV kv) override { Add("info", kv); }
  void Error(storekit::KV kv) override { Add("error", kv); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  void Add(const char* level, storekit::KV kv) {
    std::string line = level;
    for (const auto& [k, v] : kv) {
      line += " ";
      line += k;
      line += "=";
      line += v;
    }
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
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
