// The folder-view routes over the real listing, state-map reader and
// aggregator (a capturing aggregator where the parameter table is checked).
#include "restserver/folder_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "dataplanewg/dataplanewg.h"
#include "dbconnpool/test_support.h"
#include "folderstataggregator/fsa.h"
#include "restserver/restserver.h"
#include "restserver/test_logger.h"
#include "security/gcm.h"
#include "smap/fset.h"
#include "svctest/temp_dir.h"

namespace restserver {
namespace {

using ::testing::HasSubstr;
namespace stdfs = std::filesystem;

constexpr char kSecret[] = "s3cret-of-the-service";

// Keeps what it was asked to start; answers nothing.
class CapturingAggregator : public folderstataggregator::spec::FolderStatsAggregator {
 public:
  kit::Result<std::vector<folderstataggregator::spec::FSAStatus>> GetFolderStatsFromEstimation() override {
    return kit::New("Folders stats are not in progress");
  }
  kit::Result<std::vector<folderstataggregator::spec::FSAStatus>> GetFolderStatsFromSmap() override {
    return kit::New("Folders stats are not in progress");
  }
  kit::Result<folderstataggregator::spec::AggregationResponse> StartAggregation(
      const folderstataggregator::spec::StartAggregationParameters& p) override {
    started.push_back(p);
    return folderstataggregator::spec::AggregationResponse{p.Fset.Name};
  }
  std::vector<folderstataggregator::spec::StartAggregationParameters> started;
};

class FolderRoutesTest : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    stdfs::create_directories(P("src/docs"));
    stdfs::create_directories(P("cfg/smap"));
    Write("src/a.txt", "hello");
    saved_ = newFolderStatsAggregator;
    ASSERT_FALSE(server_.InitRestServer(log_, true, kSecret, "client-token"));
  }
  void TearDown() override {
    if (auto a = std::dynamic_pointer_cast<folderstataggregator::fsa>(server_.folderStatsAggregator())) {
      a->waitTasks();
    }
    newFolderStatsAggregator = saved_;
    TempDirTest::TearDown();
  }

  BufferedResponseWriter Call(const std::string& path, const std::string& body = "") {
    Request r;
    r.Method = "POST";
    r.Path = path;
    r.Body = body;
    r.Headers.emplace_back("auth-token", security::EncryptSecretGCM(kSecret, kSecret).value());
    BufferedResponseWriter w;
    server_.ServeRequest(w, r);
    return w;
  }
  std::string SetJSON(const std::string& name, const std::string& filter = "{}") {
    return R"({"name":")" + name + R"(","sourcePath":")" + P("src") + R"(","destPath":"d","backupFilters":)" +
           filter + "}";
  }
  void StoreMap(const std::string& set, int rows) {
    fset::spec::SmapFsetParams p;
    p.ConfigDirPath = P("cfg/smap");
    p.FsetName = set;
    p.ProgressLogger = std::make_shared<storetest::RecordingProgress>();
    std::shared_ptr<fset::spec::Fset> s;
    ASSERT_FALSE(fset::New(log_, p, &s));
    std::vector<fset::spec::Entry> es;
    for (int i = 0; i < rows; ++i) {
      fset::spec::Entry e;
      e.Path = "p" + std::to_string(1000 + i);
      e.Type = types::ObjType::RegularFile;
      es.push_back(e);
    }
    ASSERT_FALSE(s->Insert(es));
    s->Close();
  }
  std::string AggregationBody(const std::string& extra = "") {
    return R"({"config_db_dir_path":")" + P("cfg") + R"(","log_directory":")" + P("logs") +
           R"(","missed_file_logger_name":"missed.log","fset":)" + SetJSON("one") +
           R"(,"mimeConfig":{"magicDBPath":"/usr/lib/file"})" + extra + "}";
  }

  std::shared_ptr<testing::MemoryLogger> log_ = std::make_shared<testing::MemoryLogger>();
  RestServer server_;
  NewFolderStatsAggregatorFunc saved_;
};

