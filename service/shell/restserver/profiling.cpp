// Runtime-profiling routes. The profiles come from the one profiling
// facility the job profiler also uses (service/foundation/troubleshoot).
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "kit/clock.h"
#include "restserver/restserver.h"
#include "troubleshoot/facility.h"

namespace restserver {
namespace {

constexpr char kPrefix[] = "/debug/pprof/";
// Upper bound of a "seconds" parameter: a live profile is a short look.
constexpr long kMaxSeconds = 3600;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct NamedProfile {
  const char* name;
  const char* description;
  std::string (*make)();
};

const NamedProfile kProfiles[] = {
    {"heap", "Memory in use by the allocator", troubleshoot::HeapProfile},
    {"tasks", "Every running thread with its name, state, wait channel and CPU times", troubleshoot::TasksProfile},
    {"threadcreate", "Number of threads", troubleshoot::ThreadCountProfile},
    {"block", "Kit waits per call site while sampling is on", troubleshoot::BlockProfile},
    {"mutex", "Contended kit mutex locks per call site while sampling is on", troubleshoot::MutexProfile},
};

void Fail(ResponseWriter& w, int status, const std::string& text) {
  w.WriteHeader(status);
  (void)w.Write(text + "\n");
}

// The "seconds" parameter, `def` when absent; false (and a 400 sent) when bad.
bool Seconds(ResponseWriter& w, const Request& r, long def, long& out) {
  std::string v = r.QueryValue("seconds");
  if (v.empty()) {
    out = def;
    return true;
  }
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (*end != '\0' || n <= 0 || n > kMaxSeconds) {
    Fail(w, 400, "Bad Request: seconds must be a whole number from 1 to " + std::to_string(kMaxSeconds));
    return false;
  }
  out = n;
  return true;
}

// An unnamed temporary file for one capture.
int TempFile() {
  char tmpl[] = "/tmp/pramvel-profile-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd >= 0) ::unlink(tmpl);
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs start/stop around a wait of the requested length; one at a time per
// process, so a second request while one runs answers an error.
template <class Start, class Stop>
void Capture(ResponseWriter& w, const Request& r, long def, const char* what, Start start, Stop stop) {
  long seconds = 0;
  if (!Seconds(w, r, def, seconds)) return;
  int fd = TempFile();
  if (fd < 0) return Fail(w, 500, std::string("Could not create ") + what + " file");
  if (kit::Error err = start(fd)) {
    ::close(fd);
    return Fail(w, 500, std::string("Could not enable ") + what + ": " + err.Text());
  }
  kit::Sleep(std::chrono::seconds(seconds));
  stop();
  std::string body = ReadAll(fd);
  ::close(fd);
  w.WriteHeader(200);
  (void)w.Write(body);
}

void Profile(ResponseWriter& w, const Request& r) {
  Capture(w, r, 30, "CPU profiling", troubleshoot::StartCPUProfile, troubleshoot::StopCPUProfile);
}

void TraceRoute(ResponseWriter& w, const Request& r) {
  Capture(w, r, 1, "tracing", troubleshoot::StartTrace, troubleshoot::StopTrace);
}

void Index(ResponseWriter& w, const Request& r) {
  const std::string name = r.Path.substr(sizeof(kPrefix) - 1);
  if (name.empty()) {
    std::string body = "Profiles:\n";
    for (const auto& p : kProfiles) body += std::string(p.name) + ": " + p.description + "\n";
    body +=
        "cmdline: The command line of the process\nsymbol: Symbol names of program counters\n"
        "profile: CPU profile (seconds, default 30)\ntrace: Thread states every 100 ms (seconds, default 1)\n";
    w.WriteHeader(200);
    (void)w.Write(body);
    return;
  }
  for (const auto& p : kProfiles) {
    if (name == p.name) {
      w.WriteHeader(200);
      (void)w.Write(p.make());
      return;
    }
  }
  w.WriteHeader(404);
  (void)w.Write("Unknown profile\n");
}

void Cmdline(ResponseWriter& w, const Request&) {
  std::string args = ReadFile("/proc/self/cmdline");
  if (!args.empty() && args.back() == '\0') args.pop_back();
  w.WriteHeader(200);
  (void)w.Write(args);
}

// GET tells whether symbols are available; POST resolves the "+"-separated
// addresses of the body, one line each.
void Symbol(ResponseWriter& w, const Request& r) {
  std::string out = "num_symbols: 1\n";
  if (r.Method == "POST") {
    std::istringstream in(r.Body);
    for (std::string word; std::getline(in, word, '+');) {
      char* end = nullptr;
      unsigned long long pc = std::strtoull(word.c_str(), &end, 0);
      if (end == word.c_str()) continue;
      Dl_info info{};
      if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%#llx", pc);
        out += std::string(hex) + " " + info.dli_sname + "\n";
      }
    }
  }
  w.WriteHeader(200);
  (void)w.Write(out);
}

}  // namespace

void RestServer::CreateProfileServer() {
  logger_->Info({"message", "Starting profile server..."});
  // The token check guards every profile.
  HandlePrefix(kPrefix, basicAuth(Index));
  Handle("/debug/pprof/cmdline", basicAuth(Cmdline));
  Handle("/debug/pprof/symbol", basicAuth(Symbol));
  Handle("/debug/pprof/profile", basicAuth(Profile));
  Handle("/debug/pprof/trace", basicAuth(TraceRoute));
}

}  // namespace restserver
