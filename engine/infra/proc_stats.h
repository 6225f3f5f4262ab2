#pragma once
// Process figures for the operation logs.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace infra::proc_stats {

// (soft, hard) open-file limit; none (after a WARN line) when the system will not say.
std::optional<std::pair<uint64_t, uint64_t>> read_nofile_rlimit();
// Writes the limit at INFO when it could be read.
void log_nofile_rlimit();
// Hook of the periodic statistics log; writes nothing.
void log_process_stats(std::string_view caller_op);

}  // namespace infra::proc_stats
