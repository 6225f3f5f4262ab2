#pragma once
// Attributes of the snapshot the backup has started, on the control service: one write,
// one page of a read. Both need the snapshot id of the started snapshot and send nothing
// without it.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnspec/snapshot.h"
#include "syncer/error.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::snapattr {

// POST of the list through the retry loop under "restsdk::QnApi::set_snapshot_attr".
// No snapshot started: Unknown "snapshot_id not set", no request.
boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> set_snapshot_attr(
    std::shared_ptr<context::Context> ctx, std::vector<qnspec::snapshot::SnapshotAttr> attrs);

// One page of the named attributes from `page_token` on (empty: the first page), through the
// retry loop under "restsdk::QnApi::get_snapshot_attr". Block-stored values are not
// downloaded: the page comes back as the service sent it.
boost::asio::awaitable<infra::Expected<qnspec::snapshot::GetSnapshotAttrQnRsp, error::Error>> get_snapshot_attr(
    std::shared_ptr<context::Context> ctx, std::vector<std::string> names, std::string page_token);

}  // namespace syncer::bkp::snapattr
