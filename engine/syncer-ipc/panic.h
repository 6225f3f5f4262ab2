#pragma once
// Stopping the process on a broken caller contract or an engine fault: one
// error line in the span of the most recent dispatcher, then abort.

#include <string_view>

#include "infra/logger.h"

namespace syncer_ipc {

// Logs "Panic occured! file: <file>, line No: <line>, reason: <reason>, ..." and
// aborts the process.
[[noreturn]] void fatal(std::string_view reason, const char* file, int line);

// Makes later fatal stops (and uncaught exceptions) log in this span.
void register_panic_hook(infra::logger::Span span);

}  // namespace syncer_ipc

// A null checked pointer stops the process: "assertion failed: !<name>.is_null()".
#define VELMAR_CHECK_NOT_NULL(ptr, name)                                                 \
  do {                                                                                   \
    if ((ptr) == nullptr)                                                                \
      ::syncer_ipc::fatal("assertion failed: !" name ".is_null()", __FILE__, __LINE__); \
  } while (0)
