// The missed-file log of a job: one line per file the job had to skip, and
// counts of the misses by file-level error code.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "logger/rotating_file.h"

namespace logger {

// Process-wide code sets; each log copies the two it changes.
extern const std::set<std::int64_t> IgnoreMissedErrors;
extern const std::set<std::int64_t> MissedErrors;
extern const std::set<std::int64_t> SilentErrors;    // for other components
extern const std::set<std::int64_t> ExpectedErrors;  // for other components
extern const std::set<std::int64_t> DoNotLogErrors;
extern const std::map<std::int64_t, std::string> MissedErrorString;
extern const std::map<std::string, std::int64_t> MissedErrorStringToCode;

enum MissedFileLogType { kBackupLog = 0, kRestoreLog = 1, kAggregationLog = 2 };

struct MissedFileLogParams {
  std::string FilePath;
  std::string FileName;
  int LogType = kBackupLog;
  std::vector<std::string> NonIgnorableErrorCodes;  // code names counted as missed
};

struct MissedFileStats {
  std::uint64_t IgnMissedCnt = 0;
  std::uint64_t MissedCnt = 0;
  std::map<std::uint64_t, std::uint64_t> MissedFileErrorCountMap;
  std::map<std::string, std::uint64_t> UnknownBackupErrors;  // by innermost cause's text
};

// What the data mover sees of a missed-file log.
class MissedFileView {
 public:
  virtual ~MissedFileView() = default;
  virtual kit::Error Close() = 0;
  virtual kit::Error Log(const std::string& path, const std::string& size, const kit::Error& err) = 0;
  virtual kit::Error Message(const std::string& text) = 0;
};

class SkippedFileView {
 public:
  virtual ~SkippedFileView() = default;
  virtual kit::Error Log(const std::string& path, const std::string& size, const kit::Error& err) = 0;
};

class ProgressLog {
 public:
  virtual ~ProgressLog() = default;
  virtual void Log(const std::string& text) = 0;
};

class MissedFile : public MissedFileView, public SkippedFileView {
 public:
  MissedFile(const MissedFileLogParams& params);
  MissedFile(const MissedFile&) = delete;
  MissedFile& operator=(const MissedFile&) = delete;

  kit::Error Close() override;
  // The error a restore reports as its own, with its path; none when no
  // error was offered.
  std::pair<kit::Error, std::string> GetPriorityError();
  MissedFileStats GetStats();
  // Safe to call from many tasks at once.
  kit::Error Log(const std::string& path, const std::string& size, const kit::Error& err) override;
  kit::Error Message(const std::string& text) override;
  kit::Error Rotate();

  RotatingFile& file() { return file_; }

 private:
  void OfferPriorityError(const kit::Error& err, const std::string& path);

  std::mutex mu_;
  RotatingFile file_;
  MissedFileLogParams params_;
  std::set<std::int64_t> ignorable_;
  std::set<std::int64_t> missed_;
  MissedFileStats stats_;
  kit::Error priority_err_;
  int priority_ = 99999;
  std::string priority_path_;
};

std::shared_ptr<MissedFile> NewMissedFileLogger(const std::string& path, const std::string& name,
                                                int log_type,
                                                const std::vector<std::string>& non_ignorable);

// One line of the log, in local time:
// "[2006-01-02 15:04:05,000] File = p, FileSize = s bytes, Error = e, Code = c\n".
std::string MissedFileLine(std::chrono::system_clock::time_point t, const std::string& path,
                           const std::string& size, const kit::Error& err);

class noopMissedFileLogger : public MissedFileView, public SkippedFileView {
 public:
  kit::Error Close() override { return nullptr; }
  kit::Error Log(const std::string&, const std::string&, const kit::Error&) override {
    return nullptr;
  }
  kit::Error Message(const std::string&) override { return nullptr; }
};

class NoopProgressLog : public ProgressLog {
 public:
  void Log(const std::string&) override {}
};

}  // namespace logger
