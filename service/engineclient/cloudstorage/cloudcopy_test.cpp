// The cloud copy's front objects, each table run once against moto (S3) and
// once against azurite (Azure Blob), both started by their CTest fixtures.
// The stores are made by the real constructors from the settings records; a
// second, raw store on the same bucket or container plants objects and reads
// the listing. Faults come from the forwarder in front of the emulator.
#include "cloudcopy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "awsdl/s3storage.h"
#include "azuredl/azurestorage.h"
#include "kit/json.h"
#include "svctest/capturing_logger.h"
#include "svctest/forwarder.h"
#include "svctest/temp_dir.h"

namespace cloudstorage {
namespace {

using svctest::Forwarder;

struct Emulators {
  std::string s3, s3Key, s3Secret, s3Why;
  std::string az, azAccount, azKey, azWhy;
};

kit::json::Value ReadState(const char* env, const char* fallback, std::string& why) {
  const char* st = std::getenv(env);
  std::string path = st ? st : fallback;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  kit::json::Value v;
  if (text.empty() || kit::json::Unmarshal(text, v)) {
    why = "no emulator state in " + path + " (run through ctest)";
    return {};
  }
  if (!v["skip"].AsString().empty()) why = v["skip"].AsString();
  return v;
}

class EmulatorEnv : public ::testing::Environment {
 public:
  static inline Emulators emu;
  void SetUp() override {
    auto s3 = ReadState("S3EMU_STATE", CLOUDCOPY_S3EMU_STATE, emu.s3Why);
    if (emu.s3Why.empty()) {
      const auto& p = s3["servers"]["plain"];
      emu.s3 = p["endpoint"].AsString();
      emu.s3Key = p["key"].AsString();
      emu.s3Secret = p["secret"].AsString();
    }
    auto az = ReadState("AZURITE_STATE", CLOUDCOPY_AZURITE_STATE, emu.azWhy);
    if (emu.azWhy.empty()) {
      emu.az = az["servers"]["plain"]["url"].AsString();
      emu.azAccount = az["account"].AsString();
      emu.azKey = az["key"].AsString();
    }
    // The S3 constructors read the client's usual sources; no request may
    // reach a metadata address.
    ::setenv("AWS_ACCESS_KEY_ID", emu.s3Key.c_str(), 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", emu.s3Secret.c_str(), 1);
    ::unsetenv("AWS_SESSION_TOKEN");
    ::setenv("AWS_REGION", "us-east-1", 1);
    ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    ::setenv("AWS_CONFIG_FILE", "/dev/null", 1);
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/dev/null", 1);
  }
};

[[maybe_unused]] auto* const kEmulators = ::testing::AddGlobalTestEnvironment(new EmulatorEnv);

std::shared_ptr<spec::RetryParams> Quick(int attempts) {
  auto r = std::make_shared<spec::RetryParams>();
  r->Timeout = std::chrono::seconds(30);
  r->MaxAttempts = attempts;
  r->MaxBackoff = std::chrono::milliseconds(10);
  return r;
}

class CloudCopyTest : public svctest::TempDirTest, public ::testing::WithParamInterface<std::string> {
 protected:
  bool S3() const { return GetParam() == "s3"; }
  std::string Origin() const { return S3() ? EmulatorEnv::emu.s3 : EmulatorEnv::emu.az; }

  void SetUp() override {
    TempDirTest::SetUp();
    const auto& e = EmulatorEnv::emu;
    if (S3() && e.s3.empty()) GTEST_SKIP() << "moto is not running: " << e.s3Why;
    if (!S3() && e.az.empty()) GTEST_SKIP() << "azurite is not running: " << e.azWhy;
    static std::atomic<int> n{0};
    box = "copy-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    if (S3()) {
      awsdl::S3Config c;
      c.Endpoint = e.s3;
      c.Region = "us-east-1";
      c.Creds = [k = e.s3Key, s = e.s3Secret]() -> kit::Result<awsdl::Credentials> {
        return awsdl::Credentials{k, s, ""};
      };
      auto client = std::make_shared<awsdl::S3Client>(c);
      ASSERT_FALSE(client->CreateBucket(box));
      raw = awsdl::NewS3Storage(nullptr, client, box);
    } else {
      azuredl::BlobClientOptions o;
      o.ServiceURL = e.az + "/" + e.azAccount + "/";
      o.SharedKey = {e.azAccount, e.azKey};
      auto client = azuredl::BlobClient::New(o);
      ASSERT_TRUE(client.ok()) << client.error().Text();
      raw = azuredl::NewAzureStorage(*client, box, 10, nullptr);
      ASSERT_FALSE(raw->CreateContainer());
    }
    std::filesystem::create_directory(P("dest"));
  }

