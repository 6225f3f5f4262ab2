// The dispatcher against the fake libvelmar: routing by request id, close
// order, the sticky failure and the engine memory of answers nobody waits for.

#include "lumarc/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "control.h"
#include "kit/clock.h"
#include "lumarc/lumarc_error.h"
#include "svctest/capturing_logger.h"

namespace lumarc {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// new_backup through the dispatcher, as a session opens.
class NewBackupReq : public LumarcRequest, public reqId {
 public:
  explicit NewBackupReq(Dispatcher& d) : d_(d) {}
  uint64_t ReqID() const override { return reqId::ReqID(); }
  void SetReqID(uint64_t id) override { reqId::SetReqID(id); }
  kit::Error Submit() override {
    auto* bp = new_backup_params("https://127.0.0.1:1", 1, 2, new_session("s", "t"), "tenant", 3, "Dedup");
    int64_t rc = new_backup(reqid, d_.Sys().get(), bp);
    free_backup_params(bp);
    return lumarc_sys::FromErrcode(rc);
  }
  Dispatcher& d_;
};

// An engine call whose answer carries nothing but the id (or an error record).
class RetryReq : public LumarcRequest, public reqId {
 public:
  RetryReq(Dispatcher& d, ::Backup* b) : d_(d), b_(b) {}
  uint64_t ReqID() const override { return reqId::ReqID(); }
  void SetReqID(uint64_t id) override { reqId::SetReqID(id); }
  kit::Error Submit() override {
    set_qn_retry_duration(reqid, d_.Sys().get(), b_, 900);
    return nullptr;
  }
  Dispatcher& d_;
  ::Backup* b_;
};

class FailingReq : public LumarcRequest, public reqId {
 public:
  uint64_t ReqID() const override { return reqId::ReqID(); }
  void SetReqID(uint64_t id) override { reqId::SetReqID(id); }
  kit::Error Submit() override { return lumarc_sys::GetParamError("unsupported workload type", 400); }
};

// Holds a request worker until the gate closes.
class BlockingReq : public LumarcRequest {
 public:
  explicit BlockingReq(kit::Chan<kit::Unit> gate) : gate_(std::move(gate)) {}
  uint64_t ReqID() const override { return 0; }
  void SetReqID(uint64_t) override {}
  kit::Error Submit() override {
    started.Send(kit::Unit{});
    gate_.Recv();
    return nullptr;
  }
  kit::Chan<kit::Unit> gate_;
  kit::Chan<kit::Unit> started{100};
};

// An unnumbered write: answers on its own queue.
class WriteReq : public LumarcRequest {
 public:
  uint64_t ReqID() const override { return 0; }
  void SetReqID(uint64_t) override {}
  kit::Error Submit() override {
    reply.Send(kit::Error());
    return nullptr;
  }
  void Abandon(const kit::Error& err) override { reply.Send(err); }
  kit::Chan<kit::Error> reply{1};
};

// A checksum update: the engine reads the caller's bytes until it answers.
class ChecksumReq : public LumarcRequest, public reqId {
 public:
  ChecksumReq(Dispatcher& d, ::Backup* b, ::ChecksumObj* c, const std::vector<uint8_t>& bytes)
      : d_(d), b_(b), c_(c), bytes_(bytes) {}
  uint64_t ReqID() const override { return reqId::ReqID(); }
  void SetReqID(uint64_t id) override { reqId::SetReqID(id); }
  kit::Error Submit() override {
    update_checksum_buf(reqid, d_.Sys().get(), b_, c_, bytes_.size(), bytes_.data());
    return nullptr;
  }
  bool AwaitsOwnAnswer() const override { return true; }
  Dispatcher& d_;
  ::Backup* b_;
  ::ChecksumObj* c_;
  const std::vector<uint8_t>& bytes_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
    log_ = std::make_shared<svctest::CapturingLogger>();
  }
  void TearDown() override {
    if (d_) d_->Close();
    EXPECT_THAT(fakevelmar::reports(), IsEmpty());
    EXPECT_THAT(fakevelmar::leaks(), IsEmpty());
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
  }
  void open(uint32_t cap = 100) {
    auto d = NewDispatcher(1, 50, cap, 9, "backup", log_);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    d_ = std::move(*d);
  }
  ::Backup* backup() {
    auto [rsp, err] = d_->GetResponse(std::make_shared<NewBackupReq>(*d_));
    EXPECT_FALSE(err) << err.Text();
    return rsp.value.Backup();
  }
  std::shared_ptr<RetryReq> retry(::Backup* b) { return std::make_shared<RetryReq>(*d_, b); }
  // Gives every request worker a request that holds it until `gate` closes.
  void holdRequestWorkers(const kit::Chan<kit::Unit>& gate) {
    for (int i = 0; i < kRequestWorkers; ++i) {
      blockers_.push_back(std::make_shared<BlockingReq>(gate));
      ASSERT_FALSE(d_->SendAsync(blockers_.back()));
      blockers_.back()->started.Recv();
    }
  }
  bool logged(const std::string& text) {
    auto t = log_->Texts();
    return std::any_of(t.begin(), t.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // Every response worker waits inside get_response once `answered` answers
  // were handed out, so a scripted read failure hits the next read only.
  static void awaitWorkersReading(size_t answered) {
    while (fakevelmar::journal_of("get_response").size() < answered + kResponseWorkers) std::this_thread::yield();
  }
  static const LumarcError* lerr(const kit::Error& e) { return kit::As<LumarcError>(e); }

  struct Misrouted {
    int wrong = 0, failed = 0;
  };
  // `threads` callers each make `each` calls through `call` while the engine
  // answers in shuffled batches of `batch`; counts answers that reached the wrong
  // caller and calls that failed.
  template <class Call>
  Misrouted manyCallers(::Backup* b, int threads, int each, uint64_t seed, int batch, Call call) {
    fakevelmar::shuffle_completions(seed, batch);
    std::atomic<int> wrong{0}, failed{0}, finished{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < each; ++i) {
          auto r = retry(b);
          auto [rsp, err] = call(r);
          if (err) ++failed;
          else if (rsp.value.Reqid() != r->ReqID()) ++wrong;
        }
        ++finished;
      });
    // Fewer callers than a shuffle batch can never fill one: let the tail go in order.
    while (finished.load() <= threads - batch) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fakevelmar::shuffle_completions(seed, 0);
    for (auto& t : ts) t.join();
    return {wrong.load(), failed.load()};
  }

