#include "svctest/forwarder.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "httpclient/request.h"

namespace svctest {

struct Forwarder::Impl {
  std::string target;
  httplib::Server svr;
  int port = 0;
  std::thread th;
  mutable std::mutex mu;
  Hook hook;
  Rewrite rewrite;
  std::vector<Exchange> seen;

  void Serve(const httplib::Request& req, httplib::Response& res) {
    Exchange x{req.method, req.target, {}, req.body};
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      x.headers.emplace_back(k, v);
    }
    Hook h;
    Rewrite rw;
    {
      std::lock_guard l(mu);
      seen.push_back(x);
      h = hook;
      rw = rewrite;
    }
    Answer a;
    if (!(h && h(x, a))) {
      utils::HTTPRequest out;
      out.Method = x.method;
      out.URL = target + x.target;
      for (const auto& [k, v] : x.headers) {
        std::string lk = k;
        for (auto& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lk == "content-length" || lk == "transfer-encoding" || lk == "connection") continue;
        out.Header.emplace_back(k, v);
      }
      out.Body = x.body;
      utils::HTTPOptions opts;
      opts.MaxResponseBytes = 64u << 20;
      auto r = utils::Perform(out, opts);
      if (!r.ok()) {
        a.status = 502;
        a.body = r.error().Text();
      } else {
        a.status = static_cast<int>(r->StatusCode);
        a.body = r->Body;
        for (const auto& [k, v] : r->Header) {
          if (k == "content-length" || k == "transfer-encoding" || k == "connection" || k == "date" || k == "server")
            continue;
          a.headers.emplace_back(k, v);
        }
      }
      if (rw) rw(x, a);
    }
    if (a.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));  // a slow peer, by design
    // cpp-httplib applies a request's Range to the body it is given, so a
    // forwarded part goes back inside a body of the object's full size.
    if (a.status == 206 && !req.ranges.empty()) {
      for (auto it = a.headers.begin(); it != a.headers.end(); ++it) {
        unsigned long long from = 0, to = 0, total = 0;
        if (it->first == "content-range" &&
            std::sscanf(it->second.c_str(), "bytes %llu-%llu/%llu", &from, &to, &total) == 3 && total <= (256u << 20)) {
          std::string whole(total, '\0');
          whole.replace(from, a.body.size(), a.body);
          a.body = std::move(whole);
          a.headers.erase(it);
          break;
        }
      }
    }
    res.status = a.status;
    std::string type = "application/xml";
    for (const auto& [k, v] : a.headers) {
      if (k == "content-type") {
        type = v;
        continue;
      }
      res.set_header(k.c_str(), v);
    }
    if (a.cut) {
      auto whole = std::make_shared<std::string>(a.body);
      res.set_content_provider(whole->size(), type.c_str(), [whole](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write(whole->data(), whole->size() / 2);
        return false;
      });
      return;
    }
    if (x.method == "HEAD") {
      // The target's length stands; no body goes out.
      return;
    }
    res.set_content(a.body, type.c_str());
  }
};

Forwarder::Forwarder(std::string targetBase) : impl_(std::make_unique<Impl>()) {
  impl_->target = std::move(targetBase);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->Serve(req, res); };
  impl_->svr.Get(".*", h);
  impl_->svr.Put(".*", h);
  impl_->svr.Post(".*", h);
  impl_->svr.Delete(".*", h);
  impl_->svr.set_keep_alive_max_count(1);  // no idle connection holds up the stop
  impl_->port = impl_->svr.bind_to_any_port("127.0.0.1");
  impl_->th = std::thread([this] { impl_->svr.listen_after_bind(); });
  while (!impl_->svr.is_running()) std::this_thread::yield();
}

Forwarder::~Forwarder() {
  impl_->svr.stop();
  if (impl_->th.joinable()) impl_->th.join();
}

void Forwarder::SetHook(Hook h) {
  std::lock_guard l(impl_->mu);
  impl_->hook = std::move(h);
}

void Forwarder::SetRewrite(Rewrite r) {
  std::lock_guard l(impl_->mu);
  impl_->rewrite = std::move(r);
}

std::string Forwarder::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<Forwarder::Exchange> Forwarder::Seen() const {
  std::lock_guard l(impl_->mu);
  return impl_->seen;
}

}  // namespace svctest
