// The whole restore job through the real engine client on the fake libvelmar
// (its restore tree, blocks served from memory) into the real write handler,
// beside a plain writer that writes the same trees with the same fsync policy
// (pwrite into a temporary sibling, fsync every 4 MiB for "File4M" files and
// per file, rename, folders first). The figure is Plain time / Restore time
// (goal: at least 0.8). Also reported: peak RSS, the most threads alive at
// once, engine calls per object and per block.
//
// SVC_RESTORE_BENCH_SRC    a folder whose tree (names and sizes) is restored (/usr/share)
// SVC_RESTORE_BENCH_FILES  at most this many of its files (57000)
// SVC_RESTORE_BENCH_BIG    large binaries of 256 MiB beside it (2)
// SVC_RESTORE_BENCH_DIR    where both write (the system's temporary folder)
// SVC_RESTORE_BENCH_PLAIN_THREADS  the plain writer's threads (16)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "fs/linuxfs.h"
#include "restore/restore.h"
#include "statlib/statlib.h"
#include "svctest/null_logger.h"
#include "utils/statattr.h"

namespace {

namespace sfs = std::filesystem;
constexpr uint64_t KiB = 1 << 10, MiB = 1 << 20;

uint64_t envOr(const char* k, uint64_t d) {
  const char* v = std::getenv(k);
  return v ? std::strtoull(v, nullptr, 10) : d;
}
std::string envOr(const char* k, const char* d) {
  const char* v = std::getenv(k);
  return v ? v : d;
}

const std::string& pattern() {
  static const std::string s = [] {
    std::string b(8 * MiB, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 23);
    return b;
  }();
  return s;
}

// One file of the plan: where it goes, its size and block size.
struct PlanFile {
  std::string path;
  uint64_t size = 0, block = 0;
};
struct Plan {
  std::vector<std::string> folders;  // parents first
  std::vector<PlanFile> files;
  uint64_t bytes = 0, blocks = 0;
};

std::string methodOf(uint64_t size, uint64_t* block) {
  if (size <= 64 * KiB) {
    *block = size;
    return "FileBlob";
  }
  if (size <= 64 * MiB) {
    *block = 64 * KiB;
    return "File64K";
  }
  *block = 4 * MiB;
  return "File4M";
}

std::vector<std::pair<std::string, std::string>> attrs(mode_t mode) {
  std::vector<std::pair<std::string, std::string>> out;
  auto put = [&](const char* k, uint64_t v, int n) {
    std::string s(n, '\0');
    for (int i = n - 1; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
    out.emplace_back(k, s);
  };
  put("CTime", 1700000000ULL * 1000000000ULL, 8);
  put("a", 1700000000ULL * 1000000000ULL, 8);
  put("c", mode & 07777, 4);
  put("g", 0, 4);
  out.emplace_back("e", statlib::MarshalACLv3(fs::UnixACL{mode, ::getuid(), ::getgid()})->str());
  out.emplace_back("f", std::string(1, static_cast<char>(statlib::kACLVersion3)));
  return out;
}

// The restore tree for the fake and the plan for the plain writer.
fakevelmar::RestoreNode buildTree(Plan& plan) {
  static const std::string statAttr = [] {
    spec::StatAttr a;
    a.ObjType = 1;
    return *utils::MarshalStatAttr(a, spec::StatAttrV1);
  }();
  fakevelmar::RestoreNode d;
  d.path = "/d";
  d.folder = true;
  d.attrs = attrs(S_IFDIR | 0755);
  plan.folders.push_back("/d");
  auto addFile = [&](fakevelmar::RestoreNode& parent, const std::string& path, uint64_t size) {
    fakevelmar::RestoreNode f;
    f.path = path;
    uint64_t block = 0;
    f.sync_method = methodOf(size, &block);
    f.stat_attr = statAttr;
    f.mtime = 1700000000;
    f.attrs = attrs(S_IFREG | 0644);
    for (uint64_t off = 0; off < size; off += block) {
      uint64_t n = std::min(block, size - off);
      f.blocks.push_back(pattern().substr(off % (4 * MiB), n));
      ++plan.blocks;
    }
    plan.files.push_back({path, size, block});
    plan.bytes += size;
    parent.children.push_back(std::move(f));
  };
  std::string src = envOr("SVC_RESTORE_BENCH_SRC", "/usr/share");
  uint64_t maxFiles = envOr("SVC_RESTORE_BENCH_FILES", 57000);
  std::vector<std::pair<std::string, uint64_t>> files;
  std::vector<std::string> dirs;
  std::error_code ec;
  for (auto it = sfs::recursive_directory_iterator(src, sfs::directory_options::skip_permission_denied, ec);
       it != sfs::recursive_directory_iterator() && files.size() < maxFiles; it.increment(ec)) {
    if (ec) break;
    std::string rel = it->path().string().substr(src.size());
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec)) {
      dirs.push_back("/d/share" + rel);
    } else if (it->is_regular_file(ec)) {
      files.emplace_back("/d/share" + rel, it->file_size(ec));
    }
  }
  // Build the folder nodes, then attach them bottom-up.
  std::map<std::string, fakevelmar::RestoreNode> nodes;
  auto folderNode = [&](const std::string& p) {
    fakevelmar::RestoreNode n;
    n.path = p;
    n.folder = true;
    n.attrs = attrs(S_IFDIR | 0755);
    return n;
  };
  nodes["/d/share"] = folderNode("/d/share");
  for (const auto& p : dirs) nodes[p] = folderNode(p);
  auto parentOf = [](const std::string& p) { return p.substr(0, p.rfind('/')); };
  for (const auto& [p, size] : files) {
    auto it = nodes.find(parentOf(p));
    if (it == nodes.end()) continue;
    addFile(it->second, p, size);
  }
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    plan.folders.push_back(it->first);
    if (it->first == "/d/share") continue;
    auto parent = nodes.find(parentOf(it->first));
    if (parent != nodes.end()) parent->second.children.push_back(std::move(it->second));
  }
  std::sort(plan.folders.begin(), plan.folders.end());
  d.children.push_back(std::move(nodes["/d/share"]));
  fakevelmar::RestoreNode bin;
  bin.path = "/d/bin";
  bin.folder = true;
  bin.attrs = attrs(S_IFDIR | 0755);
  plan.folders.push_back("/d/bin");
  for (uint64_t i = 0; i < envOr("SVC_RESTORE_BENCH_BIG", 2); ++i) addFile(bin, "/d/bin/big" + std::to_string(i), 256 * MiB);
  d.children.push_back(std::move(bin));
  fakevelmar::RestoreNode root;
  root.path = "/";
  root.folder = true;
  root.children.push_back(std::move(d));
  return root;
}

