#include "restserver/restserver.h"

#include <httplib.h>
#include <strings.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <limits>
#include <thread>

#include "dataplanewg/dataplanewg.h"
#include "kit/thread.h"
#include "logger/panichandler.h"
#include "restserver/keepalive.h"
#include "security/gcm.h"
#include "svcerror/svcerror.h"

namespace restserver {

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

kit::Error writeSuccess(ResponseWriter& w, std::nullptr_t) {
  w.WriteHeader(200);
  return w.Write("null\n");
}

namespace {

void writeRecord(const svcerror::ServiceError& e, ResponseWriter& w) {
  // The record holds only texts, numbers and the data map, so it always encodes.
  auto text = kit::json::Marshal(e);
  w.WriteHeader(svcerror::HTTPStatus(e.Code));
  if (text.ok()) (void)w.Write(*text + "\n");
}

}  // namespace

void writeServiceError(std::int64_t code, ResponseWriter& w, std::span<const logger::Value> items) {
  writeRecord(svcerror::NewBasicSvcError(code, items), w);
}

void writeWrappedServiceError(std::int64_t code, const kit::Error& cause, ResponseWriter& w,
                              std::span<const logger::Value> items) {
  writeRecord(svcerror::NewWrappedSvcError(code, cause, items), w);
}

kit::Error writeResponse(ResponseWriter& w, int rc, const std::string& message) {
  return writeJSON(w, 200, RestOutput{rc, message});
}

namespace {

// Routes do their work on the connection's task, and the library matches
// paths with std::regex, which recurses per character: the system default.
constexpr std::size_t kConnectionStackBytes = 8 * 1024 * 1024;

// One task per connection, as many as there are connections; shutdown waits
// for the running ones. The idle time-out bounds how long a kept-alive
// connection holds its task.
class ConnectionTasks : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    auto state = state_;
    {
      std::lock_guard lock(state->mu);
      ++state->running;
    }
    kit::Error err = kit::Go(
        [state, fn = std::move(fn)] {
          fn();
          std::lock_guard lock(state->mu);
          if (--state->running == 0) state->idle.notify_all();
        },
        kit::ThreadOptions::Named("rest-conn", kConnectionStackBytes));
    if (err) {
      // No thread for this connection: it is dropped, as httplib does when its
      // queue is full. The socket is closed by the dropped task's owner.
      std::lock_guard lock(state->mu);
      if (--state->running == 0) state->idle.notify_all();
    }
  }

