// The two listing routines that need block download, which this build does not have.

#include "syncer/listing.h"

namespace syncer {

namespace {
error::Error not_available(std::string_view routine) {
  return error::Error::unknown("syncer::" + std::string(routine) + " is not available in this build");
}
}  // namespace

boost::asio::awaitable<infra::Expected<qnspec::restore_spec::ListObjectsResponse, error::Error>>
fetch_qn_objects_with_attrs(std::shared_ptr<context::Context>, FetchQnObjectsArgs) {
  co_return infra::unexpected(not_available("fetch_qn_objects_with_attrs"));
}

boost::asio::awaitable<infra::Expected<qnspec::obj::QnObject, error::Error>> lookup(
    std::shared_ptr<context::Context>, std::string, std::string, std::optional<std::vector<std::string>>, uint64_t) {
  co_return infra::unexpected(not_available("lookup"));
}

}  // namespace syncer
