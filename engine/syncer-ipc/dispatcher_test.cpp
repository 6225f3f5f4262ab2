#include "dispatcher.h"

#include <gtest/gtest.h>

#include "handler_seam.h"
#include "infra/test_util.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace syncer_ipc;
using Disp = syncer_ipc::dispatcher::Dispatcher;

namespace {

std::unique_ptr<Disp> make(uint32_t cap) {
  auto d = Disp::new_(4, 8, cap, 1, "test");
  EXPECT_TRUE(d.has_value());
  return std::move(d.value());
}

bool is_shutdown_mark(const IpcResponse& r) {
  return r.reqid == 0 && std::holds_alternative<rsp::DispatcherShutdown>(r.rsp);
}

uint64_t alive_tasks(const Disp& d) { return d.runtime().snapshot_runtime_stats().num_alive_tasks; }

// Tasks of earlier tests in this process may still be finishing; waits (bounded) until the
// runtime is idle and returns the count it settled at.
uint64_t settled_tasks(const Disp& d, uint64_t want = 0) {
  for (int i = 0; i < 20000 && alive_tasks(d) != want; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return alive_tasks(d);
}

struct Answers {
  std::multiset<uint64_t> ids;
  uint64_t errors = 0;
};

// Commands 1..n submitted from `requesters` threads (each id's command from `cmd_of`) while
// `responders` threads take the answers; then shutdown. What was answered, and how many errors.
Answers submit_all(Disp& d, int responders, int requesters, uint64_t n, const std::function<IpcCmd(uint64_t)>& cmd_of) {
  std::mutex m;
  Answers got;
  std::vector<std::thread> rs;
  for (int i = 0; i < responders; ++i) {
    rs.emplace_back([&] {
      for (;;) {
        IpcResponse r = d.response();
        if (is_shutdown_mark(r)) return;
        std::lock_guard lk(m);
        if (std::holds_alternative<rsp::Error>(r.rsp)) ++got.errors;
        got.ids.insert(r.reqid);
      }
    });
  }
  std::atomic<uint64_t> next{1};
  std::vector<std::thread> qs;
  for (int i = 0; i < requesters; ++i) {
    qs.emplace_back([&] {
      for (uint64_t id = next.fetch_add(1); id <= n; id = next.fetch_add(1)) d.submit(IpcRequest{id, cmd_of(id)});
    });
  }
  for (auto& t : qs) t.join();
  d.shutdown();
  for (auto& t : rs) t.join();
  return got;
}

}  // namespace

TEST(Dispatcher, EveryRequestIsAnsweredOnceThroughASmallQueue) {
#if defined(__SANITIZE_THREAD__)
  // Many times slower there; the stress runs repeat the test instead.
  constexpr uint64_t kCommands = 2000;
#else
  constexpr uint64_t kCommands = 10000;
#endif
  auto d = make(200);
  const Answers got = submit_all(*d, 10, 10, kCommands, [](uint64_t) -> IpcCmd { return cmd::StartBackup{}; });
  ASSERT_EQ(got.ids.size(), kCommands);
  uint64_t want = 1;
  for (uint64_t id : got.ids) EXPECT_EQ(id, want++);
  EXPECT_EQ(got.errors, kCommands) << "commands without a handler answer with an error";
}

TEST(Dispatcher, ShutdownDrainsThenRepeatsTheMark) {
  auto d = make(10);
  for (uint64_t id = 1; id <= 3; ++id) d->submit(IpcRequest{id, cmd::GetAccessToken{}});
  d->shutdown();
  d->shutdown();  // a second call changes nothing
  std::set<uint64_t> got;
  for (int i = 0; i < 3; ++i) {
    IpcResponse r = d->response();
    ASSERT_FALSE(is_shutdown_mark(r));
    got.insert(r.reqid);
  }
  EXPECT_EQ(got, (std::set<uint64_t>{1, 2, 3}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(is_shutdown_mark(d->response()));
  EXPECT_EQ(d->ipc_channel_len(), 0u);
}

TEST(Dispatcher, CapacityZeroHoldsAnswersInTheirTasks) {
  auto d = make(0);
  d->submit(IpcRequest{5, cmd::BackupAbort{}});
  EXPECT_EQ(d->ipc_channel_len(), 0u);
  IpcResponse r = d->response();
  EXPECT_EQ(r.reqid, 5u);
  EXPECT_EQ(d->ipc_channel_len(), 0u);
  d->shutdown();
  EXPECT_TRUE(is_shutdown_mark(d->response()));
}

TEST(Dispatcher, CountIsBoundedByTheCapacity) {
  auto d = make(2);
  for (uint64_t id = 1; id <= 5; ++id) d->submit(IpcRequest{id, cmd::BackupAbort{}});
  d->shutdown();
  // Wait until all five have finished and only two fit; the rest wait in their tasks.
  std::vector<IpcResponse> got;
  while (d->ipc_channel_len() < 2) std::this_thread::yield();
  EXPECT_EQ(d->ipc_channel_len(), 2u);
  for (;;) {
    IpcResponse r = d->response();
    if (is_shutdown_mark(r)) break;
    got.push_back(std::move(r));
  }
  EXPECT_EQ(got.size(), 5u);
}

TEST(Dispatcher, FailedCommandCarriesTheNotAvailableError) {
  auto d = make(4);
  d->submit(IpcRequest{11, cmd::StartBackup{}});
  IpcResponse r = d->response();
  EXPECT_EQ(r.reqid, 11u);
  auto* e = std::get_if<rsp::Error>(&r.rsp);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->err.errcode(), 100001);
  EXPECT_EQ(e->err.to_string(), "Unknown error IpcCmd::StartBackup is not available in this build");
  // The row's report kind "abort hint, then session report" sets the hint.
  EXPECT_TRUE(e->err.abort_hint());
  d->submit(IpcRequest{12, cmd::AllocMem{}});
  IpcResponse r2 = d->response();
  EXPECT_FALSE(std::get<rsp::Error>(r2.rsp).err.abort_hint()) << "report kind none";
  d->shutdown();
}

// A failed command's error line carries its text: the name of one that shows no fields (made
// once its handler has taken them), the fields as submitted of one that shows them.
TEST(Dispatcher, FailedCommandLogsItsText) {
  struct Case {
    IpcCmd cmd;
    std::string field;  // as the line shows it
  };
  const Case cases[] = {
      {cmd::NextObject{}, R"(Request="Cmd=IpcCmd::NextObject")"},
      {cmd::Lookup{{}, {"/p"}, {}}, R"(Request="Cmd=IpcCmd::Lookup, path=\"/p\"")"},
  };
  infra::testing::LogCapture cap("error");
  auto d = make(4);
  uint64_t id = 0;
  for (const auto& c : cases) {
    d->submit(IpcRequest{++id, c.cmd});
    EXPECT_TRUE(std::holds_alternative<rsp::Error>(d->response().rsp));
  }
  d->shutdown();
  const auto lines = cap.lines();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    size_t n = 0;
    for (const auto& l : lines) n += l.find("Error Reason") != std::string::npos && l.find(c.field) != std::string::npos;
    EXPECT_EQ(n, 1u);
  }
}

// A handler that throws answers its command with an error, once, whether the command started
// inline or on the runtime, and the commands after it are answered as usual.
TEST(Dispatcher, ThrowingHandlerAnswersWithAnError) {
  struct SeamGuard {
    ~SeamGuard() { seam::install(nullptr); }
  } guard;
  seam::install([](IpcCmd& c) -> std::optional<HandlerResult> {
    if (std::holds_alternative<cmd::FolderInitDone>(c) || std::holds_alternative<cmd::GetAccessToken>(c))
      throw std::runtime_error("boom");
    return std::nullopt;
  });
  auto d = make(4);
  d->submit(IpcRequest{1, cmd::FolderInitDone{}});
  d->submit(IpcRequest{2, cmd::GetAccessToken{}});
  d->submit(IpcRequest{3, cmd::DoneObject{}});
  std::set<uint64_t> got;
  for (int i = 0; i < 3; ++i) {
    IpcResponse r = d->response();
    EXPECT_TRUE(got.insert(r.reqid).second) << "answered twice: " << r.reqid;
    auto* e = std::get_if<rsp::Error>(&r.rsp);
    if (r.reqid == 3) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr) << r.reqid;
    EXPECT_EQ(e->err.to_string(), "Unknown error handler failed: boom");
  }
  d->shutdown();
  EXPECT_TRUE(is_shutdown_mark(d->response()));
}

