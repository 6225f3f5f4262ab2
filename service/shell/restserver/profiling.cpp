// Runtime-profiling routes. The profiles are our own text dumps of what the
// process can tell about itself: command line, symbols, heap, threads.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "restserver/restserver.h"

namespace restserver {
namespace {

constexpr char kPrefix[] = "/debug/pprof/";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The "Key:" line of /proc/self/status, without the key.
std::string StatusField(const std::string& status, const std::string& key) {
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

std::string HeapProfile() {
  struct mallinfo2 mi = mallinfo2();
  const std::string status = ReadFile("/proc/self/status");
  std::ostringstream out;
  out << "heap profile: in-use " << mi.uordblks << " bytes, free " << mi.fordblks
      << " bytes, arena " << mi.arena << " bytes, mapped " << mi.hblkhd << " bytes in "
      << mi.hblks << " blocks\n"
      << "# VmRSS " << StatusField(status, "VmRSS") << "\n"
      << "# VmSize " << StatusField(status, "VmSize") << "\n";
  return out.str();
}

// One line per thread: id, name and state.
std::string TaskProfile(bool summaryOnly) {
  std::ostringstream lines;
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (struct dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      ++count;
      const std::string base = std::string("/proc/self/task/") + e->d_name;
      std::string name = ReadFile(base + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      lines << e->d_name << " " << name << " " << StatusField(ReadFile(base + "/status"), "State")
            << "\n";
    }
    ::closedir(dir);
  }
  std::string head = (summaryOnly ? "threadcreate profile: total " : "tasks profile: total ") +
                     std::to_string(count) + "\n";
  return summaryOnly ? head : head + lines.str();
}

struct NamedProfile {
  const char* name;
  const char* description;
  std::string (*make)();
};

const NamedProfile kProfiles[] = {
    {"heap", "Memory in use by the allocator", [] { return HeapProfile(); }},
    {"tasks", "Every running thread with its name and state", [] { return TaskProfile(false); }},
    {"threadcreate", "Number of threads", [] { return TaskProfile(true); }},
};

void Index(ResponseWriter& w, const Request& r) {
  const std::string name = r.Path.substr(sizeof(kPrefix) - 1);
  if (name.empty()) {
    std::string body = "Profiles:\n";
    for (const auto& p : kProfiles) body += std::string(p.name) + ": " + p.description + "\n";
    body += "cmdline: The command line of the process\nsymbol: Symbol names of program counters\n";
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
  // The heap profile can show the secret: the token check guards these too.
  HandlePrefix(kPrefix, basicAuth(Index));
  Handle("/debug/pprof/cmdline", basicAuth(Cmdline));
  Handle("/debug/pprof/symbol", basicAuth(Symbol));
}

}  // namespace restserver
