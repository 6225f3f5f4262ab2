#include "dispatcher.h"

#include "handler_seam.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <string>
#include <variant>

#include "handlers.h"
#include "panic.h"

namespace syncer_ipc::dispatcher {

namespace asio = boost::asio;
using syncer::error::Error;

namespace {

constexpr std::string_view kTarget = "syncer_ipc::dispatcher";

// The handle a failed command's error is reported to (the one its report kind names), kept
// apart from the fields the handler takes over.
using ReportTarget =
    std::variant<std::monostate, BackupRef, ContainerRef, RestoreRef, ObjCtxRef, RestoreContext, ReadRef, ExpungeRef>;

template <class C>
ReportTarget report_target(Report kind, const C& c) {
  switch (kind) {
    case Report::Session:
    case Report::AbortHintThenSession:
      if constexpr (requires { c.bkp; }) return c.bkp;
      break;
    case Report::Container:
      if constexpr (requires { c.container; }) return c.container;
      break;
    case Report::Restore:
      if constexpr (requires { c.rst; }) return c.rst;
      break;
    case Report::Object:
      if constexpr (requires { c.obj; }) return c.obj;
      break;
    case Report::RestoreContext:
      if constexpr (requires { c.ctx; }) return c.ctx;
      break;
    case Report::Read:
      if constexpr (requires { c.rd; }) return c.rd;
      break;
    case Report::Expunge:
      if constexpr (requires { c.exp; }) return c.exp;
      break;
    case Report::None:
    case Report::AbortHintOnly:
      break;
  }
  return {};
}

// The target of kind T, or an empty handle when the command has none.
template <class T>
T target_of(const ReportTarget& t) {
  if (const T* v = std::get_if<T>(&t)) return *v;
  return T{};
}

Error apply_report(Report kind, const ReportTarget& t, Error e) {
  switch (kind) {
    case Report::None:
      return e;
    case Report::AbortHintOnly:
      e.set_abort_hint();
      return e;
    case Report::Session:
      return report_to_session(target_of<BackupRef>(t), std::move(e));
    case Report::AbortHintThenSession:
      e.set_abort_hint();
      return report_to_session(target_of<BackupRef>(t), std::move(e));
    case Report::Container:
      return report_to_container(target_of<ContainerRef>(t), std::move(e));
    case Report::Restore:
      return report_to_restore(target_of<RestoreRef>(t), std::move(e));
    case Report::Object:
      return report_to_object(target_of<ObjCtxRef>(t), std::move(e));
    case Report::RestoreContext: {
      const RestoreContext ctx = target_of<RestoreContext>(t);
      return ctx.kind == RestoreContext::Kind::Object ? report_to_object(ctx.object, std::move(e))
                                                      : report_to_component(ctx.component, std::move(e));
    }
    case Report::Read:
      return report_to_read(target_of<ReadRef>(t), std::move(e));
    case Report::Expunge:
      return report_to_expunge(target_of<ExpungeRef>(t), std::move(e));
  }
  return e;
}

// What a command's task keeps besides its handler, to turn the handler's outcome into
// exactly one answer.
struct Job {
  uint64_t reqid = 0;
  Report kind = Report::None;
  ReportTarget target;
  std::string_view name;
  std::string text;  // formed up front only for a command that shows fields
};

HandlerResult fault(std::string what) { return infra::unexpected(Error::unknown(std::move(what))); }

asio::awaitable<HandlerResult> done(HandlerResult r) { co_return r; }

// Takes what an answer needs from the command before its handler takes the fields over.
Job job_of(uint64_t reqid, const IpcCmd& cmd) {
  Job job{reqid, report_kind(cmd), {}, cmd_name(cmd), {}};
  // The text is only logged when the command fails. A command that shows no fields is named
  // then; one that shows fields has them written now, while they are still the command's.
  if (!text_form_is_name(cmd) && infra::logger::enabled(infra::logger::Level::Error, kTarget))
    job.text = text_form(cmd);
  if (job.kind != Report::None && job.kind != Report::AbortHintOnly)
    job.target = std::visit([&](const auto& c) { return report_target(job.kind, c); }, cmd);
  return job;
}

// The handler's work on the command (the seam's answer comes as work already done).
asio::awaitable<HandlerResult> work_of(IpcCmd& cmd) {
  if (std::holds_alternative<cmd::Write>(cmd)) fatal("unknown IPC request", __FILE__, __LINE__);
  if (auto seamed = seam::try_answer(cmd)) return done(std::move(*seamed));
  return std::visit([](auto& c) -> asio::awaitable<HandlerResult> { return handle(std::move(c)); }, cmd);
}

// Waits for room for an answer that found none: a task of its own, made only then, so that a
// command's own task stays small.
asio::awaitable<void> send_when_room(std::unique_ptr<IpcResponse> out, Queue::Sender tx) {
  co_await tx.async_send(std::move(*out), asio::use_awaitable);
}

// Turns the handler's outcome into the answer and queues it. The command's and the job's
// handles go first, so that whoever sees the answer finds them released. Returns the answer
// when it must wait for room; whatever throws here leaves the answer unsent.
std::unique_ptr<IpcResponse> settle(Job& job, HandlerResult r, IpcCmd& cmd, Queue::Sender& tx) {
  cmd = IpcCmd{};
  IpcResponse out{IpcCmdRsp{}, job.reqid};
  if (r.has_value()) {
    out.rsp = std::move(r).value();
  } else {
    Error e = apply_report(job.kind, job.target, std::move(r).error());
    VLOG_ERROR(kTarget)
        .message("Error Reason: " + e.debug())
        .field("Request", job.text.empty() ? text_form_of_name(job.name) : job.text);
    out.rsp = rsp::Error{std::move(e)};
  }
  job.target = {};
  if (tx.try_send(out)) return nullptr;
  return std::make_unique<IpcResponse>(std::move(out));
}

// A command's task. Its frame holds little beyond the command and the handler's outcome, so
// that it stays in the allocator's small sizes (a restore makes one per engine call).
asio::awaitable<void> run_command(uint64_t reqid, IpcCmd cmd, Queue::Sender tx) {
  Job job = job_of(reqid, cmd);
  std::unique_ptr<IpcResponse> waiting;
  std::string failed;
  try {
    waiting = settle(job, co_await work_of(cmd), cmd, tx);
    if (!waiting) co_return;
  } catch (const std::exception& ex) {
    // A handler fault answers as an error instead of leaving the caller waiting.
    failed = std::string("handler failed: ") + ex.what();
  } catch (...) {
    failed = "handler failed";
  }
  if (!failed.empty()) waiting = settle(job, fault(std::move(failed)), cmd, tx);
  if (waiting) co_await send_when_room(std::move(waiting), std::move(tx));
}

// The task the calling thread is starting inline, if any (0: none).
thread_local uint64_t t_inline_task = 0;
std::atomic<uint64_t> g_next_inline_task{1};

}  // namespace

// The runtime's executors for a dispatcher's commands, made once.
struct Dispatcher::Executors {
  asio::any_io_executor fork;
  asio::any_io_executor continuation;
};

namespace {

// The executor of a command started on the submitting thread: while that thread is inside
// submit(), whatever the task runs goes on inline, so a handler that finds its answer ready
// puts it into the response queue without a hand-off to a runtime worker. From the task's
// first real wait on (and from any other thread) everything goes to the runtime. Small
// enough to sit inside an any_io_executor, so that the copies asio makes allocate nothing.
class InlineStart {
 public:
  using Executors = Dispatcher::Executors;