  // Settings as the jobs fill them, pointed at `origin` (the emulator or a forwarder).
  AWSConfig AWS(const std::string& prefix, const std::string& origin, int attempts) {
    ::setenv("AWS_ENDPOINT_URL_S3", origin.c_str(), 1);
    return AWSConfig{log, box, prefix, Quick(attempts)};
  }
  AzureConfig Azure(const std::string& prefix, const std::string& origin, int attempts) {
    const auto& e = EmulatorEnv::emu;
    return AzureConfig{log,   spec::AzureAuthTypeAccountKey, origin + "/" + e.azAccount + "/", e.azAccount, e.azKey,
                       box,   prefix,                        Quick(attempts),                  0};
  }

  std::shared_ptr<spec::HCBL> HC(const std::string& prefix, std::string origin = "", int attempts = 3) {
    if (origin.empty()) origin = Origin();
    kit::Result<std::shared_ptr<spec::HCBL>> r = kit::New("unset");
    if (S3()) {
      auto c = AWS(prefix, origin, attempts);
      r = NewAWSHCBL(&c);
    } else {
      auto c = Azure(prefix, origin, attempts);
      r = NewAzureHCBL(&c);
    }
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : nullptr;
  }
  std::shared_ptr<spec::FileSyncerBL> FS(const std::string& prefix, std::string origin = "", int attempts = 3) {
    if (origin.empty()) origin = Origin();
    kit::Result<std::shared_ptr<spec::FileSyncerBL>> r = kit::New("unset");
    if (S3()) {
      auto c = AWS(prefix, origin, attempts);
      r = NewAWSFileSyncerBL(&c);
    } else {
      auto c = Azure(prefix, origin, attempts);
      r = NewAzureFileSyncerBL(&c);
    }
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : nullptr;
  }

  // Every key in the bucket or container, sorted.
  std::vector<std::string> Keys() {
    auto k = raw->List("");
    EXPECT_TRUE(k.ok()) << k.error().Text();
    if (!k.ok()) return {};
    std::sort(k->begin(), k->end());
    return *k;
  }
  std::string Content(const std::string& key) {
    auto c = raw->Get(key);
    EXPECT_TRUE(c.ok()) << key << ": " << c.error().Text();
    return c.ok() ? *c : "";
  }
  static uint64_t StoreCalls(const spec::CloudStorageStats& s) {
    const auto& n = s.NetworkStats;
    return n.TotalUploadRequests + n.TotalDownloadRequests + n.TotalDeleteRequests + n.TotalListRequests;
  }