TEST_F(FolderRoutesTest, CanTerminateFollowsTheRebuildCount) {
  auto w = Call("/canterminate");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"status\":true}\n");
  server_.dataplaneWG().Add(1);
  EXPECT_EQ(Call("/canterminate").body(), "{\"status\":false}\n");
  server_.dataplaneWG().Done();
  EXPECT_EQ(Call("/canterminate").body(), "{\"status\":true}\n");
}

TEST_F(FolderRoutesTest, ListFolderAndDirFilter) {
  auto w = Call("/listfolder", R"({"relative_path":"","fset":)" + SetJSON("one") + "}");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(w.body(), HasSubstr(R"({"name":"a.txt","is_dir":false,"is_hidden":false,"is_excluded":false,)"
                                  R"("is_path_excluded":true,"is_path_reparse_point":false})"));
  EXPECT_THAT(w.body(), HasSubstr(R"({"name":"docs","is_dir":true,)"));

  EXPECT_EQ(Call("/listfolder", R"({"relative_path":"none","fset":)" + SetJSON("one") + "}").body(),
            "{\"message\":[]}\n");
  EXPECT_EQ(Call("/listfolder", R"({"relative_path":"../..","fset":)" + SetJSON("one") + "}").body(),
            "{\"message\":[]}\n");

  auto d = Call("/dirfilter", R"({"fset_list":[)" + SetJSON("one") + "," + SetJSON("two") + "]}");
  ASSERT_EQ(d.status(), 200) << d.body();
  EXPECT_EQ(d.body(), R"({"message":[{"name":")" + P("src") + R"(","is_excluded":false},{"name":")" + P("src") +
                          R"(","is_excluded":false}]})" + "\n");
  EXPECT_EQ(Call("/dirfilter", R"({"fset_list":[]})").body(), "{\"message\":[]}\n");
}

TEST_F(FolderRoutesTest, BadBodiesAndFailures) {
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"/listfolder", "not json", 401, "failed to parse folder listing request"},
      {"/listsmap", "[1]", 401, "failed to parse folder listing request"},
      {"/dirfilter", R"({"fset_list":7})", 401, "failed to parse dir path filtering request"},
      {"/aggregation/start", "{", 401, "failed to parse aggregation request"},
      {"/listfolder",
       R"({"fset":)" + SetJSON("one", R"({"useMimeFilter":true})") + R"(,"mimeConfig":{"magicDBPath":")" +
           P("none") + "\"}}",
       401, "failed to initialize folder listing: magicmime.NewMagicPool failed"},
      {"/listsmap", R"({"fset":)" + SetJSON("absent") + R"(,"configDBDirPath":")" + P("cfg") + "\"}", 500,
       "smap doesn't exist for fset: absent"},
      {"/listsmap", R"({"fset":)" + SetJSON("../smap/x") + R"(,"configDBDirPath":")" + P("cfg") + "\"}", 500,
       "invalid store file name"},
  };
  for (const auto& c : cases) {
    auto w = Call(c.path, c.body);
    EXPECT_EQ(w.status(), c.status) << c.path << " " << w.body();
    EXPECT_THAT(w.body(), HasSubstr(c.text)) << c.path;
    EXPECT_THAT(w.body(), HasSubstr(c.status == 401 ? "\"errCode\":1002" : "\"errCode\":1000")) << c.path;
  }
}

TEST_F(FolderRoutesTest, ListSmapPagesWithACookie) {
  StoreMap("one", 120);
  const std::string body = R"({"fset":)" + SetJSON("one") + R"(,"configDBDirPath":")" + P("cfg") + "\"";
  auto first = Call("/listsmap", body + "}");
  ASSERT_EQ(first.status(), 200) << first.body();
  EXPECT_THAT(first.body(), HasSubstr(R"({"smapEntries":[{"path":"p1000"},)"));
  EXPECT_THAT(first.body(), HasSubstr(R"("cookie":"1"})"));
  auto second = Call("/listsmap", body + R"(,"smapListingCookie":"1"})");
  ASSERT_EQ(second.status(), 200);
  EXPECT_THAT(second.body(), HasSubstr(R"({"path":"p1119"}],"cookie":""})"));
  EXPECT_THAT(second.body(), Not(HasSubstr("p1099")));
}

