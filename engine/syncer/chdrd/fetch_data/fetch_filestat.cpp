#include "syncer/chdrd/fetch_data/fetch_filestat.h"

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/api_lib/api_lib.h"
#include "syncer/retry.h"
#include "syncer/rst/pathkey.h"

namespace syncer::chdrd::fetch_data::fetch_filestat {

namespace {
constexpr const char* kTarget = "syncer::chdrd::fetch_data::fetch_filestat";
constexpr const char* kOp = "fetch_filestat";
using error::Error;
using error::ErrorKind;
using Tag = ErrorKind::Tag;
using infra::debugfmt::quoted;

bool snapshot_not_found(const Error& e) {
  const auto* f = e.kind().inner_value().get<retry::RestFacts>();
  return f && f->service_code && *f->service_code == "QuennarData-1019";
}
}  // namespace

boost::asio::awaitable<infra::Expected<qnspec::obj::QnObject, Error>> FetchFileStat::fetch_data(
    const types::FileStatCacheKey& key, std::optional<std::vector<std::string>> include_attrs) const {
  VLOG_INFO(kTarget)
      .message("Starting REST call for Path=" + quoted(key.path) + ".")
      .field("cached_read_op", kOp)
      .field("snapshot_id", key.snapshot_id);
  qnspec::restore_spec::ListObjectsRequest req;
  req.path = key.path;
  req.snapshot_id = key.snapshot_id;
  req.include_attrs = std::move(include_attrs);
  req.include_components = true;
  auto op = api_lib::fetch_with_path_error_check(ctx_, std::move(req));
  auto page = co_await std::move(op);
  if (!page) {
    VLOG_ERROR(kTarget)
        .message("FileStat Cache got error from quennar fetch api for Path=" + quoted(key.path) +
                 ". Error=" + page.error().debug())
        .field("cached_read_op", kOp)
        .field("snapshot_id", key.snapshot_id);
    if (snapshot_not_found(page.error())) co_return infra::unexpected(Error(Tag::SnapshotIdNotFound));
    co_return infra::unexpected(std::move(page).error());
  }
  if (!page->next_cookie.empty()) {
    const std::string msg = "received cookie from server, cookie is not supported. path: " + quoted(key.path);
    VLOG_ERROR(kTarget).message("msg : " + msg).field("cached_read_op", kOp);
    co_return infra::unexpected(Error::unknown(msg));
  }
  for (auto& item : page->paths)
    if (rst::pathkey::equal(item.path, key.path)) co_return qnspec::obj::QnObject::from_listed(std::move(item));
  VLOG_ERROR(kTarget).message("No such path exist for Path=" + quoted(key.path)).field("cached_read_op", kOp);
  co_return infra::unexpected(Error(ErrorKind(Tag::NoSuchPath).path(key.path)));
}

}  // namespace syncer::chdrd::fetch_data::fetch_filestat
