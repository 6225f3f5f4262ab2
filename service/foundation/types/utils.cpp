#include "types/utils.h"

#include <sys/resource.h>

#include <cerrno>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "kit/clock.h"
#include "types/msgpack.h"

namespace msgpack {

kit::Error CheckSize(std::string_view data, uint64_t limit) {
  if (data.empty()) return kit::New("msgpack: empty data passed for unmarshal");
  if (data.size() > limit) {
    return kit::New("msgpack: data size " + std::to_string(data.size()) + " exceeds max allowed size " +
                    std::to_string(limit));
  }
  return nullptr;
}

}  // namespace msgpack

namespace utils {
namespace {

class refLookupCache : public types::LookupCache {
 public:
  explicit refLookupCache(int64_t maxSize) : maxSize_(maxSize < 0 ? 0 : static_cast<size_t>(maxSize)) {}

  Found Get(const std::string& key) override {
    std::shared_lock<std::shared_mutex> l(lock_);
    auto it = table_.find(key);
    if (it == table_.end()) {
      misses_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    hits_.fetch_add(1, std::memory_order_relaxed);
    return {it->second, true};
  }

  types::LookupCacheStats GetStats() override {
    return {hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed)};
  }

  void Store(const std::string& key, bool value) override {
    std::unique_lock<std::shared_mutex> l(lock_);
    if (maxSize_ == 0) {
      table_[key] = value;
      return;
    }
    auto [it, inserted] = table_.try_emplace(key, value);
    if (!inserted) {
      it->second = value;  // storing again does not renew the key
      return;
    }
    fifo_.push_back(key);
    if (fifo_.size() > maxSize_) {
      table_.erase(fifo_.front());
      fifo_.pop_front();
    }
  }

 private:
  std::shared_mutex lock_;
  std::unordered_map<std::string, bool> table_;
  std::deque<std::string> fifo_;
  size_t maxSize_;
  std::atomic<uint64_t> hits_{0}, misses_{0};
};

}  // namespace

std::shared_ptr<types::LookupCache> NewLookupCache(int64_t maxSize) {
  return std::make_shared<refLookupCache>(maxSize);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string DirPath(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, slash + 1));
}

bool IsParent(std::string_view parent, std::string_view child) {
  std::string p = CleanPath(parent), c = CleanPath(child);
  if (p == "/") return c.size() > 1 && c[0] == '/';  // "/" followed by "/" never begins a clean path
  return c.size() > p.size() + 1 && c.compare(0, p.size(), p) == 0 && c[p.size()] == '/';
}

kit::Result<std::vector<std::string>> SanitizeRestorePaths(const LogFn& log, std::vector<std::string>& paths) {
  if (paths.empty()) return kit::New("no paths to restore");
  for (auto& p : paths) {
    p = CleanPath(p);
    if (p == "/") return kit::New("restore of path '/' is not allowed");
  }
  std::set<std::string> unique(paths.begin(), paths.end());
  std::vector<std::string> out;
  for (const auto& p : unique) {
    bool underAnother = false;
    for (const auto& q : unique) {
      if (p.size() > q.size() && p.compare(0, q.size(), q) == 0 && p[q.size()] == '/') {
        underAnother = true;
        break;
      }
    }
    if (underAnother) {
      if (log) log("info", {{"message", "Ignoring restore path as its ancestor is already present"}, {"Path", p}});
      continue;
    }
    out.push_back(p);
  }
  return out;
}

std::vector<std::string> GetParentPathList(const std::vector<std::string>& paths, bool immediateParentOnly) {
  std::set<std::string, std::greater<>> parents;
  for (const auto& p : paths) {
    std::string dir = DirPath(p);
    while (dir != "/" && dir != ".") {
      if (!parents.insert(dir).second) break;  // its own parents are already there
      if (immediateParentOnly) break;
      dir = DirPath(dir);
    }
  }
  return {parents.begin(), parents.end()};
}

std::string GenerateCookie() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kit::Now().time_since_epoch()).count();
  auto u = static_cast<uint64_t>(ns);
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  return out;
}

kit::Result<std::string> EncodeFRN(const types::FRN& frn) {
  auto r = msgpack::Marshal(frn);
  if (!r.ok()) return kit::Wrap(r.error(), "failed to marshal FRN");
  return r;
}

std::string GetCheckpointPath(std::string_view dir, uint64_t jobID) {
  std::string name = std::to_string(jobID) + "-checkpoint.db";
  if (dir.empty()) return name;
  return CleanPath(std::string(dir) + "/" + name);
}

types::ScanStats GetEmptyScanTelemetry() {
  types::ScanStats s;
  auto ages = [] {
    std::vector<types::AgeDist> v;
    for (auto l : kAgeBuckets) v.push_back({std::string(l), 0, 0});
    return v;
  };
  auto sizes = [] {
    std::vector<types::SizeDist> v;
    for (auto l : kSizeBuckets) v.push_back({std::string(l), 0, 0});
    return v;
  };
  s.FolderDistByAge = ages();
  s.FileDistByAge = ages();
  s.FileChangedDistByAge = ages();
  s.FileDistBySize = sizes();
  s.FileChangedDistBySize = sizes();
  return s;
}

bool CheckErrorCode(const kit::Error& err, int64_t code) {
  auto* c = kit::As<types::ErrorCode>(err);
  return c && c->Code() == code;
}

bool IsSkippableError(const kit::Error& err) {
  auto* s = kit::As<types::SkippableErrors>(err);
  return s && s->IsSkippable();
}

kit::Error RootError(const kit::Error& err) { return kit::Root(err); }

std::string FormatUnixTime(int64_t sec, int64_t nsec) {
  if (sec == 0 && nsec == 0) return "0";
  // Whole seconds in the nanoseconds carry over (floor, so negatives stay in range).
  int64_t carry = nsec / 1000000000;
  if (nsec % 1000000000 < 0) --carry;
  auto t = static_cast<time_t>(sec + carry);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void LogUlimit(const LogFn& log) {
  if (!log) return;
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    log("error", {{"Error", "Failed to get ulimit"}, {"error", kit::FromErrno(errno).Text()}});
    return;
  }
  log("info", {{"message", "ulimit of process is set to"},
               {"Current", std::to_string(static_cast<uint64_t>(rl.rlim_cur))},
               {"Max", std::to_string(static_cast<uint64_t>(rl.rlim_max))}});
}

}  // namespace utils