  InlineStart(std::shared_ptr<const Executors> ex, uint64_t task) : ex_(std::move(ex)), task_(task) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(ex_->fork, asio::execution::context);
  }
  // Never blocks its caller beyond the submit() that runs the task's first stretch.
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  InlineStart require(asio::execution::blocking_t::never_t) const { return *this; }
  InlineStart require(asio::execution::relationship_t::continuation_t) const {
    return InlineStart(ex_, task_ | kContinuation);
  }
  InlineStart require(asio::execution::relationship_t::fork_t) const {
    return InlineStart(ex_, task_ & ~kContinuation);
  }

  template <class F>
  void execute(F f) const {
    if (t_inline_task == (task_ & ~kContinuation)) {
      f();
      return;
    }
    (task_ & kContinuation ? ex_->continuation : ex_->fork).execute(std::move(f));
  }

  friend bool operator==(const InlineStart& a, const InlineStart& b) noexcept {
    return a.task_ == b.task_ && a.ex_ == b.ex_;
  }
  friend bool operator!=(const InlineStart& a, const InlineStart& b) noexcept { return !(a == b); }

 private:
  static constexpr uint64_t kContinuation = uint64_t{1} << 63;
  std::shared_ptr<const Executors> ex_;
  uint64_t task_;  // with the continuation mark in its top bit
};

// Restore object commands: their handlers mostly find their answer ready (the pipeline runs
// ahead) and never block their thread, so they start on the caller's thread.
bool starts_inline(const IpcCmd& c) {
  return std::holds_alternative<cmd::NextObject>(c) || std::holds_alternative<cmd::NextAttribute>(c) ||
         std::holds_alternative<cmd::NextBlock>(c) || std::holds_alternative<cmd::NextComponent>(c) ||
         std::holds_alternative<cmd::CheckpointBlock>(c) || std::holds_alternative<cmd::FreeBlockMem>(c) ||
         std::holds_alternative<cmd::DoneObject>(c) || std::holds_alternative<cmd::FolderInitDone>(c);
}

}  // namespace

