#pragma once
// Attributes of the backup set's change set on the control service: one write, one page
// of a read. The engine keeps its own state there too ("hc-generation",
// "smap-rebuild-inprogress", "skip-blob-hcache"); guarding those names against outside
// writers is the command handler's job, not this layer's.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnspec/cset.h"
#include "syncer/error.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::cset_attr {

// POST of the list (the body is the bare list, values sent as given) through the retry loop
// under "restsdk::QnApi::set_cset_attr". Outside a backup: the context's error, no request.
boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> set_cset_attr(
    std::shared_ptr<context::Context> ctx, std::vector<qnspec::cset::SetCsetAttrData> attrs);

// One page of the named attributes from `page_token` on (empty: the first page), through the
// retry loop under "restsdk::QnApi::get_cset_attr". Block-stored values are downloaded and
// filled in before the page is returned; when a download URL has expired the whole read runs
// again (a few times at most, then 100045).
boost::asio::awaitable<infra::Expected<qnspec::cset::GetCsetAttrRsp, error::Error>> get_cset_attr(
    std::shared_ptr<context::Context> ctx, std::vector<std::string> names, std::string page_token);

// Reads after which an expired download URL is no longer answered by reading again.
inline constexpr int kMaxExpiredUrlRestarts = 3;

}  // namespace syncer::bkp::cset_attr
