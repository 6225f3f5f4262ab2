#include "lumarc/stats.h"

#include <malloc.h>
#include <sys/resource.h>

#include <charconv>
#include <fstream>
#include <thread>
#include <type_traits>

#include "kit/clock.h"
#include "kit/thread.h"
#include "lumarc-sys/lumarc_sys.h"
#include "platform/system.h"

namespace lumarc {

namespace {

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      int n = std::atoi(line.c_str() + 8);
      return n > 0 ? n : 1;
    }
  }
  return 1;
}

void printValue(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <class T>
void printValue(std::string& out, const T& v) {
  if constexpr (kit::Record<T>) {
    out += '{';
    bool first = true;
    kit::ForEachField<T>([&](const auto& f) {
      if (!first) out += ' ';
      first = false;
      out += f.name;
      out += ':';
      printValue(out, v.*(f.member));
    });
    out += '}';
  } else {
    static_assert(std::is_integral_v<T>);
    out += std::to_string(v);
  }
}

template <class T>
std::string print(const T& r) {
  std::string out;
  printValue(out, r);
  return out;
}

}  // namespace

std::string printStats(const ProcessRuntime& r) { return print(r); }
std::string printStats(const RuntimeStats& r) { return print(r); }
std::string printStats(const BackupRuntimeStats& r) { return print(r); }
std::string printStats(const ReadRuntimeStats& r) { return print(r); }

ProcessRuntime snapshotRuntime() {
  ProcessRuntime p;
  p.Tasks = threadCount();
  p.MaxProcs = platform::MaxProcs();
  p.NumCPU = static_cast<int>(std::thread::hardware_concurrency());
  p.EngineCalls = lumarc_sys::EngineCalls();
  struct mallinfo2 mi = mallinfo2();
  p.HeapBytes = mi.uordblks + mi.hblkhd;
  p.TotalBytes = mi.arena + mi.hblkhd;
  struct rusage ru {};
  if (getrusage(RUSAGE_SELF, &ru) == 0)
    p.CPUUserS = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
  return p;
}

RuntimeStats Dispatcher::GetStats() {
  RuntimeStats st;
  st.ProcessRuntime = snapshotRuntime();
  st.Dispatcher = snapshot();
  return st;
}

statsCollector::statsCollector(kit::Duration interval, collectStatsFn collect, std::shared_ptr<logger::Logger> log,
                               std::string session)
    : interval_(interval), collect_(std::move(collect)), logger_(std::move(log)), session_(std::move(session)) {}

void statsCollector::start() {
  if (!logger_ || !collect_) return;
  started_ = true;
  wg_.Add(1);
  if (auto err = kit::Go([this] { loop(); }, kit::ThreadOptions::Named("lumarc-stats")); err) {
    logger::Error(logger_.get(), {"message", "Failed to start the statistics loop", "error", err.Text()});
    wg_.Done();
  }
}

void statsCollector::loop() {
  logger::PanicHandler(logger_.get(), [&] {
    logStats("init");
    kit::Ticker ticker(interval_);
    while (true) {
      kit::RecvCase<kit::Time> tick(ticker.C());
      kit::RecvCase<kit::Unit> done(closeCh_);
      if (kit::Select(tick, done) == 1) break;
      logStats("stats_loop");
    }
    logStats("exit");
    ticker.Stop();
  });
  wg_.Done();
}

void statsCollector::logStats(const std::string& op) {
  if (!logger_ || !collect_) return;
  kit::Time begin = kit::Now();
  std::string stats = collect_();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(kit::Now() - begin).count();
  logger::Info(logger_.get(), {"message", kStatsMessage, "op", op, "session", session_, "stats", stats, "elapsed",
                               static_cast<int64_t>(elapsed)});
}

void statsCollector::stop() {
  if (!started_) return;
  once_.Do([&] { closeCh_.Close(); });
  wg_.Wait();
}

}  // namespace lumarc
