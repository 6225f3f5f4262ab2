#include "infra/proc_stats.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "infra/logger.h"

namespace infra::proc_stats {

std::optional<std::pair<uint64_t, uint64_t>> read_nofile_rlimit() {
  struct rlimit rl {};
  int rc = ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rc != 0) {
    int err = errno;
    VLOG_WARN("infra::proc_stats")
        .field("op", "nofile_rlimit")
        .field("status", "unavailable")
        .field("rc", rc)
        .field("err", logger::Display{std::strerror(err)});
    return std::nullopt;
  }
  return std::make_pair(static_cast<uint64_t>(rl.rlim_cur), static_cast<uint64_t>(rl.rlim_max));
}

void log_nofile_rlimit() {
  auto lim = read_nofile_rlimit();
  if (!lim) return;
  VLOG_INFO("infra::proc_stats").field("op", "log_nofile_rlimit").field("soft", lim->first).field("hard", lim->second);
}

void log_process_stats(std::string_view) {}

}  // namespace infra::proc_stats
