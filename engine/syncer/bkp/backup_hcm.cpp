// The backup session's hash-cache set-up: creating the manager of the chosen kind,
// deciding whether it must be refilled from the server listing, refilling it (at once
// for init_hcm, streamed through a producer for init_map) and installing it; and the
// per-file cache name and rebuild.
//
// One set-up per session: a set-up claims the session before it touches anything, and
// a second one (also while init_map's producer still streams) is refused with nothing
// deleted and no generation raised.

#include "syncer/bkp/backup_hcm.h"

#include <mutex>
#include <utility>

#include "definitions/defs.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/bkp/hcutils.h"
#include "syncer/bkp/map_ckpt.h"
#include "syncer/bkp/params.h"
#include "syncer/context/context.h"

namespace syncer::bkp::backup {

using error::Error;
using infra::Expected;
using infra::Unit;
using infra::unexpected;
using Tag = error::ErrorKind::Tag;

namespace {

constexpr const char* kTarget = "syncer::bkp::backup";
// The map checkpoint is saved after this many finished items.
constexpr uint64_t kMapCkptSaveEvery = 8192;

std::mutex g_lister_mu;
hcutils::Lister g_lister;  // guarded by g_lister_mu; empty: the data service's listing

Error hcm_already_set() { return Error::unknown("HCM Already Set"); }

}  // namespace

void install_rebuild_lister(hcutils::Lister lister) {
  std::lock_guard lk(g_lister_mu);
  g_lister = std::move(lister);
}

bool is_setup_refusal(const Error& e) {
  return e.tag() == Tag::Unknown && e.to_string() == hcm_already_set().to_string();
}

hcutils::Lister rebuild_lister() {
  std::lock_guard lk(g_lister_mu);
  if (g_lister) return g_lister;
  return hcutils::default_lister();
}

// The session's set-up mark, held from the start of a set-up until it has failed or
// installed its manager (for init_map: until its producer has ended).
class HcSetupClaim {
 public:
  static std::optional<HcSetupClaim> take(BackupInner& b) {
    bool expected = false;
    if (!b.hc_setup_running_.compare_exchange_strong(expected, true)) return std::nullopt;
    return HcSetupClaim(&b.hc_setup_running_);
  }
  HcSetupClaim(HcSetupClaim&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  HcSetupClaim& operator=(HcSetupClaim&&) = delete;
  HcSetupClaim(const HcSetupClaim&) = delete;
  ~HcSetupClaim() {
    if (flag_) flag_->store(false);
  }

 private:
  explicit HcSetupClaim(std::atomic<bool>* f) : flag_(f) {}
  std::atomic<bool>* flag_;
};

namespace {

// The refusal of a second set-up.
Error refuse_setup() {
  Error e = hcm_already_set();
  VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", "init_hc_manager");
  return e;
}

// The producer of the rebuild stream, run as a task of its own: the claim goes when it ends.
boost::asio::awaitable<void> run_init_map(hcutils::InitMapArgs args, std::shared_ptr<BackupInner> session,
                                          HcSetupClaim claim) {
  auto producer = hcutils::init_map_inner(std::move(args));
  co_await std::move(producer);
  // The manager (if any) is installed by now; the claim goes after it, so no second
  // set-up finds the slot empty and the session unclaimed in between. It goes while the
  // session is still held: the mark lives in the session.
  { HcSetupClaim done = std::move(claim); }
  session.reset();
}

}  // namespace

// ---------------------------------------------------------------- creation and decision

boost::asio::awaitable<Expected<HcmSetup, Error>> BackupInner::init_hc_manager(HCacheType hctype) {
  if (hc_manager_->get()) co_return unexpected(refuse_setup());
  auto params = ctx_->backup_params();
  if (!params) co_return unexpected(params.error());
  const uint32_t cset_id = (*params)->cset_id;
  const infra::runtime::SpannedRuntime& rt = ctx_->runtime();

  // The skip-blob wrap happens inside create_hc_manager, once.
  auto made = hcutils::create_hc_manager(rt, hctype, cset_id, *ctx_);
  if (!made) {
    VLOG_ERROR(kTarget)
        .field("op", "init_hc_manager")
        .field("status", "HCache creation failed")
        .field("err", infra::logger::Display{made.error().debug()});
    if (!made.error().kind.should_rebuild()) {
      VLOG_DEBUG(kTarget).field("op", "init_hc_manager").field("status", "Rebuild not allowed for this error");
      co_return unexpected(Error(Tag::HCacheNotInitialized));
    }
    VLOG_INFO(kTarget).field("op", "init_hc_manager").field("status", "Attempting Cleanup and HCache Rebuild");
    if (auto c = hcutils::cleanup_hcache(hctype, cset_id); !c) co_return unexpected(std::move(c).error());
    made = hcutils::create_hc_manager(rt, hctype, cset_id, *ctx_);
    if (!made) co_return unexpected(made.error().to_syncer());
  }
  hc::SharedManager hcm = std::move(*made);

  bool map_resync = false;
  auto mode = ctx_->get_mode();
  auto stage = ctx_->get_stage();
  if (mode && stage) map_resync = defs::qn::is_resync_on(*mode) && defs::qn::is_map_resync_stage(*stage);

  auto decide = hcutils::is_hc_resync_needed(ctx_, hcm, map_resync);
  auto decided = co_await std::move(decide);
  if (!decided) co_return unexpected(std::move(decided).error());
  co_return HcmSetup{decided->generation, decided->needed, std::move(hcm)};
}

Expected<hc::SharedManager, Error> BackupInner::reinit_hcm(const HCacheType& hctype) {
  auto params = ctx_->backup_params();
  if (!params) return unexpected(params.error());
  const uint32_t cset_id = (*params)->cset_id;
  if (auto c = hcutils::cleanup_hcache(hctype, cset_id); !c) return unexpected(std::move(c).error());
  auto made = hcutils::create_hc_manager(ctx_->runtime(), hctype, cset_id, *ctx_);
  if (!made) return unexpected(made.error().to_syncer());
  return std::move(*made);
}

// ---------------------------------------------------------------- init_hcm

boost::asio::awaitable<BackupInner::UnitResult> BackupInner::init_hcm(HCacheType hctype) {
  auto claim = HcSetupClaim::take(*this);
  if (!claim) co_return unexpected(refuse_setup());
  VLOG_INFO(kTarget).message("In init_hcm for hcache creation").field("op", "init_hcm");

  auto make = init_hc_manager(hctype);
  auto setup = co_await std::move(make);
  if (!setup) co_return unexpected(std::move(setup).error());
  const uint64_t generation = setup->generation;
  hc::SharedManager hcm = std::move(setup->hcm);

  auto load = hcutils::init_map_ckpt(ctx_, hctype, kMapCkptSaveEvery, generation, setup->resync_needed);
  auto ck = co_await std::move(load);
  if (setup->resync_needed) {
    VLOG_INFO(kTarget)
        .field("op", "init_hcm")
        .field("status", "hc download needed, cleaning up hc and creating new hcm");
    hcm.reset();
    auto fresh = reinit_hcm(hctype);
    if (!fresh) {
      VLOG_ERROR(kTarget)
          .field("op", "init_hcm")
          .field("status", "Failed to reinit hcm")
          .field("err", infra::logger::Display{fresh.error().debug()});
      co_return unexpected(std::move(fresh).error());
    }
    hcm = std::move(*fresh);
    auto download = hcutils::download_hc(ctx_, hcm, ck.ckpt, std::nullopt, std::nullopt, std::string(),
                                         rebuild_lister());
    auto dl = co_await std::move(download);
    if (!dl) co_return dl;
  }
  auto end = ck.ckpt->end();
  if (auto e = co_await std::move(end)) co_return unexpected(std::move(*e));
  auto raise = hcutils::increment_hc_generation(ctx_, hcm, generation);
  if (auto r = co_await std::move(raise); !r) co_return r;
  co_return set_hc_manager(std::move(hcm));
}

// ---------------------------------------------------------------- init_map

boost::asio::awaitable<Expected<InitMapAnswer, Error>> BackupInner::init_map(std::shared_ptr<BackupInner> self,
                                                                             HCacheType hctype,
                                                                             std::vector<std::string> include_attrs,
                                                                             bool force_smap_download) {
  auto claim = HcSetupClaim::take(*self);
  if (!claim) co_return unexpected(refuse_setup());
  VLOG_INFO(kTarget)
      .field("op", "init_map")
      .field("status", "start")
      .field("force_smap_download", force_smap_download)
      .field("include_attrs_len", static_cast<uint64_t>(include_attrs.size()));
  auto [tx, rx] = infra::sync::mpsc::channel<hcutils::SmapMsg>(hcutils::kSmapQueue);

  auto make = self->init_hc_manager(hctype);
  auto setup = co_await std::move(make);
  if (!setup) co_return unexpected(std::move(setup).error());
  std::shared_ptr<context::Context> ctx = self->ctx_;
  hc::SharedManager hcm = std::move(setup->hcm);
  bool hc_download_needed = setup->resync_needed;
  const uint64_t generation_id = setup->generation;

  auto load = hcutils::init_map_ckpt(ctx, hctype, kMapCkptSaveEvery, generation_id, hc_download_needed);
  auto ck = co_await std::move(load);
  std::string resume_cookie = std::move(ck.cookie);
  const bool valid_ckpt = ck.valid;
  const bool cloud = hctype.kind == HCacheType::Kind::CloudSQLite;

  bool drop_map = false, smap_download_needed = false;
  if (force_smap_download) {
    smap_download_needed = drop_map = true;
    resume_cookie.clear();
    if (cloud) hc_download_needed = true;
  } else if (hc_download_needed) {
    // A valid checkpoint resumes the download, except for the cloud kind, whose cache
    // cannot resume.
    if (!valid_ckpt || cloud) {
      drop_map = true;
      resume_cookie.clear();
    }
  } else if (valid_ckpt) {
    smap_download_needed = true;  // the interrupted state-map download resumes
  } else {
    auto read = hcutils::get_quennar_smap_rebuild_inprogress(ctx);
    auto inprogress = co_await std::move(read);
    if (!inprogress) co_return unexpected(std::move(inprogress).error());
    if (*inprogress) smap_download_needed = drop_map = true;
  }
  VLOG_INFO(kTarget)
      .field("op", "init_map")
      .field("drop_map", drop_map)
      .field("hc_download_needed", hc_download_needed)
      .field("smap_download_needed", smap_download_needed)
      .field("resume_cookie", resume_cookie)
      .field("valid_ckpt", valid_ckpt)
      .field("generation_id", generation_id);

  if (hc_download_needed && resume_cookie.empty()) {
    VLOG_INFO(kTarget)
        .field("op", "init_map")
        .field("status", "hc_download_needed and resume_cookie is empty, cleaning up hc and creating new hcm");
    hcm.reset();
    auto fresh = self->reinit_hcm(hctype);
    if (!fresh) {
      VLOG_ERROR(kTarget)
          .field("op", "init_map")
          .field("status", "Failed to reinit hcm")
          .field("err", infra::logger::Display{fresh.error().debug()});
      co_return unexpected(std::move(fresh).error());
    }
    hcm = std::move(*fresh);
  }

  hcutils::InitMapSession session;
  std::weak_ptr<BackupInner> weak = self;
  session.set_hc_manager = [weak](hc::SharedManager m) -> Expected<Unit, Error> {
    auto s = weak.lock();
    if (!s) return unexpected(Error(Tag::HCacheNotInitialized));
    return s->set_hc_manager(std::move(m));
  };
  session.update_resync = [weak](std::string stage) -> boost::asio::awaitable<Expected<Unit, Error>> {
    auto s = weak.lock();
    if (!s) co_return Unit{};
    auto op = s->update_resync(std::move(stage));
    co_return co_await std::move(op);
  };
  hcutils::InitMapArgs args{.ctx = ctx,
                            .session = std::move(session),
                            .hcm = std::move(hcm),
                            .ckpt = std::move(ck.ckpt),
                            .tx = std::move(tx),
                            .hc_download_needed = hc_download_needed,
                            .smap_download_needed = smap_download_needed,
                            .cookie = std::move(resume_cookie),
                            .generation_id = generation_id,
                            .include_attrs = std::move(include_attrs),
                            .lister = rebuild_lister()};
  (void)ctx->runtime().spawn(run_init_map(std::move(args), self, std::move(*claim)));
  co_return InitMapAnswer{std::move(rx), drop_map};
}

// ---------------------------------------------------------------- per-file cache

boost::asio::awaitable<std::string> BackupInner::get_hcache_file_name(std::string path) {
  auto name = hcutils::get_hcache_file_name(ctx_, std::move(path));
  co_return co_await std::move(name);
}

boost::asio::awaitable<Expected<std::string, Error>> BackupInner::rebuild_file_hc(std::string path) {
  auto hcm = hc_manager();
  if (!hcm) {
    Error e(Tag::HCacheNotInitialized);
    VLOG_ERROR(kTarget)
        .message("path=" + infra::debugfmt::quoted(path) + ". error=" + e.debug())
        .field("op", "rebuild_file_hc");
    co_return unexpected(std::move(e));
  }
  auto rebuild = hcutils::rebuild_hcache_for_file(ctx_, std::move(*hcm), path, rebuild_lister());
  auto r = co_await std::move(rebuild);
  if (!r) co_return unexpected(std::move(r).error());
  auto name = hcutils::get_hcache_file_name(ctx_, std::move(path));
  co_return co_await std::move(name);
}

}  // namespace syncer::bkp::backup
