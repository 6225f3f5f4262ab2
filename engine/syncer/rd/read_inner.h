#pragma once
// The read session behind the C interface's handle: the operation context with its server
// session and the two byte budgets of the cached read. Copies of the handle share both, so
// a queued command keeps the context alive after the caller has let its handle go.
//
//   auto rd = co_await ReadInner::with_context(rt, std::move(validated_params));
//   auto obj = co_await (*rd)->lookup(std::nullopt, "/a/b", attrs);
//   auto types = co_await (*rd)->read_blocks(std::move(req));   // block id -> "Block", "Zero", ...

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/mem.h"
#include "qnspec/qn_object.h"
#include "syncer/chdrd/types.h"
#include "syncer/error.h"
#include "syncer/rd/params.h"
#include "syncer/rd/read.h"

namespace infra::runtime {
class SpannedRuntime;
}
namespace syncer::context {
class Context;
class ClientFactory;
}  // namespace syncer::context

namespace syncer::rd::read {

// Block id -> the caller's destination of exactly the block's uncompressed size.
using ReadBlocksRequest = std::unordered_map<std::string, infra::mem::CallerBuffer>;
// Block id -> its type ("Block", "Zero" or "Sparse").
using BlockTypes = std::map<std::string, std::string>;

class ReadInner final : public Read {
 public:
  ReadInner(std::shared_ptr<context::Context> ctx, chdrd::types::CachedReadDataLimit budgets);

  // Builds the context on `rt` from parameters the caller validated, starts the server
  // session and makes the budgets (half the sync configuration's data limit each, 100068
  // without one). A failed start is the answer; nothing is kept running.
  static boost::asio::awaitable<infra::Expected<std::shared_ptr<ReadInner>, error::Error>> with_context(
      infra::runtime::SpannedRuntime rt, ReadParams params, std::shared_ptr<context::ClientFactory> factory = nullptr);

  // The object of `path` in the chosen snapshot with its block-stored attribute values
  // filled in; 100044 for a path the snapshot lacks, 100035 for a snapshot choice that does
  // not hold.
  boost::asio::awaitable<infra::Expected<qnspec::obj::QnObject, error::Error>> lookup(
      std::optional<std::string> snapshot_id, std::string path,
      std::optional<std::vector<std::string>> include_attrs) const;

  // Once per session (100059 for 0 or a second time).
  infra::Expected<infra::Unit, error::Error> set_file_limit(uint64_t limit) const;

  // Decodes every requested block straight into its destination. Answers only once no
  // task holds a destination any more, also after a failure: the caller may free the
  // buffers as soon as this returns. A block no download unit names fails the read
  // (100029); a destination of another length than the block's fails it (100027).
  boost::asio::awaitable<infra::Expected<BlockTypes, error::Error>> read_blocks(ReadBlocksRequest req) const;

  Stats stats() const override;
  infra::stats::CacheStatus cache_status() const override;
  void done() override;
  void close() override;
  error::Error report_error(error::Error e) override;

  const std::shared_ptr<context::Context>& ctx() const { return ctx_; }
  const chdrd::types::CachedReadDataLimit& budgets() const { return budgets_; }

 private:
  void mark_ended(const char* op);

  std::shared_ptr<context::Context> ctx_;
  chdrd::types::CachedReadDataLimit budgets_;
};

}  // namespace syncer::rd::read
