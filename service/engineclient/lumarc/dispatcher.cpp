#include "lumarc/dispatcher.h"

#include <shared_mutex>
#include <string>
#include <vector>

#include "kit/thread.h"
#include "lumarc/lumarc_error.h"

namespace lumarc {

using RequestPtr = std::shared_ptr<LumarcRequest>;

// The one answer of a call made through GetResponse or Call. Lighter than a
// one-slot channel: one allocation, no lock, and the woken caller returns
// without taking any lock the answering thread may still hold. The answering
// side holds its own reference while it answers, so the wake-up never
// touches freed memory.
struct Reply {
  LumarcResponse rsp;
  std::atomic<uint32_t> ready{0};

  void Put(LumarcResponse r) {
    rsp = std::move(r);
    ready.store(1, std::memory_order_release);
    ready.notify_one();
  }
  LumarcResponse Take() {
    while (ready.load(std::memory_order_acquire) == 0) ready.wait(0, std::memory_order_acquire);
    return std::move(rsp);
  }

  // The calling thread's slot, ready for its next call. A thread waits for one answer at a
  // time, so its slot is made once (it is too large for the allocator's small sizes): an
  // answerer of the thread's previous call is past its Put, and its late wake-up only makes
  // the next Take look again.
  static std::shared_ptr<Reply> ForThisThread() {
    thread_local const std::shared_ptr<Reply> mine = std::make_shared<Reply>();
    mine->ready.store(0, std::memory_order_relaxed);
    return mine;
  }
};

struct Dispatcher::State {
  // A waiting call: its reply slot (GetResponse, Call), channel (send) or
  // continuation (CallThen).
  struct Call {
    kit::Chan<LumarcResponse> reply;
    std::shared_ptr<Reply> slot;
    RequestPtr req;
    std::function<void(LumarcResponse)> then;

    bool IsNil() const { return !slot && reply.IsNil() && !then; }
    // Each call is answered once: the entry has just left the table. Never
    // under maplock: a continuation may make its next call from here.
    void Answer(LumarcResponse r) {
      if (slot) slot->Put(std::move(r));
      else if (then) std::exchange(then, nullptr)(std::move(r));
      else if (!reply.IsNil()) reply.TrySend(std::move(r));
    }
  };