TEST_F(FolderRoutesTest, AggregationRoutes) {
  struct Case {
    const char* path;
    std::string text;
  } before[] = {
      {"/aggregation/smap/stats",
       "folders stats aggregation for smap stats collection is not spawned or backup was not running"},
      {"/aggregation/estimation/stats", "folders stats aggregation is not spawned"},
  };
  for (const auto& c : before) {
    auto w = Call(c.path);
    EXPECT_EQ(w.status(), 401);
    EXPECT_THAT(w.body(), HasSubstr("\"errCode\":1002"));
    EXPECT_THAT(w.body(), HasSubstr(c.text));
  }

  auto start = Call("/aggregation/start", AggregationBody());
  ASSERT_EQ(start.status(), 200) << start.body();
  EXPECT_EQ(start.body(), "{\"message\":{\"folder_name\":\"one\"}}\n");
  auto agg = std::dynamic_pointer_cast<folderstataggregator::fsa>(server_.folderStatsAggregator());
  ASSERT_NE(agg, nullptr);
  agg->waitTasks();
  auto stats = Call("/aggregation/estimation/stats");
  ASSERT_EQ(stats.status(), 200) << stats.body();
  EXPECT_EQ(stats.body(), R"({"message":[{"fset_stat":{"file_count":1,"folder_count":1,"special_file_count":0,)"
                          R"("file_size":5},"fset_name":"one","estimating":false}]})"
                          "\n");
  auto smap = Call("/aggregation/smap/stats");
  EXPECT_EQ(smap.status(), 401);
  EXPECT_THAT(smap.body(), HasSubstr("failed to list folder stats for aggregations: Folders stats are not in progress"));
}

TEST_F(FolderRoutesTest, AggregationStartChecksAndParameters) {
  auto capturing = std::make_shared<CapturingAggregator>();
  newFolderStatsAggregator = [capturing] { return capturing; };
  struct Case {
    const char* name;
    std::string body;
  } refused[] = {
      {"log name climbs", R"({"log_directory":")" + P("logs") + R"(","missed_file_logger_name":"../x.log"})"},
      {"log name is a folder path", R"({"log_directory":")" + P("logs") + R"(","missed_file_logger_name":"a/b"})"},
      {"relative log folder", R"({"log_directory":"logs","missed_file_logger_name":"m.log"})"},
      {"no log name", R"({"log_directory":")" + P("logs") + "\"}"},
  };
  for (const auto& c : refused) {
    auto w = Call("/aggregation/start", c.body);
    EXPECT_EQ(w.status(), 401) << c.name;
    EXPECT_THAT(w.body(), HasSubstr("failed to start folder aggregation job")) << c.name;
  }
  EXPECT_TRUE(capturing->started.empty());

  auto on = Call("/aggregation/start",
                 AggregationBody(R"(,"networkPaths":["/Volumes/Share"],"networkPathExclusion":2,"scanWorkersCount":4)"));
  ASSERT_EQ(on.status(), 200) << on.body();
  auto off = Call("/aggregation/start", AggregationBody(R"(,"networkPaths":["/Volumes/Share"],"networkPathExclusion":1)"));
  ASSERT_EQ(off.status(), 200) << off.body();
  ASSERT_EQ(capturing->started.size(), 2u);
  const auto& a = capturing->started[0];
  EXPECT_TRUE(a.UseEstimate);
  EXPECT_EQ(a.ConfigDirPath, P("cfg") + "/smap");
  EXPECT_EQ(a.NetworkPathsToExclude, std::vector<std::string>{"/Volumes/Share"});
  EXPECT_TRUE(a.Fset.BackupContents.NetworkPathExclusion);
  EXPECT_EQ(a.ScanWorkerCount, 4u);
  EXPECT_NE(a.Mlogger, nullptr);
  EXPECT_EQ(a.Fset.DestPath, "/d");
  const auto& b = capturing->started[1];
  EXPECT_TRUE(b.NetworkPathsToExclude.empty());
  EXPECT_FALSE(b.Fset.BackupContents.NetworkPathExclusion);
}

}  // namespace
}  // namespace restserver
