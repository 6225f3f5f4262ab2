// A cloud hash-cache job end to end on the S3 emulator: construction reads
// the VZ_* settings and makes the S3 copy, then the dirty files are rebuilt
// by the engine (fake libvelmar) and uploaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "awsdl/s3client.h"
#include "backup/backup.h"
#include "control.h"
#include "kit/json.h"
#include "svctest/capturing_logger.h"
#include "svctest/temp_dir.h"

namespace {

using ::testing::IsEmpty;

class Progress : public spec::ProgressLog {
 public:
  void Log(const std::string&) override {}
};

struct Moto {
  std::string endpoint, key, secret, why;
};

Moto ReadMoto() {
  Moto m;
  const char* st = std::getenv("S3EMU_STATE");
  std::ifstream in(st ? st : "");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  kit::json::Value v;
  if (text.empty() || kit::json::Unmarshal(text, v)) {
    m.why = "no emulator state (run through ctest)";
    return m;
  }
  if (!v["skip"].AsString().empty()) {
    m.why = v["skip"].AsString();
    return m;
  }
  const auto& p = v["servers"]["plain"];
  m.endpoint = p["endpoint"].AsString();
  m.key = p["key"].AsString();
  m.secret = p["secret"].AsString();
  return m;
}

class CloudJob : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    moto_ = ReadMoto();
    if (moto_.endpoint.empty()) GTEST_SKIP() << "moto is not running: " << moto_.why;
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
    before_ = fakevelmar::leaks();
    fakevelmar::script_start_snapshot({"snap-1", "SHA-1", "off", "done", false});
    fakevelmar::set_max_small_attr_size(512);
    bucket_ = "hcjob-" + std::to_string(::getpid());
    awsdl::S3Config c;
    c.Endpoint = moto_.endpoint;
    c.Region = "us-east-1";
    c.Creds = [k = moto_.key, s = moto_.secret]() -> kit::Result<awsdl::Credentials> {
      return awsdl::Credentials{k, s, ""};
    };
    client_ = std::make_shared<awsdl::S3Client>(c);
    ASSERT_FALSE(client_->CreateBucket(bucket_));
    for (auto [k, v] : std::initializer_list<std::pair<const char*, std::string>>{
             {"AWS_ACCESS_KEY_ID", moto_.key}, {"AWS_SECRET_ACCESS_KEY", moto_.secret}, {"AWS_REGION", "us-east-1"},
             {"AWS_EC2_METADATA_DISABLED", "true"}, {"AWS_CONFIG_FILE", "/dev/null"},
             {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}, {"AWS_ENDPOINT_URL_S3", moto_.endpoint},
             {"VZ_CLOUD_VENDOR", "aws"}, {"VZ_BUCKET_NAME", bucket_}, {"VZ_CLOUD_SYNC_MAX_ATTEMPTS", "2"},
             {"VZ_CLOUD_SYNC_MAX_BACKOFF", "1"}}) {
      ::setenv(k, v.c_str(), 1);
    }
    ::unsetenv("AWS_SESSION_TOKEN");
  }
  void TearDown() override {
    if (!moto_.endpoint.empty()) {
      EXPECT_THAT(fakevelmar::reports(), IsEmpty());
      EXPECT_EQ(fakevelmar::leaks(), before_);
      fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
    }
    TempDirTest::TearDown();
  }

  Moto moto_;
  std::string bucket_;
  std::shared_ptr<awsdl::S3Client> client_;
  std::vector<std::string> before_;
};

TEST_F(CloudJob, ConstructsOnS3AndRebuildsTheDirtyFiles) {
  auto log = std::make_shared<svctest::CapturingLogger>();
  backup::Params p;
  p.Host = "https://127.0.0.1:1";
  p.CSetID = 3;
  p.StorageID = 7;
  p.TenantID = "t";
  p.SessionID = "s";
  p.RefreshToken = "r";
  p.StdoutLogger = true;
  p.JobID = 1;
  p.MemLimit = 128;
  p.WorkloadType = spec::WorkloadEndPoint;
  p.Logger = log;
  p.ProgressLogger = std::make_shared<Progress>();
  p.IOThreads = 1;
  p.BlockingThreads = 2;
  p.LocalStateParams.HCacheType = spec::CloudSQLiteHC;
  p.LocalStateParams.HCacheConfigDir = P("work");

  auto j = backup::NewBackupJob(p);
  ASSERT_TRUE(j.ok()) << j.error().Text();
  auto* job = dynamic_cast<backup::backupJob*>(j->get());
  ASSERT_NE(job->hcSyncer, nullptr);
  EXPECT_EQ(p.ConfigDirPath, P("work"));
  EXPECT_TRUE(log->Contains("Creating aws config"));

  // Two files went dirty in an earlier job; one source has gone since.
  Write("src.db", "old");
  ASSERT_FALSE(job->hcSyncer->Get("/data/file", "file.db", P("work")));
  ASSERT_FALSE(job->hcSyncer->Get("/data/gone", "gone.db", P("work")));
  ASSERT_FALSE(job->hcSyncer->Get("prop.db", "prop.db", P("work")));
  fakevelmar::script_rebuild_file_hc("/data/file", {"file.db", std::nullopt});
  fakevelmar::script_rebuild_file_hc("/data/gone", {"", fakevelmar::EngineError{100044, "path not found", false}});
  Write("work/file.db", "rebuilt hash cache");  // what the engine writes in the work folder

  ASSERT_FALSE(job->rebuildHCFiles());
  auto left = job->hcSyncer->ListFilesToRebuild();
  ASSERT_TRUE(left.ok()) << left.error().Text();
  EXPECT_THAT(*left, ::testing::UnorderedElementsAre("/data/gone", "prop.db"));
  auto obj = client_->GetObject(bucket_, "7/3/hc/hcache/file.db", 1 << 20);
  ASSERT_TRUE(obj.ok()) << obj.error().Text();
  EXPECT_EQ(*obj, "rebuilt hash cache");
  EXPECT_FALSE((*j)->EndAndClose(4));
  EXPECT_FALSE(std::filesystem::exists(P("work")));  // the work folder goes with the job
}

}  // namespace
