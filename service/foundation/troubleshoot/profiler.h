// The job profiler: a CPU profile and an execution trace for the whole run
// and, every 120 seconds, heap, task, blocking and lock-contention
// snapshots, each file encrypted in place once complete.
//
//   auto p = troubleshoot::NewProfiler("backup", log, params);
//   if (auto err = p->Start()) log->Error({...});  // the job runs without
//   ... work ...
//   p->Stop();                                    // also after a failed Start
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kit/chan.h"
#include "kit/error.h"
#include "kit/fields.h"
#include "logger/logger.h"

namespace troubleshoot {

struct TroubleshootParams {
  bool IsProfilingEnabled = false;
  std::string ProfilePath;
  int64_t DeviceId = 0;
  std::string ClientVersion;

  static constexpr const char* kKitName = "TroubleshootParams";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(TroubleshootParams, IsProfilingEnabled).Json("isProfilingEnabled"),
                       KIT_FIELD(TroubleshootParams, ProfilePath).Json("profilePath"),
                       KIT_FIELD(TroubleshootParams, DeviceId).Json("deviceId"),
                       KIT_FIELD(TroubleshootParams, ClientVersion).Json("clientVersion"));
  }
};

inline constexpr std::chrono::seconds kCaptureInterval{120};

// The built-in first part of the profile password; the profile reader in
// testing/ holds the same word.
inline constexpr const char* kDefaultPasswordWord = "Vrmlqz";
inline constexpr const char* kPasswordWordVariable = "PROFILE_PASSWORD_WORD";

// Reads the word from `value` (the PROFILE_PASSWORD_WORD setting): empty
// keeps the built-in word; anything but six ASCII letters is refused with an
// error line naming the variable (never its value) and the built-in word is
// kept. Called once at start; without the call the built-in word is used.
void InitPasswordWord(const char* value, logger::Logger* log);
std::string PasswordWord();

class Profiler {
 public:
  Profiler(std::string name, std::shared_ptr<logger::Logger> log, std::string profilePath, std::string password);
  ~Profiler();
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  kit::Error Start();
  kit::Error Stop();
  kit::Error CaptureProfiles();

  // The file password (word, device id, client version); for tests.
  const std::string& Password() const { return outputFilePassword_; }

 private:
  void closeFile(int& fd, const char* what);

  const std::string name_;
  int cpuFile_ = -1;
  int traceFile_ = -1;
  std::string cpuPath_, tracePath_;
  const std::shared_ptr<logger::Logger> logger_;
  const std::string profilePath_;
  const std::string outputFilePassword_;
  kit::Chan<kit::Unit> stopProfiling_;
  bool isRunning_ = false;
  bool holdsSampling_ = false;
  bool ownsCPU_ = false;
  bool ownsTrace_ = false;
};

std::unique_ptr<Profiler> NewProfiler(const std::string& name, std::shared_ptr<logger::Logger> log,
                                      const TroubleshootParams& params);

// The local time as "YYYYMMDD-HHMMSS".
std::string TimeText(std::chrono::system_clock::time_point t);

}  // namespace troubleshoot
