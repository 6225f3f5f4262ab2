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

#include "handlers.h"
#include "panic.h"

namespace syncer_ipc::dispatcher {

namespace asio = boost::asio;
using syncer::error::Error;

namespace {

constexpr std::string_view kTarget = "syncer_ipc::dispatcher";

// The handles a failed command's error is reported to, kept apart from the
// fields the handler takes over.
struct ReportTarget {
  BackupRef bkp;
  ContainerRef container;
  RestoreRef rst;
  ObjCtxRef obj;
  RestoreContext ctx;
  ReadRef rd;
  ExpungeRef exp;
};

template <class C>
ReportTarget report_target(const C& c) {
  ReportTarget t;
  if constexpr (requires { c.bkp; }) t.bkp = c.bkp;
  if constexpr (requires { c.container; }) t.container = c.container;
  if constexpr (requires { c.rst; }) t.rst = c.rst;
  if constexpr (requires { c.obj; }) t.obj = c.obj;
  if constexpr (requires { c.ctx; }) t.ctx = c.ctx;
  if constexpr (requires { c.rd; }) t.rd = c.rd;
  if constexpr (requires { c.exp; }) t.exp = c.exp;
  return t;
}

Error apply_report(Report kind, const ReportTarget& t, Error e) {
  switch (kind) {
    case Report::None:
      return e;
    case Report::AbortHintOnly:
      e.set_abort_hint();
      return e;
    case Report::Session:
      return report_to_session(t.bkp, std::move(e));
    case Report::AbortHintThenSession:
      e.set_abort_hint();
      return report_to_session(t.bkp, std::move(e));
    case Report::Container:
      return report_to_container(t.container, std::move(e));
    case Report::Restore:
      return report_to_restore(t.rst, std::move(e));
    case Report::Object:
      return report_to_object(t.obj, std::move(e));
    case Report::RestoreContext:
      return t.ctx.kind == RestoreContext::Kind::Object
                 ? report_to_object(t.ctx.object, std::move(e))
                 : report_to_component(t.ctx.component, std::move(e));
    case Report::Read:
      return report_to_read(t.rd, std::move(e));
    case Report::Expunge:
      return report_to_expunge(t.exp, std::move(e));
  }
  return e;
}

// The task the calling thread is starting inline, if any (0: none).
thread_local uint64_t t_inline_task = 0;
std::atomic<uint64_t> g_next_inline_task{1};

// The executor of a command started on the submitting thread: while that thread is inside
// submit(), whatever the task runs goes on inline, so a handler that finds its answer ready
// puts it into the response queue without a hand-off to a runtime worker. From the task's
// first real wait on (and from any other thread) everything goes to the runtime.
class InlineStart {
 public:
  InlineStart(asio::any_io_executor rt, uint64_t task) : rt_(std::move(rt)), task_(task) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(rt_, asio::execution::context);
  }
  // Never blocks its caller beyond the submit() that runs the task's first stretch.
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  InlineStart require(asio::execution::blocking_t::never_t) const { return *this; }
  InlineStart require(asio::execution::relationship_t::continuation_t) const {
    return InlineStart(asio::prefer(rt_, asio::execution::relationship.continuation), task_);
  }
  InlineStart require(asio::execution::relationship_t::fork_t) const {
    return InlineStart(asio::prefer(rt_, asio::execution::relationship.fork), task_);
  }

  template <class F>
  void execute(F f) const {
    if (t_inline_task == task_) {
      f();
      return;
    }
    rt_.execute(std::move(f));
  }

  friend bool operator==(const InlineStart& a, const InlineStart& b) noexcept {
    return a.task_ == b.task_ && a.rt_ == b.rt_;
  }
  friend bool operator!=(const InlineStart& a, const InlineStart& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor rt_;
  uint64_t task_;
};

// Restore object commands: their handlers mostly find their answer ready (the pipeline runs
// ahead) and never block their thread, so they start on the caller's thread.
bool starts_inline(const IpcCmd& c) {
  return std::holds_alternative<cmd::NextObject>(c) || std::holds_alternative<cmd::NextAttribute>(c) ||
         std::holds_alternative<cmd::NextBlock>(c) || std::holds_alternative<cmd::NextComponent>(c) ||
         std::holds_alternative<cmd::CheckpointBlock>(c) || std::holds_alternative<cmd::FreeBlockMem>(c) ||
         std::holds_alternative<cmd::DoneObject>(c) || std::holds_alternative<cmd::FolderInitDone>(c);
}

asio::awaitable<void> run_command(IpcRequest req, Queue::Sender tx) {
  IpcCmdRsp answer = co_await Dispatcher::dispatch(std::move(req.cmd));
  IpcResponse out{std::move(answer), req.reqid};
  if (!tx.try_send(out)) co_await tx.async_send(std::move(out), asio::use_awaitable);
  tx.reset();
}

}  // namespace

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
    asio::co_spawn(asio::any_io_executor(InlineStart(rt_.executor(), task)), run_command(std::move(req), std::move(tx)),
                   [rt](std::exception_ptr) { infra::runtime::detail::task_finished(*rt); });
    return;
  }
  // The join handle is dropped: the task runs on by itself.
  (void)rt_.spawn(run_command(std::move(req), std::move(tx)));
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

asio::awaitable<IpcCmdRsp> Dispatcher::dispatch(IpcCmd cmd) {
  // The text is only logged when the command fails. A command that shows no fields is named
  // then; one that shows fields has them written now, while they are still the command's.
  const std::string_view name = cmd_name(cmd);
  std::string text;
  if (!text_form_is_name(cmd) && infra::logger::enabled(infra::logger::Level::Error, kTarget)) text = text_form(cmd);
  if (std::holds_alternative<cmd::Write>(cmd)) fatal("unknown IPC request", __FILE__, __LINE__);
  Report kind = report_kind(cmd);
  ReportTarget target =
      kind == Report::None || kind == Report::AbortHintOnly
          ? ReportTarget{}
          : std::visit([](const auto& c) { return report_target(c); }, cmd);

  std::optional<HandlerResult> result;
  std::string fault;
  try {
    if (auto seamed = seam::try_answer(cmd)) {
      result.emplace(std::move(*seamed));
    } else {
      asio::awaitable<HandlerResult> work = std::visit(
          [](auto& c) -> asio::awaitable<HandlerResult> { return handle(std::move(c)); }, cmd);
      HandlerResult r = co_await std::move(work);
      result.emplace(std::move(r));
    }
  } catch (const std::exception& ex) {
    fault = std::string("handler failed: ") + ex.what();
  } catch (...) {
    fault = "handler failed";
  }
  // A handler fault answers as an error instead of leaving the caller waiting.
  if (!result) result.emplace(infra::unexpected(Error::unknown(fault)));
  if (result->has_value()) co_return std::move(*result).value();

  Error e = apply_report(kind, target, std::move(*result).error());
  VLOG_ERROR(kTarget).message("Error Reason: " + e.debug()).field("Request", text.empty() ? text_form_of_name(name) : text);
  co_return IpcCmdRsp{rsp::Error{std::move(e)}};
}

}  // namespace syncer_ipc::dispatcher
