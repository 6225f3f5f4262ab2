// Crash guards for long-lived tasks: a crash escaping the task is logged at
// error level with its stack and ends the process with status 1.
#pragma once

#include <exception>
#include <utility>

#include "logger.h"

namespace logger::detail {
[[noreturn]] void Crash(Logger* log, const char* text, std::exception_ptr crash);
}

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
