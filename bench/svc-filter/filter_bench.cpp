// Content filter decisions per second over 1,000,000 generated paths with a
// rule of 20 extension types and 5 global expressions, beside two references
// that make the same decisions in the same run: std::regex, and hand-written
// string checks (the floor any expression engine is measured against).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "filter/halvo.h"

namespace {

constexpr std::size_t kPaths = 1'000'000;

const std::vector<std::string> kExcludeTypes = {
    "*.tmp",   "*.temp", "*.log",  "*.bak",     "*.swp",   "*.o",          "*.obj",
    "*.class", "*.pyc",  "*.part", "*.crdownload", "*.dmg", "*.iso",       "*.vmdk",
    "*.vdi",   "*.lock", "~*",     ".DS_Store", "Thumbs.db", "*.localized"};

const std::vector<std::string> kGlobalRegex = {
    "/\\.Trash/", "/node_modules/", "/\\.git/", "(?i)/Library/Caches/", "\\.photoslibrary/resources/"};

class NullLog : public logger::Logger {
 public:
  void Close() override {}
  void Rotate() override {}
  void SetLogLevel(int) override {}
  void DebugAt(const logger::Site&, std::span<const logger::Value>) override {}
  void InfoAt(const logger::Site&, std::span<const logger::Value>) override {}
  void WarnAt(const logger::Site&, std::span<const logger::Value>) override {}
  void ErrorAt(const logger::Site&, std::span<const logger::Value>) override {}
  kit::Error LogAt(const logger::Site&, std::span<const logger::Value>) override { return nullptr; }
};

const std::vector<std::string>& Paths() {
  static const std::vector<std::string> paths = [] {
    const std::vector<std::string> dirs = {
        "Documents", "Projects", "src",         "Library",   "Caches",  "node_modules",
        "Pictures",  "Photos Library.photoslibrary", "resources", ".git", "objects", "Music",
        "Desktop",   "Downloads", "build",     "tmp",        ".Trash",  "work",    "2024",
        "notes",     "Archive",   "lib",       "include",    "assets",  "old"};
    const std::vector<std::string> exts = {".txt", ".pdf",  ".docx", ".jpg", ".png", ".c",
                                           ".h",   ".py",   ".tmp",  ".LOG", ".bak", ".o",
                                           ".mov", ".xlsx", ".md",   ".json", ".swp", ".iso"};
    std::mt19937_64 rng(20240611);
    std::vector<std::string> out;
    out.reserve(kPaths);
    for (std::size_t i = 0; i < kPaths; ++i) {
      std::string p;
      const int depth = 1 + static_cast<int>(rng() % 7);
      for (int d = 0; d < depth; ++d) p += dirs[rng() % dirs.size()] + "/";
      const auto pick = rng() % 100;
      if (pick == 0) {
        p += ".DS_Store";
      } else if (pick == 1) {
        p += "~lock.report.docx";
      } else {
        p += "file" + std::to_string(rng() % 100000) + exts[rng() % exts.size()];
      }
      out.push_back(std::move(p));
    }
    return out;
  }();
  return paths;
}

std::unique_ptr<filter::Filter> MakeFilter() {
  types::ContentRule rule;
  rule.ExcludeTypes = kExcludeTypes;
  rule.GlobalRegex = kGlobalRegex;
  auto r = halvo::NewFilter(std::make_shared<NullLog>(), "/Users/u", {}, rule);
  if (!r.ok()) return nullptr;
  return std::move(r).value();
}

std::size_t HalvoAllowed() {
  static const auto f = MakeFilter();  // one filter shared by every thread, as by scan workers
  std::size_t allowed = 0;
  const types::ActiveAttr attrs;
  for (const auto& p : Paths()) allowed += f->IsPathAllowed(p, types::ObjType::RegularFile, attrs);
  return allowed;
}

// std::regex: the same expressions, case folding by flag where the rule says (?i).
std::size_t StdRegexAllowed() {
  static const auto exprs = [] {
    std::pair<std::vector<std::regex>, std::vector<std::regex>> e;
    for (const auto& t : kExcludeTypes) {
      std::string x = halvo::ExtensionExpression(t).substr(4);  // drop "(?i)"
      e.first.emplace_back(x, std::regex::ECMAScript | std::regex::icase);
    }
    for (const auto& g : kGlobalRegex) {
      if (g.rfind("(?i)", 0) == 0) {
        e.second.emplace_back(g.substr(4), std::regex::ECMAScript | std::regex::icase);
      } else {
        e.second.emplace_back(g, std::regex::ECMAScript);
      }
    }
    return e;
  }();
  std::size_t allowed = 0;
  for (const auto& p : Paths()) {
    const std::string full = "/Users/u/" + p;
    bool ok = std::none_of(exprs.second.begin(), exprs.second.end(),
                           [&](const std::regex& r) { return std::regex_search(full, r); });
    if (ok) {
      const std::string name = p.substr(p.rfind('/') + 1);
      ok = std::none_of(exprs.first.begin(), exprs.first.end(),
                        [&](const std::regex& r) { return std::regex_search(name, r); });
    }
    allowed += ok;
  }
  return allowed;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Hand-written checks: suffix, prefix and exact-name tests, substring searches.
std::size_t PlainAllowed() {
  std::vector<std::string> suffixes, prefixes, names;
  for (const auto& t : kExcludeTypes) {
    if (t.front() == '*') {
      suffixes.push_back(Lower(t.substr(1)));
    } else if (t.back() == '*') {
      prefixes.push_back(Lower(t.substr(0, t.size() - 1)));
    } else {
      names.push_back(Lower(t));
    }
  }
  std::size_t allowed = 0;
  for (const auto& p : Paths()) {
    const std::string full = "/Users/u/" + p;
    if (full.find("/.Trash/") != std::string::npos ||
        full.find("/node_modules/") != std::string::npos ||
        full.find("/.git/") != std::string::npos ||
        Lower(full).find("/library/caches/") != std::string::npos ||
        full.find(".photoslibrary/resources/") != std::string::npos) {
      continue;
    }
    const std::string name = Lower(p.substr(p.rfind('/') + 1));
    auto ends = [&](const std::string& s) {
      return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    if (std::any_of(suffixes.begin(), suffixes.end(), ends)) continue;
    if (std::any_of(prefixes.begin(), prefixes.end(),
                    [&](const std::string& s) { return name.rfind(s, 0) == 0; })) {
      continue;
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    ++allowed;
  }
  return allowed;
}

void Run(benchmark::State& state, std::size_t (*decide)()) {
  Paths();  // generated outside the timing
  std::size_t allowed = 0;
  for (auto _ : state) {
    allowed = decide();
    benchmark::DoNotOptimize(allowed);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPaths));
  state.counters["allowed"] = static_cast<double>(allowed);
  // Every engine must agree with the hand-written checks, or the comparison means nothing.
  static const std::size_t expected = PlainAllowed();
  if (allowed != expected) state.SkipWithError("decisions differ from the reference");
}

void BM_FilterHalvo(benchmark::State& state) { Run(state, HalvoAllowed); }
void BM_ReferenceStdRegex(benchmark::State& state) { Run(state, StdRegexAllowed); }
void BM_ReferencePlainChecks(benchmark::State& state) { Run(state, PlainAllowed); }

BENCHMARK(BM_FilterHalvo)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FilterHalvo)->Unit(benchmark::kMillisecond)->Iterations(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ReferenceStdRegex)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReferencePlainChecks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
