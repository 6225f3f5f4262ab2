// Job-level kinds the local stores branch on.
#pragma once

#include <cstdint>

namespace spec {

// The job's workload kind.
using WorkloadType = int8_t;
inline constexpr WorkloadType WorkloadFileServer = 0;
inline constexpr WorkloadType WorkloadNAS = 1;
inline constexpr WorkloadType WorkloadEndPoint = 11;

// The job's hash-cache kind.
using HCacheType = uint8_t;
inline constexpr HCacheType HCacheCloudSQLite = 1;  // the backup-set list lives on storage

}  // namespace spec
