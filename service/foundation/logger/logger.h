// The service logger: every component of the service writes key/value
// events through one `logger::Logger`; each event is one logfmt line.
//
//   log->Info({"message", "Dataplane will listen on ", "addr", host, "port", port});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <source_location>
#include <span>
#include <string>

#include "kit/error.h"
#include "level.h"
#include "value.h"

namespace logger {

using Site = std::source_location;

class Logger {
 public:
  virtual ~Logger() = default;

  // Closes the log file; a later line opens it again.
  virtual void Close() = 0;
  virtual void Rotate() = 0;
  // Takes a level number of LevelStringMapping.
  virtual void SetLogLevel(int level) = 0;

  // The call site is where these are called from; wrappers that log on
  // behalf of their callers pass their caller's site on.
  void Debug(std::initializer_list<Value> items, Site site = Site::current()) {
    DebugAt(site, {items.begin(), items.size()});
  }
  void Info(std::initializer_list<Value> items, Site site = Site::current()) {
    InfoAt(site, {items.begin(), items.size()});
  }
  void Warn(std::initializer_list<Value> items, Site site = Site::current()) {
    WarnAt(site, {items.begin(), items.size()});
  }
  // Error lines carry the call stack.
  void Error(std::initializer_list<Value> items, Site site = Site::current()) {
    ErrorAt(site, {items.begin(), items.size()});
  }
  // A line without a level; written whatever the level.
  kit::Error Log(std::initializer_list<Value> items, Site site = Site::current()) {
    return LogAt(site, {items.begin(), items.size()});
  }

  virtual void DebugAt(const Site& site, std::span<const Value> items) = 0;
  virtual void InfoAt(const Site& site, std::span<const Value> items) = 0;
  virtual void WarnAt(const Site& site, std::span<const Value> items) = 0;
  virtual void ErrorAt(const Site& site, std::span<const Value> items) = 0;
  virtual kit::Error LogAt(const Site& site, std::span<const Value> items) = 0;
};

// Level numbers to level words: 0 info, 1 error, 2 warn, 9 debug.
extern const std::map<int, std::string> LevelStringMapping;

struct LogParams {
  std::string FilePath;  // directory of the log file
  std::string FileName;
  int Level = 0;  // a LevelStringMapping number; others mean debug
};

struct LogOptions {
  int MaxFileSize = 0;     // megabytes; 0 or less keeps 10
  int MaxFileBackups = 0;  // 0 or less keeps 32
  bool Compress = false;   // gzip rotated backups
  bool UseLocalTimeStamp = false;
};

std::shared_ptr<Logger> NewFileLogger(const LogParams& params, const LogOptions* options = nullptr);

// Opens a service or job log: `level` "info" gives an info logger, every other
// word a debug logger; local time stamps; 0 keeps the default count and size.
std::shared_ptr<Logger> InitLogger(const std::string& path, const std::string& name,
                                   int backups, int size_mb, const std::string& level);

// The current call stack as text, one frame a line.
std::string CallStack(int skip = 0);

}  // namespace logger
