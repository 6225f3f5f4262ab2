// The stage table of this build, one row per stage in start order.

#include "syncer/bkp/kw_commit/kw_commit_stage.h"
#include "syncer/bkp/kw_compression/kw_compression_stage.h"
#include "syncer/bkp/kw_upload/kw_upload_stage.h"
#include "syncer/bkp/kw_upload_info/kw_upload_info_stage.h"
#include "syncer/bkp/pipe/comp.h"
#include "syncer/bkp/pipe/fallback_upload.h"
#include "syncer/bkp/pipe/fetch_url.h"
#include "syncer/bkp/pipe/hc_commit.h"
#include "syncer/bkp/pipe/hc_delete.h"
#include "syncer/bkp/pipe/hc_special.h"
#include "syncer/bkp/pipe/hcache.h"
#include "syncer/bkp/pipe/objcommit.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/bkp/pipe/objstart.h"
#include "syncer/bkp/pipe/upload.h"
#include "syncer/bkp/pipe/upload_special.h"

namespace syncer::bkp::pipe::pipeline {

namespace {

infra::Expected<infra::Unit, error::Error> start_upload_special(StageStart a) {
  auto tx = upload_special::UploadSpecialStage::start(std::move(a.ctx), std::move(a.guard));
  if (!tx) return infra::unexpected(tx.error());
  a.wiring.special_upload = std::move(*tx);
  return infra::Unit{};
}

infra::Expected<infra::Unit, error::Error> start_hc_special(StageStart a) {
  if (!a.wiring.special_upload) return infra::unexpected(error::Error::unknown("HCSpecialStage needs the upload queue"));
  auto tx = hc_special::HCSpecialStage::start(std::move(a.ctx), std::move(a.guard), *a.wiring.special_upload);
  if (!tx) return infra::unexpected(tx.error());
  a.wiring.special = std::move(*tx);
  return infra::Unit{};
}

}  // namespace

const StageTable& production_stage_table() {
  static const StageTable table{{
      kw_commit::kw_commit_stage::KWCommitStage::start_stage,
      kw_upload::kw_upload_stage::KWUploadStage::start_stage,
      kw_compression::kw_compression_stage::KWCompStage::start_stage,
      kw_upload_info::kw_upload_info_stage::KWUploadInfoStage::start_stage,
      hc_commit::HCCommitStage::start_stage,
      objcommit::ObjCommitStage::start_stage,
      fallback_upload::FallbackUploadStage::start_stage,
      upload::UploadStage::start_stage,
      fetch_url::FetchUrlStage::start_stage,
      comp::CompStage::start_stage,
      objstart::ObjStartStage::start_stage,
      hcache::HCStage::start_stage,
      hc_delete::HCDeleteStage::start_stage,
      start_upload_special,                // pipe::upload_special::UploadSpecialStage::start
      start_hc_special,                    // pipe::hc_special::HCSpecialStage::start
  }};
  return table;
}

}  // namespace syncer::bkp::pipe::pipeline