TEST(Dispatcher, ReleasedWhileCommandsRunDropsTheirAnswers) {
  auto d = make(1);
  for (uint64_t id = 1; id <= 50; ++id) d->submit(IpcRequest{id, cmd::BackupAbort{}});
  d.reset();  // tasks run on; their answers find no receiver
}

TEST(Dispatcher, LaterDispatchersShareTheRuntime) {
  auto a = Disp::new_(4, 8, 50, 1, "first");
  auto b = Disp::new_(1, 1, 10, 2, "second");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(&a.value()->runtime().runtime(), &b.value()->runtime().runtime());
}

// Restore object commands start on the submitting thread: one whose answer is ready is in the
// queue, and its task counted off, before submit returns.
TEST(Dispatcher, ReadyRestoreCommandIsAnsweredBeforeSubmitReturns) {
  struct Case {
    const char* name;
    IpcCmd cmd;
    bool error;
  };
  const Case cases[] = {
      {"FolderInitDone", cmd::FolderInitDone{}, false},
      {"DoneObject", cmd::DoneObject{}, false},
      {"CheckpointBlock", cmd::CheckpointBlock{}, false},
      {"FreeBlockMem", cmd::FreeBlockMem{}, false},
      {"NextObject on no object", cmd::NextObject{}, true},
      {"NextAttribute on no object", cmd::NextAttribute{}, true},
  };
  auto d = make(4);
  const uint64_t idle = settled_tasks(*d);
  uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d->submit(IpcRequest{++id, c.cmd});
    EXPECT_EQ(d->ipc_channel_len(), 1u);
    EXPECT_EQ(alive_tasks(*d), idle);
    IpcResponse r = d->response();
    EXPECT_EQ(r.reqid, id);
    EXPECT_EQ(std::holds_alternative<rsp::Error>(r.rsp), c.error);
  }
  d->shutdown();
  EXPECT_TRUE(is_shutdown_mark(d->response()));
}

