#include "troubleshoot/profiler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "kit/clock.h"
#include "kit/thread.h"
#include "logger/panichandler.h"
#include "troubleshoot/encrypt.h"
#include "troubleshoot/facility.h"

namespace troubleshoot {
namespace {

std::mutex gWordMu;
std::string& Word() {
  static auto* w = new std::string(kDefaultPasswordWord);
  return *w;
}

bool SixLetters(std::string_view v) {
  if (v.size() != 6) return false;
  for (char c : v) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Creates the folder and its parents, 0755 before the umask.
kit::Error MakeDirs(const std::string& dir) {
  std::string cur;
  std::filesystem::path p(dir);
  for (const auto& part : p) {
    cur = (cur.empty() ? "" : (cur == "/" ? cur : cur + "/")) + part.string();
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return kit::NewPathError("mkdir", cur, errno);
    struct stat st{};
    if (::stat(cur.c_str(), &st) != 0) return kit::NewPathError("mkdir", cur, errno);
    if (!S_ISDIR(st.st_mode)) return kit::NewPathError("mkdir", cur, ENOTDIR);
  }
  return kit::Error();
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

}  // namespace

void InitPasswordWord(const char* value, logger::Logger* log) {
  std::lock_guard l(gWordMu);
  if (!value || !*value) {
    Word() = kDefaultPasswordWord;
    return;
  }
  if (!SixLetters(value)) {
    if (log) {
      log->Error({"message", "setting is not six ASCII letters; using the built-in word", "variable",
                  kPasswordWordVariable});
    }
    Word() = kDefaultPasswordWord;
    return;
  }
  Word() = value;
}

std::string PasswordWord() {
  std::lock_guard l(gWordMu);
  return Word();
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::unique_ptr<Profiler> NewProfiler(const std::string& name, std::shared_ptr<logger::Logger> log,
                                      const TroubleshootParams& params) {
  std::string password = PasswordWord() + std::to_string(params.DeviceId) + params.ClientVersion;
  return std::make_unique<Profiler>(name, std::move(log), params.ProfilePath, std::move(password));
}

Profiler::Profiler(std::string name, std::shared_ptr<logger::Logger> log, std::string profilePath,
                   std::string password)
    : name_(std::move(name)),
      logger_(std::move(log)),
      profilePath_(std::move(profilePath)),
      outputFilePassword_(std::move(password)) {}

Profiler::~Profiler() {
  if (isRunning_) stopProfiling_.Close();
  if (cpuFile_ >= 0) ::close(cpuFile_);
  if (traceFile_ >= 0) ::close(traceFile_);
  if (ownsCPU_) StopCPUProfile();
  if (ownsTrace_) StopTrace();
  if (holdsSampling_) ReleaseSampling();
}

kit::Error Profiler::Start() {
  AcquireSampling();
  holdsSampling_ = true;
  auto release = [this] {
    ReleaseSampling();
    holdsSampling_ = false;
  };
  auto logErr = [this](std::initializer_list<logger::Value> items) {
    if (logger_) logger_->Error(items);
  };

  if (kit::Error err = MakeDirs(profilePath_)) {
    logErr({"failed to create profile directory for %s: %v", name_, err});
    release();
    return kit::New("failed to create profile directory");
  }
  const std::string when = TimeText(kit::Now());
  cpuPath_ = profilePath_ + "/cpu_" + name_ + "_" + when + ".prof";
  tracePath_ = profilePath_ + "/trace_" + name_ + "_" + when + ".out";
  cpuFile_ = utils::CreateProfileFile(cpuPath_);
  if (cpuFile_ < 0) {
    logErr({"failed to create CPU profile file for %s: %v", name_, kit::NewPathError("open", cpuPath_, errno)});
    cpuPath_.clear();
    tracePath_.clear();
    release();
    return kit::New("failed to create CPU profile file");
  }
  traceFile_ = utils::CreateProfileFile(tracePath_);
  if (traceFile_ < 0) {
    kit::Error err = kit::NewPathError("open", tracePath_, errno);
    ::close(cpuFile_);
    cpuFile_ = -1;
    cpuPath_.clear();
    tracePath_.clear();
    logErr({"failed to create trace file for %s: %v", name_, err});
    release();
    return kit::New("failed to create trace file");
  }
  if (kit::Error err = StartCPUProfile(cpuFile_)) {
    if (logger_) logger_->Warn({"CPU profiling already active, %s will not capture CPU data: %v", name_, err});
  } else {
    ownsCPU_ = true;
  }
  if (kit::Error err = StartTrace(traceFile_)) {
    ::close(cpuFile_);
    ::close(traceFile_);
    cpuFile_ = traceFile_ = -1;
    cpuPath_.clear();
    tracePath_.clear();
    logErr({"failed to start trace for %s: %v", name_, err});
    release();
    return kit::New("failed to start trace");
  }
  ownsTrace_ = true;

  if (isRunning_) {
    if (logger_) logger_->Warn({"Profiling already running for %s", name_});
    return kit::Error();
  }
  stopProfiling_ = kit::Chan<kit::Unit>(0);
  isRunning_ = true;
  // The task holds what it uses, so it may outlive the profiler's Stop.
  auto stop = stopProfiling_;
  auto log = logger_;
  std::string name = name_, dir = profilePath_, password = outputFilePassword_;
  kit::Error err = kit::Go(
      [stop, log, name, dir, password] {
        brackwell::panichandler::PanicHandler(log.get(), [&] {
          if (log) {
            log->Info({"Starting profiling routine for %s", name, "interval",
                       std::to_string(kCaptureInterval.count()) + "s"});
          }
          kit::Ticker ticker(kCaptureInterval);
          Profiler snap(name, log, dir, password);
          for (;;) {
            kit::RecvCase<kit::Time> tick(ticker.C());
            kit::RecvCase<kit::Unit> done(stop);
            if (kit::Select(tick, done) == 1) break;
            if (log) log->Debug({"Capturing profiles for %s", name});
            snap.CaptureProfiles();
          }
          if (log) log->Info({"Profiling routine stopped for %s", name});
          ticker.Stop();
        });
      },
      kit::ThreadOptions::Named("profiler"));
  if (err && logger_) logger_->Error({"failed to start profiling routine for %s: %v", name_, err});
  return kit::Error();
}

void Profiler::closeFile(int& fd, const char* what) {
  if (fd < 0) return;
  if (::close(fd) != 0 && logger_) {
    logger_->Error({std::string("failed to close ") + what + " for %s: %v", name_, kit::FromErrno(errno)});
  }
  fd = -1;
}

kit::Error Profiler::Stop() {
  if (isRunning_) {
    stopProfiling_.Close();
    isRunning_ = false;
    if (logger_) logger_->Info({"Profiling stopped for %s", name_});
  }
  if (ownsCPU_) {
    StopCPUProfile();
    ownsCPU_ = false;
  }
  if (ownsTrace_) {
    StopTrace();
    ownsTrace_ = false;
  }
  closeFile(cpuFile_, "CPU profile file");
  closeFile(traceFile_, "trace file");
  std::string cpu = std::move(cpuPath_), trace = std::move(tracePath_);
  cpuPath_.clear();
  tracePath_.clear();
  if (kit::Error err = utils::EncryptFileInPlace(cpu, outputFilePassword_); err && logger_) {
    logger_->Error({"failed to encrypt CPU profile file: %s error: %v", cpu, err});
  }
  if (kit::Error err = utils::EncryptFileInPlace(trace, outputFilePassword_); err && logger_) {
    logger_->Error({"failed to encrypt trace file %s error: %v", trace, err});
  }
  if (holdsSampling_) {
    ReleaseSampling();
    holdsSampling_ = false;
  }
  return kit::Error();
}

kit::Error Profiler::CaptureProfiles() {
  const std::string when = TimeText(kit::Now());
  struct Snap {
    const char* kind;  // file prefix and the kind in log texts
    std::string (*make)();
  };
  const Snap snaps[] = {{"heap", HeapProfile}, {"tasks", TasksProfile}, {"block", BlockProfile}, {"mutex", MutexProfile}};
  for (const auto& s : snaps) {
    const bool heap = std::string(s.kind) == "heap";
    const std::string path = profilePath_ + "/" + s.kind + "_" + name_ + "_" + when + ".prof";
    auto logErr = [&](const char* heapText, const char* kindText, const kit::Error& err) {
      if (!logger_) return;
      if (heap) {
        logger_->Error({heapText, name_, err});
      } else {
        logger_->Error({kindText, s.kind, name_, err});
      }
    };
    int fd = utils::CreateProfileFile(path);
    if (fd < 0) {
      logErr("failed to create heap profile for %s: %v", "failed to create %s profile for %s: %v",
             kit::NewPathError("open", path, errno));
      continue;
    }
    if (!WriteAll(fd, s.make())) {
      logErr("failed to write heap profile for %s: %v", "failed to write %s profile for %s: %v",
             kit::FromErrno(errno));
    }
    if (::close(fd) != 0) {
      logErr("failed to close heap profile file for %s: %v", "failed to close %s profile file for %s: %v",
             kit::FromErrno(errno));
    }
    if (kit::Error err = utils::EncryptFileInPlace(path, outputFilePassword_); err && logger_) {
      if (heap) {
        logger_->Error({"failed to encrypt heap profile file: %s error: %v", path, err});
      } else {
        logger_->Error({"failed to encrypt %s profile file: %s error: %v", s.kind, path, err});
      }
    }
  }
  return kit::Error();
}

}  // namespace troubleshoot
