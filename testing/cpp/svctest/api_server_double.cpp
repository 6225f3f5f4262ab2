#include "svctest/api_server_double.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "security/gcm.h"

namespace svctest {

struct APIServerDouble::Impl {
  std::string secret;
  httplib::Server svr;
  int port = 0;
  std::thread th;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  std::map<std::string, Answer> answers;
  std::vector<Request> requests;

  void Serve(const httplib::Request& req, httplib::Response& res) {
    Request rec{req.method, req.path, req.body, {}};
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      rec.headers.emplace(name, v);
    }
    Answer a;
    {
      std::lock_guard l(mu);
      requests.push_back(rec);
      auto it = answers.find(req.path);
      if (it == answers.end()) {
        res.status = 404;
        return;
      }
      a = it->second;
    }
    if (a.stall) {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return closing; });
      res.status = 503;
      return;
    }
    if (!a.redirectTo.empty()) {
      res.status = 302;
      res.set_header("Location", a.redirectTo);
      res.set_content("{\"status\":0,\"msg\":\"moved\",\"data\":\"\"}", "application/json");
      return;
    }
    std::string body = a.rawBody;
    if (a.sealed) {
      auto token = security::EncryptProxyParamsGCM(*a.sealed, secret);
      std::map<std::string, kit::json::Value> env{{"status", 0}, {"msg", "ok"}, {"data", token.ok() ? *token : ""}};
      body = *kit::json::Marshal(env);
    }
    res.status = a.status;
    if (a.cut) {
      auto whole = std::make_shared<std::string>(body + std::string(4096, ' '));
      res.set_content_provider(whole->size(), "application/json",
                               [whole](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(whole->data(), whole->size() / 2);
                                 return false;  // drops the connection half way
                               });
      return;
    }
    res.set_content(body, "application/json");
  }
};

APIServerDouble::APIServerDouble(std::string secret) : impl_(std::make_unique<Impl>()) {
  impl_->secret = std::move(secret);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->Serve(req, res); };
  impl_->svr.Post(".*", handler);
  impl_->svr.Get(".*", handler);
  impl_->port = impl_->svr.bind_to_any_port("127.0.0.1");
  impl_->th = std::thread([this] { impl_->svr.listen_after_bind(); });
  while (!impl_->svr.is_running()) std::this_thread::yield();
}

APIServerDouble::~APIServerDouble() {
  {
    std::lock_guard l(impl_->mu);
    impl_->closing = true;
  }
  impl_->cv.notify_all();
  impl_->svr.stop();
  if (impl_->th.joinable()) impl_->th.join();
}

void APIServerDouble::Set(const std::string& path, Answer a) {
  std::lock_guard l(impl_->mu);
  impl_->answers[path] = std::move(a);
}

std::string APIServerDouble::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<APIServerDouble::Request> APIServerDouble::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

}  // namespace svctest