// An answer made on the submitting thread that finds no room waits in its task: submit
// returns at once and the answer comes when a receiver makes room.
TEST(Dispatcher, InlineAnswerWithoutRoomWaitsInItsTask) {
  for (uint32_t cap : {0u, 1u}) {
    SCOPED_TRACE(cap);
    auto d = make(cap);
    const uint64_t idle = settled_tasks(*d);
    const uint64_t n = cap + 2;
    for (uint64_t id = 1; id <= n; ++id) d->submit(IpcRequest{id, cmd::FolderInitDone{}});
    EXPECT_EQ(d->ipc_channel_len(), cap);
    d->shutdown();  // the queue closes only once the waiting answers are out
    std::set<uint64_t> got;
    for (;;) {
      IpcResponse r = d->response();
      if (is_shutdown_mark(r)) break;
      EXPECT_TRUE(got.insert(r.reqid).second) << "answered twice: " << r.reqid;
    }
    EXPECT_EQ(got.size(), n);
    EXPECT_EQ(settled_tasks(*d, idle), idle);
  }
}

// Commands started inline and on the runtime, from many threads through a queue that is
// often full: each answered exactly once, and every task counted off.
TEST(Dispatcher, InlineAndRuntimeCommandsMixedAnswerOnce) {
#if defined(__SANITIZE_THREAD__)
  constexpr uint64_t kCommands = 2000;
#else
  constexpr uint64_t kCommands = 20000;
#endif
  auto d = make(2);
  const uint64_t idle = settled_tasks(*d);
  const Answers got = submit_all(*d, 3, 8, kCommands, [](uint64_t id) -> IpcCmd {
    if (id % 2) return cmd::FolderInitDone{};
    return cmd::StartBackup{};
  });
  ASSERT_EQ(got.ids.size(), kCommands);
  uint64_t want = 1;
  for (uint64_t id : got.ids) ASSERT_EQ(id, want++);
  EXPECT_EQ(got.errors, kCommands / 2) << "only the runtime commands have no handler here";
  EXPECT_EQ(settled_tasks(*d, idle), idle);
}

TEST(DispatcherDeathTest, SubmitAfterShutdownStopsTheProcess) {
  EXPECT_DEATH(
      {
        auto d = make(4);
        d->shutdown();
        d->submit(IpcRequest{7, cmd::StartBackup{}});
      },
      "submit called after shutdown req: IpcRequest \\{ reqid: 7, cmd: Cmd=IpcCmd::StartBackup \\}");
}

TEST(DispatcherDeathTest, WriteNeverReachesAHandler) {
  EXPECT_DEATH(
      {
        auto d = make(4);
        d->submit(IpcRequest{1, cmd::Write{}});
        d->response();
      },
      "Panic occured! file: .*dispatcher.cpp, line No: [0-9]+, reason: unknown IPC request");
}
