// The statistics loop of a backup or read session: a line "runtime stats"
// at the start, every 120 seconds, when the session ends or aborts, and when
// it closes, with a snapshot of the process, the dispatcher's counters and,
// for a backup, the conflict checker's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "conflictchecker/conflictchecker.h"
#include "kit/chan.h"
#include "kit/fields.h"
#include "kit/sync.h"
#include "lumarc/dispatcher.h"
#include "lumarc/logger.h"

namespace lumarc {

struct ProcessRuntime {
  int Tasks = 1;            // threads of the process
  int MaxProcs = 0;         // processor threads the service may use
  int NumCPU = 0;           // processors seen
  int64_t EngineCalls = 0;  // calls made into the engine so far
  uint64_t HeapBytes = 0;   // bytes in live heap blocks (mallinfo2)
  uint64_t TotalBytes = 0;  // bytes the allocator holds from the system
  double CPUUserS = 0;      // user CPU seconds of the process
  double CPUGCS = 0;        // no memory reclamation runs here: 0
  uint64_t GCCycles = 0;    // likewise 0
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(ProcessRuntime, Tasks), KIT_FIELD(ProcessRuntime, MaxProcs),
                       KIT_FIELD(ProcessRuntime, NumCPU), KIT_FIELD(ProcessRuntime, EngineCalls),
                       KIT_FIELD(ProcessRuntime, HeapBytes), KIT_FIELD(ProcessRuntime, TotalBytes),
                       KIT_FIELD(ProcessRuntime, CPUUserS), KIT_FIELD(ProcessRuntime, CPUGCS),
                       KIT_FIELD(ProcessRuntime, GCCycles));
  }
};

struct RuntimeStats {
  lumarc::ProcessRuntime ProcessRuntime;
  DispatcherStats Dispatcher;
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(RuntimeStats, ProcessRuntime), KIT_FIELD(RuntimeStats, Dispatcher));
  }
};

struct BackupRuntimeStats {
  lumarc::RuntimeStats RuntimeStats;
  conflictchecker::Stats ConflictChecker;
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(BackupRuntimeStats, RuntimeStats), KIT_FIELD(BackupRuntimeStats, ConflictChecker));
  }
};

struct ReadRuntimeStats {
  lumarc::RuntimeStats RuntimeStats;
  static constexpr auto kitFields() { return kit::Fields(KIT_FIELD(ReadRuntimeStats, RuntimeStats)); }
};

// The process part of a statistics record.
ProcessRuntime snapshotRuntime();

// "{Name:value ...}", nested records the same way, fractions in their
// shortest form.
std::string printStats(const ProcessRuntime& r);
std::string printStats(const RuntimeStats& r);
std::string printStats(const BackupRuntimeStats& r);
std::string printStats(const ReadRuntimeStats& r);

inline constexpr auto statsLoopInterval = std::chrono::seconds(120);
inline constexpr const char* kStatsMessage = "runtime stats";

// The printed record of one statistics line.
using collectStatsFn = std::function<std::string()>;

class statsCollector {
 public:
  statsCollector(kit::Duration interval, collectStatsFn collect, std::shared_ptr<logger::Logger> log,
                 std::string session);
  ~statsCollector() { stop(); }
  statsCollector(const statsCollector&) = delete;
  statsCollector& operator=(const statsCollector&) = delete;

  // Starts the loop ("init", then "stats_loop" every interval); nothing
  // starts without a logger or a collect function.
  void start();
  // One line with the operation `op`; nothing without a logger or collect.
  void logStats(const std::string& op);
  // Stops the loop and waits for its "exit" line. Repeatable.
  void stop();

 private:
  void loop();

  kit::Chan<kit::Unit> closeCh_{0};
  kit::WaitGroup wg_;
  kit::Once once_;
  bool started_ = false;
  kit::Duration interval_;
  collectStatsFn collect_;
  std::shared_ptr<logger::Logger> logger_;
  std::string session_;
};

}  // namespace lumarc