  std::shared_ptr<svctest::CapturingLogger> log = std::make_shared<svctest::CapturingLogger>();
  std::shared_ptr<spec::CloudStorageDL> raw;
  std::string box;
};

using Names = std::vector<std::string>;

TEST_P(CloudCopyTest, DirtyMarkerProtocolOfOneFile) {
  auto hc = HC("1/2/hc");
  ASSERT_TRUE(hc);
  // Nothing stored yet: an empty local file under the base name, and a marker.
  kit::Error err = hc->Get("/Users/me/Pictures", "x/y.db", P("dest"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(std::filesystem::exists(P("dest/y.db")));
  EXPECT_EQ(std::filesystem::file_size(P("dest/y.db")), 0u);
  EXPECT_EQ(Keys(), (Names{"1/2/hc/dirty/x/y.db"}));
  EXPECT_EQ(Content("1/2/hc/dirty/x/y.db"), "/Users/me/Pictures");
  auto paths = hc->ListFilesToRebuild();
  ASSERT_TRUE(paths.ok()) << paths.error().Text();
  EXPECT_EQ(*paths, (Names{"/Users/me/Pictures"}));

  // The upload finished: the file is stored and the marker gone.
  Write("dest/y.db", "hash cache v1");
  err = hc->Sync(P("dest/y.db"), "x/y.db", false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Keys(), (Names{"1/2/hc/hcache/x/y.db"}));
  EXPECT_EQ(Content("1/2/hc/hcache/x/y.db"), "hash cache v1");
  paths = hc->ListFilesToRebuild();
  ASSERT_TRUE(paths.ok());
  EXPECT_TRUE(paths->empty());

  // The next backup fetches it byte for byte over a stale local file.
  Write("dest/y.db", "stale and longer local content");
  ASSERT_FALSE(hc->Get("/Users/me/Pictures", "x/y.db", P("dest")));
  EXPECT_EQ(Read(P("dest/y.db")), "hash cache v1");

  // DeleteFile leaves the marker; a missing file deletes as success.
  ASSERT_FALSE(hc->DeleteFile("x/y.db"));
  EXPECT_EQ(Keys(), (Names{"1/2/hc/dirty/x/y.db"}));
  EXPECT_FALSE(hc->DeleteFile("x/y.db"));

  auto st = hc->GetStats();
  EXPECT_EQ(st.TotalGetRequests, 2u);
  EXPECT_EQ(st.SuccessfulGets, 2u);
  EXPECT_EQ(st.TotalSyncRequests, 1u);
  EXPECT_EQ(st.SuccessfulSyncs, 1u);
  EXPECT_EQ(st.TotalDeleteRequests, 2u);
  EXPECT_EQ(st.SuccessfulDeletes, 2u);
  EXPECT_EQ(st.TotalListRequests, 2u);
  EXPECT_EQ(st.SuccessfulLists, 2u);
  EXPECT_EQ(st.NetworkStats.SuccessfulUploads, 3u);  // two markers, one file
}

TEST_P(CloudCopyTest, ForcedSyncKeepsMarkersListedInStoreOrder) {
  auto hc = HC("1/2/hc");
  ASSERT_TRUE(hc);
  auto none = hc->ListFilesToRebuild();
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(none->empty());

  ASSERT_FALSE(hc->Get("/src/b", "b.db", P("dest")));
  ASSERT_FALSE(hc->Get("/src/a", "a.db", P("dest")));
  Write("a.db", "A");
  ASSERT_FALSE(hc->Sync(P("a.db"), "a.db", true));
  // A forced sync of a file never fetched has no marker to keep.
  Write("c.db", "C");
  ASSERT_FALSE(hc->Sync(P("c.db"), "c.db", true));
  EXPECT_EQ(Keys(), (Names{"1/2/hc/dirty/a.db", "1/2/hc/dirty/b.db", "1/2/hc/hcache/a.db", "1/2/hc/hcache/c.db"}));

  auto paths = hc->ListFilesToRebuild();
  ASSERT_TRUE(paths.ok()) << paths.error().Text();
  EXPECT_EQ(*paths, (Names{"/src/a", "/src/b"}));  // listing order, not call order
}

TEST_P(CloudCopyTest, EmptyPrefixKeepsKeysAtTheTopAndRefusesDrop) {
  auto hc = HC("");
  ASSERT_TRUE(hc);
  ASSERT_FALSE(hc->Get("/src/a", "a.db", P("dest")));
  Write("a.db", "A");
  ASSERT_FALSE(hc->Sync(P("a.db"), "a.db", true));
  EXPECT_EQ(Keys(), (Names{"dirty/a.db", "hcache/a.db"}));
  auto paths = hc->ListFilesToRebuild();
  ASSERT_TRUE(paths.ok()) << paths.error().Text();
  EXPECT_EQ(*paths, (Names{"/src/a"}));

  const uint64_t calls = StoreCalls(hc->GetStats());
  kit::Error err = hc->Drop();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to drop all files: refusing", 0), 0u) << err.Text();
  EXPECT_EQ(StoreCalls(hc->GetStats()), calls) << "a refused drop sends nothing";
  EXPECT_EQ(Keys(), (Names{"dirty/a.db", "hcache/a.db"}));
  EXPECT_EQ(hc->GetStats().FailedDrops, 1u);
}

TEST_P(CloudCopyTest, DropDeletesOnlyUnderItsOwnPrefix) {
  Write("f.db", "F");
  for (const char* p : {"1/2/hc", "1/2/hcx", "1/3/hc"}) {
    auto hc = HC(p);
    ASSERT_TRUE(hc);
    ASSERT_FALSE(hc->Get("/src/f", "f.db", P("dest")));
    ASSERT_FALSE(hc->Sync(P("f.db"), "g/f.db", true));
  }
  auto cp = FS("1/2/hc-ckpt");
  ASSERT_TRUE(cp);
  ASSERT_FALSE(cp->Sync(P("f.db"), "ckpt.db"));

  auto hc = HC("1/2/hc");
  kit::Error err = hc->Drop();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Keys(), (Names{"1/2/hc-ckpt/ckpt.db", "1/2/hcx/dirty/f.db", "1/2/hcx/hcache/g/f.db", "1/3/hc/dirty/f.db",
                          "1/3/hc/hcache/g/f.db"}));
  EXPECT_EQ(hc->GetStats().SuccessfulDrops, 1u);
}

TEST_P(CloudCopyTest, RefusedNamesReachNoStoreAndNoOtherFolder) {
  Write("src.db", "S");
  auto hc = HC("p");
  auto fs = FS("p");
  ASSERT_TRUE(hc && fs);
  using Call = std::function<kit::Error(const std::string&)>;
  const std::pair<const char*, Call> calls[] = {
      {"HCBL.Get", [&](const std::string& n) { return hc->Get("/src", n, P("dest")); }},
      {"HCBL.Sync", [&](const std::string& n) { return hc->Sync(P("src.db"), n, false); }},
      {"HCBL.DeleteFile", [&](const std::string& n) { return hc->DeleteFile(n); }},
      {"FileSyncerBL.Get", [&](const std::string& n) { return fs->Get(n, P("dest")); }},
      {"FileSyncerBL.Sync", [&](const std::string& n) { return fs->Sync(P("src.db"), n); }},
      {"FileSyncerBL.Delete", [&](const std::string& n) { return fs->Delete(n); }},
  };
  const std::string names[] = {"..", "a/../../b", "/x", "", "a//b", ".", "a/", std::string("a\0b", 3)};
  for (const auto& [what, call] : calls) {
    for (const auto& name : names) {
      kit::Error err = call(name);
      ASSERT_TRUE(err) << what << " accepted \"" << name << "\"";
      EXPECT_NE(err.Text().find(name.empty() ? "is empty" : "is not a relative name"), std::string::npos)
          << what << ": " << err.Text();
    }
  }
  // The texts the jobs know for an empty name on single files.
  EXPECT_EQ(fs->Get("", P("dest")).Text(), "cloudFileName is empty");
  EXPECT_EQ(fs->Sync(P("src.db"), "").Text(), "destCloudFileName is empty");
  EXPECT_EQ(fs->Delete("").Text(), "cloudFileName is empty");

  auto h = hc->GetStats(), f = fs->GetStats();
  EXPECT_EQ(StoreCalls(h) + StoreCalls(f), 0u);
  const uint64_t n = std::size(names);
  EXPECT_EQ(h.FailedGets, n);
  EXPECT_EQ(h.FailedSyncs, n);
  EXPECT_EQ(h.FailedDeletes, n);
  EXPECT_EQ(f.FailedGets, n + 1);
  EXPECT_EQ(f.FailedSyncs, n + 1);
  EXPECT_EQ(f.FailedDeletes, n + 1);
  EXPECT_TRUE(std::filesystem::is_empty(P("dest")));
  EXPECT_TRUE(Keys().empty());
}

TEST_P(CloudCopyTest, UnusableMarkerFailsTheRebuildListNamingIt) {
  struct Case {
    std::string key, content, text;
  };
  const Case cases[] = {
      {"p/dirty/e.db", "", "dirty marker \"p/dirty/e.db\" is empty"},
      {"p/dirty/z.db", std::string("/a\0b", 4), "dirty marker \"p/dirty/z.db\" holds a zero byte"},
      {"p/dirty/d/", "/src", "dirty marker \"p/dirty/d/\" has an unusable name"},
  };
  auto hc = HC("p");
  ASSERT_TRUE(hc);
  ASSERT_FALSE(hc->Get("/src/a", "a.db", P("dest")));
  for (const auto& c : cases) {
    ASSERT_FALSE(raw->UploadContent(c.key, c.content)) << c.key;
    auto r = hc->ListFilesToRebuild();
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.error().Text(), "failed to get original path for dirty file: " + c.text);
    ASSERT_FALSE(raw->Delete(c.key));
  }
  EXPECT_EQ(hc->GetStats().FailedLists, std::size(cases));
  auto ok = hc->ListFilesToRebuild();
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(*ok, (Names{"/src/a"}));
}

TEST_P(CloudCopyTest, MarkerNamesTheStoreMayNotSendAreRefused) {
  // A listing answer rewritten to name markers outside the layout.
  Forwarder fwd(Origin());
  fwd.SetRewrite([](const Forwarder::Exchange& x, Forwarder::Answer& a) {
    if (x.method != "GET" || x.target.find("prefix=") == std::string::npos) return;
    // S3 sends the keys URL-encoded, Azure as they are.
    const std::pair<std::string, std::string> subst[] = {{"p/dirty/a.db", "p/dirty/../hcache/a.db"},
                                                         {"p%2Fdirty%2Fa.db", "p%2Fdirty%2F..%2Fhcache%2Fa.db"}};
    for (const auto& [from, to] : subst) {
      for (auto at = a.body.find(from); at != std::string::npos; at = a.body.find(from, at + to.size())) {
        a.body.replace(at, from.size(), to);
      }
    }
  });
  auto hc = HC("p", fwd.URL(), 1);
  ASSERT_TRUE(hc);
  ASSERT_FALSE(hc->Get("/src/a", "a.db", P("dest")));
  auto r = hc->ListFilesToRebuild();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "failed to get original path for dirty file: dirty marker \"p/dirty/../hcache/a.db\" has an unusable name");
}

TEST_P(CloudCopyTest, VanishedMarkerFailsSyncOnAzureOnly) {
  auto hc = HC("p");
  ASSERT_TRUE(hc);
  ASSERT_FALSE(hc->Get("/src/a", "a.db", P("dest")));
  ASSERT_FALSE(raw->Delete("p/dirty/a.db"));
  Write("a.db", "A");
  kit::Error err = hc->Sync(P("a.db"), "a.db", false);
  if (S3()) {
    EXPECT_FALSE(err) << "S3 reports a missing key as deleted: " << err.Text();
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("failed to unmark file as dirty: ", 0), 0u) << err.Text();
    EXPECT_TRUE(raw->IsNotFoundError(err));
  }
  EXPECT_EQ(Keys(), (Names{"p/hcache/a.db"}));
}

