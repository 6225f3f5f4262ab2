#include "folderstataggregator/fsa.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "svctest/capturing_logger.h"
#include "svctest/temp_dir.h"

namespace folderstataggregator {
namespace {

namespace stdfs = std::filesystem;
using folderstatsaggregation::spec::Params;

// A statistics source that answers what the test scripts, once the test
// lets it.
class ScriptedSource : public folderstatsaggregation::spec::FolderStatsAggregator {
 public:
  explicit ScriptedSource(kit::Result<types::FsetStats> answer) : answer_(std::move(answer)) {}
  kit::Result<types::FsetStats> FolderStats() override {
    calls.push_back("FolderStats");
    gate_.wait();
    return answer_;
  }
  kit::Result<types::FsetStats> SmapStats() override {
    calls.push_back("SmapStats");
    gate_.wait();
    return answer_;
  }
  void Release() { open_.set_value(); }
  std::vector<std::string> calls;

 private:
  kit::Result<types::FsetStats> answer_;
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
};

class FsaTest : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    stdfs::create_directories(P("src/d"));
    Write("src/a.txt", "hello");
    Write("src/d/b.bin", std::string(1000, 'b'));
    saved_ = newStatsSource;
    newStatsSource = [this](const Params& p) -> kit::Result<std::shared_ptr<folderstatsaggregation::spec::FolderStatsAggregator>> {
      params_.push_back(p);
      if (sourceError_) return sourceError_;
      auto s = std::make_shared<ScriptedSource>(next_);
      sources_.push_back(s);
      return std::shared_ptr<folderstatsaggregation::spec::FolderStatsAggregator>(s);
    };
  }
  void TearDown() override {
    for (auto& s : sources_) {
      if (!released_.count(s.get())) s->Release();
    }
    agg_->waitTasks();
    newStatsSource = saved_;
    TempDirTest::TearDown();
  }

  spec::StartAggregationParameters Start(const std::string& name, bool estimate) {
    spec::StartAggregationParameters p;
    p.Logger = log_;
    p.Fset.Name = name;
    p.Fset.SourcePath = P("src");
    p.Fset.IOPath = P("src");
    p.Fset.DestPath = "/" + name;
    p.ConfigDirPath = P("cfg");
    p.UseEstimate = estimate;
    p.Mlogger = logger::NewMissedFileLogger(P("logs"), "missed.log", logger::kAggregationLog, {});
    p.MimeConfig.MagicDBPath = "/usr/lib/file";
    p.ScanWorkerCount = 3;
    return p;
  }
  void Release(size_t i) {
    released_.insert(sources_.at(i).get());
    sources_.at(i)->Release();
  }

  std::shared_ptr<svctest::CapturingLogger> log_ = std::make_shared<svctest::CapturingLogger>();
  std::shared_ptr<fsa> agg_ = std::static_pointer_cast<fsa>(New());
  NewStatsSourceFunc saved_;
  std::vector<Params> params_;
  std::vector<std::shared_ptr<ScriptedSource>> sources_;
  std::set<ScriptedSource*> released_;
  kit::Result<types::FsetStats> next_ = types::FsetStats{2, 1, 0, 1005};
  kit::Error sourceError_;
};

TEST_F(FsaTest, NothingRecordedYet) {
  for (auto r : {agg_->GetFolderStatsFromEstimation(), agg_->GetFolderStatsFromSmap()}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "Folders stats are not in progress");
  }
}

TEST_F(FsaTest, EstimatingUntilTheSourceAnswers) {
  auto r = agg_->StartAggregation(Start("one", true));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->FsetName, "one");
  auto now = agg_->GetFolderStatsFromEstimation();
  ASSERT_TRUE(now.ok());
  ASSERT_EQ(now->size(), 1u);
  EXPECT_TRUE((*now)[0].Estimating);
  EXPECT_EQ((*now)[0].FsetStat.FileCount, 0u);
  EXPECT_FALSE(agg_->GetFolderStatsFromSmap().ok());  // the other kind stays empty

  Release(0);
  agg_->waitTasks();
  now = agg_->GetFolderStatsFromEstimation();
  ASSERT_TRUE(now.ok());
  const auto& s = (*now)[0];
  EXPECT_FALSE(s.Estimating);
  EXPECT_EQ(s.FsetName, "one");
  EXPECT_EQ(s.FsetStat.FileCount, 2u);
  EXPECT_EQ(s.FsetStat.FolderCount, 1u);
  EXPECT_EQ(s.FsetStat.FileSize, 1005u);
  EXPECT_EQ(sources_[0]->calls, std::vector<std::string>{"FolderStats"});

  // The source gets the walk's settings.
  const Params& p = params_[0];
  EXPECT_TRUE(p.SupportEncrypted);
  EXPECT_EQ(p.BackupSpecialFiles, types::SpecialFileType::KeepAll);
  EXPECT_TRUE(p.SkipEmptyDir);
  EXPECT_FALSE(p.SkipLargeFiles);
  EXPECT_EQ(p.LargeFileSize, 0u);
  EXPECT_EQ(p.MaxAllowedPathLength, 8000u);
  EXPECT_EQ(p.ScanWorkersCount, 3u);
  EXPECT_EQ(p.ConfigDirPath, P("cfg"));
  EXPECT_NE(p.MimeDetector, nullptr);
  EXPECT_NE(p.FilterHandle, nullptr);
  EXPECT_NE(p.MetaIO, nullptr);
  EXPECT_NE(p.ProgressLogger, nullptr);
}