  std::shared_ptr<svctest::CapturingLogger> log_;
  std::unique_ptr<Dispatcher> d_;
  std::vector<std::shared_ptr<BlockingReq>> blockers_;
};

TEST_F(DispatcherTest, NumbersRequestsFromOneAndSkipsUnnumbered) {
  open();
  ::Backup* b = backup();  // id 1
  auto w = std::make_shared<WriteReq>();
  ASSERT_FALSE(d_->SendAsync(w));
  EXPECT_FALSE(*w->reply.Recv());
  for (uint64_t want : {2u, 3u}) {
    auto r = retry(b);
    auto [rsp, err] = d_->GetResponse(r);
    ASSERT_FALSE(err);
    EXPECT_EQ(r->ReqID(), want);
    EXPECT_EQ(rsp.value.Reqid(), want);
  }
  auto st = d_->snapshot();
  EXPECT_EQ(st.ReqTotal, 3u);
  EXPECT_EQ(st.AsyncTotal, 1u);
  EXPECT_EQ(st.Inflight, 0);
  EXPECT_THAT(fakevelmar::journal_of("set_qn_retry_duration").back().args, HasSubstr("reqid=3"));
  EXPECT_TRUE(logged("dispatcher started"));
  close_backup(b);
}

TEST_F(DispatcherTest, ShuffledAnswersFromManyCallersReachTheirOwnCaller) {
  open();
  ::Backup* b = backup();
  constexpr int kThreads = 64, kEach = 160;
  auto m = manyCallers(b, kThreads, kEach, 42, 8, [&](auto r) { return d_->GetResponse(r); });
  EXPECT_EQ(m.wrong, 0);
  EXPECT_EQ(m.failed, 0);
  EXPECT_EQ(d_->snapshot().ReqTotal, 1u + kThreads * kEach);
  EXPECT_EQ(d_->inflight(), 0);
  close_backup(b);
}

