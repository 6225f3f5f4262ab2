// Restore write road: 20,000 files of 4 KiB in 200 folders (SVC_RESTORE_BENCH_N
// to change the file count) through the write handler (Prepare, WriteAt,
// Sync, Commit, SetStatAndAttr per file) beside a plain loop of open, pwrite,
// fsync, rename, fsync of the parent folder, chown, chmod and utimensat on
// the same tree. The figure is the ratio of the Handler row to the Plain row.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dataio/write_handler.h"
#include "fs/linuxfs.h"
#include "restore/restore_fs.h"

namespace {

namespace fs = std::filesystem;
constexpr int kFolders = 200;

int N() {
  const char* v = std::getenv("SVC_RESTORE_BENCH_N");
  return v != nullptr ? std::atoi(v) : 20000;
}

fs::path Root(const char* tag) {
  fs::path p = fs::temp_directory_path() / (std::string("velmar_restore_bench_") + tag + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

void BM_Handler(benchmark::State& state) {
  const std::string data(4096, 'r');
  for (auto _ : state) {
    state.PauseTiming();
    fs::path root = Root("h");
    state.ResumeTiming();
    dataio::WriteConfig c;
    c.BaseDirMap = {{"/S", (root / "R").string()}};
    c.RestorePaths = {"/S/top"};
    c.AttrRestoreOption = 0;
    auto h = *dataio::NewWriteHandler(io::NewRestoreFs(std::make_shared<linuxfs::LinuxFS>(), 0, 0, nullptr), nullptr, c);
    types::Stat st;
    st.Mtime = 1700000000;
    st.NanoMtime = st.Mtime * 1000000000;
    types::ActiveAttr attr;
    attr.NanoMtime = st.NanoMtime;
    for (int d = -1; d < kFolders; ++d) {
      dataio::RestoreObjParams p;
      p.Path = d < 0 ? std::string("/S/top") : "/S/top/d" + std::to_string(d);
      p.ObjType = types::ObjType::Folder;
      auto f = *h->Prepare(p);
      (void)f->Commit({});
    }
    for (int i = 0; i < N(); ++i) {
      dataio::RestoreObjParams p;
      p.Path = "/S/top/d" + std::to_string(i % kFolders) + "/f" + std::to_string(i);
      p.ObjType = types::ObjType::RegularFile;
      p.Size = data.size();
      auto f = *h->Prepare(p);
      (void)f->WriteAt(data, 0);
      (void)f->Sync();
      (void)f->Commit({});
      (void)f->SetStatAndAttr(&st, &attr, {});
    }
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * N());
}
BENCHMARK(BM_Handler)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Plain(benchmark::State& state) {
  const std::string data(4096, 'r');
  for (auto _ : state) {
    state.PauseTiming();
    fs::path root = Root("p");
    state.ResumeTiming();
    for (int d = 0; d < kFolders; ++d) ::mkdir((root / ("d" + std::to_string(d))).c_str(), 0777);
    struct timespec ts[2] = {{1700000000, 0}, {1700000000, 0}};
    for (int i = 0; i < N(); ++i) {
      const std::string dir = (root / ("d" + std::to_string(i % kFolders))).string();
      const std::string target = dir + "/f" + std::to_string(i);
      const std::string tmp = target + ".restored";
      int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
      (void)!::pwrite(fd, data.data(), data.size(), 0);
      ::fsync(fd);
      ::close(fd);
      ::rename(tmp.c_str(), target.c_str());
      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(dfd);
      ::close(dfd);
      (void)!::lchown(target.c_str(), 0, 0);
      ::chmod(target.c_str(), 0644);
      ::utimensat(AT_FDCWD, target.c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * N());
}
BENCHMARK(BM_Plain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
