// The network-check job: probes the metadata service and each data target
// through an engine network-check session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/result.h"
#include "logger/logger.h"
#include "lumarc/params.h"
#include "lumarc/read_op.h"
#include "spec/spec.h"
#include "types/types.h"

namespace networkcheck {

// Carries proxy passwords: no printable form.
struct Params {
  std::string Host;
  std::vector<spec::TargetStoreURL> TargetStoreURLs;
  types::Proxy Proxy;
  bool SSLInsecure = false;
  bool KWSSLInsecure = false;
  uint64_t ConnectTimeout = 0, MetaTimeout = 0, DataTimeout = 0;  // ms; 0: the engine client's defaults
  uint32_t InitInterval = 0, MaxInterval = 0;
  float Exponent = 0;
  uint32_t Duration = 0, Jitter = 0;
  bool UseNetworkFiltering = false;
  std::vector<std::string> NetworkBlacklist, NetworkWhitelist;
  bool IsUnlistedWhitelist = false;
  uint32_t SSIDDetectionTimeout = 0;
  std::string LogFilter;  // "info" when empty
  bool UseLocalTimeStamp = false;
  bool StdoutLogger = false;
  std::string LogFilePath, LumarcLogDir, LumarcLogFileNamePrefix;
  uint32_t LumarcMaxSizePerLog = 0, LumarcMaxLogFilesCount = 0;
  std::shared_ptr<logger::Logger> Logger;
};

// Opens the engine session; set at start to the engine client's constructor.
using NewLumarcNetworkCheckFunc =
    std::function<kit::Result<std::shared_ptr<lumarc::NetworkCheckOp>>(const lumarc::NetworkCheckParams&)>;
extern NewLumarcNetworkCheckFunc newLumarcNetworkCheck;

lumarc::NetworkCheckParams getLumarcParams(const Params& p);

// Refuses a missing record or host before any engine work; an empty
// LogFilter becomes "info" in the caller's record.
kit::Result<std::shared_ptr<spec::NetworkCheckJob>> NewNetworkCheckJob(Params* p);

}  // namespace networkcheck
