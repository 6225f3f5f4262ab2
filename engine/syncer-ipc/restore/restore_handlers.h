#pragma once
// Helpers of the restore command handlers that the exports share.

#include <velmar.h>

namespace syncer_ipc::restore {

// Frees an attribute record's id, value and path buffers, in that order.
void free_attr_info(AttributesInfo info);

}  // namespace syncer_ipc::restore