TEST_F(FsaTest, EstimationsReplaceAndStateMapCountsAccumulate) {
  ASSERT_TRUE(agg_->StartAggregation(Start("one", true)).ok());
  next_ = types::FsetStats{7, 0, 0, 0};
  ASSERT_TRUE(agg_->StartAggregation(Start("one", true)).ok());
  ASSERT_TRUE(agg_->StartAggregation(Start("one", false)).ok());
  ASSERT_TRUE(agg_->StartAggregation(Start("one", false)).ok());
  for (size_t i = 0; i < sources_.size(); ++i) Release(i);
  agg_->waitTasks();
  auto est = agg_->GetFolderStatsFromEstimation();
  ASSERT_TRUE(est.ok());
  ASSERT_EQ(est->size(), 1u);
  EXPECT_EQ((*est)[0].FsetStat.FileCount, 7u);  // the later one
  auto smap = agg_->GetFolderStatsFromSmap();
  ASSERT_TRUE(smap.ok());
  EXPECT_EQ(smap->size(), 2u);
  EXPECT_EQ(sources_[2]->calls, std::vector<std::string>{"SmapStats"});
}

TEST_F(FsaTest, StartFailuresRecordNothing) {
  auto noLog = Start("one", true);
  noLog.Mlogger = nullptr;
  auto badFilter = Start("one", true);
  badFilter.Fset.BackupContents.IncludeTypes = {"(a"};
  struct Case {
    const char* name;
    spec::StartAggregationParameters p;
    std::string want;
  } cases[] = {
      {"no missed-file log", noLog, "missed file logger can't be nil"},
      {"filter", badFilter, "failed to create filter handle needed for folder aggregation: "},
  };
  for (const auto& c : cases) {
    auto r = agg_->StartAggregation(c.p);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Text();
  }
  EXPECT_TRUE(log_->Contains("Failed to create filter object handle"));

  sourceError_ = kit::New("logger cannot be nil");
  auto r = agg_->StartAggregation(Start("one", true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "logger cannot be nil");
  EXPECT_TRUE(log_->Contains("Failed to create FSA object handle"));
  EXPECT_FALSE(agg_->GetFolderStatsFromEstimation().ok());
}

TEST_F(FsaTest, FailingSourceEndsWithZeroFigures) {
  next_ = kit::New("failed to get stats due to estimate error: boom");
  auto p = Start("one", true);
  p.MimeConfig.MagicDBPath = P("no-such-db");  // runs without MIME detection
  ASSERT_TRUE(agg_->StartAggregation(p).ok());
  EXPECT_TRUE(log_->Contains("Failed to get magic mime library"));
  EXPECT_EQ(params_[0].MimeDetector, nullptr);
  Release(0);
  agg_->waitTasks();
  auto est = agg_->GetFolderStatsFromEstimation();
  ASSERT_TRUE(est.ok());
  EXPECT_FALSE((*est)[0].Estimating);
  EXPECT_EQ((*est)[0].FsetStat.FileCount, 0u);
  EXPECT_TRUE(log_->Contains("Failed to calculate folder stats"));
}

TEST_F(FsaTest, RealEstimateOverASmallTree) {
  newStatsSource = saved_;
  stdfs::create_directories(P("cfg"));  // the walk keeps its scratch stores there
  ASSERT_EQ(::mkfifo(P("src/d/pipe").c_str(), 0600), 0);
  stdfs::create_directories(P("src/empty"));
  ASSERT_TRUE(agg_->StartAggregation(Start("real", true)).ok());
  agg_->waitTasks();
  auto est = agg_->GetFolderStatsFromEstimation();
  ASSERT_TRUE(est.ok());
  const auto& s = (*est)[0];
  EXPECT_FALSE(s.Estimating);
  EXPECT_EQ(s.FsetStat.FileCount, 2u);
  EXPECT_EQ(s.FsetStat.FileSize, 1005u);
  EXPECT_EQ(s.FsetStat.SpecialFileCount, 1u);
  EXPECT_EQ(s.FsetStat.FolderCount, 2u);  // the root and "d"; the empty folder is skipped
  EXPECT_FALSE(log_->Contains("Failed to calculate folder stats")) << ::testing::PrintToString(log_->Texts());
}

TEST_F(FsaTest, ASetNameOutsideItsFolderCountsNothing) {
  newStatsSource = saved_;
  stdfs::create_directories(P("cfg"));
  auto before = std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator());
  ASSERT_TRUE(agg_->StartAggregation(Start("../escape", true)).ok());
  agg_->waitTasks();
  auto est = agg_->GetFolderStatsFromEstimation();
  ASSERT_TRUE(est.ok());
  EXPECT_FALSE((*est)[0].Estimating);
  EXPECT_EQ((*est)[0].FsetStat.FileCount, 0u);
  EXPECT_TRUE(log_->Contains("invalid store file name")) << ::testing::PrintToString(log_->Texts());
  // Nothing was written beside the configuration folder.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), before);
}

}  // namespace
}  // namespace folderstataggregator
