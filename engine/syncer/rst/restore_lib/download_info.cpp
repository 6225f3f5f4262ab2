// GCC 12 sees the unit moved through a failed send as maybe-uninitialized inside its variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "syncer/rst/restore_lib/download_info.h"

#include <chrono>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "definitions/defs.h"
#include "infra/clock.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/sync/sleep.h"
#include "qnspec/endpoints.h"
#include "syncer/api_lib/call.h"
#include "syncer/context/context.h"
#include "syncer/context/retry_loop.h"
#include "syncer/retry.h"

namespace syncer::rst::restore_lib {

namespace rs = qnspec::restore_spec;
using error::Error;
using error::ErrorKind;
using Tag = error::ErrorKind::Tag;
using qnspec::cset::RetryInfo;

namespace {

constexpr const char* kTarget = "syncer::rst::restore_lib";
constexpr std::string_view kApi = qnspec::endpoints::labels::kDownloadInfo;

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

uint64_t ms_since(infra::clock::TimePoint t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(infra::clock::now() - t).count();
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}

infra::logger::Event& tagged(infra::logger::Event& ev, uint64_t map_id) {
  return ev.field("restore_op", "fetch_download_info").field("map_id", map_id);
}

// What one block's answer comes to.
struct Outcome {
  enum Kind { Unit, Retry, Failed } kind;
  std::optional<Error> error;
};

// The call's state across passes.
struct CallState {
  infra::clock::TimePoint start;
  std::optional<RetryInfo> held;      // the block-error policy
  bool force_flush = false;           // a retryable force-flush error was seen
  uint32_t wait = 0;                  // ms before the next pass
  std::optional<RetryInfo> call_policy;  // bounds retryable errors that carry no policy
};

Outcome classify_retryable(CallState& st, const FileChunkInfo& c, const rs::ErrorInfo& ei, const std::string& id,
                           uint64_t map_id) {
  const bool keep = st.force_flush && st.held;
  if (!keep) {
    st.held = get_qn_retry_config(ei);
    if (!st.held && ei.is_force_flush_error()) {
      Error e(ErrorKind(Tag::PathFailure, "Did not find retry config for force flush error").path(c.path));
      if (infra::logger::enabled(infra::logger::Level::Error, kTarget)) {
        infra::logger::Event ev(infra::logger::Level::Error, kTarget);
        tagged(ev.message("Error=" + e.debug()), map_id).field("block_id", id);
      }
      return {Outcome::Failed, std::move(e)};
    }
    if (ei.is_force_flush_error()) st.force_flush = true;
    if (!st.held) {
      // Without a policy of its own the block would be asked for without end: the call's
      // own policy bounds it, counted from the call's start.
      if (!st.call_policy || !st.call_policy->is_retry_duration_exceeded(st.start)) return {Outcome::Retry, std::nullopt};
      Error e(ErrorKind(Tag::RetryLimitExceeded).path(c.path));
      if (infra::logger::enabled(infra::logger::Level::Error, kTarget)) {
        infra::logger::Event ev(infra::logger::Level::Error, kTarget);
        tagged(ev.message("Exhausted retry duration. Error=" + e.debug()), map_id)
            .field("block_id", id)
            .field("elapsed", ms_since(st.start));
      }
      return {Outcome::Failed, std::move(e)};
    }
    st.wait = st.held->init_interval;
  }
  if (!st.held->is_retry_duration_exceeded(st.start)) return {Outcome::Retry, std::nullopt};
  Error e = ei.is_force_flush_error() ? Error(ErrorKind(Tag::ForceFlush, ei.msg).path(c.path))
                                      : Error(ErrorKind(Tag::RetryLimitExceeded).path(c.path));
  if (infra::logger::enabled(infra::logger::Level::Error, kTarget)) {
    infra::logger::Event ev(infra::logger::Level::Error, kTarget);
    tagged(ev.message("Exhausted retry duration. Error=" + e.debug()), map_id)
        .field("block_id", id)
        .field("elapsed", ms_since(st.start));
  }
  return {Outcome::Failed, std::move(e)};
}

Outcome classify(CallState& st, const FileChunkInfo& c, const rs::DownloadInfoResponse& rsp, const std::string& id,
                 uint64_t map_id) {
  using infra::logger::Level;
  const bool log_error = infra::logger::enabled(Level::Error, kTarget);
  auto it = rsp.block_info_response.find(id);
  if (it == rsp.block_info_response.end()) {
    Error e(ErrorKind(Tag::QuennarResponseError, "Did not find block info for block"));
    if (log_error) {
      infra::logger::Event ev(Level::Error, kTarget);
      tagged(ev.message("Error=" + e.debug()), map_id).field("block_id", id);
    }
    return {Outcome::Failed, std::move(e)};
  }
  const rs::BlockInfo& info = it->second;
  if (info.success) return {Outcome::Unit, std::nullopt};
  if (!info.error) {
    Error e(ErrorKind(Tag::QuennarResponsePathError, "Unknown block_info quennar error on path").path(c.path));
    if (log_error) {
      infra::logger::Event ev(Level::Error, kTarget);
      tagged(ev.message("Quennar response error. Error=" + e.debug()), map_id).field("block_id", id);
    }
    return {Outcome::Failed, std::move(e)};
  }
  const rs::ErrorInfo& ei = *info.error;
  if (log_error) {
    infra::logger::Event ev(Level::Error, kTarget);
    tagged(ev.message("Quennar error for path=" + infra::debugfmt::quoted(c.path) + ". Error=" + ei.debug()), map_id)
        .field("block_id", id);
  }
  if (ei.retry) return classify_retryable(st, c, ei, id, map_id);
  if (defs::qn::is_block_missing_error(ei.code)) {
    Error e(ErrorKind(Tag::BlockMissing).path(c.path));
    if (log_error) {
      infra::logger::Event ev(Level::Error, kTarget);
      tagged(ev.message("Error=" + e.debug()), map_id).field("block_id", id);
    }
    return {Outcome::Failed, std::move(e)};
  }
  Error e(ErrorKind(Tag::QuennarResponsePathError, ei.msg).path(c.path));
  if (log_error) {
    infra::logger::Event ev(Level::Error, kTarget);
    tagged(ev.message("Quennar response error. Error=" + e.debug()), map_id).field("block_id", id);
  }
  return {Outcome::Failed, std::move(e)};
}

boost::asio::awaitable<void> send_error(const BmetaSender& tx, Error e) {
  auto send = propagate_bmeta_result(tx, BmetaResult(infra::unexpected(std::move(e))));
  co_await std::move(send);
}

}  // namespace

std::optional<RetryInfo> get_qn_retry_config(const rs::ErrorInfo& e) {
  std::optional<RetryInfo> out;
  if (e.data && !e.data->empty()) {
    const auto& m = *e.data;
    auto read = [&m](const char* key) -> std::optional<uint32_t> {
      auto it = m.find(key);
      return it == m.end() ? std::nullopt : parse_u32(it->second);
    };
    auto init = read("initInterval");
    auto max = read("maxInterval");
    auto jitter = read("jitter");
    auto exponent = read("exponent");
    auto duration = read("duration");
    if (init && max && jitter && exponent && duration)
      out = RetryInfo{*init, *max, static_cast<float>(*exponent), *duration, *jitter};
  }
  if (out) {
    VLOG_INFO(kTarget)
        .message("retry config: " + out->debug() + " for Error: " + e.debug())
        .field("op", "get_qn_retry_config");
  } else {
    VLOG_ERROR(kTarget).message("No retry config for Error: " + e.debug()).field("op", "get_qn_retry_config");
  }
  return out;
}

boost::asio::awaitable<void> propagate_bmeta_result(BmetaSender tx, BmetaResult item) {
  auto send = tx.send(std::move(item));
  auto sent = co_await std::move(send);
  if (!sent) {
    VLOG_ERROR(kTarget).message("Error is sending block meta result on result channel.");
  }
}

boost::asio::awaitable<void> fetch_download_info(uint64_t map_id, std::shared_ptr<context::Context> ctx, BmetaSender tx,
                                                 std::vector<FileChunkInfo> chunks, bool stop_on_first_error) {
  using infra::logger::Level;
  if (chunks.empty()) {
    VLOG_DEBUG(kTarget)
        .message("empty batch, nothing to fetch")
        .field("restore_op", "fetch_download_info")
        .field("map_id", map_id);
    co_return;
  }
  CallState st;
  st.start = infra::clock::now();
  {
    auto op = ctx->get_qn_retry_info_with_api(std::string(kApi));
    auto p = co_await std::move(op);
    if (p) st.call_policy = *p;
  }

  for (;;) {
    std::vector<std::string> ids;
    ids.reserve(chunks.size());
    for (const auto& c : chunks) ids.push_back(c.data_chunk.block_id());
    rs::DownloadInfoRequest req;
    req.block_ids = ids;
    req.cache_bag_support = true;
    req.cache_sync = ctx->kw_configured() && !ctx->kw_disconnected();
    if (infra::logger::enabled(Level::Debug, kTarget)) {
      infra::logger::Event ev(Level::Debug, kTarget);
      tagged(ev.message("block_id=" + infra::debugfmt::debug(ids)), map_id).field("cache_sync", req.cache_sync);
    }

    auto call = api_lib::call_with_retry<rs::DownloadInfoRequest, rs::DownloadInfoResponse>(
        ctx, qnspec::endpoints::DataCall::DownloadInfo, api_lib::access_headers, std::move(req), map_id);
    auto rsp = co_await std::move(call);
    if (!rsp) {
      Error e = std::move(rsp).error();
      retry::abort_on_api_error(ctx, e);
      if (infra::logger::enabled(Level::Error, kTarget)) {
        infra::logger::Event ev(Level::Error, kTarget);
        tagged(ev.message("Quennar api error for block_ids=" + infra::debugfmt::debug(ids) + ". Error=" + e.debug()),
               map_id);
      }
      auto failed = send_error(tx, std::move(e));
      co_await std::move(failed);
      co_return;
    }

    // Units by download id, in the order their first block came.
    std::vector<std::pair<std::string, std::vector<pipedefs::ObjectBlock>>> groups;
    std::unordered_map<std::string, size_t> group_of;
    std::vector<FileChunkInfo> retry_list;
    for (size_t i = 0; i < chunks.size(); ++i) {
      FileChunkInfo& c = chunks[i];
      Outcome o = classify(st, c, *rsp, ids[i], map_id);
      if (o.kind == Outcome::Unit) {
        const rs::BlockInfo& info = rsp->block_info_response.find(ids[i])->second;
        auto [at, fresh] = group_of.try_emplace(info.download_id, groups.size());
        if (fresh) groups.emplace_back(info.download_id, std::vector<pipedefs::ObjectBlock>{});
        groups[at->second].second.push_back(
            pipedefs::ObjectBlock{std::move(c.path), std::move(c.data_chunk), info, c.generation_id});
      } else if (o.kind == Outcome::Retry) {
        retry_list.push_back(std::move(c));
      } else {
        auto failed = send_error(tx, std::move(*o.error));
        co_await std::move(failed);
        if (stop_on_first_error) co_return;
      }
    }

    for (auto& [download_id, blocks] : groups) {
      auto d = rsp->download_info.find(download_id);
      if (d == rsp->download_info.end()) {
        Error e(ErrorKind(Tag::QuennarResponseError, "Did not find info for download_id"));
        if (infra::logger::enabled(Level::Error, kTarget)) {
          infra::logger::Event ev(Level::Error, kTarget);
          tagged(ev.message("Error=" + e.debug()), map_id).field("download_id", download_id);
        }
        auto failed = send_error(tx, std::move(e));
      co_await std::move(failed);
        if (stop_on_first_error) co_return;
        continue;
      }
      pipedefs::BlockMeta unit{d->second.clone(), std::move(blocks)};
      if (infra::logger::enabled(Level::Debug, kTarget)) {
        infra::logger::Event ev(Level::Debug, kTarget);
        tagged(ev.message("Received Block=" + unit.debug()), map_id);
      }
      auto send = propagate_bmeta_result(tx, BmetaResult(std::move(unit)));
      co_await std::move(send);
    }

    if (retry_list.empty()) co_return;

    if (!st.held) {
      auto op = ctx->get_qn_retry_info_with_api(std::string(kApi));
      auto p = co_await std::move(op);
      if (!p) {
        Error e = std::move(p).error();
        if (infra::logger::enabled(Level::Error, kTarget)) {
          infra::logger::Event ev(Level::Error, kTarget);
          tagged(ev.message("No retry info. Error=" + e.debug()), map_id);
        }
        auto failed = send_error(tx, std::move(e));
      co_await std::move(failed);
        co_return;
      }
      st.held = *p;
      st.wait = st.held->init_interval;
    }
    // The wake-up time is fixed before the line, so a test moving its clock by the
    // logged wait always moves past it.
    const auto wake = infra::clock::now() + std::chrono::milliseconds(st.wait);
    if (infra::logger::enabled(Level::Warn, kTarget)) {
      infra::logger::Event ev(Level::Warn, kTarget);
      tagged(ev.message("To retry after=" + std::to_string(st.wait) + "."), map_id);
    }
    co_await infra::sync::sleep_until(wake);
    st.wait = retry::get_new_retry_interval(st.wait, *st.held);
    chunks = std::move(retry_list);
  }
}

}  // namespace syncer::rst::restore_lib