Dispatcher::Dispatcher(infra::runtime::SpannedRuntime rt, Queue::Sender tx, Queue::Receiver rx)
    : rt_(std::move(rt)), rx_(std::move(rx)), tx_(std::move(tx)) {
  asio::any_io_executor ex = rt_.executor();
  executors_ = std::make_shared<const Executors>(
      Executors{asio::prefer(ex, asio::execution::relationship.fork),
                asio::prefer(ex, asio::execution::relationship.continuation)});
}

Dispatcher::~Dispatcher() = default;

infra::Expected<std::unique_ptr<Dispatcher>, Error> Dispatcher::new_(uint32_t io_threads,
                                                                     uint32_t blocking_threads,
                                                                     uint32_t cap,
                                                                     uint64_t job_id,
                                                                     std::string_view operation) {
  infra::logger::Span span = infra::logger::create_span(job_id, operation);
  {
    auto entered = span.enter();
    std::string line = "Lumarc Version: ";
    line += kLibraryVersion;
    line += ". Lumarc RELEASE_MODE: ";
    line += kReleaseMode;
    VLOG_INFO(kTarget).message(line).field("op", "log_lumarc_version");
    register_panic_hook(span);
  }
  auto rt = infra::runtime::get_runtime(io_threads, blocking_threads, span);
  if (!rt) return infra::unexpected(Error::from_io(rt.error()));
  {
    auto entered = span.enter();
    VLOG_INFO(kTarget)
        .message("new dispatcher")
        .field("io_threads", uint64_t{io_threads})
        .field("blocking_threads", uint64_t{blocking_threads})
        .field("cap", uint64_t{cap});
  }
  auto [tx, rx] = Queue::make(cap);
  return std::unique_ptr<Dispatcher>(
      new Dispatcher(std::move(rt.value()), std::move(tx), std::move(rx)));
}

void Dispatcher::submit(IpcRequest req) {
  Queue::Sender tx;
  {
    std::lock_guard lk(tx_mutex_);
    if (tx_) tx = tx_.clone();
  }
  if (!tx) {
    std::string text = "submit called after shutdown req: " + debug_form(req);
    {
      auto entered = rt_.span().enter();
      VLOG_ERROR(kTarget).message(text).field("op", "submit");
    }
    fatal(text, __FILE__, __LINE__);
  }
  if (starts_inline(req.cmd)) {
    infra::runtime::Runtime* rt = &rt_.runtime();
    const uint64_t task = g_next_inline_task.fetch_add(1, std::memory_order_relaxed);
    struct Gate {
      uint64_t outer;
      explicit Gate(uint64_t t) : outer(std::exchange(t_inline_task, t)) {}
      ~Gate() { t_inline_task = outer; }
    } gate(task);
    infra::logger::Span::Entered entered(rt_.span());
    infra::runtime::detail::task_started(*rt);
    asio::co_spawn(asio::any_io_executor(InlineStart(executors_, task)),
                   run_command(req.reqid, std::move(req.cmd), std::move(tx)),
                   [rt](std::exception_ptr) { infra::runtime::detail::task_finished(*rt); });
    return;
  }
  // The join handle is dropped: the task runs on by itself.
  (void)rt_.spawn(run_command(req.reqid, std::move(req.cmd), std::move(tx)));
}

namespace {
asio::awaitable<void> send_answer(IpcResponse out, Queue::Sender tx) {
  if (!tx.try_send(out)) co_await tx.async_send(std::move(out), asio::use_awaitable);
  tx.reset();
}
}  // namespace

void Dispatcher::answer_error(uint64_t reqid, Error e) {
  Queue::Sender tx;
  {
    std::lock_guard lk(tx_mutex_);
    if (tx_) tx = tx_.clone();
  }
  if (!tx) fatal("answer after shutdown", __FILE__, __LINE__);
  (void)rt_.spawn(send_answer(IpcResponse{IpcCmdRsp{rsp::Error{std::move(e)}}, reqid}, std::move(tx)));
}

IpcResponse Dispatcher::response() {
  if (auto r = rx_.receive()) return std::move(*r);
  return IpcResponse{rsp::DispatcherShutdown{}, 0};
}

uint64_t Dispatcher::ipc_channel_len() { return rx_.len(); }

void Dispatcher::shutdown() {
  auto entered = rt_.span().enter();
  VLOG_INFO(kTarget).message("shutting down dispatcher").field("op", "shutdown");
  Queue::Sender tx;
  {
    std::lock_guard lk(tx_mutex_);
    tx = std::move(tx_);
  }
  tx.reset();
  VLOG_INFO(kTarget).message("dispatcher shut down").field("op", "shutdown");
}

}  // namespace syncer_ipc::dispatcher
