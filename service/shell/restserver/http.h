// What a route sees of one HTTP exchange: the request, and the writer its
// reply goes through. The HTTP library stays behind these two types.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"

namespace restserver {

struct Request {
  std::string Method;
  std::string Path;  // decoded, without the query
  std::string RemoteAddr;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Query = {};  // decoded query parameters

  // The first value of a header, names matched without regard to case;
  // empty text when the header is missing.
  std::string Header(std::string_view name) const;
  // The first value of a query parameter; empty text when it is missing.
  std::string QueryValue(std::string_view name) const {
    for (const auto& [k, v] : Query) {
      if (k == name) return v;
    }
    return {};
  }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The first call sets the status; a Write before any call sends 200.
  virtual void WriteHeader(int status) = 0;
  // Appends to the reply body.
  virtual kit::Error Write(std::string_view data) = 0;
};

// A route handler: every result goes into the reply.
using Handler = std::function<void(ResponseWriter&, const Request&)>;

// A writer that keeps the reply in memory (the HTTP adapter and tests).
class BufferedResponseWriter : public ResponseWriter {
 public:
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  kit::Error Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return {};
  }
  // 200 when nothing was written at all, as an empty reply is a success.
  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }

 private:
  int status_ = 0;
  std::string body_;
};

}  // namespace restserver
