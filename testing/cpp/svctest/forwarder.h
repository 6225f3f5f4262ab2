// A fault-injecting HTTP forwarder on 127.0.0.1 (port 0) in front of an
// emulator: every request goes on to the target unless a hook answers it,
// and a hook may rewrite the target's answer. Used by the object-store tests.
//
//   svctest::Forwarder fwd("http://127.0.0.1:5000");
//   fwd.SetHook([&](const svctest::Forwarder::Exchange& x, svctest::Forwarder::Answer& a) {
//     if (x.method == "GET" && ++n <= 2) { a.status = 503; return true; }  // answered here
//     return false;                                                          // forwarded
//   });
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace svctest {

class Forwarder {
 public:
  struct Exchange {
    std::string method, target;  // target: path and raw query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool cut = false;            // announce the body, send half, drop the connection
    int delayMs = 0;             // wait before answering (past a client's time-out)
  };
  // Before forwarding: true when the hook answered `a` itself.
  using Hook = std::function<bool(const Exchange&, Answer& a)>;
  // After forwarding: may change the target's answer.
  using Rewrite = std::function<void(const Exchange&, Answer& a)>;

  explicit Forwarder(std::string targetBase);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  void SetHook(Hook h);
  void SetRewrite(Rewrite r);
  std::string URL() const;
  // Requests seen (forwarded or answered), in order.
  std::vector<Exchange> Seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace svctest
