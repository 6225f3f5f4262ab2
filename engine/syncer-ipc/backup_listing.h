#pragma once
// The listing and lookup routines behind the backup session's read-only commands, as one
// replaceable table: the data service's routines unless a test installed others.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnspec/qn_object.h"
#include "qnspec/restore_spec.h"
#include "syncer/error.h"
#include "syncer/listing.h"

namespace syncer_ipc::backup {

struct ListingRoutines {
  using Page = infra::Expected<qnspec::restore_spec::ListObjectsResponse, syncer::error::Error>;
  using Listing = std::function<boost::asio::awaitable<Page>(std::shared_ptr<syncer::context::Context>,
                                                             syncer::FetchQnObjectsArgs)>;
  using Lookup = std::function<boost::asio::awaitable<infra::Expected<qnspec::obj::QnObject, syncer::error::Error>>(
      std::shared_ptr<syncer::context::Context>, std::string snapshot_id, std::string path,
      std::optional<std::vector<std::string>> include_attrs, uint64_t map_id)>;

  Listing fetch_qn_objects;
  Listing fetch_qn_objects_v2;
  Listing fetch_qn_objects_with_attrs;
  Lookup lookup;
};

// Replaces the table (an empty pointer puts the data service's back). Nothing in the
// library installs one.
void install_listing_routines(std::shared_ptr<const ListingRoutines> routines);
std::shared_ptr<const ListingRoutines> listing_routines();

}  // namespace syncer_ipc::backup
