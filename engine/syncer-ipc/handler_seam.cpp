#include "handler_seam.h"

#include <memory>
#include <mutex>

namespace syncer_ipc::seam {

namespace {
std::mutex g_mu;
std::shared_ptr<Answer> g_answer;  // guarded by g_mu
}  // namespace

void install(Answer answer) {
  std::lock_guard lk(g_mu);
  g_answer = answer ? std::make_shared<Answer>(std::move(answer)) : nullptr;
}

std::optional<HandlerResult> try_answer(IpcCmd& cmd) {
  std::shared_ptr<Answer> a;
  {
    std::lock_guard lk(g_mu);
    a = g_answer;
  }
  if (!a) return std::nullopt;
  return (*a)(cmd);
}

}  // namespace syncer_ipc::seam
