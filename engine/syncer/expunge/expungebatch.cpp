#include "syncer/expunge/expungebatch.h"

#include <utility>

#include "infra/debugfmt.h"
#include "qnspec/text_forms.h"
#include "syncer/map_id.h"
#include "syncer/retry.h"
#include "syncer/rst/pathkey.h"

namespace syncer::expunge::expungebatch {

namespace {

constexpr std::string_view kTarget = "syncer::expunge::expungebatch";
using error::Error;
using error::ErrorKind;
using Tag = ErrorKind::Tag;

bool is_snapshot_not_found(const Error& e) {
  if (e.tag() != Tag::RestClient) return false;
  const auto* f = e.kind().inner_value().get<retry::RestFacts>();
  return f && f->service_code && *f->service_code == "QuennarData-1019";
}

}  // namespace

std::size_t KeyHash::operator()(const Key& k) const {
  const std::size_t a = rst::pathkey::hash(k.path);
  const std::size_t b = std::hash<std::string>{}(k.snapshot_id);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

bool KeyEqual::operator()(const Key& a, const Key& b) const {
  return a.snapshot_id == b.snapshot_id && rst::pathkey::equal(a.path, b.path);
}

infra::logger::Event& put_path(infra::logger::Event& ev, const std::string& path) {
  if (qnspec::text::is_utf8(path)) ev.field("path", path);
  return ev;
}

ExpungeBatch::ExpungeBatch(uint64_t batch_time) : bid_(get_map_id()), batch_time_(batch_time) {}

bool ExpungeBatch::add_waiter(const std::string& path, const std::string& snapshot_id, expunge::ExpungeContext& ctx,
                              const char* op) {
  Key key{path, snapshot_id};
  if (waiters_.find(key) != waiters_.end()) {
    {
      infra::logger::Event ev(infra::logger::Level::Error, kTarget);
      ev.message("Key already exists.");
      put_path(ev, path).field("snapshot_id", snapshot_id).field("batch_op", op);
    }
    Error e(ErrorKind(Tag::UnexpectedInput, "Duplicate request as (" + infra::debugfmt::quoted(path) + ", " +
                                                infra::debugfmt::quoted(snapshot_id) +
                                                "). Failed to add request to upload map."));
    expunge::ExpungeContext::send_result_back(std::move(ctx), path, snapshot_id, infra::unexpected(std::move(e)));
    return false;
  }
  waiters_.emplace(std::move(key), std::move(ctx));
  return true;
}

void ExpungeBatch::add_es_req(qnspec::expunge::ExpungeStartRequest req, expunge::ExpungeContext ctx) {
  if (add_waiter(req.path, req.snapshot_id, ctx, "add_es_req")) es_reqs_.push_back(std::move(req));
}

void ExpungeBatch::add_ec_req(qnspec::expunge::ExpungeCommitRequest req, expunge::ExpungeContext ctx) {
  if (add_waiter(req.path, req.snapshot_id, ctx, "add_ec_req")) ec_reqs_.push_back(std::move(req));
}

infra::Expected<expunge::ExpungeContext, Error> ExpungeBatch::get_expunge_context(const std::string& path,
                                                                                const std::string& snapshot_id) {
  auto node = waiters_.extract(Key{path, snapshot_id});
  if (node.empty()) return infra::unexpected(Error(ErrorKind(Tag::PathNotInBatch).path(path)));
  return std::move(node.mapped());
}

void ExpungeBatch::handle_error(std::string_view stage, const Error& err) {
  const bool not_found = is_snapshot_not_found(err);
  const std::string text = "Error recvd in processing batch for " + infra::debugfmt::quoted(stage) +
                           ". Error: " + err.debug();
  while (!waiters_.empty()) {
    auto node = waiters_.extract(waiters_.begin());
    Error e = not_found ? Error(Tag::SnapshotIdNotFound) : Error(ErrorKind(Tag::QuennarResponseError, text));
    expunge::ExpungeContext::send_result_back(std::move(node.mapped()), node.key().path, node.key().snapshot_id,
                                              infra::unexpected(std::move(e)));
  }
}

}  // namespace syncer::expunge::expungebatch
