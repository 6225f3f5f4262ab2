#pragma once
// What the backup session's hash-cache set-up hands between its steps and to the
// init-map command, and the listing the rebuilds read.

#include <cstdint>

#include "hc/hc.h"
#include "infra/sync/channel.h"
#include "syncer/bkp/backup_inner.h"
#include "syncer/bkp/hcutils_map.h"
#include "syncer/hcache_type.h"

namespace syncer::bkp::backup {

// The manager a set-up created, not yet installed.
struct HcmSetup {
  uint64_t generation = 0;     // the service's, or the cache's own when the service holds none
  bool resync_needed = false;  // the cache must be refilled from the listing
  hc::SharedManager hcm;
};

// The init-map answer: the receiving end of the rebuild stream (32000 entries; it ends
// when the producer has finished and it is drained) and whether the caller must empty
// its state map first.
struct InitMapAnswer {
  infra::sync::mpsc::Receiver<hcutils::SmapMsg> rx;
  bool drop_map = false;
};

// The listing the session's rebuilds read: the data service's unless a test installed
// another (an empty one puts it back). Nothing in the library installs one.
void install_rebuild_lister(hcutils::Lister lister);
hcutils::Lister rebuild_lister();

// Whether `e` is the refusal of a second set-up on a session that has (or is installing)
// its manager. The running job goes on with that manager, so the refusal is answered as
// it stands: no abort hint, nothing reported to the session.
bool is_setup_refusal(const error::Error& e);

}  // namespace syncer::bkp::backup
