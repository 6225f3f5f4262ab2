#pragma once
// The process-wide engine logger: structured events (level, target, fields) turned
// into one line each, written by a background thread to standard output or to files
// rotated daily or by size. Spans name the job a line belongs to.
//
//   VLOG_INFO("infra::mem").field("op", "alloc").field("size", n);
//
// A disabled event costs one comparison with the global maximum level.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "infra/debugfmt.h"
#include "infra/error.h"
#include "infra/expected.h"

namespace infra {

struct RollingType {
  uint32_t kind = 0;  // 0 daily, 1 by size
  uint32_t size = 0;  // live file limit in MiB (kind 1)
  uint32_t max_files = 0;  // rotated files kept (kind 1)
};

struct StdoutLogger {};
struct FileLogger {
  std::string log_base_path;    // an existing folder
  std::string log_folder_name;  // a folder under it
  std::string log_file_name;
  RollingType rolling_type;
};
using LoggerType = std::variant<StdoutLogger, FileLogger>;

}  // namespace infra

namespace infra::logger {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace detail {
extern std::atomic<uint8_t> g_max_level;
bool target_enabled(Level level, std::string_view target);
struct SpanData;
}  // namespace detail

// Whether an event of this level and target would be written.
inline bool enabled(Level level, std::string_view target) {
  if (static_cast<uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::target_enabled(level, target);
}

class Logger {
 public:
  // Checks a file logger's base folder; fails with a LoggerError.
  static Expected<Logger, error::Error> new_(std::string filter, bool local_time, LoggerType type);
  // Starts process-wide logging the first time; later calls change nothing.
  static void start(Logger logger);

  const std::string& filter() const { return filter_; }
  bool local_time() const { return local_time_; }
  const LoggerType& logger_type() const { return type_; }

 private:
  Logger(std::string f, bool l, LoggerType t) : filter_(std::move(f)), local_time_(l), type_(std::move(t)) {}
  std::string filter_;
  bool local_time_;
  LoggerType type_;
};

// A logging span. A disabled span (logging off, or its level filtered out) logs and
// names nothing. Copies share the span.
class Span {
 public:
  Span() = default;  // disabled
  // A span with the given level, target, name and fields (each field already in its
  // written form: name=value).
  static Span make(Level level, std::string_view target, std::string_view name, std::string fields = {});
  bool is_disabled() const { return !data_; }
  uint64_t id() const;

  // While an Entered lives on a thread, events of that thread carry the span.
  class Entered {
   public:
    explicit Entered(const Span& s);
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered();

   private:
    bool pushed_ = false;
  };
  Entered enter() const { return Entered(*this); }

  std::shared_ptr<detail::SpanData> data() const { return data_; }

 private:
  std::shared_ptr<detail::SpanData> data_;
};

// The job span "vuk" {jobop, jobid, id}.
Span create_span(uint64_t job_id, std::string_view op);

// A value written bare (display form).
struct Display {
  std::string text;
};

// One event; written when the object goes away. Build with the VLOG macros.
class Event {
 public:
  Event(Level level, std::string_view target) : level_(level), target_(target) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  // The message, written as its text alone.
  Event& message(std::string_view m) {
    sep();
    line_ += m;
    return *this;
  }
  // Texts quoted, numbers and booleans bare, Display bare, records with debug() in debug form.
  template <class T>
  Event& field(std::string_view name, const T& v) {
    sep();
    line_ += name;
    line_ += '=';
    append_value(v);
    return *this;
  }
  // An error value: its printed text.
  template <class E>
  Event& error(std::string_view name, const E& e) {
    sep();
    line_ += name;
    line_ += '=';
    line_ += e.to_string();
    return *this;
  }

 private:
  void sep() {
    if (!line_.empty()) line_ += ' ';
  }
  void append_value(const Display& d) { line_ += d.text; }
  template <class T>
  void append_value(const T& v) {
    debugfmt::append_debug(line_, v);
  }
  Level level_;
  std::string_view target_;
  std::string line_;
};

// The written form of one field, for span fields.
template <class T>
std::string field_text(std::string_view name, const T& v) {
  std::string s(name);
  s += '=';
  debugfmt::append_debug(s, v);
  return s;
}

}  // namespace infra::logger

#define VLOG(level, target) \
  if (!::infra::logger::enabled(level, target)) { \
  } else                                          \
    ::infra::logger::Event(level, target)
#define VLOG_ERROR(target) VLOG(::infra::logger::Level::Error, target)
#define VLOG_WARN(target) VLOG(::infra::logger::Level::Warn, target)
#define VLOG_INFO(target) VLOG(::infra::logger::Level::Info, target)
#define VLOG_DEBUG(target) VLOG(::infra::logger::Level::Debug, target)
#define VLOG_TRACE(target) VLOG(::infra::logger::Level::Trace, target)
