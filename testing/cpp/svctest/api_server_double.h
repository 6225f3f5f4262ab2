// A stand-in for the desktop client's API server on 127.0.0.1 (port 0): per
// path a status and a raw body, or a JSON object sealed with the secret as
// the answer's "data"; it records every request, and can stall, cut the
// connection mid-body or redirect to another address.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/json.h"

namespace svctest {

class APIServerDouble {
 public:
  struct Answer {
    int status = 200;
    std::string rawBody;                                               // used when `sealed` is empty
    std::optional<std::map<std::string, kit::json::Value>> sealed;    // sealed into {"status","msg","data"}
    bool stall = false;        // never answers (until the double is destroyed)
    bool cut = false;          // announces a longer body and closes the connection
    std::string redirectTo;    // answers 302 with this Location

    static Answer Sealed(std::map<std::string, kit::json::Value> obj, int status = 200) {
      Answer a;
      a.status = status;
      a.sealed = std::move(obj);
      return a;
    }
    static Answer Raw(std::string body, int status = 200) {
      Answer a;
      a.status = status;
      a.rawBody = std::move(body);
      return a;
    }
    static Answer Stall() {
      Answer a;
      a.stall = true;
      return a;
    }
    static Answer Redirect(std::string to) {
      Answer a;
      a.redirectTo = std::move(to);
      return a;
    }
  };
  struct Request {
    std::string method, path, body;
    std::multimap<std::string, std::string> headers;  // names in lower case
  };

  explicit APIServerDouble(std::string secret = "");
  ~APIServerDouble();
  APIServerDouble(const APIServerDouble&) = delete;
  APIServerDouble& operator=(const APIServerDouble&) = delete;

  void Set(const std::string& path, Answer a);
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  std::vector<Request> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace svctest