  void shutdown() override {
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [&] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

Request ToRequest(const httplib::Request& req) {
  Request r;
  r.Method = req.method;
  r.Path = req.path;
  r.RemoteAddr = req.remote_addr + ":" + std::to_string(req.remote_port);
  r.Headers.assign(req.headers.begin(), req.headers.end());
  r.Body = req.body;
  r.Query.assign(req.params.begin(), req.params.end());
  return r;
}

bool HasBody(const httplib::Request& req) {
  const std::string length = req.get_header_value("Content-Length");
  if (!length.empty() && length.find_first_not_of('0') != std::string::npos) return true;
  return ::strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
}

std::string NotFoundBody() { return "404 page not found\n"; }

}  // namespace

struct RestServer::Listener {
  httplib::Server server;
  int port = 0;
  kit::Thread serving;
  std::atomic<bool> servingEnded{false};
};

RestServer::RestServer()
    : exit_([](int status) { std::_Exit(status); }), dataplaneWG_(std::make_shared<utils::DataplaneWG>()) {}

RestServer::~RestServer() { Shutdown(); }

int RestServer::Port() const { return listener_ ? listener_->port : 0; }

void RestServer::Handle(const std::string& path, Handler h) { router_[path] = std::move(h); }

void RestServer::HandlePrefix(const std::string& prefix, Handler h) {
  prefixRoutes_.emplace_back(prefix, std::move(h));
}

kit::Error RestServer::InitRestServer(std::shared_ptr<logger::Logger> log, bool isAdminModeProcess,
                                      std::string secret, std::string clientAuthToken) {
  auto listener = std::make_unique<Listener>();
  httplib::Server& svr = listener->server;
  svr.new_task_queue = [] { return new ConnectionTasks(); };
  svr.set_read_timeout(kReadTimeoutSeconds, 0);
  svr.set_write_timeout(kWriteTimeoutSeconds, 0);
  svr.set_keep_alive_timeout(kIdleTimeoutSeconds);
  svr.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  svr.set_payload_max_length(kMaxRequestBodyBytes);

  const std::string address = std::string(kListenHost) + ":" + kListenPort;
  errno = 0;
  int port = svr.bind_to_any_port(kListenHost);
  if (port <= 0) {
    kit::Error cause = kit::New("listen tcp " + address + ": " +
                                (errno ? kit::FromErrno(errno).Text() : std::string("cannot bind")));
    log->Error({"error", "Error in initialising rest server", "Error", cause});
    return cause;
  }
  listener->port = port;

  logger_ = std::move(log);
  isAdminModeProcess_ = isAdminModeProcess;
  secret_ = std::move(secret);
  clientAuthToken_ = std::move(clientAuthToken);

  // Every method reaches the router; it matches exact paths itself.
  httplib::Server::Handler dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    BufferedResponseWriter w;
    ServeRequest(w, ToRequest(req));
    res.status = w.status();
    res.body = w.body();
    // No content type of our own: the bytes are sent as written.
  };
  svr.Get(".*", dispatch);
  svr.Post(".*", dispatch);
  svr.Put(".*", dispatch);
  svr.Patch(".*", dispatch);
  svr.Delete(".*", dispatch);
  svr.Options(".*", dispatch);
  // The library reads request bodies only for the methods that usually have
  // one; routes ignore the method, so a GET or OPTIONS that carries a body is
  // read as the POST it is in all but name. Its unread body would otherwise
  // be parsed as the next request on the connection.
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    if ((req.method == "GET" || req.method == "OPTIONS") && HasBody(req)) {
      // The request object is the library's own mutable local.
      const_cast<httplib::Request&>(req).method = "POST";
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                httplib::Response& res) {
    if (res.status != 413 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    auto e = svcerror::NewWrappedSvcError(
        svcerror::ParameterValidationFailed,
        kit::New("request body larger than " + std::to_string(kMaxRequestBodyBytes) + " bytes"));
    auto text = kit::json::Marshal(e);
    if (text.ok()) res.body = *text + "\n";
    return httplib::Server::HandlerResponse::Handled;
  }));
  listener_ = std::move(listener);

  // The route table, in order: the health check is the one route without the
  // token check; every other route goes through basicAuth.
  Handle("/healthcheck", [this](ResponseWriter& w, const Request& r) { healthcheck(w, r); });
  auto route = [this](void (RestServer::*fn)(ResponseWriter&, const Request&)) {
    return basicAuth([this, fn](ResponseWriter& w, const Request& r) { (this->*fn)(w, r); });
  };
  Handle("/backup", route(&RestServer::doBackup));
  Handle("/backup/stats", route(&RestServer::getBackupStats));
  Handle("/backup/end", route(&RestServer::doBackupEnd));
  Handle("/backup/pause", route(&RestServer::doBackupPause));
  Handle("/backup/resume", route(&RestServer::doBackupResume));
  Handle("/backup/abort", route(&RestServer::doBackupAbort));
  Handle("/backup/commit", route(&RestServer::doBackupCommit));
  Handle("/backup/winsysstate", route(&RestServer::updateWindowsSystemStateCopyStatus));
  Handle("/backup/refreshbandwidthlimit", route(&RestServer::RefreshBandwidthLimit));
  Handle("/restore", route(&RestServer::doRestore));
  Handle("/restore/stats", route(&RestServer::getRestoreStats));
  Handle("/restore/end", route(&RestServer::doRestoreEnd));
  Handle("/aggregation/start", route(&RestServer::startAggregation));
  Handle("/aggregation/estimation/stats", route(&RestServer::getFolderEstimationStats));
  Handle("/aggregation/smap/stats", route(&RestServer::getFoldersSmapStats));
  Handle("/listfolder", route(&RestServer::listFolder));
  Handle("/canterminate", route(&RestServer::canTerminate));
  Handle("/dirfilter", route(&RestServer::dirFilter));
  Handle("/listsmap", route(&RestServer::listSmap));
  Handle("/storage/connectivity", route(&RestServer::checkStorageConnectivity));
  return {};
}