TEST_P(CloudCopyTest, StoreFailuresCarryTheirContext) {
  struct Case {
    const char* name;
    const char* method;
    const char* part;  // of the request target that fails
    std::function<kit::Error(spec::HCBL&, spec::FileSyncerBL&)> call;
    const char* text;
  };
  const std::string src = Write("a.db", "A");
  const std::string dest = P("dest");
  auto listing = [&](spec::HCBL& hc, spec::FileSyncerBL&) {
    auto r = hc.ListFilesToRebuild();
    return r.ok() ? kit::Error() : r.error();
  };
  auto rebuild = [&](spec::HCBL& hc, spec::FileSyncerBL&) {
    auto r = hc.ListFilesToRebuild();
    return r.ok() ? kit::Error() : r.error();
  };
  const Case cases[] = {
      {"get file", "GET", "/p/hcache/a.db", [&](auto& hc, auto&) { return hc.Get("/src/a", "a.db", dest); },
       "failed to download file: "},
      {"mark", "PUT", "/p/dirty/a.db", [&](auto& hc, auto&) { return hc.Get("/src/a", "a.db", dest); },
       "failed to mark file as dirty: "},
      {"upload", "PUT", "/p/hcache/a.db", [&](auto& hc, auto&) { return hc.Sync(src, "a.db", false); },
       "failed to upload file: "},
      {"unmark", "DELETE", "/p/dirty/a.db", [&](auto& hc, auto&) { return hc.Sync(src, "a.db", false); },
       "failed to unmark file as dirty: "},
      {"delete", "DELETE", "/p/hcache/a.db", [&](auto& hc, auto&) { return hc.DeleteFile("a.db"); },
       "failed to delete file: "},
      {"list", "GET", "prefix=", listing, "failed to list dirty files: "},
      {"read marker", "GET", "/p/dirty/a.db", rebuild, "failed to get original path for dirty file: "},
      {"drop", "GET", "prefix=", [&](auto& hc, auto&) { return hc.Drop(); }, "failed to drop all files: "},
      {"checkpoint get", "GET", "/p/ck.db", [&](auto&, auto& fs) { return fs.Get("ck.db", dest); },
       "failed to download file: "},
      {"checkpoint sync", "PUT", "/p/ck.db", [&](auto&, auto& fs) { return fs.Sync(src, "ck.db"); },
       "failed to upload file: "},
      {"checkpoint delete", "DELETE", "/p/ck.db", [&](auto&, auto& fs) { return fs.Delete("ck.db"); },
       "failed to delete file: "},
  };
  // A marker to read and to delete.
  ASSERT_FALSE(raw->UploadContent("p/dirty/a.db", "/src/a"));
  for (const auto& c : cases) {
    Forwarder fwd(Origin());
    fwd.SetHook([&](const Forwarder::Exchange& x, Forwarder::Answer& a) {
      if (x.method != c.method || x.target.find(c.part) == std::string::npos) return false;
      a.status = 500;
      return true;
    });
    auto hc = HC("p", fwd.URL(), 1);
    auto fs = FS("p", fwd.URL(), 1);
    ASSERT_TRUE(hc && fs) << c.name;
    kit::Error err = c.call(*hc, *fs);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text().rfind(c.text, 0), 0u) << c.name << ": " << err.Text();
    auto h = hc->GetStats(), f = fs->GetStats();
    EXPECT_EQ(h.FailedGets + h.FailedSyncs + h.FailedDeletes + h.FailedLists + h.FailedDrops + f.FailedGets +
                  f.FailedSyncs + f.FailedDeletes,
              1u)
        << c.name;
  }
  EXPECT_EQ(Content("p/dirty/a.db"), "/src/a");
}

