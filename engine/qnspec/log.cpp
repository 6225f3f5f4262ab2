#include "qnspec/log.h"

#include <atomic>

namespace qnspec::log {
namespace {
std::atomic<Sink> g_sink{nullptr};
}

void set_sink(Sink sink) { g_sink.store(sink, std::memory_order_release); }

void write(Level level, std::string_view target, std::string_view message) {
  if (Sink sink = g_sink.load(std::memory_order_acquire)) sink(level, target, message);
}

}  // namespace qnspec::log
