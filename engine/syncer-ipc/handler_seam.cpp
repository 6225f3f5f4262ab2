#include "handler_seam.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace syncer_ipc::seam {

namespace {
std::mutex g_mu;
std::shared_ptr<Answer> g_answer;  // guarded by g_mu
// Whether one is installed: every command asks, and none is outside tests.
std::atomic<bool> g_installed{false};
}  // namespace

void install(Answer answer) {
  std::lock_guard lk(g_mu);
  g_answer = answer ? std::make_shared<Answer>(std::move(answer)) : nullptr;
  g_installed.store(g_answer != nullptr, std::memory_order_release);
}

std::optional<HandlerResult> try_answer(IpcCmd& cmd) {
  if (!g_installed.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_ptr<Answer> a;
  {
    std::lock_guard lk(g_mu);
    a = g_answer;
  }
  if (!a) return std::nullopt;
  return (*a)(cmd);
}

}  // namespace syncer_ipc::seam
