#pragma once
// The block fetcher: the decoded bytes of many blocks at once, through the download-
// information step and one download-and-decode task per download unit.

#include <memory>
#include <string>

#include "qnspec/restore_spec.h"
#include "syncer/cache/generic_cache.h"
#include "syncer/chdrd/types.h"

namespace syncer::context {
class Context;
}

namespace syncer::chdrd::fetch_data::fetch_block {

class FetchBlock : public syncer::cache::FetchData<std::string, types::SharedBytes, qnspec::restore_spec::FetchChunkObject> {
 public:
  explicit FetchBlock(std::shared_ptr<context::Context> ctx) : ctx_(std::move(ctx)) {}

  // One result per block that arrived: its bytes ("Block", "Bag"), zeros of the requested
  // entry's size ("Zero"), 100084 ("Sparse"), 100001 for an unknown kind, 100029 for a data
  // block without bytes or shorter than its entry. Each is delivered as soon as it is
  // decoded. A failed download-information call or download unit fails only the blocks it
  // left undelivered: the other units run on and deliver theirs.
  boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> batched_fetch_each(const KeyArgs& keys,
                                                                                       const Deliver& deliver) override;
  // The same results gathered into one map.
  boost::asio::awaitable<infra::Expected<Results, error::Error>> batched_fetch_data(const KeyArgs& keys) override;

 private:
  std::shared_ptr<context::Context> ctx_;
};

}  // namespace syncer::chdrd::fetch_data::fetch_block
