#include "logger.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "logfmt.h"

namespace logger {

const std::map<int, std::string> LevelStringMapping = {
    {0, "info"}, {1, "error"}, {2, "warn"}, {9, "debug"}};

namespace {

std::string LevelWord(int level) {
  auto it = LevelStringMapping.find(level);
  return it == LevelStringMapping.end() ? "debug" : it->second;
}

class FileLoggerImpl : public Logger {
 public:
  explicit FileLoggerImpl(std::unique_ptr<level::FileLogger> lvl) : lvl_(std::move(lvl)) {}

  void Close() override { lvl_->Close(); }
  void Rotate() override { lvl_->Rotate(); }
  void SetLogLevel(int level) override { lvl_->SetLogLevel(LevelWord(level)); }

  void DebugAt(const Site& site, std::span<const Value> items) override {
    auto kv = WithSite(site, items);
    lvl_->Debug(kv);
  }
  void InfoAt(const Site& site, std::span<const Value> items) override {
    auto kv = WithSite(site, items);
    lvl_->Info(kv);
  }
  void WarnAt(const Site& site, std::span<const Value> items) override {
    auto kv = WithSite(site, items);
    lvl_->Warn(kv);
  }
  void ErrorAt(const Site& site, std::span<const Value> items) override {
    auto kv = WithSite(site, items);
    if (kv.size() % 2 != 0) kv.push_back(Value::ErrorText("(MISSING)"));
    kv.emplace_back("stack");
    kv.emplace_back(CallStack(1));
    lvl_->Error(kv);
  }
  kit::Error LogAt(const Site& site, std::span<const Value> items) override {
    auto kv = WithSite(site, items);
    return lvl_->Log(kv);
  }

 private:
  static std::vector<Value> WithSite(const Site& site, std::span<const Value> items) {
    std::vector<Value> kv;
    kv.reserve(items.size() + 4);
    const char* file = site.file_name();
    if (file && *file && site.line() > 0) {
      const char* slash = std::strrchr(file, '/');
      std::string where = slash ? slash + 1 : file;
      where += ':';
      where += std::to_string(site.line());
      kv.emplace_back("filename");
      kv.emplace_back(std::move(where));
    }
    kv.insert(kv.end(), items.begin(), items.end());
    return kv;
  }

  std::unique_ptr<level::FileLogger> lvl_;
};

}  // namespace

std::string CallStack(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  for (int i = 1 + skip; i < n; ++i) {
    Dl_info info{};
    std::string name = "??";
    std::uintptr_t off = 0;
    if (::dladdr(frames[i], &info) && info.dli_sname) {
      int status = 0;
      char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      name = status == 0 && dem ? dem : info.dli_sname;
      std::free(dem);
      off = reinterpret_cast<std::uintptr_t>(frames[i]) -
            reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    } else if (info.dli_fname) {
      name = std::filesystem::path(info.dli_fname).filename().string();
      off = reinterpret_cast<std::uintptr_t>(frames[i]) -
            reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "+0x%zx", static_cast<size_t>(off));
    if (!out.empty()) out += '\n';
    out += name + buf;
  }
  return out;
}

std::shared_ptr<Logger> NewFileLogger(const LogParams& params, const LogOptions* options) {
  auto lvl = level::NewFileLogger();
  auto& file = lvl->file();
  file.set_filename((std::filesystem::path(params.FilePath) / params.FileName).string());
  if (options) {
    file.set_compress(options->Compress);
    file.set_local_time(options->UseLocalTimeStamp);
    SetUseLocalTime(options->UseLocalTimeStamp);
    if (options->MaxFileSize > 0) {
      file.set_max_bytes(static_cast<std::int64_t>(options->MaxFileSize) * 1048576);
    }
    if (options->MaxFileBackups > 0) file.set_max_backups(options->MaxFileBackups);
  }
  lvl->SetLogLevel(LevelWord(params.Level));
  return std::make_shared<FileLoggerImpl>(std::move(lvl));
}

std::shared_ptr<Logger> InitLogger(const std::string& path, const std::string& name,
                                   int backups, int size_mb, const std::string& level) {
  LogParams params{path, name, level == "info" ? 0 : 9};
  LogOptions options{size_mb, backups, false, true};
  return NewFileLogger(params, &options);
}

}  // namespace logger