  kit::Chan<RequestPtr> reqCh{kRequestQueueCap};
  std::mutex maplock;
  std::map<uint64_t, Call> callmap;
  // Calls answered early (errorAll); their late engine answers are given back.
  std::map<uint64_t, RequestPtr> abandoned;
  std::atomic<uint64_t> reqid{0};
  std::atomic<uint64_t> asyncid{0};
  kit::Error err;  // sticky failure, under maplock
  kit::Chan<kit::Unit> closeCh{0};
  // Held shared by every send while it decides to queue; Close takes it
  // exclusively once to mark the dispatcher closing, so no request slips into
  // the queue after the last drain.
  std::shared_mutex sendMu;
  bool closing = false;  // under sendMu
  kit::WaitGroup reqWg;
  kit::WaitGroup rspWg;
  kit::Once closeOnce;
  lumarc_sys::Dispatcher sys;
  std::shared_ptr<logger::Logger> log;
  int rspLeft = 0;            // response workers still running, under maplock
  bool closePending = false;  // Close gave up waiting; the last worker releases, under maplock
  std::atomic<bool> released{false};
};

namespace {

using State = Dispatcher::State;

kit::Error closedError() {
  static const kit::Error err = NewLumarcError(kit::New(kDispatcherClosed), ErrLumarcClient, true);
  return err;
}

// Errors reach callers as LumarcErrors, whatever layer raised them.
kit::Error asLumarcError(const kit::Error& err) {
  if (!err || kit::As<LumarcError>(err)) return err;
  return FromLumarcSysErr(err);
}

State::Call takeCall(State& s, uint64_t id) {
  std::lock_guard lk(s.maplock);
  auto it = s.callmap.find(id);
  if (it == s.callmap.end()) return {};
  State::Call c = std::move(it->second);
  s.callmap.erase(it);
  return c;
}

void sendError(State& s, LumarcRequest& req) {
  uint64_t id = req.ReqID();
  if (id == 0) {
    // An unnumbered write: its caller waits on the request's own queue.
    logger::Error(s.log.get(), {"message", "Write request dropped at close", "error", kDispatcherClosed});
    req.Abandon(closedError());
    return;
  }
  auto c = takeCall(s, id);
  if (c.IsNil()) return;
  logger::Info(s.log.get(), {"message", "Sending error to channel", "reqid", id});
  c.Answer(LumarcResponse{lumarc_sys::Value(), closedError()});
  logger::Info(s.log.get(), {"message", "Error sent to channel", "reqid", id});
}

void drainReqCh(State& s) {
  RequestPtr req;
  bool ok = false;
  while (s.reqCh.TryRecv(req, ok) && ok) {
    sendError(s, *req);
    req.reset();
  }
}

void requestWorker(const std::shared_ptr<State>& sp) {
  State& s = *sp;
  logger::PanicHandler(s.log.get(), [&] {
    while (true) {
      kit::RecvCase<RequestPtr> r(s.reqCh);
      kit::RecvCase<kit::Unit> c(s.closeCh);
      if (kit::Select(r, c) == 0 && r.ok) {
        // Once the close signal is given nothing new goes to the engine: a
        // request taken now is answered as a queued one would be.
        kit::Unit u;
        bool open = true;
        if (s.closeCh.TryRecv(u, open) && !open) {
          sendError(s, *r.value);
          r.value.reset();
          continue;
        }
        lumarc_sys::CountEngineCall();
        kit::Error err = asLumarcError(r.value->Submit());
        if (err) {
          logger::Info(s.log.get(), {"message", "Error in submitting", "error", err.Text()});
          if (uint64_t id = r.value->ReqID(); id != 0) {
            takeCall(s, id).Answer(LumarcResponse{lumarc_sys::Value(), err});
          }
        }
        continue;
      }
      logger::Info(s.log.get(), {"message", "Dispatcher closed, draining request channel"});
      drainReqCh(s);
      return;
    }
  });
  s.reqWg.Done();
}

// Takes every waiting call out, except those awaiting their own answer; the
// caller answers them with `err` once maplock is released.
std::vector<State::Call> errorAllLocked(State& s) {
  std::vector<State::Call> out;
  for (auto it = s.callmap.begin(); it != s.callmap.end();) {
    if (it->second.req && it->second.req->AwaitsOwnAnswer()) {
      ++it;
      continue;
    }
    if (it->second.req) s.abandoned.emplace(it->first, it->second.req);
    out.push_back(std::move(it->second));
    it = s.callmap.erase(it);
  }
  return out;
}

void answerAll(std::vector<State::Call>& calls, const kit::Error& err) {
  for (auto& c : calls) c.Answer(LumarcResponse{lumarc_sys::Value(), err});
}

// Hands one engine answer to its caller, or gives its memory back.
void route(State& s, lumarc_sys::Value v, const kit::Error& broken) {
  uint64_t id = v.Reqid();
  State::Call call;
  RequestPtr orphan;
  {
    std::lock_guard lk(s.maplock);
    if (auto it = s.callmap.find(id); it != s.callmap.end()) {
      call = std::move(it->second);
      s.callmap.erase(it);
    } else if (auto a = s.abandoned.find(id); a != s.abandoned.end()) {
      orphan = std::move(a->second);
      s.abandoned.erase(a);
    }
  }
  const RequestPtr& kind = call.req ? call.req : orphan;
  kit::Error err;
  if (broken) {
    // Nothing of a broken record is handed out; all of it goes back.
    err = asLumarcError(broken);
    if (kind) kind->Discard(v);
    else lumarc_sys::ReleaseValue(v.Raw());
    lumarc_sys::Value bare;
    bare.Raw().reqid = id;
    v = bare;
  } else if (v.Raw().err_ptr) {
    err = asLumarcError(lumarc_sys::TakeErrinfo(v.Raw().err_ptr));
    v.Raw().err_ptr = nullptr;
  }
  if (!call.IsNil()) {
    call.Answer(LumarcResponse{v, err});
    return;
  }
  if (broken) return;
  logger::Info(s.log.get(), {"message", "Dropping response without a waiting call", "reqid", id});
  if (kind) kind->Discard(v);
  else lumarc_sys::ReleaseValue(v.Raw());
}

void responseWorkerEnded(State& s) {
  std::vector<State::Call> rest;
  kit::Error err;
  bool release = false;
  {
    std::lock_guard lk(s.maplock);
    if (--s.rspLeft == 0) {
      // Nothing answers any more: calls still waiting (checksum updates after a
      // failure) get the failure or the close error now.
      for (auto& [id, c] : s.callmap) rest.push_back(std::move(c));
      s.callmap.clear();
      release = s.closePending;
    }
    err = s.err ? s.err : closedError();
  }
  for (auto& c : rest) c.Answer(LumarcResponse{lumarc_sys::Value(), err});
  if (release) {
    s.sys.Close();
    s.released = true;
  }
}

void responseWorker(const std::shared_ptr<State>& sp) {
  State& s = *sp;
  logger::PanicHandler(s.log.get(), [&] {
    while (true) {
      auto [v, err] = s.sys.Response();
      // Request ids start at 1: an error with id 0 is a failed read, any other a broken record.
      if (err && v.Reqid() == 0 && !v.IsDispatcherShutdown()) {
        kit::Error lerr = asLumarcError(err);
        std::vector<State::Call> failed;
        {
          std::lock_guard lk(s.maplock);
          s.err = lerr;
          failed = errorAllLocked(s);
        }
        answerAll(failed, lerr);
        logger::Error(s.log.get(),
                      {"message", "Error: response worker shutting down.", "error", lerr.Text()});
        return;
      }
      if (v.IsDispatcherShutdown()) {
        logger::Info(s.log.get(), {"message", "Response worker shutting down gracefully"});
        return;
      }
      route(s, v, err);
    }
  });
  responseWorkerEnded(s);
  s.rspWg.Done();
}

// Numbers the request and registers its call, unless the sticky failure is set.
kit::Error registerCall(State& s, const RequestPtr& req, State::Call c) {
  std::lock_guard lk(s.maplock);
  if (s.err) return s.err;
  uint64_t id = ++s.reqid;
  req->SetReqID(id);
  c.req = req;
  s.callmap.emplace(id, std::move(c));
  return nullptr;
}

// Queues a registered request, or answers it with the close error.
void queueRequest(State& s, const RequestPtr& req) {
  std::shared_lock sl(s.sendMu);
  if (s.closing) {
    sendError(s, *req);
    return;
  }
  kit::SendCase<RequestPtr> sc(s.reqCh, req);
  kit::RecvCase<kit::Unit> cc(s.closeCh);
  if (kit::Select(sc, cc) != 0 || !sc.ok) sendError(s, *req);
}

// Makes a registered call's engine call on the calling thread, or answers it
// with the close or submit error.
void submitHere(State& s, LumarcRequest& req) {
  bool closed = false;
  kit::Error failure;
  {
    // Held while the engine call is made, so Close's shutdown comes after it.
    std::shared_lock sl(s.sendMu);
    kit::Unit u;
    bool open = true;
    if (s.closing || (s.closeCh.TryRecv(u, open) && !open)) {
      closed = true;
    } else {
      lumarc_sys::CountEngineCall();
      if (kit::Error err = asLumarcError(req.Submit())) {
        logger::Info(s.log.get(), {"message", "Error in submitting", "error", err.Text()});
        failure = err;
      }
    }
  }
  // Answered once sendMu is released: a continuation may call again at once.
  if (closed) sendError(s, req);
  else if (failure) takeCall(s, req.ReqID()).Answer(LumarcResponse{lumarc_sys::Value(), failure});
}

}  // namespace

kit::Result<std::unique_ptr<Dispatcher>> NewDispatcher(uint32_t ioThreads, uint32_t blockingThreads, uint32_t cap,
                                                       uint64_t jobid, std::string_view operation,
                                                       std::shared_ptr<logger::Logger> log) {
  auto sys = lumarc_sys::NewDispatcher(ioThreads, blockingThreads, cap, jobid, operation);
  if (!sys.ok()) return FromLumarcSysErr(sys.error());
  auto s = std::make_shared<State>();
  s->sys = std::move(*sys);
  s->log = std::move(log);
  s->rspLeft = kResponseWorkers;
  for (int i = 0; i < kRequestWorkers; ++i) {
    s->reqWg.Add(1);
    if (auto err = kit::Go([s] { requestWorker(s); }, kit::ThreadOptions::Named("lumarc-req")); err) {
      // A worker fewer only slows the session; the queue is still served.
      logger::Error(s->log.get(), {"message", "Failed to start request worker", "error", err.Text()});
      s->reqWg.Done();
    }
  }
  for (int i = 0; i < kResponseWorkers; ++i) {
    s->rspWg.Add(1);
    if (auto err = kit::Go([s] { responseWorker(s); }, kit::ThreadOptions::Named("lumarc-rsp")); err) {
      logger::Error(s->log.get(), {"message", "Failed to start response worker", "error", err.Text()});
      responseWorkerEnded(*s);
      s->rspWg.Done();
    }
  }
  logger::Info(s->log.get(), {"message", "dispatcher started", "operation", std::string(operation)});
  return std::unique_ptr<Dispatcher>(new Dispatcher(std::move(s)));
}

Dispatcher::~Dispatcher() { Close(); }

kit::Error Dispatcher::ClosedError() { return closedError(); }

const lumarc_sys::Dispatcher& Dispatcher::Sys() const { return s_->sys; }

kit::Chan<LumarcResponse> Dispatcher::AddCall(uint64_t id, std::shared_ptr<LumarcRequest> req) {
  kit::Chan<LumarcResponse> ch(1);
  std::lock_guard lk(s_->maplock);
  s_->callmap[id] = State::Call{ch, nullptr, std::move(req), nullptr};
  return ch;
}

kit::Chan<LumarcResponse> Dispatcher::getCall(uint64_t id) {
  std::lock_guard lk(s_->maplock);
  auto it = s_->callmap.find(id);
  // A call waiting on its own reply slot or continuation is answered by the
  // dispatcher alone.
  if (it == s_->callmap.end() || it->second.slot || it->second.then) return {};
  auto ch = std::move(it->second.reply);
  s_->callmap.erase(it);
  return ch;
}

int Dispatcher::inflight() {
  std::lock_guard lk(s_->maplock);
  return static_cast<int>(s_->callmap.size());
}

void Dispatcher::errorAll(const kit::Error& err) {
  std::vector<State::Call> failed;
  {
    std::lock_guard lk(s_->maplock);
    failed = errorAllLocked(*s_);
  }
  answerAll(failed, err);
}

std::pair<kit::Chan<LumarcResponse>, kit::Error> Dispatcher::send(std::shared_ptr<LumarcRequest> req) {
  kit::Chan<LumarcResponse> ch(1);
  if (kit::Error err = registerCall(*s_, req, State::Call{ch, nullptr, nullptr, nullptr}))
    return {kit::Chan<LumarcResponse>(), err};
  queueRequest(*s_, req);
  return {ch, nullptr};
}

kit::Error Dispatcher::SendAsync(std::shared_ptr<LumarcRequest> req) {
  State& s = *s_;
  {
    std::lock_guard lk(s.maplock);
    if (s.err) return s.err;
  }
  ++s.asyncid;
  std::shared_lock sl(s.sendMu);
  if (s.closing) return closedError();
  kit::SendCase<RequestPtr> sc(s.reqCh, std::move(req));
  kit::RecvCase<kit::Unit> cc(s.closeCh);
  if (kit::Select(sc, cc) != 0 || !sc.ok) return closedError();
  return nullptr;
}

std::pair<LumarcResponse, kit::Error> Dispatcher::GetResponse(std::shared_ptr<LumarcRequest> req) {
  auto reply = Reply::ForThisThread();
  if (kit::Error err = registerCall(*s_, req, State::Call{{}, reply, nullptr, nullptr})) return {LumarcResponse{}, err};
  queueRequest(*s_, req);
  LumarcResponse rsp = reply->Take();
  kit::Error rerr = rsp.err;
  return {std::move(rsp), rerr};
}

std::pair<LumarcResponse, kit::Error> Dispatcher::Call(std::shared_ptr<LumarcRequest> req) {
  State& s = *s_;
  auto reply = Reply::ForThisThread();
  if (kit::Error err = registerCall(s, req, State::Call{{}, reply, nullptr, nullptr})) return {LumarcResponse{}, err};
  submitHere(s, *req);
  LumarcResponse rsp = reply->Take();
  kit::Error rerr = rsp.err;
  return {std::move(rsp), rerr};
}

void Dispatcher::CallThen(std::shared_ptr<LumarcRequest> req, std::function<void(LumarcResponse)> then) {
  State& s = *s_;
  State::Call c;
  c.then = then;
  if (kit::Error err = registerCall(s, req, std::move(c))) return then(LumarcResponse{lumarc_sys::Value(), err});
  submitHere(s, *req);
}

DispatcherStats Dispatcher::snapshot() {
  DispatcherStats st;
  st.Inflight = inflight();
  st.ReqCh = static_cast<int>(s_->reqCh.Len());
  st.ReqTotal = s_->reqid.load();
  st.AsyncTotal = s_->asyncid.load();
  std::shared_lock sl(s_->sendMu);
  if (!s_->closing) st.IpcLen = s_->sys.IpcChannelLen();
  return st;
}

bool Dispatcher::SendDetached(const std::function<void(uint64_t)>& call) {
  State& s = *s_;
  // Close marks the dispatcher closing before the engine's shutdown, so an
  // engine call made while it is not closing comes before that shutdown.
  std::shared_lock sl(s.sendMu);
  if (s.closing) return false;
  lumarc_sys::CountEngineCall();
  call(++s.reqid);
  return true;
}

void Dispatcher::Close() {
  State& s = *s_;
  s.closeOnce.Do([&] {
    s.closeCh.Close();
    {
      // Senders woken by the close finish their choice before this returns.
      std::unique_lock xl(s.sendMu);
      s.closing = true;
    }
    s.reqWg.Wait();
    drainReqCh(s);  // whatever was queued after the workers' own drain
    s.sys.Shutdown();
    if (!s.rspWg.WaitFor(kResponseWorkerWait))
      logger::Info(s.log.get(), {"message", "Warning: response workers did not finish within 1 minute timeout"});
    bool now = false;
    {
      std::lock_guard lk(s.maplock);
      now = s.rspLeft == 0;
      if (!now) s.closePending = true;
    }
    if (now) {
      s.sys.Close();
      s.released = true;
    }
  });
}

}  // namespace lumarc