int threadsNow() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

double peakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The most threads alive at once while `fn` runs.
template <class F>
int withThreadPeak(F&& fn) {
  std::atomic<bool> done{false};
  std::atomic<int> peak{0};
  std::thread s([&] {
    while (!done) {
      peak = std::max(peak.load(), threadsNow());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  fn();
  done = true;
  s.join();
  return peak - 1;  // the sampler
}

double plainWrite(const Plan& plan, const sfs::path& base, int threads) {
  auto start = std::chrono::steady_clock::now();
  for (const auto& f : plan.folders) sfs::create_directories(base / f.substr(1));
  std::atomic<size_t> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (size_t i; (i = next++) < plan.files.size();) {
        const auto& f = plan.files[i];
        std::string target = (base / f.path.substr(1)).string(), tmp = target + ".restored";
        int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        uint64_t since = 0;
        for (uint64_t off = 0; off < f.size; off += f.block) {
          uint64_t n = std::min(f.block, f.size - off);
          if (::pwrite(fd, pattern().data() + off % (4 * MiB), n, static_cast<off_t>(off)) < 0) break;
          since += n;
          if (f.block == 4 * MiB && since >= 16 * MiB) {
            ::fsync(fd);
            since = 0;
          }
        }
        ::fsync(fd);
        ::close(fd);
        ::rename(tmp.c_str(), target.c_str());
      }
    });
  }
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  Plan plan;
  auto tree = buildTree(plan);
  std::printf("tree: %zu files, %zu folders, %.0f MiB, %lu blocks\n", plan.files.size(), plan.folders.size(),
              static_cast<double>(plan.bytes) / MiB, static_cast<unsigned long>(plan.blocks));
  double treeRss = peakRssMiB();
  sfs::path dir = envOr("SVC_RESTORE_BENCH_DIR", sfs::temp_directory_path().c_str());
  sfs::path rbase = dir / ("velmar_restore_job_bench_r" + std::to_string(::getpid()));
  sfs::path pbase = dir / ("velmar_restore_job_bench_p" + std::to_string(::getpid()));
  sfs::remove_all(rbase);
  sfs::remove_all(pbase);
  sfs::create_directories(rbase);

  fakevelmar::reset();
  fakevelmar::script_restore_tree(std::move(tree));
  auto log = std::make_shared<svctest::NullLogger>();
  dataio::WriteConfig wc;
  wc.BaseDirMap = {{"/d", rbase.string()}};
  wc.RestorePaths = {"/d"};
  auto wh = dataio::NewWriteHandler(std::make_shared<linuxfs::LinuxFS>(), log, wc);
  if (!wh.ok()) {
    std::fprintf(stderr, "write handler: %s\n", wh.error().Text().c_str());
    return 1;
  }
  struct NoProgress : logger::ProgressLog {
    void Log(const std::string&) override {}
  };
  struct NoMissed : logger::MissedFileView {
    std::atomic<int> n{0};
    kit::Error Close() override { return nullptr; }
    kit::Error Log(const std::string&, const std::string&, const kit::Error&) override {
      ++n;
      return nullptr;
    }
    kit::Error Message(const std::string&) override { return nullptr; }
  };
  auto missed = std::make_shared<NoMissed>();
  restore::Params p;
  p.Host = "https://127.0.0.1:1";
  p.StorageID = 4;
  p.CSetID = 5;
  p.SnapshotID = "snap-1";
  p.TenantID = "t";
  p.SessionID = "s";
  p.RefreshToken = "r";
  p.StdoutLogger = true;
  p.LogFilter = "error";
  p.JobID = 1;
  p.MemLimit = 1024;
  p.WorkloadType = spec::WorkloadEndPoint;
  p.WriteHandler = *wh;
  p.RestorePaths = std::vector<std::string>{"/d"};
  p.MLogger = missed;
  p.ProgressLogger = std::make_shared<NoProgress>();
  p.Logger = log;
  p.Ctx = kit::Context::Background();
  auto j = restore::NewRestoreJob(p);
  if (!j.ok()) {
    std::fprintf(stderr, "job: %s\n", j.error().Text().c_str());
    return 1;
  }
  kit::Error err;
  double restoreSecs = 0;
  int restoreThreads = withThreadPeak([&] {
    auto start = std::chrono::steady_clock::now();
    err = (*j)->StartRestore();
    restoreSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  (*j)->EndAndClose(0);
  double restoreRss = peakRssMiB();
  std::map<std::string, uint64_t> calls;
  uint64_t total = 0;
  for (const auto& e : fakevelmar::journal()) {
    if (e.export_name == "get_response" || e.export_name == "ipc_channel_len") continue;
    ++calls[e.export_name];
    ++total;
  }
  fakevelmar::reset();
  uint64_t objects = plan.files.size() + plan.folders.size() + 1;
  uint64_t blockCalls = calls["get_next_block"] + calls["free_block_mem"] + calls["cleanup_and_checkpoint"];

  int plainThreadsUsed = static_cast<int>(envOr("SVC_RESTORE_BENCH_PLAIN_THREADS", 16));
  double plainSecs = 0;
  int plainThreads = withThreadPeak([&] { plainSecs = plainWrite(plan, pbase, plainThreadsUsed); });

  std::printf("restore: %.2f s (%s, %d missed), plain: %.2f s; ratio plain/restore %.2f (goal >= 0.8)\n",
              restoreSecs, err ? err.Text().c_str() : "ok", missed->n.load(), plainSecs, plainSecs / restoreSecs);
  std::printf("peak RSS: %.0f MiB (%.0f MiB of it the fake's tree); threads alive at most: restore %d, plain %d\n",
              restoreRss, treeRss, restoreThreads, plainThreads);
  std::printf("engine calls: %.2f per object (all %lu calls), %.2f block calls per block\n",
              static_cast<double>(total - blockCalls) / static_cast<double>(objects), static_cast<unsigned long>(total),
              static_cast<double>(blockCalls) / static_cast<double>(plan.blocks ? plan.blocks : 1));
  for (const auto& [name, n] : calls) std::printf("  %s %lu\n", name.c_str(), static_cast<unsigned long>(n));
  sfs::remove_all(rbase);
  sfs::remove_all(pbase);
  return err ? 1 : 0;
}
