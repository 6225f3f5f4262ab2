// Returns from main while the runtime's blocking threads and its workers are busy in
// OpenSSL, as a service does when it is stopped in the middle of a backup.
#include <chrono>
#include <thread>

#include "infra/digest.h"
#include "infra/runtime.h"

namespace {
void digest_forever() {
  const char data[4096] = {};
  for (;;) (void)infra::digest::digest(infra::digest::Algo::Sha256, data, sizeof data);
}

boost::asio::awaitable<void> digest_on_a_worker() {
  digest_forever();
  co_return;
}
}  // namespace

int main() {
  auto rt = infra::runtime::get_runtime(2, 4, {});
  if (!rt) return 2;
  for (int i = 0; i < 2; ++i) (void)rt->spawn_blocking(digest_forever);
  for (int i = 0; i < 2; ++i) (void)rt->spawn(digest_on_a_worker());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}
