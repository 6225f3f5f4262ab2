// The service half of the engine's command and response model. Callers hand
// a request to the dispatcher and wait on a one-slot reply; request workers
// submit requests to the engine, response workers pull the engine's answers
// and route each to the call registered under its request id.
//
//   auto d = lumarc::NewDispatcher(io, blocking, cap, jobid, "backup", log);
//   auto [rsp, err] = (*d)->GetResponse(std::make_shared<startSnapReq>(...));
//   ...
//   (*d)->Close();  // after the session's own end or close call
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "kit/chan.h"
#include "kit/error.h"
#include "kit/fields.h"
#include "kit/result.h"
#include "kit/sync.h"
#include "lumarc-sys/lumarc_sys.h"
#include "lumarc/logger.h"

namespace lumarc {

inline constexpr int kRequestWorkers = 10;
inline constexpr int kResponseWorkers = 10;
inline constexpr size_t kRequestQueueCap = 10;
inline constexpr auto kResponseWorkerWait = std::chrono::seconds(60);
inline constexpr const char* kDispatcherClosed = "dispatcher already closed";

// A queued request: one engine call that answers through the response queue,
// or (id 0) one synchronous write that answers on its own reply queue.
class LumarcRequest {
 public:
  virtual ~LumarcRequest() = default;
  virtual uint64_t ReqID() const = 0;
  virtual void SetReqID(uint64_t id) = 0;
  // Makes the engine call; an error means the call was not made.
  virtual kit::Error Submit() = 0;
  // Gives back the engine memory of an answer that no call waits for any more.
  // Kinds whose answer needs its session to be released override this.
  virtual void Discard(const lumarc_sys::Value& v) { lumarc_sys::ReleaseValue(v.Raw()); }
  // An unnumbered request dropped unsent answers its caller with `err`.
  virtual void Abandon(const kit::Error& err) { (void)err; }
  // The engine reads the caller's memory until the answer arrives, so the
  // caller must keep waiting for that answer even after the response queue
  // failed (checksum updates).
  virtual bool AwaitsOwnAnswer() const { return false; }
};

// The id part every numbered request carries.
class reqId {
 public:
  uint64_t ReqID() const { return reqid; }
  void SetReqID(uint64_t id) { reqid = id; }
  uint64_t reqid = 0;
};

struct LumarcResponse {
  lumarc_sys::Value value;
  kit::Error err;
};

struct DispatcherStats {
  int Inflight = 0;
  int ReqCh = 0;
  uint64_t ReqTotal = 0;
  uint64_t AsyncTotal = 0;
  uint64_t IpcLen = 0;
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(DispatcherStats, Inflight), KIT_FIELD(DispatcherStats, ReqCh),
                       KIT_FIELD(DispatcherStats, ReqTotal), KIT_FIELD(DispatcherStats, AsyncTotal),
                       KIT_FIELD(DispatcherStats, IpcLen));
  }
};

// The process snapshot with the dispatcher's counters (stats.h).
struct RuntimeStats;

class Dispatcher {
 public:
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // send, then the wait for the answer.
  std::pair<LumarcResponse, kit::Error> GetResponse(std::shared_ptr<LumarcRequest> req);
  // As GetResponse, but the engine call is made on the caller's thread rather
  // than by a request worker: a caller that waits for its answer anyway saves
  // the hand-off. The close rules are those of the queue.
  std::pair<LumarcResponse, kit::Error> Call(std::shared_ptr<LumarcRequest> req);
  // As Call, but returns once the engine call is made; `then` gets the answer
  // (or the error) exactly once, on whichever thread answers: a response
  // worker, a closing one, or the caller itself. It never runs under the
  // dispatcher's locks, but it holds up that thread: it should only hand off.
  void CallThen(std::shared_ptr<LumarcRequest> req, std::function<void(LumarcResponse)> then);
  // Numbers and queues a request; the reply queue then carries the engine's
  // answer or the close error. Only the sticky failure is returned directly.
  std::pair<kit::Chan<LumarcResponse>, kit::Error> send(std::shared_ptr<LumarcRequest> req);
  // Queues an unnumbered request; its caller waits on the request's own queue.
  kit::Error SendAsync(std::shared_ptr<LumarcRequest> req);

  kit::Chan<LumarcResponse> AddCall(uint64_t id, std::shared_ptr<LumarcRequest> req);
  // Takes the call out of the table; nil when none waits under `id`. Calls
  // made through GetResponse, Call and CallThen wait on a reply of their own
  // that only the dispatcher answers: they stay in the table and give nil.
  kit::Chan<LumarcResponse> getCall(uint64_t id);
  int inflight();
  DispatcherStats snapshot();
  // The process runtime and snapshot(), for the statistics loop (stats.cpp).
  RuntimeStats GetStats();
  // Makes one engine call with a fresh request id that no call waits for (its
  // answer is dropped and given back), unless the dispatcher is closing:
  // then nothing is called and the result is false. Lets an answer nobody
  // took give back what only an engine call releases.
  bool SendDetached(const std::function<void(uint64_t reqid)>& call);
  // Answers every waiting call with `err`, except those awaiting their own answer.
  void errorAll(const kit::Error& err);

  // Runs once; a second call waits for the first to finish.
  void Close();
  // The error of a request the dispatcher no longer takes.
  static kit::Error ClosedError();

  // The engine dispatcher, for the requests' engine calls.
  const lumarc_sys::Dispatcher& Sys() const;

  struct State;

 private:
  friend kit::Result<std::unique_ptr<Dispatcher>> NewDispatcher(uint32_t, uint32_t, uint32_t, uint64_t,
                                                                std::string_view,
                                                                std::shared_ptr<lumarc::logger::Logger>);
  explicit Dispatcher(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Creates the engine dispatcher and starts the workers. `log` may be null.
kit::Result<std::unique_ptr<Dispatcher>> NewDispatcher(uint32_t ioThreads, uint32_t blockingThreads, uint32_t cap,
                                                       uint64_t jobid, std::string_view operation,
                                                       std::shared_ptr<lumarc::logger::Logger> log);

}  // namespace lumarc
