#pragma once
// Throughput and CPU time, as every benchmark reports them.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <fstream>

namespace benchmeasure {

// MiB per second of `bytes` moved in `d`.
inline double mbps(uint64_t bytes, std::chrono::steady_clock::duration d) {
  return double(bytes) / double(1 << 20) / std::chrono::duration<double>(d).count();
}

// CPU seconds of the whole process so far (threads that ended included).
inline double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Minor page faults of the whole process so far: fresh memory touched for the first time.
inline uint64_t minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return uint64_t(u.ru_minflt);
}

// The one-minute load average: the machine's share of the noise in a figure.
inline double load1() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

}  // namespace benchmeasure
