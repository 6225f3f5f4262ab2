#pragma once
// The requests of one expunge service call, with the reply handle of each: found again by
// (path, snapshot id) from the per-path results, and all answered at once when the batch
// fails as a whole. Owned by one task at a time, so nothing here locks.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infra/expected.h"
#include "infra/logger.h"
#include "qnspec/expunge.h"
#include "syncer/error.h"
#include "syncer/expunge/expunge.h"

namespace syncer::expunge::expungebatch {

// A path compares by its components (a repeated or trailing separator makes no difference);
// the snapshot id byte for byte.
struct Key {
  std::string path;
  std::string snapshot_id;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const;
};
struct KeyEqual {
  bool operator()(const Key& a, const Key& b) const;
};

// The stage names the batch-level answers carry.
inline constexpr std::string_view kStartStage = "ExpungeStartStage";
inline constexpr std::string_view kCommitStage = "ExpungeCommitStage";

class ExpungeBatch {
 public:
  // Draws the batch id; `batch_time` is how long the batcher held the batch (ms).
  explicit ExpungeBatch(uint64_t batch_time);
  ExpungeBatch(ExpungeBatch&&) = default;
  ExpungeBatch(const ExpungeBatch&) = delete;
  ExpungeBatch& operator=(const ExpungeBatch&) = delete;

  // Adds one request; a (path, snapshot id) already in the batch is answered at once with
  // 100035 and not added, the request already present staying as it was.
  void add_es_req(qnspec::expunge::ExpungeStartRequest req, expunge::ExpungeContext ctx);
  void add_ec_req(qnspec::expunge::ExpungeCommitRequest req, expunge::ExpungeContext ctx);

  // Copies of the requests, in the order they were added.
  std::vector<qnspec::expunge::ExpungeStartRequest> get_batch_es_req() const { return es_reqs_; }
  std::vector<qnspec::expunge::ExpungeCommitRequest> get_batch_ec_req() const { return ec_reqs_; }

  // Takes the key's reply handle out of the batch: each can be taken once; 100009 after that
  // or for a key never added.
  infra::Expected<expunge::ExpungeContext, error::Error> get_expunge_context(const std::string& path,
                                                                           const std::string& snapshot_id);

  // Answers every handle still held: 100075 when `err` is the service's "QuennarData-1019",
  // else 100029 naming the stage and carrying `err`'s debug form.
  void handle_error(std::string_view stage, const error::Error& err);

  std::size_t es_len() const { return es_reqs_.size(); }
  std::size_t ec_len() const { return ec_reqs_.size(); }
  // Reply handles not yet taken.
  std::size_t pending() const { return waiters_.size(); }
  uint64_t bid() const { return bid_; }
  uint64_t batch_time() const { return batch_time_; }

 private:
  bool add_waiter(const std::string& path, const std::string& snapshot_id, expunge::ExpungeContext& ctx,
                  const char* op);

  std::vector<qnspec::expunge::ExpungeStartRequest> es_reqs_;
  std::vector<qnspec::expunge::ExpungeCommitRequest> ec_reqs_;
  std::unordered_map<Key, expunge::ExpungeContext, KeyHash, KeyEqual> waiters_;
  uint64_t bid_;
  uint64_t batch_time_;
};

// The path as a log field when it is UTF-8 text; nothing otherwise.
infra::logger::Event& put_path(infra::logger::Event& ev, const std::string& path);

}  // namespace syncer::expunge::expungebatch
