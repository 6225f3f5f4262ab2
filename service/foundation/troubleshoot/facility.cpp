#include "troubleshoot/facility.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/contention.h"
#include "kit/thread.h"

namespace troubleshoot {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Field(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) {
      auto v = line.substr(key.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return {};
}

bool WriteAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One line per thread of this process.
std::string ThreadLines(bool withTimes) {
  std::string out;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (struct dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string base = std::string("/proc/self/task/") + e->d_name;
      std::string name = ReadFile(base + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      std::string state = Field(ReadFile(base + "/status"), "State");
      std::string wchan = ReadFile(base + "/wchan");
      if (wchan.empty()) wchan = "-";
      std::string line = std::string(e->d_name) + " \"" + name + "\" " + state + " wchan=" + wchan;
      if (withTimes) {
        // utime and stime are fields 14 and 15 of stat, after the name in parentheses.
        std::string stat = ReadFile(base + "/stat");
        auto close = stat.rfind(')');
        unsigned long long ut = 0, stt = 0;
        if (close != std::string::npos) {
          std::istringstream in(stat.substr(close + 2));
          std::string skip;
          for (int i = 0; i < 11 && in >> skip; ++i) {
          }
          in >> ut >> stt;
        }
        char times[64];
        std::snprintf(times, sizeof times, " utime_ms=%llu stime_ms=%llu", ut * 1000 / ticks, stt * 1000 / ticks);
        line += times;
      }
      out += line + "\n";
    }
    ::closedir(dir);
  }
  return out;
}

// --- CPU profile: the system's profiler library, by soname ---
using StartFn = int (*)(const char*);
using StopFn = void (*)();
struct CPULib {
  StartFn start = nullptr;
  StopFn stop = nullptr;
};
const CPULib& Lib() {
  static CPULib lib = [] {
    CPULib l;
    if (void* h = ::dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL)) {
      l.start = reinterpret_cast<StartFn>(::dlsym(h, "ProfilerStart"));
      l.stop = reinterpret_cast<StopFn>(::dlsym(h, "ProfilerStop"));
    }
    return l;
  }();
  return lib;
}
std::mutex gCPUMu;
bool gCPURunning = false;

// --- trace ---
struct Trace {
  std::mutex mu;
  bool running = false;
  kit::Chan<kit::Unit> stop;
  kit::Chan<kit::Unit> done;
};
Trace& TheTrace() {
  static auto* t = new Trace();
  return *t;
}

std::atomic<uint64_t> gActive{0};

}  // namespace

bool CPUProfileAvailable() { return Lib().start && Lib().stop; }

kit::Error StartCPUProfile(int fd) {
  if (!CPUProfileAvailable()) return kit::New("CPU profiler library libprofiler.so.0 is not installed");
  std::lock_guard l(gCPUMu);
  if (gCPURunning) return kit::New("cpu profiling already in use");
  // The library opens the file by name: it reopens our descriptor, so a
  // link planted at the profile's name is never followed.
  std::string name = "/proc/self/fd/" + std::to_string(fd);
  if (!Lib().start(name.c_str())) return kit::New("cpu profiling already in use");
  gCPURunning = true;
  return kit::Error();
}

void StopCPUProfile() {
  std::lock_guard l(gCPUMu);
  if (!gCPURunning) return;
  Lib().stop();
  gCPURunning = false;
}

kit::Error StartTrace(int fd) {
  Trace& t = TheTrace();
  std::lock_guard l(t.mu);
  if (t.running) return kit::New("tracing is already enabled");
  int own = ::dup(fd);
  if (own < 0) return kit::FromErrno(errno);
  kit::Chan<kit::Unit> stop(0), done(0);
  kit::Error err = kit::Go(
      [own, stop, done] {
        size_t written = 0;
        bool capped = false;
        kit::Ticker tick(std::chrono::milliseconds(100));
        auto sample = [&] {
          if (capped) return;
          char head[64];
          auto now = std::chrono::duration_cast<std::chrono::milliseconds>(kit::Now().time_since_epoch()).count();
          std::snprintf(head, sizeof head, "sample t_ms=%lld\n", static_cast<long long>(now));
          std::string block = head + ThreadLines(true);
          if (written + block.size() > kTraceCap) {
            WriteAll(own, "trace capped at 67108864 bytes; later samples dropped\n");
            capped = true;
            return;
          }
          if (WriteAll(own, block)) written += block.size();
        };
        WriteAll(own, "trace: thread states and CPU times every 100 ms\n");
        sample();
        for (;;) {
          kit::RecvCase<kit::Time> t(tick.C());
          kit::RecvCase<kit::Unit> s(stop);
          if (kit::Select(t, s) == 1) break;
          sample();
        }
        sample();
        ::close(own);
        done.Close();
      },
      kit::ThreadOptions::Named("trace-sampler"));
  if (err) {
    ::close(own);
    return err;
  }
  t.running = true;
  t.stop = stop;
  t.done = done;
  return kit::Error();
}

void StopTrace() {
  Trace& t = TheTrace();
  std::lock_guard l(t.mu);
  if (!t.running) return;
  t.stop.Close();
  t.done.Recv();  // the sampler has written its last sample and closed its descriptor
  t.running = false;
}

std::string HeapProfile() {
  std::string out = "heap profile\n";
  char* buf = nullptr;
  size_t len = 0;
  if (FILE* mem = ::open_memstream(&buf, &len)) {
    ::malloc_info(0, mem);
    std::fclose(mem);
    out += std::string(buf, len);
    std::free(buf);
  }
  const std::string status = ReadFile("/proc/self/status");
  for (const char* key : {"VmPeak", "VmSize", "VmHWM", "VmRSS", "RssAnon", "RssFile", "VmData", "VmStk", "VmSwap"}) {
    out += std::string("# ") + key + " " + Field(status, key) + "\n";
  }
  return out;
}

std::string TasksProfile() {
  std::string lines = ThreadLines(true);
  size_t n = 0;
  for (char c : lines) n += c == '\n';
  return "tasks profile: total " + std::to_string(n) + "\n" + lines;
}

std::string ThreadCountProfile() {
  std::string lines = ThreadLines(false);
  size_t n = 0;
  for (char c : lines) n += c == '\n';
  return "threadcreate profile: total " + std::to_string(n) + "\n";
}

std::string BlockProfile() { return kit::contention::Text(kit::contention::Kind::kBlock); }
std::string MutexProfile() { return kit::contention::Text(kit::contention::Kind::kMutex); }

void AcquireSampling() {
  if (gActive.fetch_add(1) == 0) kit::contention::SetSampling(true);
}

void ReleaseSampling() {
  if (gActive.fetch_sub(1) == 1) kit::contention::SetSampling(false);
}

uint64_t ActiveProfilers() { return gActive.load(); }

}  // namespace troubleshoot
