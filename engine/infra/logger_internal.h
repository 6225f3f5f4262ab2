#pragma once
// Pieces of the logger that tests drive directly: the filter, the time stamp, the
// file sinks, and installing a sink without the process-wide once-guard.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/logger.h"

namespace infra::logger::detail {

class Filter {
 public:
  // Lower-cases the text and reads "trace" as "debug"; skips directives that do not parse.
  static Filter parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;
  Level max_level() const;

 private:
  Level general_ = Level::Error;
  std::vector<std::pair<std::string, Level>> targets_;  // longest first
};

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff](Z|+HH:MM[:SS])"
std::string format_timestamp(std::chrono::system_clock::time_point t, bool local_time);
// " INFO", "ERROR", ...
const char* level_text(Level level);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) = 0;
};

class StdoutSink : public Sink {
 public:
  void write(std::string_view line) override;
};

// Live file base/folder/file; never above size_bytes; rotated to file.<local stamp>[.n].
class SizeRotatingSink : public Sink {
 public:
  SizeRotatingSink(std::string dir, std::string file, uint64_t size_bytes, uint32_t max_files);
  ~SizeRotatingSink() override;
  void write(std::string_view line) override;

 private:
  void open_live();
  void rotate();
  std::string dir_, file_;
  uint64_t limit_;
  uint32_t max_files_;
  std::FILE* f_ = nullptr;
  uint64_t size_ = 0;
  std::vector<std::pair<std::string, uint64_t>> rotated_;  // (stamp, counter), oldest first
};

// Files dir/file.<UTC date>, a new one after each UTC midnight, never deleted.
class DailySink : public Sink {
 public:
  DailySink(std::string dir, std::string file);
  ~DailySink() override;
  void write(std::string_view line) override;

 private:
  std::string dir_, file_, date_;
  std::FILE* f_ = nullptr;
};

// Installs a filter, time choice and sink as the process-wide log (replacing any).
void install(const Filter& filter, bool local_time, std::unique_ptr<Sink> sink);
// Turns logging off again (spans made later are disabled).
void uninstall();
// Waits until every queued line has reached the sink.
void flush();

}  // namespace infra::logger::detail