void RestServer::ServeRequest(ResponseWriter& w, const Request& r) {
  const Handler* route = nullptr;
  if (auto it = router_.find(r.Path); it != router_.end()) {
    route = &it->second;
  } else {
    for (const auto& [prefix, h] : prefixRoutes_) {
      if (r.Path.starts_with(prefix)) {
        route = &h;
        break;
      }
    }
  }
  if (!route) {
    w.WriteHeader(404);
    (void)w.Write(NotFoundBody());
    return;
  }
  try {
    (*route)(w, r);
  } catch (...) {
    std::string what = "unknown crash";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    if (logger_) {
      logger_->Error({"error", "panic serving request", "path", r.Path, "remote", r.RemoteAddr,
                      "Panic", what});
    }
    writeWrappedServiceError(svcerror::InternalError, kit::New("request handling crashed"), w);
  }
}

Handler RestServer::basicAuth(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, const Request& r) {
    auto plain = security::DecryptTokenGCM(r.Header("auth-token"), secret_);
    if (!plain.ok()) {
      writeWrappedServiceError(svcerror::DecryptGCMTokenFailed, plain.error(), w);
      return;
    }
    if (!security::EqualConstantTime(*plain, secret_)) {
      writeServiceError(svcerror::DecryptGCMTokenFailed, w, {"Invalid Token"});
      return;
    }
    next(w, r);
  };
}

void RestServer::healthcheck(ResponseWriter& w, const Request&) {
  logger_->Info({"message", "Health check Ping request..."});
  if (kit::Error err = writeResponse(w, 1, "Success")) {
    logger_->Error({"error", "Error sending response for Ping ", "Error", err});
    writeWrappedServiceError(svcerror::InternalError, err, w);
  }
}

void RestServer::serveHttp() {
  brackwell::panichandler::PanicHandler(logger_.get(), [this] {
    listener_->server.listen_after_bind();
    listener_->servingEnded = true;
    logger_->Error({"error", "Error in serving rest server", "Error",
                    kit::New("accept tcp 127.0.0.1:" + std::to_string(listener_->port) +
                             ": listener closed")});
  });
}

kit::Error RestServer::StartRestSrv(const std::string& processKeeperObject) {
  auto serving = kit::Thread::Start([this] { serveHttp(); }, kit::ThreadOptions::Named("rest-serve"));
  if (!serving.ok()) {
    logger_->Error({"error", "Error in serving rest server", "Error", serving.error()});
  } else {
    listener_->serving = std::move(*serving);
  }
  logger_->Info({"message", "Dataplane will listen on ", "addr", kListenHost, "port", Port()});
  logger_->Info({"message", "Starting UTP ..."});
  auto utp = std::make_unique<userTaskProcessor::UserTaskProcessor>();
  const char* user = std::getenv("USER_NAME");
  utp->UserName = user ? user : "";
  utp->Logger = logger_;
  utp->Start();
  userTaskProcessor_ = std::move(utp);

  auto log = logger_;
  auto exit = exit_;
  kit::Error err = kit::Go(
      [processKeeperObject, log, exit] {
        brackwell::panichandler::PanicHandler(
            log.get(), [&] { RunProcessKeepAlive(processKeeperObject, log, exit); });
      },
      kit::ThreadOptions::Named("keep-alive"));
  if (err) {
    log->Error({"error", "Failed to acquire keep-alive lock for process: " + err.Text()});
    exit(1);
  }
  return {};
}

void RestServer::Shutdown() {
  if (!listener_) return;
  if (listener_->serving.Joinable()) {
    // stop() only reaches a server that is already listening.
    while (!listener_->servingEnded && !listener_->server.is_running()) std::this_thread::yield();
    listener_->server.stop();
    listener_->serving.Join();
  }
}

}  // namespace restserver
