#pragma once
// The expunge machinery of one job: submit -> start queue -> start stage -> commit queue ->
// commit stage -> answer.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "infra/sync/channel.h"
#include "syncer/expunge/expunge.h"
#include "syncer/expunge/expungestart.h"
#include "waitg/waitgroup.h"

namespace syncer::expunge::expungepipeline {

class ExpungePipeline {
 public:
  // Both stages are running when it returns.
  static std::shared_ptr<ExpungePipeline> new_(std::shared_ptr<context::Context> ctx,
                                               std::shared_ptr<hc::HCManager> hcm);

  // Queues the request, waiting while the start queue is full. Every outcome reaches the
  // requester through `reply`: a path that is not UTF-8 is refused at once (100035), and a
  // pipeline already shut down answers 100028.
  boost::asio::awaitable<void> submit(std::string path, std::string snapshot_id, expunge::ExpungeContext reply);

  // Queues the shutdown marker and returns once both stage workers have ended. Callers shut
  // down only after every submitted request has been answered.
  boost::asio::awaitable<void> shutdown();

  ExpungePipeline(infra::sync::mpsc::Sender<expungestart::ExpungeStartFeed> tx, waitg::waitgroup::WaitGroup stages)
      : tx_(std::move(tx)), stages_(std::move(stages)) {}

 private:
  infra::sync::mpsc::Sender<expungestart::ExpungeStartFeed> tx_;
  waitg::waitgroup::WaitGroup stages_;  // counts the two stage workers while they run
};

}  // namespace syncer::expunge::expungepipeline
