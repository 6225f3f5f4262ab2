#include "lumarc-sys/runtime.h"

#include <velmar.h>

#include <algorithm>
#include <string>

#include "lumarc-sys/lumarc_sys.h"  // LumarcErr only

namespace lumarc_sys {

kit::Error InitEngineRuntime(uint32_t workers) {
  ::Dispatcher* d = nullptr;
  int64_t rc = new_dispatcher(std::max<uint32_t>(workers, 1), kRuntimeBlockingThreads, 1, &d, 0, "runtime");
  if (rc != 0) return kit::Make<LumarcErr>(rc, "Lumarc error: " + std::to_string(rc), true);
  shutdown_dispatcher(d);
  // Nothing was queued: the first answer is the shutdown mark.
  for (int i = 0; i < 1000; ++i) {
    ::Value v{};
    if (get_response(d, &v) != 0 || v.dispatcher_shutdown) break;
  }
  close_dispatcher(d);
  return nullptr;
}

}  // namespace lumarc_sys
