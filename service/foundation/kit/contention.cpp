#include "kit/contention.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace kit::contention {
namespace {

struct Sums {
  uint64_t count = 0;
  std::chrono::nanoseconds total{0};
};

std::mutex gMu;
std::map<std::pair<Kind, const void*>, Sums>& Table() {
  static auto* t = new std::map<std::pair<Kind, const void*>, Sums>();
  return *t;
}

}  // namespace

void SetSampling(bool on) { detail::gSampling.store(on, std::memory_order_relaxed); }

void Record(Kind kind, const void* site, std::chrono::nanoseconds waited) {
  std::lock_guard l(gMu);
  auto& s = Table()[{kind, site}];
  ++s.count;
  s.total += waited;
}

std::vector<Entry> Snapshot(Kind kind) {
  std::vector<Entry> out;
  {
    std::lock_guard l(gMu);
    for (const auto& [key, s] : Table()) {
      if (key.first == kind) out.push_back({key.second, {}, s.count, s.total});
    }
  }
  for (auto& e : out) {
    Dl_info info{};
    if (::dladdr(e.site, &info) != 0 && info.dli_sname) e.symbol = info.dli_sname;
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.total > b.total; });
  return out;
}

std::string Text(Kind kind) {
  auto entries = Snapshot(kind);
  std::string out = kind == Kind::kBlock ? "--- blocking profile: waits per call site\n"
                                         : "--- mutex profile: contended locks per call site\n";
  out += "# sampling " + std::string(On() ? "on" : "off") + "; count total_ns site symbol\n";
  for (const auto& e : entries) {
    char line[96];
    std::snprintf(line, sizeof line, "%llu %lld %p ", static_cast<unsigned long long>(e.count),
                  static_cast<long long>(e.total.count()), e.site);
    out += line + (e.symbol.empty() ? std::string("?") : e.symbol) + "\n";
  }
  return out;
}

}  // namespace kit::contention
