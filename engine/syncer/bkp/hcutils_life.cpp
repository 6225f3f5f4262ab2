// The hash cache's life cycle in a backup: what a hash-cache failure means for the
// operation, and the generation counters that make the next set-up rebuild a damaged cache.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "infra/sync/semaphore.h"
#include "qnspec/cset.h"
#include "qnspec/text_forms.h"
#include "syncer/bkp/cset_attr.h"
#include "syncer/bkp/hcutils.h"
#include "syncer/bkp/map_ckpt.h"
#include "syncer/context/context.h"

namespace syncer::bkp::hcutils {

namespace {
constexpr const char* kTarget = "syncer::bkp::hcutils";
constexpr const char* kCkptTarget = "syncer::bkp::map_ckpt";
using error::Error;
using infra::Expected;

template <class T>
std::string debug_of(const T& v) {
  std::string s;
  infra::debugfmt::append_debug(s, v);
  return s;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A change-set attribute read: the service's failure, or a stored value that cannot be used.
struct AttrFailure {
  Error error;
  bool unusable_value = false;
};

// One named change-set attribute as text: none when the change set lacks it; the error
// texts name the attribute by `what`.
boost::asio::awaitable<Expected<std::optional<std::string>, AttrFailure>> read_text_attr(
    std::shared_ptr<context::Context> ctx, std::string_view name, std::string_view what) {
  std::vector<std::string> names{std::string(name)};
  auto page = co_await cset_attr::get_cset_attr(ctx, std::move(names), std::string());
  if (!page) co_return infra::unexpected(AttrFailure{std::move(page).error()});
  if (page->attributes.empty()) co_return std::nullopt;
  const auto& rec = page->attributes.front();
  if (!rec.value) {
    std::string text = "Attr value of " + std::string(what) + " is None buf=" + rec.debug();
    co_return infra::unexpected(AttrFailure{Error::unknown(text), true});
  }
  const std::string_view bytes(reinterpret_cast<const char*>(rec.value->data()), rec.value->size());
  if (auto fault = qnspec::text::check_utf8(bytes)) {
    std::string text = "Attr value of " + std::string(what) + " is not a string err=" +
                       qnspec::text::utf8_fault_detail(*fault) + " buf=" + debug_of(rec.value);
    co_return infra::unexpected(AttrFailure{Error::unknown(text), true});
  }
  co_return std::string(bytes);
}

boost::asio::awaitable<Expected<std::optional<uint64_t>, AttrFailure>> read_generation(
    std::shared_ptr<context::Context> ctx) {
  auto text = co_await read_text_attr(ctx, qnspec::cset::kHcGeneration, "hc generation");
  if (!text) co_return infra::unexpected(std::move(text).error());
  if (!*text) co_return std::optional<uint64_t>{};
  auto n = parse_generation(**text);
  if (!n)
    co_return infra::unexpected(AttrFailure{Error::unknown("Attr value of hc generation is not number err=" + n.error() +
                                                           " buf=" + infra::debugfmt::quoted(**text)),
                                            true});
  co_return std::optional<uint64_t>{*n};
}

// The raise of the service's generation after a corruption: true when raised, false when the
// service holds none.
boost::asio::awaitable<Expected<bool, AttrFailure>> bump_hcache_generation_for_rebuild(
    std::shared_ptr<context::Context> ctx) {
  VLOG_INFO(kTarget).message("Start").field("op", "bump_hcache_generation_for_rebuild");
  auto gen = co_await read_generation(ctx);
  if (!gen) co_return infra::unexpected(std::move(gen).error());
  if (!*gen) co_return false;
  const uint64_t old_gen = **gen;
  // The largest generation has nowhere to go: writing it back would not change it.
  if (old_gen == UINT64_MAX)
    co_return infra::unexpected(
        AttrFailure{Error::unknown("hc generation " + std::to_string(old_gen) + " cannot be raised"), true});
  auto w = co_await set_quennar_generation(ctx, old_gen + 1);
  if (!w) co_return infra::unexpected(AttrFailure{std::move(w).error()});
  VLOG_INFO(kTarget)
      .message("Done")
      .field("op", "bump_hcache_generation_for_rebuild")
      .field("old_gen", old_gen)
      .field("new_gen", old_gen + 1);
  co_return true;
}

}  // namespace

infra::Expected<uint64_t, std::string> parse_generation(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return infra::unexpected(std::string(text.empty() ? "ParseIntError { kind: Empty }"
                                                                         : "ParseIntError { kind: InvalidDigit }"));
  uint64_t v = 0;
  for (char c : digits)
    if (c < '0' || c > '9') return infra::unexpected(std::string("ParseIntError { kind: InvalidDigit }"));
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return infra::unexpected(std::string("ParseIntError { kind: PosOverflow }"));
  if (ec != std::errc() || end != digits.data() + digits.size())
    return infra::unexpected(std::string("ParseIntError { kind: InvalidDigit }"));
  return v;
}

// ---- generation counters

boost::asio::awaitable<Expected<std::optional<uint64_t>, Error>> get_quennar_generation(
    std::shared_ptr<context::Context> ctx) {
  auto gen = co_await read_generation(ctx);
  if (!gen) co_return infra::unexpected(std::move(gen).error().error);
  co_return *gen;
}

boost::asio::awaitable<Expected<infra::Unit, Error>> set_quennar_generation(std::shared_ptr<context::Context> ctx,
                                                                            uint64_t generation) {
  const std::string text = std::to_string(generation);
  VLOG_INFO(kTarget)
      .message("setting new generation on server")
      .field("op", "resync_hc")
      .field("new_server_gen", generation);
  std::vector<qnspec::cset::SetCsetAttrData> attrs(1);
  attrs[0].name = qnspec::cset::kHcGeneration;
  attrs[0].value = bytes_of(text);
  auto r = co_await cset_attr::set_cset_attr(ctx, std::move(attrs));
  if (!r) co_return r;
  VLOG_INFO(kTarget).message("done").field("op", "resync_hc").field("new_server_gen", generation);
  co_return infra::Unit{};
}

boost::asio::awaitable<Expected<infra::Unit, Error>> increment_hc_generation(std::shared_ptr<context::Context> ctx,
                                                                             hc::SharedManager hcm,
                                                                             uint64_t generation) {
  if (generation == UINT64_MAX)
    co_return infra::unexpected(Error::unknown("hc generation " + std::to_string(generation) + " cannot be raised"));
  const uint64_t next = generation + 1;
  VLOG_INFO(kTarget).message("setting generation on hcache on disk").field("op", "resync_hc").field("generation", next);
  // The service first: a failure after it leaves the service ahead, which the next set-up
  // answers with a rebuild; the other order could leave a stale cache trusted.
  auto r = co_await set_quennar_generation(ctx, next);
  if (!r) co_return r;
  if (auto s = hcm->set_generation(next); !s) co_return infra::unexpected(s.error().to_syncer());
  co_return infra::Unit{};
}

boost::asio::awaitable<Expected<ResyncDecision, Error>> is_hc_resync_needed(std::shared_ptr<context::Context> ctx,
                                                                            hc::SharedManager hcm, bool map_resync) {
  ResyncDecision d;
  auto on_disk = hcm->generation();
  if (!on_disk) co_return infra::unexpected(co_await handle_hc_corruption_error(std::move(on_disk).error(), ctx, nullptr, true));
  auto server = co_await get_quennar_generation(ctx);
  if (!server) co_return infra::unexpected(std::move(server).error());
  if (!*server) {
    VLOG_INFO(kTarget).message("server generation not present, possibly a first backup").field("op", "resync_hc");
    d.generation = *on_disk;
  } else {
    VLOG_INFO(kTarget).field("op", "resync_hc").field("srv_generation", **server).field("on_disk_generation", *on_disk);
    if (!map_resync && **server == *on_disk) {
      d.needed = false;
      d.generation = *on_disk;
    } else {
      d.generation = **server;
    }
  }
  if (d.needed) d.needed = hcm->is_resync_supported();
  co_return d;
}

boost::asio::awaitable<Expected<infra::Unit, Error>> set_quennar_smap_rebuild_inprogress(
    std::shared_ptr<context::Context> ctx, bool inprogress) {
  VLOG_INFO(kTarget).field("op", "set_quennar_smap_rebuild_inprogress").field("inprogress", inprogress);
  std::vector<qnspec::cset::SetCsetAttrData> attrs(1);
  attrs[0].name = qnspec::cset::kSmapRebuildInProgress;
  attrs[0].value = bytes_of(inprogress ? "true" : "false");
  co_return co_await cset_attr::set_cset_attr(ctx, std::move(attrs));
}

boost::asio::awaitable<Expected<bool, Error>> get_quennar_smap_rebuild_inprogress(std::shared_ptr<context::Context> ctx) {
  VLOG_INFO(kTarget).field("op", "get_quennar_smap_rebuild_inprogress");
  auto text = co_await read_text_attr(ctx, qnspec::cset::kSmapRebuildInProgress, "smap rebuild inprogress");
  if (!text) co_return infra::unexpected(std::move(text).error().error);
  if (!*text) co_return false;
  if (**text == "true") co_return true;
  if (**text == "false") co_return false;
  co_return infra::unexpected(Error::unknown(
      "Attr value of smap rebuild inprogress is not bool err=ParseBoolError buf=" + infra::debugfmt::quoted(**text)));
}

// ---- failures

boost::asio::awaitable<void> invalidate_checkpoint(std::shared_ptr<map_ckpt::MapCheckpoint> ckpt,
                                                   std::shared_ptr<context::Context> ctx) {
  const std::string path = ckpt->file_path();
  if (path.empty() || !qnspec::text::is_utf8(path)) co_return;
  ckpt->set_error();
  VLOG_INFO(kCkptTarget).message("Writing checkpoint invalidation intent file");
  const std::string intent = map_ckpt::MapCheckpoint::invalidation_intent_path(path);
  auto job = ctx->runtime().spawn_blocking([intent]() -> std::error_code {
    const int fd = ::open(intent.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return {errno, std::generic_category()};
    ::close(fd);
    return {};
  });
  auto done = co_await job.join();
  if (!done) {
    VLOG_ERROR(kCkptTarget).message("Failed to spawn task to write invalidation intent: " + done.error().debug());
  } else if (*done) {
    VLOG_ERROR(kCkptTarget)
        .message("Failed to write invalidation intent at " + infra::debugfmt::quoted(intent) + ": " +
                 Error::from_io(*done).debug());
  }
}

boost::asio::awaitable<Error> handle_hc_corruption_error(hc::error::Error hc_err, std::shared_ptr<context::Context> ctx,
                                                         std::shared_ptr<map_ckpt::MapCheckpoint> ckpt, bool fatal) {
  const bool is_corruption = hc_err.is_corruption_error();
  VLOG_ERROR(kTarget)
      .field("op", "handle_hc_corruption_error")
      .field("fatal", fatal)
      .field("is_corruption_error", is_corruption)
      .field("hc_err", infra::logger::Display{hc_err.debug()});
  Error err = hc_err.to_syncer();
  if (!is_corruption) co_return err;

  // Callers wait their turn, so one that comes while a raise is under way learns whether it
  // held; only a raise (or invalidation) that succeeded keeps the mark.
  std::optional<AttrFailure> bump_failure;
  {
    auto turn = co_await ctx->hc_gen_lock().acquire(1);
    if (ctx->set_hc_gen_incremented()) {
      auto bumped = co_await bump_hcache_generation_for_rebuild(ctx);
      if (!bumped) {
        ctx->clear_hc_gen_incremented();
        VLOG_ERROR(kTarget)
            .message("Failed to increment generation on hc corruption detection: " + bumped.error().error.debug())
            .field("op", "handle_hc_corruption_error");
        bump_failure = std::move(bumped).error();
      } else if (!*bumped && ckpt) {
        VLOG_INFO(kTarget)
            .message("Marking checkpoint as invalid due to corruption and no hc generation on quennar")
            .field("op", "handle_hc_corruption_error");
        co_await invalidate_checkpoint(ckpt, ctx);
      }
    }
  }
  // A failed raise does not make the corruption any less fatal.
  if (fatal) ctx->set_err(err);
  // An unusable stored generation needs a repair no rebuild makes: the caller hears of it.
  if (bump_failure && bump_failure->unusable_value) co_return std::move(bump_failure->error);
  co_return err;
}

boost::asio::awaitable<Error> handle_hc_error(hc::error::Error err, std::shared_ptr<context::Context> ctx, bool fatal) {
  co_return co_await handle_hc_corruption_error(std::move(err), std::move(ctx), nullptr, fatal);
}

}  // namespace syncer::bkp::hcutils
