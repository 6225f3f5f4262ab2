// The checkpoint's cloud copy of one restore run on the S3 emulator: the job
// reads the VZ_* settings and makes the S3 copy; the run fetches an earlier
// copy before the engine starts, uploads the local checkpoint every period
// on the test clock, and deletes the copy when it returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "awsdl/s3client.h"
#include "fs/linuxfs.h"
#include "kit/clock.h"
#include "restore/restore.h"
#include "svctest/capturing_logger.h"
#include "svctest/s3emu_state.h"
#include "svctest/scripted_engine.h"
#include "svctest/temp_dir.h"

namespace {

using namespace std::chrono_literals;

class Progress : public logger::ProgressLog {
 public:
  void Log(const std::string&) override {}
};

class Missed : public logger::MissedFileView {
 public:
  kit::Error Close() override { return nullptr; }
  kit::Error Log(const std::string&, const std::string&, const kit::Error&) override { return nullptr; }
  kit::Error Message(const std::string&) override { return nullptr; }
};

class RestoreCloudCopy : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    emu_ = svctest::ReadS3Emu();
    if (emu_.endpoint.empty()) GTEST_SKIP() << "the S3 emulator is not running: " << emu_.why;
    bucket_ = "rstckpt-" + std::to_string(::getpid());
    awsdl::S3Config c;
    c.Endpoint = emu_.endpoint;
    c.Region = "us-east-1";
    c.Creds = [k = emu_.key, s = emu_.secret]() -> kit::Result<awsdl::Credentials> {
      return awsdl::Credentials{k, s, ""};
    };
    client_ = std::make_shared<awsdl::S3Client>(c);
    ASSERT_FALSE(client_->CreateBucket(bucket_));
    for (auto [k, v] : std::initializer_list<std::pair<const char*, std::string>>{
             {"AWS_ACCESS_KEY_ID", emu_.key}, {"AWS_SECRET_ACCESS_KEY", emu_.secret}, {"AWS_REGION", "us-east-1"},
             {"AWS_EC2_METADATA_DISABLED", "true"}, {"AWS_CONFIG_FILE", "/dev/null"},
             {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}, {"AWS_ENDPOINT_URL_S3", emu_.endpoint},
             {"VZ_CLOUD_VENDOR", "aws"}, {"VZ_BUCKET_NAME", bucket_}, {"VZ_CLOUD_SYNC_MAX_ATTEMPTS", "2"},
             {"VZ_CLOUD_SYNC_MAX_BACKOFF", "1"}}) {
      ::setenv(k, v.c_str(), 1);
    }
    ::unsetenv("AWS_SESSION_TOKEN");
    engine_ = std::make_shared<svctest::ScriptedEngine>();
    prev_ = restore::NewRead;
    restore::NewRead = [e = engine_](const lumarc::ReadParams& p) { return e->NewRead(p); };
  }
  void TearDown() override {
    if (prev_) restore::NewRead = prev_;
    TempDirTest::TearDown();
  }
  std::string object(const std::string& key) {
    auto o = client_->GetObject(bucket_, key, 1 << 20);
    if (!o.ok()) return awsdl::IsNotFound(o.error()) ? "<absent>" : "<" + o.error().Text() + ">";
    return *o;
  }

  svctest::S3Emu emu_;
  std::string bucket_;
  std::shared_ptr<awsdl::S3Client> client_;
  std::shared_ptr<svctest::ScriptedEngine> engine_;
  restore::NewReadFunc prev_;
};

TEST_F(RestoreCloudCopy, FetchedSyncedAndDeletedOnS3) {
  std::filesystem::create_directories(P("R"));
  std::filesystem::create_directories(P("ckpt"));
  auto log = std::make_shared<svctest::CapturingLogger>();
  dataio::WriteConfig wc;
  wc.BaseDirMap = {{"/d", P("R")}};
  wc.RestorePaths = {"/d"};
  auto wh = dataio::NewWriteHandler(std::make_shared<linuxfs::LinuxFS>(), log, wc);
  ASSERT_TRUE(wh.ok()) << wh.error().Text();
  restore::Params p;
  p.Host = "https://127.0.0.1:1";
  p.StorageID = 4;
  p.CSetID = 5;
  p.SnapshotID = "snap-1";
  p.TenantID = "t";
  p.SessionID = "s";
  p.RefreshToken = "r";
  p.StdoutLogger = true;
  p.JobID = 1;
  p.MemLimit = 100;
  p.WorkloadType = spec::WorkloadEndPoint;
  p.WriteHandler = *wh;
  p.RestorePaths = std::vector<std::string>{"/d"};
  p.MLogger = std::make_shared<Missed>();
  p.ProgressLogger = std::make_shared<Progress>();
  p.Logger = log;
  p.Ctx = kit::Context::Background();
  p.CheckpointPath = P("ckpt");
  p.CheckpointTarget = spec::CloudCheckpoint;
  p.CheckpointSyncDuration = 1;
  auto j = restore::NewRestoreJob(p);
  ASSERT_TRUE(j.ok()) << j.error().Text();
  auto job = std::dynamic_pointer_cast<restore::restoreJob>(*j);
  ASSERT_NE(job->checkpointSyncer, nullptr);

  const std::string key = "4/5/rstckpt/ckpt.bin";
  ASSERT_FALSE(client_->PutObject(bucket_, key, "earlier"));
  engine_->SetCheckpointFileName("ckpt.bin");
  engine_->SetTree(svctest::Folder("/", {svctest::Folder("/d")}));
  engine_->Script("NextObject", {.err = {}, .delay = {}, .hold = true, .times = 1}, "/d");

  auto fc = std::make_shared<kit::FakeClock>();
  auto prevClock = kit::SetClock(fc);
  kit::Error err;
  std::thread run([&] { err = job->StartRestore(); });
  ASSERT_TRUE(engine_->AwaitHeld("NextObject"));
  EXPECT_EQ(Read(P("ckpt/ckpt.bin")), "earlier");
  Write("ckpt/ckpt.bin", "progress");
  ASSERT_TRUE(fc->AwaitPending(1));
  fc->Advance(1min);
  std::string seen;
  for (int i = 0; i < 1000 && (seen = object(key)) != "progress"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen, "progress");
  engine_->Release("NextObject");
  run.join();
  kit::SetClock(prevClock);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(object(key), "<absent>");
  EXPECT_EQ(Read(P("ckpt/ckpt.bin")), "progress");
  EXPECT_TRUE(log->Contains("Stopping checkpoint sync"));
  EXPECT_FALSE(job->Close());
}

}  // namespace
