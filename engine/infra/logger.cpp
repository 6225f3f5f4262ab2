#include "infra/logger.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "infra/logger_internal.h"

namespace infra::logger {
namespace fs = std::filesystem;

namespace detail {

std::atomic<uint8_t> g_max_level{0};

struct SpanData {
  Level level;
  std::string target;
  std::string name;
  std::string fields;
  uint64_t id = 0;
  std::shared_ptr<SpanData> parent;
};

namespace {

constexpr size_t kQueueLines = 128000;

thread_local std::vector<std::shared_ptr<SpanData>> t_entered;
std::atomic<uint64_t> g_next_span_id{1};

// The background writer in front of a sink.
class Writer {
 public:
  explicit Writer(std::unique_ptr<Sink> sink) : sink_(std::move(sink)) {
    std::thread([this] { run(); }).detach();
  }
  // Drops the line when the queue is full; never waits for the disk.
  void push(std::string line) {
    {
      std::lock_guard lk(mu_);
      if (q_.size() >= kQueueLines) return;
      q_.push_back(std::move(line));
      ++queued_;
    }
    cv_.notify_one();
  }
  void flush() {
    std::unique_lock lk(mu_);
    uint64_t target = queued_;
    done_cv_.wait(lk, [&] { return written_ >= target; });
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "syncer-log");
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !q_.empty(); });
      std::deque<std::string> batch;
      batch.swap(q_);
      lk.unlock();
      for (auto& l : batch) sink_->write(l);
      lk.lock();
      written_ += batch.size();
      done_cv_.notify_all();
    }
  }
  std::unique_ptr<Sink> sink_;
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::string> q_;
  uint64_t queued_ = 0, written_ = 0;
};

struct Dispatch {
  Filter filter;
  bool local_time;
  Writer* writer;  // lives for the process
};

std::atomic<Dispatch*> g_dispatch{nullptr};

Level parse_level(std::string_view s, bool& ok) {
  ok = true;
  if (s == "error") return Level::Error;
  if (s == "warn") return Level::Warn;
  if (s == "info") return Level::Info;
  if (s == "debug") return Level::Debug;
  if (s == "trace") return Level::Trace;
  if (s == "off") return Level::Off;
  ok = false;
  return Level::Off;
}

bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-'; });
}

}  // namespace

Filter Filter::parse(std::string_view text) {
  std::string t(text);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t p; (p = t.find("trace")) != std::string::npos;) t.replace(p, 5, "debug");
  Filter f;
  bool any_general = false;
  size_t start = 0;
  while (start <= t.size()) {
    size_t end = t.find(',', start);
    if (end == std::string::npos) end = t.size();
    std::string d = t.substr(start, end - start);
    start = end + 1;
    d.erase(0, d.find_first_not_of(" \t"));
    d.erase(d.find_last_not_of(" \t") + 1);
    if (d.empty()) continue;
    bool ok;
    auto eq = d.find('=');
    if (eq == std::string::npos) {
      Level l = parse_level(d, ok);
      if (ok) {
        f.general_ = l;
        any_general = true;
      } else if (valid_target(d)) {
        f.targets_.emplace_back(d, Level::Debug);
      }
      continue;
    }
    std::string target = d.substr(0, eq);
    Level l = parse_level(d.substr(eq + 1), ok);
    if (ok && valid_target(target)) f.targets_.emplace_back(target, l);
  }
  if (!any_general) f.general_ = Level::Error;
  std::stable_sort(f.targets_.begin(), f.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& [t, l] : targets_) {
    if (target.substr(0, t.size()) == t) return level <= l;
  }
  return level <= general_;
}

Level Filter::max_level() const {
  Level m = general_;
  for (const auto& [t, l] : targets_) m = std::max(m, l);
  return m;
}

bool target_enabled(Level level, std::string_view target) {
  Dispatch* d = g_dispatch.load(std::memory_order_acquire);
  return d && d->filter.enabled(level, target);
}

