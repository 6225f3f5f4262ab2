// Crash guards for long-lived tasks: a crash escaping the task is logged at
// error level with its stack and ends the process with status 1.
#pragma once

#include <exception>
#include <initializer_list>
#include <span>
#include <utility>

#include "logger.h"

namespace logger::detail {

// The process status of a guarded crash, unless a guard asks for another.
inline constexpr int kCrashExitStatus = 1;

// Logs `lead` pairs, then `key` `text` and "Panic" with the crash's value, at
// error level (which adds the stack), and ends the process with `exitStatus`
// without running destructors. A null log writes nothing.
[[noreturn]] void Crash(Logger* log, std::span<const Value> lead, const char* key, const char* text,
                        std::exception_ptr crash, int exitStatus = kCrashExitStatus);
[[noreturn]] void Crash(Logger* log, const char* text, std::exception_ptr crash,
                        int exitStatus = kCrashExitStatus);

}  // namespace logger::detail

namespace brackwell::panichandler {

// Guards the service's own tasks (main, REST serving, keep-alive, jobs).
template <class F>
void PanicHandler(logger::Logger* log, F&& task) {
  try {
    std::forward<F>(task)();
  } catch (...) {
    logger::detail::Crash(log, "Dataplane Crash", std::current_exception());
  }
}

}  // namespace brackwell::panichandler

namespace ostrand::panichandler {

// Guards the data mover's worker tasks.
template <class F>
void PanicHandler(logger::Logger* log, F&& task) {
  try {
    std::forward<F>(task)();
  } catch (...) {
    logger::detail::Crash(log, "Crash", std::current_exception());
  }
}

}  // namespace ostrand::panichandler
