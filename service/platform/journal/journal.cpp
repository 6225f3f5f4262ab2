#include "journal/journal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace journal {

namespace {

bool mountedDevice(uint64_t dev) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string want = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string id, parent, majmin;
    ls >> id >> parent >> majmin;
    if (majmin == want) return true;
  }
  return false;
}

// The file system's own UUID, where the system names one.
std::string namedUUID(uint64_t dev) {
  const char* dir = "/dev/disk/by-uuid";
  DIR* d = ::opendir(dir);
  if (d == nullptr) return {};
  std::string out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (::stat((std::string(dir) + "/" + e->d_name).c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
        static_cast<uint64_t>(st.st_rdev) == dev) {
      out = e->d_name;
      break;
    }
  }
  ::closedir(d);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

class productionLayer : public Layer {
 public:
  kit::Result<uint64_t> DeviceOfPath(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return kit::NewPathError("lstat", path, errno);
    return static_cast<uint64_t>(st.st_dev);
  }
  std::string VolumeUUID(uint64_t dev) override {
    if (!mountedDevice(dev)) return {};
    std::string named = namedUUID(dev);
    return named.size() == 36 ? named : UUIDFromDevice(dev);
  }
  uint64_t CurrentEventID() override { return 0; }
  bool ServiceRunning() override { return false; }
  kit::Result<std::unique_ptr<Stream>> CreateStream(StreamParams) override {
    return kit::New("no replayable event journal on this platform");
  }
};

std::mutex& layerMu() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Layer>& layerSlot() {
  static std::shared_ptr<Layer> l = NewProductionLayer();
  return l;
}

}  // namespace

std::string UUIDFromDevice(uint64_t dev) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-0000-%04X-%012llX", static_cast<unsigned>((dev >> 48) & 0xffff),
                static_cast<unsigned long long>(dev & 0xffffffffffffULL));
  return buf;
}

std::shared_ptr<Layer> NewProductionLayer() { return std::make_shared<productionLayer>(); }

std::shared_ptr<Layer> GetLayer() {
  std::lock_guard l(layerMu());
  return layerSlot();
}

std::shared_ptr<Layer> SetLayer(std::shared_ptr<Layer> l) {
  std::lock_guard g(layerMu());
  auto prev = layerSlot();
  layerSlot() = l != nullptr ? std::move(l) : NewProductionLayer();
  return prev;
}

}  // namespace journal