std::string format_timestamp(std::chrono::system_clock::time_point t, bool local_time) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1'000'000'000;
  int64_t nanos = ns_total % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if ((local_time ? localtime_r(&tt, &tm) : gmtime_r(&tt, &tm)) == nullptr) return "<unknown time>";
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string s(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    else if (nanos % 1000 == 0) n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1000));
    else n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    s.append(buf, static_cast<size_t>(n));
  }
  if (!local_time) {
    s += 'Z';
  } else {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    if (off % 60) n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld:%02ld", sign, off / 3600, off / 60 % 60, off % 60);
    else n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

const char* level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    default: return "ERROR";
  }
}

void StdoutSink::write(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

namespace {

std::string local_stamp() {
  auto t = std::chrono::system_clock::to_time_t(clock::system_now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

std::string utc_date() {
  auto t = std::chrono::system_clock::to_time_t(clock::system_now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

bool is_stamp(std::string_view s) {
  if (s.size() != 15 || s[8] != 'T') return false;
  for (size_t i = 0; i < 15; ++i)
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

}  // namespace

SizeRotatingSink::SizeRotatingSink(std::string dir, std::string file, uint64_t size_bytes, uint32_t max_files)
    : dir_(std::move(dir)), file_(std::move(file)), limit_(size_bytes), max_files_(max_files) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  std::string prefix = file_ + ".";
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::string name = e.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = name.substr(prefix.size());
    std::string stamp = rest.substr(0, 15);
    if (!is_stamp(stamp)) continue;
    uint64_t counter = 0;
    if (rest.size() > 15) {
      if (rest[15] != '.' || rest.size() == 16) continue;
      std::string digits = rest.substr(16);
      if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
          digits.size() > 18)
        continue;
      counter = std::stoull(digits);
    }
    rotated_.emplace_back(stamp, counter);
  }
  std::sort(rotated_.begin(), rotated_.end());
  open_live();
}

SizeRotatingSink::~SizeRotatingSink() {
  if (f_) std::fclose(f_);
}

void SizeRotatingSink::open_live() {
  std::string path = dir_ + "/" + file_;
  f_ = std::fopen(path.c_str(), "ab");
  size_ = 0;
  struct stat st{};
  if (f_ && ::stat(path.c_str(), &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
}

void SizeRotatingSink::rotate() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
  std::string stamp = local_stamp();
  uint64_t counter = 0;
  if (!rotated_.empty() && rotated_.back().first == stamp) counter = rotated_.back().second + 1;
  std::string name = file_ + "." + stamp + (counter ? "." + std::to_string(counter) : "");
  std::error_code ec;
  fs::rename(dir_ + "/" + file_, dir_ + "/" + name, ec);
  if (!ec) rotated_.emplace_back(stamp, counter);
  while (rotated_.size() > max_files_) {
    const auto& [s, c] = rotated_.front();
    fs::remove(dir_ + "/" + file_ + "." + s + (c ? "." + std::to_string(c) : ""), ec);
    rotated_.erase(rotated_.begin());
  }
  open_live();
}

void SizeRotatingSink::write(std::string_view line) {
  while (!line.empty()) {
    if (!f_) return;  // the live file could not be opened: the line is lost
    uint64_t room = size_ < limit_ ? limit_ - size_ : 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(room, line.size()));
    if (n > 0) {
      std::fwrite(line.data(), 1, n, f_);
      std::fflush(f_);
      size_ += n;
      line.remove_prefix(n);
    }
    if (!line.empty()) rotate();
  }
}

DailySink::DailySink(std::string dir, std::string file) : dir_(std::move(dir)), file_(std::move(file)) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
}

DailySink::~DailySink() {
  if (f_) std::fclose(f_);
}

void DailySink::write(std::string_view line) {
  std::string today = utc_date();
  if (!f_ || today != date_) {
    if (f_) std::fclose(f_);
    date_ = today;
    std::error_code ec;
    fs::create_directories(dir_, ec);
    f_ = std::fopen((dir_ + "/" + file_ + "." + date_).c_str(), "ab");
    if (!f_) return;
  }
  std::fwrite(line.data(), 1, line.size(), f_);
  std::fflush(f_);
}

// Every installed dispatch and writer lives for the process (their threads never end);
// kept reachable here.
std::vector<Dispatch*>& installed() {
  static auto* v = new std::vector<Dispatch*>();
  return *v;
}

void install(const Filter& filter, bool local_time, std::unique_ptr<Sink> sink) {
  auto* d = new Dispatch{filter, local_time, new Writer(std::move(sink))};
  {
    static std::mutex mu;
    std::lock_guard lk(mu);
    installed().push_back(d);
  }
  g_dispatch.store(d, std::memory_order_release);
  g_max_level.store(static_cast<uint8_t>(filter.max_level()), std::memory_order_release);
}

void uninstall() {
  g_max_level.store(0, std::memory_order_release);
  g_dispatch.store(nullptr, std::memory_order_release);
}

void flush() {
  if (Dispatch* d = g_dispatch.load(std::memory_order_acquire)) d->writer->flush();
}

namespace {
void append_spans(std::string& out, const SpanData* s) {
  if (!s) return;
  append_spans(out, s->parent.get());
  out += s->name;
  if (!s->fields.empty()) {
    out += '{';
    out += s->fields;
    out += '}';
  }
  out += ':';
}
}  // namespace

}  // namespace detail

Expected<Logger, error::Error> Logger::new_(std::string filter, bool local_time, LoggerType type) {
  if (auto* f = std::get_if<FileLogger>(&type)) {
    std::error_code ec;
    if (!fs::is_directory(f->log_base_path, ec))
      return unexpected(error::Error::logger(
          "Not a valid log_dir_path or valid permissions given for log directory param on system"));
    struct stat st{};
    if (::stat(f->log_base_path.c_str(), &st) != 0)
      return unexpected(error::Error::logger("Not a valid log_dir_path given for log directory param on system"));
    if ((st.st_mode & 0222) == 0)
      return unexpected(
          error::Error::logger("Not valid write permissions given for log directory param on system"));
  }
  return Logger(std::move(filter), local_time, std::move(type));
}

void Logger::start(Logger logger) {
  static std::once_flag once;
  std::call_once(once, [&] {
    std::unique_ptr<detail::Sink> sink;
    if (auto* f = std::get_if<FileLogger>(&logger.type_)) {
      std::string dir = f->log_base_path + "/" + f->log_folder_name;
      if (f->rolling_type.kind == 1)
        sink = std::make_unique<detail::SizeRotatingSink>(dir, f->log_file_name,
                                                          uint64_t{f->rolling_type.size} << 20,
                                                          f->rolling_type.max_files);
      else
        sink = std::make_unique<detail::DailySink>(dir, f->log_file_name);
    } else {
      sink = std::make_unique<detail::StdoutSink>();
    }
    detail::install(detail::Filter::parse(logger.filter_), logger.local_time_, std::move(sink));
  });
}

Span Span::make(Level level, std::string_view target, std::string_view name, std::string fields) {
  Span s;
  if (!enabled(level, target)) return s;
  auto d = std::make_shared<detail::SpanData>();
  d->level = level;
  d->target = target;
  d->name = name;
  d->fields = std::move(fields);
  d->id = detail::g_next_span_id.fetch_add(1, std::memory_order_relaxed);
  if (!detail::t_entered.empty()) d->parent = detail::t_entered.back();
  s.data_ = std::move(d);
  return s;
}

uint64_t Span::id() const { return data_ ? data_->id : 0; }

Span::Entered::Entered(const Span& s) {
  if (!s.data_) return;
  auto& st = detail::t_entered;
  if (!st.empty() && st.back() == s.data_) return;
  st.push_back(s.data_);
  pushed_ = true;
}

Span::Entered::~Entered() {
  if (pushed_) detail::t_entered.pop_back();
}

Span create_span(uint64_t job_id, std::string_view op) {
  Span s = Span::make(Level::Error, "infra::logger", "vuk",
                      field_text("jobop", op) + " " + field_text("jobid", job_id));
  if (auto d = s.data()) d->fields += " " + field_text("id", d->id);
  return s;
}

Event::~Event() {
  detail::Dispatch* d = detail::g_dispatch.load(std::memory_order_acquire);
  if (!d) return;
  std::string out = "ts=";
  out += detail::format_timestamp(clock::system_now(), d->local_time);
  out += ' ';
  out += detail::level_text(level_);
  out += ' ';
  if (!detail::t_entered.empty()) {
    detail::append_spans(out, detail::t_entered.back().get());
    out += ' ';
  }
  out += target_;
  out += ": ";
  out += line_;
  out += '\n';
  d->writer->push(std::move(out));
}

}  // namespace infra::logger
