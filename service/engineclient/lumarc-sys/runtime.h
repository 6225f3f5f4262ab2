// The engine's task runtime is built by the first dispatcher a process
// creates and keeps that dispatcher's sizes for good. The service builds it
// at start with the full counts, so a connectivity check or a listing made
// before the first backup cannot leave hashing and compression on one thread.
#pragma once

#include <cstdint>

#include "kit/error.h"

namespace lumarc_sys {

// Blocking threads of the start-up runtime, as a network check asks for.
inline constexpr uint32_t kRuntimeBlockingThreads = 50;

// Creates and closes one dispatcher with `workers` runtime threads. Uses only
// the dispatcher exports, so the program can call it before anything else.
kit::Error InitEngineRuntime(uint32_t workers);

}  // namespace lumarc_sys
