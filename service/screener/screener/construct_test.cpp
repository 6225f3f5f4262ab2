#include <gtest/gtest.h>

#include "metaio/handlers.h"
#include "screener/test_fixture.h"

namespace screener::testing {
namespace {

class ForceResyncStub : public metaio::IForceResyncHandler {
 public:
  kit::Result<std::shared_ptr<metaio::IPathResyncItr>> GetIterator() override { return kit::New("unused"); }
};

class ChangeListStub : public metaio::IChangeListHandler {
 public:
  kit::Result<std::shared_ptr<metaio::IChangeListItr>> GetIterator() override { return kit::New("unused"); }
  kit::Result<kit::Bytes> GetPostWalkJournalState() override { return kit::Bytes(); }
  kit::Result<kit::Bytes> GetPreWalkJournalState() override { return kit::Bytes(); }
  kit::Result<std::shared_ptr<metaio::IChangeListValidator>> Init(types::Fset, const kit::Bytes&, bool) override {
    return kit::New("unused");
  }
};

// The real handler, also accepting walks by file id (which the local disk
// cannot do), so construction gets as far as the state map.
class IDWalkMeta : public metaio::refMetaIoHandler {
 public:
  kit::Error SetWalkType(types::WalkType) override { return nullptr; }
};

using ScreenerConstruct = ScreenerTest;

TEST_F(ScreenerConstruct, RefusesIncompleteParameters) {
  struct Case {
    const char* name;
    std::function<void(spec::Params&)> change;
    bool setDeleted;
    std::string want;  // empty: accepted
  } cases[] = {
      {"no set", [](spec::Params& p) { p.Fset = nullptr; p.Logger = nullptr; }, false, "fset can not be nil"},
      {"live set without handlers",
       [](spec::Params& p) { p.MLogger = nullptr; p.MetaHandle = nullptr; p.FilterHandle = nullptr; }, false,
       "invalid screener param arguments:\nmLogger can not be nil,\nmetaHandle can not be nil,\nfilter can not be nil"},
      {"deleted set without handlers",
       [](spec::Params& p) { p.MLogger = nullptr; p.MetaHandle = nullptr; p.FilterHandle = nullptr; }, true, ""},
      {"two missing", [](spec::Params& p) { p.SnapInfo = nullptr; p.Logger = nullptr; }, false,
       "invalid screener param arguments:\nsnapInfo can not be nil,\nlogger can not be nil"},
      {"progress and force resync",
       [](spec::Params& p) { p.ProgressLogger = nullptr; p.ForceResyncHandle = std::make_shared<ForceResyncStub>(); },
       false,
       "invalid screener param arguments:\nprogressLogger can not be nil,\nfor force resync ChangeListHandle can not "
       "be nil"},
  };
  for (const auto& c : cases) {
    deleted = c.setDeleted;
    auto p = BaseParams();
    c.change(p);
    auto e = validateParams(&p);
    EXPECT_EQ(e.Text(), c.want) << c.name;
  }
  EXPECT_EQ(validateParams(nullptr).Text(), "screener params can not be nil");
  spec::Params bad = BaseParams();
  bad.Logger = nullptr;
  auto r = getScreenerObj(&bad, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid screener param arguments:\nlogger can not be nil");
}

TEST_F(ScreenerConstruct, WritesDefaultsBack) {
  auto p = BaseParams();
  p.BatchTime = -std::chrono::seconds(5);
  Build(p);
  EXPECT_EQ(params.BatchTime, std::chrono::seconds(2));
  EXPECT_EQ(params.BatchSize, 200u);
  EXPECT_EQ(params.ScanWorkersCount, 75u);
  EXPECT_EQ(params.SourceLookupWorkerCount, 1u);
  EXPECT_EQ(w->itemCh.Cap(), 400u);
  EXPECT_EQ(w->dirCh.Cap(), 150u);
  EXPECT_EQ(w->dirItemCh.Cap(), 150u);
  EXPECT_EQ(s->itemListCh.Cap(), 10u);
  EXPECT_EQ(w->batchTime, std::chrono::seconds(2));
  EXPECT_FALSE(s->pauser->IsPaused());
  EXPECT_EQ(s->estimator->itemCh.Cap(), 400u);
  EXPECT_EQ(s->estimator->screener, s.get());
  EXPECT_TRUE(std::filesystem::exists(P("cfg/set1-smap.db")));
}

TEST_F(ScreenerConstruct, FileIDsRequiredExactlyForIDWalk) {
  {
    std::shared_ptr<fset::spec::Fset> m;
    ASSERT_FALSE(fset::New(log, {P("cfg"), "set1", 4, progress, false}, &m));
    fset::spec::Entry e;
    e.Path = "a";
    e.Type = types::ObjType::RegularFile;
    ASSERT_FALSE(m->Insert({e}));
    m->Close();
  }
  auto meta = std::make_shared<IDWalkMeta>();
  meta->fs = std::make_shared<linuxfs::LinuxFS>();
  meta->fset = std::make_shared<types::Fset>(set);

  auto p = BaseParams();
  p.MetaHandle = meta;
  Build(p);  // path walk: the row without file id is fine
  EXPECT_TRUE(smap->IsValid());
  EXPECT_TRUE(Row("a").has_value());
  s.reset();
  smap->Close();

  p = BaseParams();
  p.MetaHandle = meta;
  p.WalkType = types::WalkType::IDWalk;
  Build(p);  // walk by file id: such a map is corrupt and made anew
  EXPECT_FALSE(smap->IsValid());
  EXPECT_FALSE(Row("a").has_value());
}

TEST_F(ScreenerConstruct, StepFailuresNameTheirStep) {
  auto p = BaseParams();
  p.WalkType = types::WalkType::IDWalk;  // the local disk refuses it
  auto r = getScreenerObj(&p, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "failed to set walk type on metaIO handle: invalid walk type '2' found");

  p = BaseParams();
  p.ChangeListHandle = std::make_shared<ChangeListStub>();
  p.ProcessParent = true;
  r = getScreenerObj(&p, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "failed to create walker instance: walkerDirLookupCache cannot be nil");

  p.WalkerDirLookupCache = utils::NewLookupCache(0);
  r = getScreenerObj(&p, false);
  EXPECT_TRUE(r.ok());  // no estimate, no estimator cache needed
  r = {kit::New("x")};

  p.UseEstimate = true;
  r = getScreenerObj(&p, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "failed to create estimator instance: estimatorDirLookupCache cannot be nil");

  p = BaseParams();
  p.ConfigDirPath = P("no/such/folder");
  r = getScreenerObj(&p, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("error from smap initialization: ", 0), 0u) << r.error().Text();
}

TEST_F(ScreenerConstruct, ChangedSourceGivesTheEstimateAnEmptyMap) {
  sourceChanged = true;
  auto p = BaseParams();
  p.ForceDeleteOnSourcePathChange = true;
  p.UseEstimate = true;
  Build(p);
  fset::spec::Entry e;
  e.Path = "a";
  e.Type = types::ObjType::RegularFile;
  e.FileID = "f";
  ASSERT_FALSE(smap->Insert({e}));

  ASSERT_NE(s->estimateRecord, nullptr);
  refScreener* est = s->estimateRecord.get();
  EXPECT_EQ(s->estimator->screener, est);
  EXPECT_EQ(est->estimator, s->estimator);
  EXPECT_EQ(est->walker, nullptr);
  EXPECT_EQ(est->itemListCh, s->itemListCh);
  EXPECT_EQ(est->pauser, s->pauser);
  EXPECT_EQ(est->estimateEndWg, s->estimateEndWg);
  EXPECT_EQ(s->estimateEndWg->Count(), 1);
  // The walk proper compares with the stored row; the estimate sees nothing.
  std::optional<fset::spec::Entry> got;
  ASSERT_FALSE(s->smap->GetObjectByPath("a", &got));
  EXPECT_TRUE(got.has_value());
  ASSERT_FALSE(est->smap->GetObjectByPath("a", &got));
  EXPECT_FALSE(got.has_value());
  // An abort raised by the estimate walk reaches that walk.
  est->abortScreenerWithErr(kit::New("estimate failed"));
  EXPECT_TRUE(s->estimator->aborted());
  EXPECT_FALSE(w->aborted());
  EXPECT_EQ(est->GetError().Text(), "estimate failed");
  EXPECT_FALSE(s->GetError());

  // Without the switch both walks share the record.
  s.reset();
  smap->Close();
  p = BaseParams();
  p.UseEstimate = true;
  Build(p);
  EXPECT_EQ(s->estimateRecord, nullptr);
  EXPECT_EQ(s->estimator->screener, s.get());
}

}  // namespace
}  // namespace screener::testing