TEST_F(DispatcherTest, EngineQueueOfCapacityZero) {
  open(0);
  ::Backup* b = backup();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (!d_->GetResponse(retry(b)).second) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 160);
  close_backup(b);
}

TEST_F(DispatcherTest, SubmitFailureReachesTheCaller) {
  open();
  auto [rsp, err] = d_->GetResponse(std::make_shared<FailingReq>());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unsupported workload type");
  ASSERT_NE(lerr(err), nullptr);
  EXPECT_EQ(lerr(err)->Errcode(), 400);
  EXPECT_EQ(d_->inflight(), 0);
  EXPECT_TRUE(logged("Error in submitting"));
}

// Calls made on the caller's thread: numbered and routed as queued ones,
// with every request worker held, and from many callers at once; a submit
// failure and a closed dispatcher answer the caller.
TEST_F(DispatcherTest, CallsOnTheCallersThreadBypassTheQueue) {
  open();
  ::Backup* b = backup();  // id 1
  kit::Chan<kit::Unit> gate(0);
  ASSERT_NO_FATAL_FAILURE(holdRequestWorkers(gate));
  auto r = retry(b);
  auto [rsp, err] = d_->Call(r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->ReqID(), 2u);
  EXPECT_EQ(rsp.value.Reqid(), 2u);
  gate.Close();

  auto m = manyCallers(b, 16, 50, 7, 4, [&](auto q) { return d_->Call(q); });
  EXPECT_EQ(m.wrong, 0);
  EXPECT_EQ(m.failed, 0);
  EXPECT_EQ(d_->inflight(), 0);

  auto [frsp, ferr] = d_->Call(std::make_shared<FailingReq>());
  ASSERT_NE(lerr(ferr), nullptr);
  EXPECT_EQ(lerr(ferr)->Errcode(), 400);
  EXPECT_EQ(d_->inflight(), 0);

  size_t before = fakevelmar::journal_of("set_qn_retry_duration").size();
  d_->Close();
  auto [crsp, cerr] = d_->Call(retry(b));
  EXPECT_EQ(cerr.Text(), kDispatcherClosed);
  EXPECT_EQ(fakevelmar::journal_of("set_qn_retry_duration").size(), before);  // nothing reached the engine
  close_backup(b);
}

// Answered-later calls: each continuation runs once with its own answer, and
// may make its next call from inside itself whoever answers (a response
// worker, a failing one, the submit, the closed dispatcher).
TEST_F(DispatcherTest, AnsweredLaterCallsRunTheirContinuationOnceAndMayCallOnFromIt) {
  open();
  ::Backup* b = backup();  // id 1
  kit::Chan<kit::Unit> gate(0);
  ASSERT_NO_FATAL_FAILURE(holdRequestWorkers(gate));  // the calls bypass the queue

  // A chain of 200 calls, each made by the previous one's continuation.
  constexpr int kLinks = 200;
  std::atomic<int> links{0}, wrong{0};
  kit::Chan<kit::Error> chainEnd(1);
  std::function<void()> next = [&] {
    auto r = retry(b);
    d_->CallThen(r, [&, r](LumarcResponse rsp) {
      if (rsp.err || rsp.value.Reqid() != r->ReqID()) ++wrong;
      if (++links == kLinks) chainEnd.Send(rsp.err);
      else next();
    });
  };
  next();
  EXPECT_FALSE(*chainEnd.Recv());
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(d_->inflight(), 0);
  gate.Close();

  kit::Chan<kit::Error> told(8);
  auto tell = [&](LumarcResponse rsp) { told.Send(rsp.err); };
  d_->CallThen(std::make_shared<FailingReq>(), tell);
  auto submitErr = *told.Recv();
  ASSERT_NE(lerr(submitErr), nullptr);
  EXPECT_EQ(lerr(submitErr)->Errcode(), 400);

  // A failing response queue answers the waiting continuations; each calls on
  // and gets the same failure at once.
  fakevelmar::Script held;
  held.hold = true;
  uint64_t first = d_->snapshot().ReqTotal + 1;
  for (uint64_t id = first; id < first + 3; ++id) fakevelmar::script_reqid(id, held);
  for (int i = 0; i < 3; ++i)
    d_->CallThen(retry(b), [&](LumarcResponse rsp) {
      told.Send(rsp.err);
      d_->CallThen(retry(b), tell);
    });
  while (fakevelmar::journal_of("set_qn_retry_duration").size() < kLinks + 3u) std::this_thread::yield();
  EXPECT_TRUE(d_->getCall(first).IsNil());  // only the dispatcher answers it
  awaitWorkersReading(kLinks + 1);
  fakevelmar::fail_get_response(1);
  EXPECT_FALSE(d_->GetResponse(retry(b)).second);  // wakes a worker, whose next read fails
  std::vector<kit::Error> failures;
  for (int i = 0; i < 6; ++i) failures.push_back(*told.Recv());
  for (const auto& e : failures) EXPECT_EQ(e.Text(), "Lumarc error: -1");
  EXPECT_EQ(fakevelmar::journal_of("set_qn_retry_duration").size(), kLinks + 4u);  // the calls-on made none

  fakevelmar::release_held();
  d_->Close();
  EXPECT_EQ(told.Len(), 0u);  // nothing answered twice
  close_backup(b);

  open();
  d_->Close();
  d_->CallThen(std::make_shared<FailingReq>(), tell);  // never submitted
  EXPECT_EQ(told.Recv()->Text(), kDispatcherClosed);
}

