#pragma once
// The hash-cache rebuild's lister: pages through a recursive object listing, following
// the cookies itself, and hands every listed item with the cookie of its page and the
// permits of its chunk list to a bounded queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "infra/sync/semaphore.h"
#include "qnspec/restore_spec.h"
#include "syncer/error.h"

namespace syncer::context {
class Context;
}

namespace syncer::rst::restore_lib {

struct ListedObject {
  qnspec::restore_spec::ListResponseItem item;
  std::string cookie;  // sent in the request that returned the item's page
  std::optional<infra::sync::Semaphore::Permit> permit;
};
using ListedMsg = infra::Expected<ListedObject, error::Error>;

struct FetchObjectsArgs {
  std::string path;
  std::string snapshot_id;
  std::string cookie;  // where the listing starts; empty for the beginning
  std::optional<std::vector<std::string>> attrs;
  bool fetch_bmap = false;
  bool resync = false;
  bool fetch_uncommitted = false;
};

// Ends after the last page, the first failed page (its error is queued), the first send
// that finds the consumer gone, or the error queued for a closed semaphore. An item takes
// one permit per chunk, but never more than the semaphore holds in all.
boost::asio::awaitable<void> fetch_objects(std::shared_ptr<context::Context> ctx, FetchObjectsArgs args,
                                           infra::sync::mpsc::Sender<ListedMsg> tx,
                                           std::shared_ptr<infra::sync::Semaphore> sem);

}  // namespace syncer::rst::restore_lib
