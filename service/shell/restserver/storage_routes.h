// The storage connectivity route: whether the storage service and a backup's
// data stores can be reached, through the configured proxies, without a job.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/fields.h"
#include "kit/result.h"
#include "kit/slice.h"
#include "logger/logger.h"
#include "networkcheck/networkcheck.h"
#include "spec/spec.h"
#include "types/types.h"

namespace restserver {

struct StorageTargetURL {
  std::string URL;
  std::string Type;

  static constexpr const char* kKitName = "StorageTargetURL";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(StorageTargetURL, URL).Json("url"), KIT_FIELD(StorageTargetURL, Type).Json("type"));
  }
};

struct StorageConnectivityRetryParams {
  uint32_t InitInterval = 0, MaxInterval = 0;
  float Exponent = 0;
  uint32_t Duration = 0, Jitter = 0;

  static constexpr const char* kKitName = "StorageConnectivityRetryParams";
  static constexpr auto kitFields() {
    using R = StorageConnectivityRetryParams;
    return kit::Fields(KIT_FIELD(R, InitInterval).Json("initInterval"), KIT_FIELD(R, MaxInterval).Json("maxInterval"),
                       KIT_FIELD(R, Exponent).Json("exponent"), KIT_FIELD(R, Duration).Json("duration"),
                       KIT_FIELD(R, Jitter).Json("jitter"));
  }
};

struct StorageConnectivityNetworkFilterParams {
  kit::Slice<std::string> NetworkBlackList, NetworkWhiteList;
  bool IsUnlistedWhiteList = false;
  bool UseNetworkFiltering = false;

  static constexpr const char* kKitName = "StorageConnectivityNetworkFilterParams";
  static constexpr auto kitFields() {
    using R = StorageConnectivityNetworkFilterParams;
    return kit::Fields(KIT_FIELD(R, NetworkBlackList).Json("networkBlackList"),
                       KIT_FIELD(R, NetworkWhiteList).Json("networkWhiteList"),
                       KIT_FIELD(R, IsUnlistedWhiteList).Json("isUnlistedWhiteList"),
                       KIT_FIELD(R, UseNetworkFiltering).Json("useNetworkFiltering"));
  }
};

struct StorageConnectivityLogParams {
  std::string LogDirectory, LogFileName, LogFilter;
  bool UseLocalTimeStamp = false;
  uint32_t DataPlaneMaxLogFilesCount = 0, DataPlaneMaxSizePerLog = 0;  // read, not used
  std::string LumarcLogFileNamePrefix;
  uint32_t LumarcMaxSizePerLog = 0, LumarcMaxLogFilesCount = 0;

  static constexpr const char* kKitName = "StorageConnectivityLogParams";
  static constexpr auto kitFields() {
    using R = StorageConnectivityLogParams;
    return kit::Fields(KIT_FIELD(R, LogDirectory).Json("logDirectory"), KIT_FIELD(R, LogFileName).Json("logFileName"),
                       KIT_FIELD(R, LogFilter).Json("logFilter"),
                       KIT_FIELD(R, UseLocalTimeStamp).Json("useLocalTimeStamp"),
                       KIT_FIELD(R, DataPlaneMaxLogFilesCount).Json("dataPlaneMaxLogFilesCount"),
                       KIT_FIELD(R, DataPlaneMaxSizePerLog).Json("dataPlaneMaxSizePerLog"),
                       KIT_FIELD(R, LumarcLogFileNamePrefix).Json("lumarcLogFileNamePrefix"),
                       KIT_FIELD(R, LumarcMaxSizePerLog).Json("lumarcMaxSizePerLog"),
                       KIT_FIELD(R, LumarcMaxLogFilesCount).Json("lumarcMaxLogFilesCount"));
  }
};

struct StorageConnectivityRequest {
  std::string Host;
  kit::Slice<StorageTargetURL> TargetStoreURLs;
  std::string ProxyParams;  // a parameter token; empty: no proxies
  uint64_t ProxyJobID = 0;
  bool SSLInsecure = false;
  uint64_t ConnectTimeout = 0, MetaTimeout = 0, DataTimeout = 0;
  StorageConnectivityRetryParams RetryParams;
  StorageConnectivityNetworkFilterParams NetworkFilterParams;
  StorageConnectivityLogParams LogParams;

  static constexpr const char* kKitName = "StorageConnectivityRequest";
  static constexpr auto kitFields() {
    using R = StorageConnectivityRequest;
    return kit::Fields(KIT_FIELD(R, Host).Json("host"), KIT_FIELD(R, TargetStoreURLs).Json("targetStoreURLs"),
                       KIT_FIELD(R, ProxyParams).Json("proxyParams"), KIT_FIELD(R, ProxyJobID).Json("proxyJobId"),
                       KIT_FIELD(R, SSLInsecure).Json("sslInsecure"),
                       KIT_FIELD(R, ConnectTimeout).Json("connectTimeout"),
                       KIT_FIELD(R, MetaTimeout).Json("metaTimeout"), KIT_FIELD(R, DataTimeout).Json("dataTimeout"),
                       KIT_FIELD(R, RetryParams).Json("retryParams"),
                       KIT_FIELD(R, NetworkFilterParams).Json("networkFilterParams"),
                       KIT_FIELD(R, LogParams).Json("logParams"));
  }
};

struct StorageConnectivityDetail {
  std::string URL, Type, Status, Error;

  static constexpr const char* kKitName = "StorageConnectivityDetail";
  static constexpr auto kitFields() {
    using R = StorageConnectivityDetail;
    return kit::Fields(KIT_FIELD(R, URL).Json("url"), KIT_FIELD(R, Type).Json("type"),
                       KIT_FIELD(R, Status).Json("status"), KIT_FIELD(R, Error).Json("error").JsonOmitEmpty());
  }
};

struct StorageConnectivityResponse {
  kit::Slice<int> Message = kit::Slice<int>::Empty();
  kit::Slice<StorageConnectivityDetail> Details = kit::Slice<StorageConnectivityDetail>::Empty();

  // Appends one probe (none: it did not answer) and logs it.
  void add(logger::Logger& log, const std::string& url, const std::string& type,
           const ::spec::ConnectivityResult* result);

  static constexpr const char* kKitName = "StorageConnectivityResponse";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(StorageConnectivityResponse, Message).Json("message"),
                       KIT_FIELD(StorageConnectivityResponse, Details).Json("details"));
  }
};

// The network-check job constructor; tests put their own in its place.
using NewNetworkCheckFunc =
    std::function<kit::Result<std::shared_ptr<::spec::NetworkCheckJob>>(networkcheck::Params*)>;
extern NewNetworkCheckFunc newNetworkCheck;

networkcheck::Params getNetworkCheckParams(std::shared_ptr<logger::Logger> log, const StorageConnectivityRequest& req,
                                           types::Proxy proxy);
// Closes the job on every path once it was made.
kit::Result<StorageConnectivityResponse> runStorageConnectivityCheck(logger::Logger& log, networkcheck::Params params,
                                                                    const StorageConnectivityRequest& req);

}  // namespace restserver