TEST_F(DispatcherTest, EngineErrorRecordIsCopiedAndGivenBack) {
  open();
  ::Backup* b = backup();
  fakevelmar::Script s;
  s.error = fakevelmar::EngineError{100095, "Network", true};
  fakevelmar::script_export("set_qn_retry_duration", s);
  auto [rsp, err] = d_->GetResponse(retry(b));
  ASSERT_NE(lerr(err), nullptr);
  EXPECT_EQ(lerr(err)->Errcode(), ErrNetworkIssue);
  EXPECT_TRUE(lerr(err)->IsAbortHint());
  EXPECT_THAT(err.Text(), HasSubstr("Network"));
  EXPECT_EQ(rsp.value.ErrInfo(), nullptr);  // released, not handed on
  close_backup(b);
}

TEST_F(DispatcherTest, CloseAnswersQueuedRequestsAndRunsOnce) {
  open();
  ::Backup* b = backup();
  kit::Chan<kit::Unit> gate(0);
  ASSERT_NO_FATAL_FAILURE(holdRequestWorkers(gate));
  // Nine numbered requests and one write wait in the queue.
  std::vector<kit::Chan<LumarcResponse>> replies;
  for (int i = 0; i < 9; ++i) {
    auto [ch, err] = d_->send(retry(b));
    ASSERT_FALSE(err);
    replies.push_back(ch);
  }
  auto w = std::make_shared<WriteReq>();
  ASSERT_FALSE(d_->SendAsync(w));

  std::thread closer([&] { d_->Close(); });
  std::thread again([&] { d_->Close(); });
  // The queue is full: this waits until the close signal, then is refused.
  auto late = d_->SendAsync(std::make_shared<WriteReq>());
  ASSERT_TRUE(late);
  EXPECT_EQ(late.Text(), kDispatcherClosed);
  gate.Close();
  closer.join();
  again.join();

  for (auto& ch : replies) {
    auto rsp = ch.Recv();
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->err.Text(), kDispatcherClosed);
  }
  EXPECT_EQ(w->reply.Recv()->Text(), kDispatcherClosed);
  EXPECT_THAT(fakevelmar::journal_of("set_qn_retry_duration"), IsEmpty());
  EXPECT_EQ(fakevelmar::journal_of("close_dispatcher").size(), 1u);
  EXPECT_TRUE(logged("Write request dropped at close"));
  EXPECT_TRUE(logged("Dispatcher closed, draining request channel"));
  // A numbered call after close is answered with the close error.
  auto [rsp, err] = d_->GetResponse(retry(b));
  EXPECT_EQ(err.Text(), kDispatcherClosed);
  close_backup(b);
}

