#pragma once
// The file-stat fetch of the cached read and of the look-up: the object record of one path
// of one snapshot, through one object fetch.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnspec/qn_object.h"
#include "syncer/chdrd/types.h"
#include "syncer/error.h"

namespace syncer::context {
class Context;
}

namespace syncer::chdrd::fetch_data::fetch_filestat {

class FetchFileStat {
 public:
  explicit FetchFileStat(std::shared_ptr<context::Context> ctx) : ctx_(std::move(ctx)) {}

  // The record of the first listed item whose path equals the key's as a path. 100044 when
  // the path is missing, 100075 for an unknown snapshot ("QuennarData-1019"), 100001 for a
  // reply that would continue on another page.
  boost::asio::awaitable<infra::Expected<qnspec::obj::QnObject, error::Error>> fetch_data(
      const types::FileStatCacheKey& key, std::optional<std::vector<std::string>> include_attrs) const;

 private:
  std::shared_ptr<context::Context> ctx_;
};

}  // namespace syncer::chdrd::fetch_data::fetch_filestat
