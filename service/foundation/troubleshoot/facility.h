// The process's profiling facility, shared by the job profiler and the REST
// server's live routes. Formats are our own readable texts, except the CPU
// profile, which is the format of the system's CPU profiler library.
// No profile holds memory contents, so a profile left in the clear shows no
// secret.
#pragma once

#include <chrono>
#include <string>

#include "kit/error.h"

namespace troubleshoot {

// CPU profile into the file open at `fd` (one per process). Errors: the
// library is missing, or a CPU profile already runs.
kit::Error StartCPUProfile(int fd);
// Ends the CPU profile this process runs and flushes it.
void StopCPUProfile();
bool CPUProfileAvailable();

// Execution trace: while it runs, every 100 ms a sampler appends each
// thread's state and CPU times to the file open at `fd`, up to 64 MiB (then
// a closing line says so). One per process.
kit::Error StartTrace(int fd);
void StopTrace();
inline constexpr size_t kTraceCap = 64u << 20;

// Snapshot texts.
std::string HeapProfile();       // malloc_info and the memory lines of /proc/self/status
std::string TasksProfile();      // per thread: id, name, state, wait channel, CPU times
std::string ThreadCountProfile();
std::string BlockProfile();      // kit waits per call site while sampling is on
std::string MutexProfile();      // contended kit::Mutex locks per call site

// Process-wide sampling of blocking and lock contention, counted: on while
// at least one holder keeps it.
void AcquireSampling();
void ReleaseSampling();
uint64_t ActiveProfilers();

}  // namespace troubleshoot
