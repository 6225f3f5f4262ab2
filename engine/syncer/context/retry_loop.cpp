#include "syncer/context/retry_loop.h"

#include "syncer/bkp/params.h"

namespace syncer::retry {

void abort_on_api_error(std::shared_ptr<context::Context> ctx, const error::Error& e) {
  auto bp = ctx->backup_params();
  if (!bp || !(*bp)->abort_on_api_error) return;
  e.set_abort_hint();
  ctx->set_err(e);
}

}  // namespace syncer::retry
