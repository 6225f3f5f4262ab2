#include "level.h"

#include <chrono>
#include <vector>

#include "logfmt.h"

namespace level {
namespace {
Status AsError(const std::string& failure) {
  return failure.empty() ? Status() : kit::New(failure);
}
}  // namespace

Status FileLogger::Close() { return AsError(file_.Close()); }
Status FileLogger::Rotate() { return AsError(file_.Rotate()); }

std::unique_ptr<FileLogger> NewFileLogger() { return std::make_unique<FileLogger>(); }

void FileLogger::SetLogLevel(const std::string& word) {
  if (word == "info") {
    min_level_ = kInfo;
  } else if (word == "warn") {
    min_level_ = kWarn;
  } else if (word == "error") {
    min_level_ = kError;
  } else {
    min_level_ = kDebug;
  }
}

Status FileLogger::WriteLine(const char* level, std::span<const Value> items) {
  std::vector<Value> kv;
  kv.reserve(items.size() + 5);
  if (level) {
    kv.emplace_back("level");
    kv.emplace_back(level);
  }
  kv.emplace_back("ts");
  kv.emplace_back(logger::FormatTimestamp(std::chrono::system_clock::now(), logger::UseLocalTime()));
  kv.insert(kv.end(), items.begin(), items.end());
  if (kv.size() % 2 != 0) {
    kv.push_back(level ? Value::ErrorText("(MISSING)") : Value());
  }
  std::string line;
  if (auto err = logger::EncodeKeyvals(kv, line); !err.empty()) return kit::New(err);
  line += '\n';
  return AsError(file_.Write(line));
}

void FileLogger::ReportFailure(const Status& err) {
  // The failure is reported on a line of its own; the original line is lost.
  std::string line;
  Value kv[] = {"level", "warn", "msg", "Error in log", "error", err};
  logger::EncodeKeyvals(kv, line);
  line += '\n';
  file_.Write(line);
}

void FileLogger::Levelled(Lvl lvl, std::span<const Value> items) {
  if (lvl < min_level_) return;
  static const char* const kWords[] = {"debug", "info", "warn", "error"};
  if (auto err = WriteLine(kWords[lvl], items)) ReportFailure(err);
}

void FileLogger::Debug(std::span<const Value> items) { Levelled(kDebug, items); }
void FileLogger::Info(std::span<const Value> items) { Levelled(kInfo, items); }
void FileLogger::Warn(std::span<const Value> items) { Levelled(kWarn, items); }
void FileLogger::Error(std::span<const Value> items) { Levelled(kError, items); }
Status FileLogger::Log(std::span<const Value> items) {
  auto err = WriteLine(nullptr, items);
  if (err) ReportFailure(err);
  return err;
}

}  // namespace level
