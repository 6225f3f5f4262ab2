// The engine client's logging: every line goes to the session's service
// logger with "module" and the engine client's tag in front. An absent
// logger logs nothing.
//
//   lumarc::logger::Info(log, {"op", "start", "message", "worker started"});
#pragma once

#include <exception>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "logger/panichandler.h"

namespace lumarc::logger {

using Logger = ::logger::Logger;
using Value = ::logger::Value;
using Site = ::logger::Site;

// Names the engine client under "module" in every line it writes.
inline constexpr const char* kModuleTag = "lumarc";

// "module", the tag, then the caller's pairs.
std::vector<Value> withModule(std::span<const Value> pairs);

void Debug(Logger* log, std::initializer_list<Value> pairs, Site site = Site::current());
void Info(Logger* log, std::initializer_list<Value> pairs, Site site = Site::current());
void Warn(Logger* log, std::initializer_list<Value> pairs, Site site = Site::current());
void Error(Logger* log, std::initializer_list<Value> pairs, Site site = Site::current());

// Logs a crash of an engine-client task ("module", "error" "Crash" with the
// stack, "Panic" with the value) and ends the process with `exitStatus`.
[[noreturn]] void Crash(Logger* log, std::exception_ptr crash, int exitStatus);

// The task guard of every long-lived engine-client task: runs `task`; a crash
// escaping it is logged and ends the process with `exitStatus` (1 unless a
// task's owner asks for another). A task that ends normally logs nothing.
template <class F>
void PanicHandler(Logger* log, F&& task, int exitStatus = ::logger::detail::kCrashExitStatus) {
  try {
    std::forward<F>(task)();
  } catch (...) {
    Crash(log, std::current_exception(), exitStatus);
  }
}

}  // namespace lumarc::logger