TEST_F(DispatcherTest, CommandsInHandStillReachTheirCallersAtShutdown) {
  open();
  ::Backup* b = backup();
  fakevelmar::Script slow;
  slow.delay = std::chrono::milliseconds(30);
  fakevelmar::script_export("set_qn_retry_duration", slow);
  std::vector<std::pair<std::shared_ptr<RetryReq>, kit::Chan<LumarcResponse>>> calls;
  for (int i = 0; i < 5; ++i) {
    auto r = retry(b);
    auto [ch, err] = d_->send(r);
    ASSERT_FALSE(err);
    calls.emplace_back(r, ch);
  }
  while (fakevelmar::journal_of("set_qn_retry_duration").size() < 5) std::this_thread::yield();
  d_->Close();
  for (auto& [r, ch] : calls) {
    auto rsp = ch.Recv();
    ASSERT_TRUE(rsp);
    EXPECT_FALSE(rsp->err);
    EXPECT_EQ(rsp->value.Reqid(), r->ReqID());
  }
  auto j = fakevelmar::journal();
  auto pos = [&](const char* name) {
    return std::find_if(j.begin(), j.end(), [&](const auto& e) { return e.export_name == name; }) - j.begin();
  };
  EXPECT_LT(pos("shutdown_dispatcher"), pos("close_dispatcher"));
  EXPECT_TRUE(logged("Response worker shutting down gracefully"));
  close_backup(b);
}

TEST_F(DispatcherTest, FailingResponseQueueTellsEachWaiterOnceAndGivesLateAnswersBack) {
  open();
  ::Backup* b = backup();  // id 1
  fakevelmar::Script held;
  held.hold = true;
  held.error = fakevelmar::EngineError{100094, "Unavailable", false};  // an error record to give back
  for (uint64_t id = 2; id <= 5; ++id) fakevelmar::script_reqid(id, held);

  std::vector<std::thread> waiters;
  std::atomic<int> told{0};
  kit::Error seen;
  std::mutex mu;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      auto [rsp, err] = d_->GetResponse(retry(b));
      if (err) {
        ++told;
        std::lock_guard lk(mu);
        seen = err;
      }
    });
  while (fakevelmar::journal_of("set_qn_retry_duration").size() < 4) std::this_thread::yield();
  awaitWorkersReading(1);
  fakevelmar::fail_get_response(1);
  // This answer wakes a worker, whose next read fails.
  EXPECT_FALSE(d_->GetResponse(retry(b)).second);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(told.load(), 4);
  ASSERT_NE(lerr(seen), nullptr);
  EXPECT_EQ(seen.Text(), "Lumarc error: -1");

  auto [rsp, err] = d_->GetResponse(retry(b));
  EXPECT_EQ(err, seen);  // at once, the same failure
  EXPECT_EQ(fakevelmar::journal_of("set_qn_retry_duration").size(), 5u);

  fakevelmar::release_held();
  d_->Close();  // late answers reach the other workers first; their error records go back
  EXPECT_TRUE(logged("Error: response worker shutting down."));
  EXPECT_EQ(fakevelmar::journal_of("free_err_info").size(), 4u);
  close_backup(b);
}

TEST_F(DispatcherTest, ChecksumUpdateWaitsForItsOwnAnswerUnderAFailure) {
  open();
  ::Backup* b = backup();  // id 1
  ::ChecksumObj* c = get_new_checksum_obj("SHA256");
  auto bytes = std::make_unique<std::vector<uint8_t>>(4096, 7);
  fakevelmar::Script held;
  held.hold = true;
  held.fields["updated_cksumbuf_len"] = "4096";
  fakevelmar::script_reqid(2, held);
  fakevelmar::script_reqid(3, held);
  std::atomic<bool> answered{false};
  uint64_t len = 0;
  std::thread caller([&] {
    auto [rsp, err] = d_->GetResponse(std::make_shared<ChecksumReq>(*d_, b, c, *bytes));
    EXPECT_FALSE(err);
    len = rsp.value.UpdatedCksumBufLen();
    answered = true;
  });
  std::thread other([&] { EXPECT_TRUE(d_->GetResponse(retry(b)).second); });
  while (fakevelmar::journal_of("set_qn_retry_duration").size() < 1 ||
         fakevelmar::journal_of("update_checksum_buf").size() < 1)
    std::this_thread::yield();
  awaitWorkersReading(1);
  fakevelmar::fail_get_response(1);
  EXPECT_FALSE(d_->GetResponse(retry(b)).second);  // id 4 wakes a worker into the failure
  other.join();                                   // told by errorAll
  EXPECT_FALSE(answered.load());
  EXPECT_EQ(d_->inflight(), 1);
  fakevelmar::release_held();
  caller.join();
  bytes.reset();  // only now may the caller free its bytes
  EXPECT_EQ(len, 4096u);
  d_->Close();
  // The checksum object goes back through its own queued call on a new session.
  auto d2 = NewDispatcher(1, 1, 4, 1, "backup", nullptr);
  ASSERT_TRUE(d2.ok());
  {
    class FinishReq : public LumarcRequest, public reqId {
     public:
      FinishReq(Dispatcher& d, ::ChecksumObj* c) : d_(d), c_(c) {}
      uint64_t ReqID() const override { return reqid; }
      void SetReqID(uint64_t id) override { reqid = id; }
      kit::Error Submit() override {
        finish_checksum_obj(reqid, d_.Sys().get(), c_);
        return nullptr;
      }
      Dispatcher& d_;
      ::ChecksumObj* c_;
    };
    auto [rsp, err] = (*d2)->GetResponse(std::make_shared<FinishReq>(**d2, c));
    EXPECT_FALSE(err) << err.Text();
    lumarc_sys::ReleaseValue(rsp.value.Raw());
  }
  (*d2)->Close();
  close_backup(b);
}

