// Outbound HTTP of the service over libcurl. Every call takes a fresh easy
// handle, so calls from several threads need no lock. Only http and https
// are spoken; TLS peers and host names are always verified; no redirect is
// followed and no proxy is taken from the environment, so the auth token
// reaches only the address it was meant for.
//
//   utils::HTTPClient c(token, log);
//   auto r = c.PostRequest("http://127.0.0.1:8123/get_ntlm_negotiate_token", body);
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "kit/result.h"
#include "logger/logger.h"

namespace utils {

inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{120'000};
inline constexpr size_t kMaxResponseBytes = 1 << 20;

struct HTTPResponse {
  long StatusCode = 0;
  std::string Status;  // status line text after the version, e.g. "200 OK"
  std::string Body;
};

// Limits of one call; tests shorten them.
struct HTTPOptions {
  std::chrono::milliseconds ConnectTimeout = kConnectTimeout;
  std::chrono::milliseconds RequestTimeout = kRequestTimeout;
  size_t MaxResponseBytes = kMaxResponseBytes;
  std::string CABundle;  // empty: the system's CAs
};

class HTTPClient {
 public:
  HTTPClient(std::string authToken, std::shared_ptr<logger::Logger> log, HTTPOptions opts = {});

  // POSTs `body` as JSON; any status is a response. The "auth-token" header
  // carries AuthToken when it is not empty.
  kit::Result<HTTPResponse> PostRequest(const std::string& endpoint, std::string_view body) const;

  const std::string AuthToken;
  const std::shared_ptr<logger::Logger> Logger;
  const HTTPOptions Options;
};

// True when a header value could split or end a header line.
bool HasHeaderBreak(std::string_view value);

}  // namespace utils
