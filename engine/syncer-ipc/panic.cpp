#include "panic.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace syncer_ipc {

namespace {

std::mutex g_hook_mutex;
std::shared_ptr<const infra::logger::Span> g_hook_span;  // guarded by g_hook_mutex
bool g_terminate_installed = false;

[[noreturn]] void on_terminate() {
  std::string reason = "unknown";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      reason = ex.what();
    } catch (...) {
    }
  }
  fatal(reason, "unknown", 0);
}

}  // namespace

void fatal(std::string_view reason, const char* file, int line) {
  std::string msg = "Panic occured! file: ";
  msg += file;
  msg += ", line No: ";
  msg += std::to_string(line);
  msg += ", reason: ";
  msg += reason;
  msg += ", PanicInfo { payload: \"";
  msg += reason;
  msg += "\", location: ";
  msg += file;
  msg += ':';
  msg += std::to_string(line);
  msg += ", can_unwind: true }";
  std::shared_ptr<const infra::logger::Span> span;
  {
    std::lock_guard lk(g_hook_mutex);
    span = g_hook_span;
  }
  if (span) {
    auto entered = span->enter();
    VLOG_ERROR("syncer_ipc::dispatcher").message(msg);
  }
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

void register_panic_hook(infra::logger::Span span) {
  VLOG_INFO("syncer_ipc::dispatcher").message("registering panic hook").field("op", "register_panic_hook");
  {
    std::lock_guard lk(g_hook_mutex);
    g_hook_span = std::make_shared<const infra::logger::Span>(std::move(span));
    if (!g_terminate_installed) {
      std::set_terminate(on_terminate);
      g_terminate_installed = true;
    }
  }
  VLOG_INFO("syncer_ipc::dispatcher").message("panic hook registered").field("op", "register_panic_hook");
}

}  // namespace syncer_ipc
