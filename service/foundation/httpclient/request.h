// General requests over the same libcurl layer as PostRequest, for the
// object-store clients: any method, bodies from memory or a file range,
// answers into memory (bounded) or a file at an offset. A thread keeps its
// easy handle between requests, so connections are reused. No redirect is
// followed, TLS is always verified, and no proxy comes from the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpclient/httpclient.h"
#include "kit/error.h"
#include "kit/result.h"

namespace utils {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::string_view Body;      // memory body (when BodyFd < 0)
  int BodyFd = -1;            // or a file range
  uint64_t BodyOffset = 0;
  uint64_t BodyLength = 0;
  int OutFd = -1;             // a 2xx answer goes to this file at OutOffset instead of memory
  uint64_t OutOffset = 0;
};

struct HTTPResult {
  long StatusCode = 0;
  Headers Header;         // names in lower case
  std::string Body;       // error answers and memory answers
  uint64_t BodyBytes = 0; // bytes of the body received (memory or file)
  std::string HeaderValue(std::string_view name) const;
};

// A failure before any HTTP status arrived (connection, time-out, TLS, a
// body over the limit, a local file error).
class TransportError : public kit::ErrorValue {
 public:
  TransportError(std::string text, bool timeout, bool retryable)
      : text_(std::move(text)), timeout_(timeout), retryable_(retryable) {}
  std::string Text() const override { return text_; }
  bool Timeout() const { return timeout_; }
  bool Retryable() const { return retryable_; }

 private:
  std::string text_;
  bool timeout_;
  bool retryable_;
};

kit::Result<HTTPResult> Perform(const HTTPRequest& req, const HTTPOptions& opts);

// True for a loopback host (127.0.0.0/8, ::1, localhost) in an http(s) URL.
bool IsLoopbackURL(std::string_view url);

}  // namespace utils
