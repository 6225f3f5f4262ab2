// The levelled writer: adds the level and time stamp to each line, filters
// by level and writes the encoded line to a rotating file.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "kit/error.h"
#include "rotating_file.h"
#include "value.h"

namespace level {

using logger::Value;

using Status = kit::Error;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::span<const Value> items) = 0;
  virtual void Error(std::span<const Value> items) = 0;
  virtual void Info(std::span<const Value> items) = 0;
  virtual Status Log(std::span<const Value> items) = 0;
  virtual void Warn(std::span<const Value> items) = 0;
};

class FileLogger : public Logger {
 public:
  FileLogger() = default;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  void Debug(std::span<const Value> items) override;
  void Error(std::span<const Value> items) override;
  void Info(std::span<const Value> items) override;
  Status Log(std::span<const Value> items) override;
  void Warn(std::span<const Value> items) override;

  Status Close();
  Status Rotate();
  // Takes a level word: "debug", "info", "warn" or "error"; any other word
  // lets every level through.
  void SetLogLevel(const std::string& word);

  // The file and its rotation settings; set up before the first line.
  logger::RotatingFile& file() { return file_; }

 private:
  enum Lvl { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };
  void Levelled(Lvl lvl, std::span<const Value> items);
  Status WriteLine(const char* level, std::span<const Value> items);
  void ReportFailure(const Status& err);

  logger::RotatingFile file_;
  int min_level_ = kDebug;
};

// Discards everything.
class NopLogger : public Logger {
 public:
  void Debug(std::span<const Value>) override {}
  void Error(std::span<const Value>) override {}
  void Info(std::span<const Value>) override {}
  Status Log(std::span<const Value>) override { return nullptr; }
  void Warn(std::span<const Value>) override {}
};

// A file logger with the defaults: 10 MB, 32 backups, no compression, every
// level, UTC time. The caller names the file before the first line.
std::unique_ptr<FileLogger> NewFileLogger();

}  // namespace level