TEST_F(DispatcherTest, ResponseWorkersHeldPastTheLimitReleaseTheEngineDispatcherLast) {
  auto fc = std::make_shared<kit::FakeClock>();
  auto prev = kit::SetClock(fc);
  open();
  ::Backup* b = backup();
  fakevelmar::Script held;
  held.hold = true;
  fakevelmar::script_reqid(2, held);
  auto [ch, err] = d_->send(retry(b));
  ASSERT_FALSE(err);
  while (fakevelmar::journal_of("set_qn_retry_duration").empty()) std::this_thread::yield();
  std::thread closer([&] { d_->Close(); });
  ASSERT_TRUE(fc->AwaitPending(1));
  fc->Advance(kResponseWorkerWait);
  closer.join();
  EXPECT_TRUE(logged("Warning: response workers did not finish within 1 minute timeout"));
  EXPECT_THAT(fakevelmar::journal_of("close_dispatcher"), IsEmpty());
  fakevelmar::release_held();
  auto rsp = ch.Recv();
  ASSERT_TRUE(rsp);
  EXPECT_FALSE(rsp->err);
  close_backup(b);
  // The last worker releases the engine dispatcher; the ledger shows when that is done.
  for (int i = 0; i < 10000 && !fakevelmar::leaks().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(fakevelmar::journal_of("close_dispatcher").size(), 1u);
  kit::SetClock(prev);
}

TEST_F(DispatcherTest, RefusedEngineDispatcherStartsNoWorker) {
  auto d = NewDispatcher(1, 1, 1, 1, "\xff", log_);  // the engine refuses a name that is not UTF-8
  ASSERT_FALSE(d.ok());
  ASSERT_NE(lerr(d.error()), nullptr);
  EXPECT_EQ(lerr(d.error())->Errcode(), 100035);
  EXPECT_TRUE(lerr(d.error())->IsAbortHint());
  EXPECT_FALSE(logged("dispatcher started"));
}

TEST(LumarcErrorTest, Conversions) {
  EXPECT_EQ(LumarcError(nullptr, 5, false).Error(), "No error");
  auto e = FromLumarcSysErr(lumarc_sys::FromErrcode(100072));
  ASSERT_NE(kit::As<LumarcError>(e), nullptr);
  EXPECT_EQ(kit::As<LumarcError>(e)->Errcode(), ErrSessionAlreadyCancelled);
  EXPECT_EQ(e.Text(), "Lumarc error: 100072");
  EXPECT_NE(kit::As<lumarc_sys::LumarcErr>(e), nullptr);  // the record stays the inner error
  auto other = FromLumarcSysErr(kit::New("plain"));
  EXPECT_EQ(kit::As<LumarcError>(other)->Errcode(), ErrLumarcClient);
  EXPECT_FALSE(FromLumarcSysErr(nullptr));
}

}  // namespace
}  // namespace lumarc