// The restore checkpoint's road: fetched at start (nothing there yet),
// uploaded at each interval, deleted when the restore is over.
TEST_P(CloudCopyTest, RestoreCheckpointRoad) {
  auto cp = FS("7/rstckpt");
  ASSERT_TRUE(cp);
  const std::string name = "restore-checkpoint.db";
  kit::Error err = cp->Get(name, P("dest"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(std::filesystem::file_size(P("dest/" + name)), 0u);
  EXPECT_TRUE(Keys().empty());

  for (const char* state : {"after minute 5", "after minute 10, longer"}) {
    Write("dest/" + name, state);
    err = cp->Sync(P("dest/" + name), name);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Keys(), (Names{"7/rstckpt/" + name}));
    EXPECT_EQ(Content("7/rstckpt/" + name), state);
  }
  // A resumed restore fetches the last state.
  std::filesystem::create_directory(P("again"));
  ASSERT_FALSE(cp->Get(name, P("again")));
  EXPECT_EQ(Read(P("again/" + name)), "after minute 10, longer");

  ASSERT_FALSE(cp->Delete(name));
  EXPECT_TRUE(Keys().empty());
  EXPECT_FALSE(cp->Delete(name)) << "a missing checkpoint deletes as success";
  auto st = cp->GetStats();
  EXPECT_EQ(st.SuccessfulGets, 2u);
  EXPECT_EQ(st.SuccessfulSyncs, 2u);
  EXPECT_EQ(st.SuccessfulDeletes, 2u);
  EXPECT_EQ(st.FailedGets + st.FailedSyncs + st.FailedDeletes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudCopyTest, ::testing::Values("s3", "azure"),
                         [](const auto& info) { return info.param; });

// Settings: validation texts, defaults, redaction. No store is reached.
TEST(CloudCopySettings, ValidationTexts) {
  auto log = std::make_shared<svctest::CapturingLogger>();
  const std::string inv = "invalid config arguments:\n";
  AWSConfig noBucket{nullptr, "", "p", nullptr};
  AWSConfig badPrefix{log, "b", "1/../2", nullptr};
  AzureConfig emptyAz;
  AzureConfig keyless{log, spec::AzureAuthTypeAccountKey, "http://127.0.0.1:1/acct/", "", "", "c", "p", nullptr, 0};
  AzureConfig notBase64{log, spec::AzureAuthTypeAccountKey, "http://127.0.0.1:1/acct/", "acct", "not base64!",
                        "c", "p", nullptr, 0};
  AzureConfig unknownAuth{log, 7, "http://127.0.0.1:1/acct/", "", "", "c", "p", nullptr, 0};
  struct Case {
    const char* name;
    std::function<kit::Error()> make;
    std::string text;
  };
  auto aws = [](const AWSConfig* c) { return [c] { auto r = NewAWSHCBL(c); return r.ok() ? kit::Error() : r.error(); }; };
  auto awsFS = [](const AWSConfig* c) {
    return [c] { auto r = NewAWSFileSyncerBL(c); return r.ok() ? kit::Error() : r.error(); };
  };
  auto az = [](const AzureConfig* c) { return [c] { auto r = NewAzureHCBL(c); return r.ok() ? kit::Error() : r.error(); }; };
  auto azFS = [](const AzureConfig* c) {
    return [c] { auto r = NewAzureFileSyncerBL(c); return r.ok() ? kit::Error() : r.error(); };
  };
  const Case cases[] = {
      {"aws nil", aws(nullptr), "failed to create aws s3 storage: config can not be nil"},
      {"aws empty", aws(&noBucket),
       "failed to create aws s3 storage: " + inv + "logger can not be nil,\nbucket name can not be empty"},
      {"aws syncer", awsFS(&noBucket),
       "failed to create aws s3 storage: " + inv + "logger can not be nil,\nbucket name can not be empty"},
      {"aws prefix", aws(&badPrefix),
       "failed to create aws s3 storage: " + inv + "prefix can not hold a \"..\" element or a zero byte"},
      {"azure nil", az(nullptr), "failed to create azure storage: config can not be nil"},
      {"azure empty", az(&emptyAz),
       "failed to create azure storage: " + inv +
           "logger can not be nil,\ncontainer name can not be nil,\nservice URL can not be nil"},
      {"azure keyless", az(&keyless),
       "failed to create azure storage: " + inv +
           "storage account name can not be nil when using account key authentication,\n"
           "storage account key can not be nil when using account key authentication"},
      {"azure syncer keeps the cause bare", azFS(&keyless),
       inv + "storage account name can not be nil when using account key authentication,\n"
             "storage account key can not be nil when using account key authentication"},
      {"azure syncer nil", azFS(nullptr), "config can not be nil"},
      {"azure key", az(&notBase64),
       "failed to create azure storage: failed to create shared key credential: the storage account key is not "
       "base64"},
      {"azure auth", az(&unknownAuth), "failed to create azure storage: unsupported authentication type"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.make().Text(), c.text) << c.name;
}

TEST(CloudCopySettings, ManagedIdentityAsksTheConfiguredTokenEndpoint) {
  // A loopback address where nothing listens: the first call (creating the
  // container) needs a token and fails with the cause, nothing leaves the machine.
  const char* before = std::getenv("VZ_AZURE_IDENTITY_ENDPOINT");
  const std::string saved = before ? before : "";
  ::setenv("VZ_AZURE_IDENTITY_ENDPOINT", "http://127.0.0.1:9/metadata/identity/oauth2/token", 1);
  AzureConfig c{std::make_shared<svctest::CapturingLogger>(),
                spec::AzureAuthTypeIMDS,
                "http://127.0.0.1:9/acct/",
                "",
                "",
                "box",
                "1/hc",
                Quick(1),
                0};
  auto r = NewAzureHCBL(&c);
  if (before) {
    ::setenv("VZ_AZURE_IDENTITY_ENDPOINT", saved.c_str(), 1);
  } else {
    ::unsetenv("VZ_AZURE_IDENTITY_ENDPOINT");
  }
  ASSERT_FALSE(r.ok());
  const std::string t = r.error().Text();
  EXPECT_TRUE(t.starts_with("failed to create azure storage: failed to create container box: ")) << t;
  EXPECT_NE(t.find("127.0.0.1:9/metadata/identity"), std::string::npos) << t;
}

TEST(CloudCopySettings, RetryAndWorkerDefaults) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::shared_ptr<spec::RetryParams> in;
    milliseconds timeout;
    int32_t attempts;
    milliseconds backoff;
  };
  auto rp = [](milliseconds t, int32_t a, milliseconds b) { return std::make_shared<spec::RetryParams>(t, a, b); };
  const Case cases[] = {
      {nullptr, seconds(1800), 15, seconds(60)},
      {rp(milliseconds(0), 0, milliseconds(0)), seconds(1800), 15, seconds(60)},
      {rp(milliseconds(-1), -3, milliseconds(-1)), seconds(1800), 15, seconds(60)},
      {rp(seconds(5), 2, seconds(1)), seconds(5), 2, seconds(1)},
  };
  for (auto c : cases) {
    setDefaultRetryParams(c.in);
    ASSERT_TRUE(c.in);
    EXPECT_EQ(c.in->Timeout, c.timeout);
    EXPECT_EQ(c.in->MaxAttempts, c.attempts);
    EXPECT_EQ(c.in->MaxBackoff, c.backoff);
  }
  AzureConfig a;
  setDefaultConfig(a);
  EXPECT_EQ(a.DeleteWorkerCount, 10u);
  a.DeleteWorkerCount = 3;
  setDefaultConfig(a);
  EXPECT_EQ(a.DeleteWorkerCount, 3u);
}

TEST(CloudCopySettings, AccountKeyPrintsRedacted) {
  AzureConfig c;
  c.StorageAccountName = "acct";
  c.StorageAccountKey = "c2VjcmV0LWtleS12YWx1ZQ==";
  const std::string s = Redacted(c);
  EXPECT_EQ(s.find(c.StorageAccountKey), std::string::npos) << s;
  EXPECT_NE(s.find("StorageAccountKey: [redacted]"), std::string::npos) << s;
  EXPECT_NE(s.find("acct"), std::string::npos);
}

TEST(CloudCopyNames, KeysAreJoinedAndCleanedLikePaths) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"", "hcache", "a.db"}, "hcache/a.db"},
      {{"1/2/hc", "dirty", "x/y.db"}, "1/2/hc/dirty/x/y.db"},
      {{"1/2/hc/", "hcache", "a"}, "1/2/hc/hcache/a"},
      {{"./p//q", "a"}, "p/q/a"},
      {{"p", "a/../../b"}, "b"},  // why names are checked before joining
  };
  for (const auto& [parts, key] : cases) {
    std::string got;
    if (parts.size() == 2) got = JoinKey({parts[0], parts[1]});
    if (parts.size() == 3) got = JoinKey({parts[0], parts[1], parts[2]});
    EXPECT_EQ(got, key);
  }
  for (const char* plain : {"a.db", "x.y", "...", ".a"}) EXPECT_TRUE(IsPlainBaseName(plain)) << plain;
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(IsPlainBaseName(bad)) << bad;
}

}  // namespace
}  // namespace cloudstorage
