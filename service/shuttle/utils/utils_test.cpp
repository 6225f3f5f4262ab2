// Checksum names, the metadata folder and the cloud-copy settings.
#include "utils/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "errors/errors.h"
#include "svctest/temp_dir.h"

namespace {

TEST(ChecksumAlgo, KnownNamesAndRefusals) {
  EXPECT_EQ(*utils::ValidateAndParseChecksumAlgo("SHA-1"), lumarc::HashAlgo::SHA1);
  EXPECT_EQ(*utils::ValidateAndParseChecksumAlgo("SHA-256"), lumarc::HashAlgo::SHA256);
  for (const char* bad : {"SHA-512", "sha-1", ""}) {
    auto r = utils::ValidateAndParseChecksumAlgo(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), std::string("invalid checksum algo: ") + bad);
    EXPECT_TRUE(errors::AsJobError(r.error())->IsAbortable());
  }
}

class MetadataDir : public svctest::TempDirTest {};

TEST_F(MetadataDir, CreatedOnceAndAgain) {
  ASSERT_FALSE(utils::CreateMetadataDir(dir_));
  ASSERT_FALSE(utils::CreateMetadataDir(dir_));
  struct stat st {};
  ASSERT_EQ(::stat(P("metadata").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  kit::Error e = utils::CreateMetadataDir(P("missing/parent"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("failed to create metadata directory: ", 0), 0u);
}

class Env {
 public:
  explicit Env(std::map<std::string, std::string> vars) {
    for (const char* n : {"VZ_BUCKET_NAME", "VZ_CONTAINER_NAME_PREFIX", "VZ_ACCOUNT_NAME", "VZ_CLOUD_SYNC_TIMEOUT",
                          "VZ_CLOUD_SYNC_MAX_ATTEMPTS", "VZ_CLOUD_SYNC_MAX_BACKOFF", "VZ_HC_DELETE_WORKER_COUNT"}) {
      ::unsetenv(n);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
};

TEST(CloudSettings, EnvironmentTable) {
  {
    Env e({{"VZ_CONTAINER_NAME_PREFIX", "bkp"}, {"VZ_ACCOUNT_NAME", "acct"}, {"VZ_CLOUD_SYNC_TIMEOUT", "30"},
           {"VZ_CLOUD_SYNC_MAX_ATTEMPTS", "4"}, {"VZ_CLOUD_SYNC_MAX_BACKOFF", "nonsense"},
           {"VZ_HC_DELETE_WORKER_COUNT", "6"}});
    auto c = utils::GetAzureConfigForHC(nullptr, 7, 3);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_EQ(c->ContainerName, "bkp-vz-7");
    EXPECT_EQ(c->Prefix, "3/hc");
    EXPECT_EQ(c->StorageAccountName, "acct");
    EXPECT_EQ(c->ServiceURL, "https://acct.blob.core.windows.net/");
    EXPECT_TRUE(c->StorageAccountKey.empty());
    EXPECT_EQ(c->RetryParams->Timeout, std::chrono::seconds(30));
    EXPECT_EQ(c->RetryParams->MaxAttempts, 4);
    EXPECT_EQ(c->RetryParams->MaxBackoff.count(), 0);  // unreadable reads as 0
    EXPECT_EQ(c->DeleteWorkerCount, 6u);
    EXPECT_EQ(utils::GetAzureConfigForCheckpoint(nullptr, 7, 3)->Prefix, "3/rstckpt");
    std::string prev = utils::SetAzureServiceURLForTest("http://127.0.0.1:10000/acct");
    EXPECT_EQ(utils::GetAzureConfigForHC(nullptr, 7, 3)->ServiceURL, "http://127.0.0.1:10000/acct");
    utils::SetAzureServiceURLForTest(prev);
  }
  {
    Env e(std::map<std::string, std::string>{{"VZ_BUCKET_NAME", "bucket"}});
    auto c = utils::GetAWSConfigForHC(nullptr, 7, 3);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->BucketName, "bucket");
    EXPECT_EQ(c->Prefix, "7/3/hc");
    EXPECT_EQ(utils::GetAWSConfigForCheckpoint(nullptr, 7, 3)->Prefix, "7/3/rstckpt");
  }
  struct Missing {
    std::map<std::string, std::string> vars;
    bool azure;
    std::string err;
  } missing[] = {
      {{}, false, "env var VZ_BUCKET_NAME is not set"},
      {{{"VZ_ACCOUNT_NAME", "a"}}, true, "env var VZ_CONTAINER_NAME_PREFIX is not set"},
      {{{"VZ_CONTAINER_NAME_PREFIX", "p"}}, true, "env var VZ_ACCOUNT_NAME is not set"},
  };
  for (const auto& m : missing) {
    Env e(m.vars);
    kit::Error err = m.azure ? utils::GetAzureConfigForHC(nullptr, 1, 1).error()
                             : utils::GetAWSConfigForHC(nullptr, 1, 1).error();
    EXPECT_EQ(err.Text(), m.err);
  }
  Env clean(std::map<std::string, std::string>{});
}

}  // namespace
