// The Azure store against azurite on 127.0.0.1: normally the CTest fixture's
// two instances (AZURITE_STATE); run by hand, the binary starts its own with
// testing/azurite.py. Faults come from the forwarder in front of azurite.
#include "azuredl/azurestorage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "azuredl/identity.h"
#include "kit/base64.h"
#include "kit/clock.h"
#include "kit/json.h"
#include "svctest/capturing_logger.h"
#include "svctest/forwarder.h"
#include "svctest/temp_dir.h"

namespace azuredl {
namespace {

using svctest::Forwarder;

struct Azurite {
  std::string plain, oauth, ca, account, key;
};

std::string Run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

class AzuriteEnv : public ::testing::Environment {
 public:
  static inline Azurite emu;
  static inline std::string why;
  void SetUp() override {
    std::string state;
    if (const char* st = std::getenv("AZURITE_STATE")) {
      state = st;
    } else {
      own_ = ::testing::TempDir() + "/azurite-" + std::to_string(::getpid());
      Run("/usr/bin/python3 " VELMAR_SOURCE_DIR "/testing/azurite.py start " + own_ + " 2>&1");
      state = own_ + "/state.json";
      // Death-test children run this again: they reuse these instances.
      ::setenv("AZURITE_STATE", state.c_str(), 1);
    }
    std::ifstream in(state);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kit::json::Value v;
    if (text.empty() || kit::json::Unmarshal(text, v)) {
      why = "no azurite state in " + state;
      return;
    }
    if (!v["skip"].AsString().empty()) {
      why = v["skip"].AsString();
      return;
    }
    emu = {v["servers"]["plain"]["url"].AsString(), v["servers"]["oauth"]["url"].AsString(),
           v["servers"]["oauth"]["ca"].AsString(), v["account"].AsString(), v["key"].AsString()};
  }
  void TearDown() override {
    if (!own_.empty()) Run("/usr/bin/python3 " VELMAR_SOURCE_DIR "/testing/azurite.py stop " + own_ + " 2>&1");
  }

 private:
  std::string own_;
};

[[maybe_unused]] auto* const kAzurite = ::testing::AddGlobalTestEnvironment(new AzuriteEnv);

BlobClientOptions SharedKeyOptions(const std::string& origin, const std::string& key = AzuriteEnv::emu.key) {
  BlobClientOptions o;
  o.ServiceURL = origin + "/" + AzuriteEnv::emu.account + "/";
  o.SharedKey = {AzuriteEnv::emu.account, key};
  o.HTTP.RequestTimeout = std::chrono::seconds(60);
  o.RetryDelay = std::chrono::milliseconds(10);
  o.MaxRetryDelay = std::chrono::milliseconds(50);
  return o;
}

std::shared_ptr<BlobClient> MustClient(BlobClientOptions o) {
  auto c = BlobClient::New(std::move(o));
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class AzureStoreTest : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (AzuriteEnv::emu.plain.empty()) GTEST_SKIP() << "azurite is not running: " << AzuriteEnv::why;
    static std::atomic<int> n{0};
    container = "box-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    client = MustClient(SharedKeyOptions(AzuriteEnv::emu.plain));
    store = NewAzureStorage(client, container, 10, log);
    kit::Error err = store->CreateContainer();
    ASSERT_FALSE(err) << err.Text();
  }
  // A store through a fresh forwarder in front of azurite.
  std::shared_ptr<spec::CloudStorageDL> Forwarded(int maxRetries = 3) {
    fwd = std::make_unique<Forwarder>(AzuriteEnv::emu.plain);
    auto o = SharedKeyOptions(fwd->URL());
    o.MaxRetries = maxRetries;
    viaFwd = MustClient(o);
    return NewAzureStorage(viaFwd, container, 10, log);
  }
  size_t Seen(const std::string& method, const std::string& part) {
    size_t n = 0;
    for (const auto& x : fwd->Seen()) n += x.method == method && x.target.find(part) != std::string::npos;
    return n;
  }
  void NoTemporaryFiles() {
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << "temporary file left";
    }
  }
  std::shared_ptr<svctest::CapturingLogger> log = std::make_shared<svctest::CapturingLogger>();
  std::shared_ptr<BlobClient> client, viaFwd;
  std::shared_ptr<spec::CloudStorageDL> store;
  std::unique_ptr<Forwarder> fwd;
  std::string container;
};

TEST_F(AzureStoreTest, ByteExactTransfers) {
  auto fstore = Forwarded();
  const size_t sizes[] = {12u << 20, DefaultUploadBlockSize, 0, 1};
  for (size_t size : sizes) {
    std::string data = Pattern(size, static_cast<unsigned>(size));
    std::string key = "dir/with space/é+" + std::to_string(size);
    ASSERT_FALSE(fstore->UploadFile(Write("src", data), key)) << size;
    std::string dst = Write("dst", "old contents");
    kit::Error err = fstore->Download(key, dst);
    ASSERT_FALSE(err) << size << ": " << err.Text();
    EXPECT_EQ(Read(dst), data) << size;
  }
  // 12 MiB: three blocks with their MD5, one block list, three ranged reads.
  EXPECT_EQ(Seen("PUT", "comp=block&"), 3u);
  EXPECT_EQ(Seen("PUT", "comp=blocklist"), 1u);
  size_t ranged = 0, withMD5 = 0;
  for (const auto& x : fwd->Seen()) {
    for (const auto& [k, v] : x.headers) {
      if (x.target.find("12582912") != std::string::npos && k == "x-ms-range") ++ranged;
      if (x.target.find("comp=block&") != std::string::npos && k == "Content-MD5") ++withMD5;
    }
  }
  EXPECT_EQ(ranged, 3u);
  EXPECT_EQ(withMD5, 3u);
  NoTemporaryFiles();
  auto st = fstore->GetNetworkStats();
  EXPECT_EQ(st.SuccessfulUploads, 4u);
  EXPECT_EQ(st.SuccessfulDownloads, 4u);
  EXPECT_EQ(st.TotalBytesDownloaded, (12u << 20) + DefaultUploadBlockSize + 1);
}

TEST_F(AzureStoreTest, BlobReplacedMidDownloadFails) {
  ASSERT_FALSE(store->UploadFile(Write("src", Pattern(DefaultDownloadBlockSize + 1000, 1)), "obj"));
  auto fstore = Forwarded();
  const std::string second = Pattern(DefaultDownloadBlockSize + 1000, 2);  // same size, other bytes
  fwd->SetHook([&](const Forwarder::Exchange& x, Forwarder::Answer&) {
    for (const auto& [k, v] : x.headers) {
      if (k == "x-ms-range" && v.starts_with("bytes=" + std::to_string(DefaultDownloadBlockSize))) {
        EXPECT_FALSE(store->UploadContent("obj", second));
      }
    }
    return false;
  });
  std::string dst = P("dst");
  kit::Error err = fstore->Download("obj", dst);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to download blob: ")) << err.Text();
  EXPECT_NE(err.Text().find("ConditionNotMet"), std::string::npos) << err.Text();
  auto seen = fwd->Seen();
  ASSERT_EQ(seen.size(), 2u);
  bool ifMatch = false;
  for (const auto& [k, v] : seen[1].headers) ifMatch |= (k == "If-Match" && !v.empty());
  EXPECT_TRUE(ifMatch);
  EXPECT_EQ(Read(dst), "");
  NoTemporaryFiles();
}

TEST_F(AzureStoreTest, ContentRangeDisagreeingWithTheFirstAnswerFails) {
  ASSERT_FALSE(store->UploadFile(Write("src", Pattern(DefaultDownloadBlockSize + 10, 3)), "obj"));
  auto fstore = Forwarded();
  fwd->SetRewrite([](const Forwarder::Exchange& x, Forwarder::Answer& a) {
    for (auto& [k, v] : a.headers) {
      if (k == "content-range" && x.target.find("obj") != std::string::npos && !v.starts_with("bytes 0-")) {
        v = "bytes " + std::to_string(DefaultDownloadBlockSize) + "-" + std::to_string(DefaultDownloadBlockSize + 9) +
            "/" + std::to_string(DefaultDownloadBlockSize + 20);
      }
    }
  });
  kit::Error err = fstore->Download("obj", P("dst"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("changed size"), std::string::npos) << err.Text();
}

TEST_F(AzureStoreTest, MissingBlobs) {
  std::string dst = Write("dst", "stale");
  kit::Error err = store->Download("no/such/blob", dst);
  ASSERT_TRUE(err);
  EXPECT_TRUE(store->IsNotFoundError(err)) << err.Text();
  EXPECT_EQ(Read(dst), "");
  auto g = store->Get("no/such/blob");
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(g.error().Text().starts_with("failed to download blob content: ")) << g.error().Text();
  EXPECT_TRUE(store->IsNotFoundError(g.error()));
  kit::Error del = store->Delete("no/such/blob");
  ASSERT_TRUE(del);
  EXPECT_TRUE(del.Text().starts_with("failed to delete blob: ")) << del.Text();
  EXPECT_NE(del.Text().find("BlobNotFound"), std::string::npos);
  EXPECT_TRUE(store->IsNotFoundError(del));
  EXPECT_FALSE(store->IsNotFoundError(kit::New("BlobNotFound")));
  EXPECT_FALSE(store->CreateContainer());  // already there: success
  auto st = store->GetNetworkStats();
  EXPECT_EQ(st.FailedDownloads, 2u);
  EXPECT_EQ(st.FailedDeletes, 1u);
}

TEST_F(AzureStoreTest, GetIsBoundedAndListCutsThePrefix) {
  ASSERT_FALSE(store->UploadContent("small", "marker"));
  EXPECT_EQ(*store->Get("small"), "marker");
  ASSERT_FALSE(store->UploadContent("big", std::string(kMaxGetBytes + 1, 'x')));
  auto r = store->Get("big");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Text().starts_with("failed to read blob content: ")) << r.error().Text();
  for (const char* k : {"p/dirty/a", "p/dirty/b", "p/clean/c", "p/dirtyish"}) ASSERT_FALSE(store->UploadContent(k, "x"));
  auto names = store->List("p/dirty/");
  ASSERT_TRUE(names.ok()) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
}

TEST_F(AzureStoreTest, UncommittedUploadLeavesNothingListed) {
  auto fstore = Forwarded(0);
  std::atomic<int> blocks{0};
  fwd->SetHook([&](const Forwarder::Exchange& x, Forwarder::Answer& a) {
    if (x.target.find("comp=block&") == std::string::npos || ++blocks != 2) return false;
    a.status = 500;
    a.headers = {{"x-ms-error-code", "InternalError"}};
    return true;
  });
  kit::Error err = fstore->UploadFile(Write("src", Pattern(3 * DefaultUploadBlockSize, 4)), "half/made");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to upload blob: ")) << err.Text();
  EXPECT_EQ(Seen("PUT", "comp=blocklist"), 0u);
  EXPECT_TRUE(store->List("half/")->empty());
  EXPECT_TRUE(store->IsNotFoundError(store->Get("half/made").error()));
}

void UploadMany(spec::CloudStorageDL& s, const std::string& prefix, int n) {
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < n; i += 8) {
        char key[48];
        std::snprintf(key, sizeof key, "%s%05d", prefix.c_str(), i);
        if (s.UploadContent(key, "v")) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(failures.load(), 0);
}

TEST_F(AzureStoreTest, DeleteAllWhileAnotherClientDeletesSome) {
  // azurite spends several milliseconds of its one thread on each request:
  // 1,000 blobs keep the 20-slot queue full for the whole run within the
  // test's time budget.
  constexpr int kBlobs = 1000;
  UploadMany(*store, "job/", kBlobs);
  ASSERT_FALSE(store->UploadContent("jobless", "keep"));
  // Another party deletes every 5th blob, from the top, while DeleteAll runs.
  auto other = NewAzureStorage(MustClient(SharedKeyOptions(AzuriteEnv::emu.plain)), container, 1, nullptr);
  std::atomic<int> othersDeleted{0};
  std::thread rival([&] {
    for (int i = kBlobs - 1; i >= 0; i -= 5) {
      char key[32];
      std::snprintf(key, sizeof key, "job/%05d", i);
      if (!other->Delete(key)) ++othersDeleted;
    }
  });
  kit::Error err = store->DeleteAll("job/");
  rival.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(store->List("job/")->empty());
  EXPECT_EQ(*store->Get("jobless"), "keep");
  auto recs = log->Records();
  ASSERT_GE(recs.size(), 4u);
  EXPECT_EQ(recs.front().Text(), "info message=Deleting blobs prefix=job/ workers=10");
  EXPECT_EQ(recs[1].Get("message"), "Page fetched");
  EXPECT_EQ(recs.back().Get("message"), "Deletion completed");
  EXPECT_EQ(std::stoi(recs.back().Get("TotalDeletedItems")) + othersDeleted.load(), kBlobs);
  EXPECT_FALSE(recs.back().Get("TotalDeleteTimeMs").empty());
  EXPECT_EQ(recs[recs.size() - 2].Text(), "info message=Done fetching pages TotalPages=1");
}

TEST_F(AzureStoreTest, DeleteAllOverNothing) {
  ASSERT_FALSE(store->DeleteAll("nothing/here/"));
  std::vector<std::string> want = {"info message=Deleting blobs prefix=nothing/here/ workers=10",
                                   "info message=Page fetched BlobsCount=0",
                                   "info message=Done fetching pages TotalPages=1"};
  auto texts = log->Texts();
  ASSERT_EQ(texts.size(), 4u);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(texts[i], want[i]);
  EXPECT_TRUE(texts[3].starts_with("info message=Deletion completed TotalDeletedItems=0 DurationMs=")) << texts[3];
}

std::string ListPage(const std::vector<std::string>& names, const std::string& next) {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs>";
  for (const auto& n : names) x += "<Blob><Name>" + n + "</Name><Properties/></Blob>";
  return x + "</Blobs><NextMarker>" + next + "</NextMarker></EnumerationResults>";
}

TEST_F(AzureStoreTest, DeleteAllStopsWhenTheSecondOfThreePagesFails) {
  UploadMany(*store, "pg/", 30);
  auto fstore = Forwarded(0);
  std::vector<std::string> first;
  for (int i = 0; i < 30; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "pg/%05d", i);
    first.push_back(key);
  }
  fwd->SetHook([&](const Forwarder::Exchange& x, Forwarder::Answer& a) {
    if (x.target.find("comp=list") == std::string::npos) return false;
    if (x.target.find("marker=") == std::string::npos) {
      a.body = ListPage(first, "m2");
    } else if (x.target.find("marker=m2") != std::string::npos) {
      a.status = 500;
      a.headers = {{"x-ms-error-code", "InternalError"}};
      a.body = "<?xml version=\"1.0\"?><Error><Code>InternalError</Code><Message>injected</Message></Error>";
    } else {
      a.body = ListPage({}, "");
    }
    return true;
  });
  kit::Error err = fstore->DeleteAll("pg/");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to list blobs for deletion: ListBlobs: status 500, InternalError"))
      << err.Text();
  EXPECT_EQ(Seen("GET", "comp=list"), 2u);  // the third page is never fetched
  // What the workers took before the failure was deleted, the rest dropped.
  size_t deletes = Seen("DELETE", "pg/");
  EXPECT_EQ(std::stoul(log->Records().back().Get("TotalDeletedItems")), deletes);
  EXPECT_EQ(store->List("pg/")->size(), 30 - deletes);
}

TEST_F(AzureStoreTest, ListingFaultsAreClearErrors) {
  auto fstore = Forwarded(0);
  const struct {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {ListPage({"l/a"}, "same"), 200, "listing marker repeated"},
      {ListPage({"l/a", "elsewhere/x"}, ""), 200, "listed name outside the prefix"},
      {"<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"boom\">]><EnumerationResults/>", 200, "DOCTYPE refused"},
      {"<EnumerationResults><Blobs><Blob>", 200, "malformed XML answer"},
      {"", 500, "status 500: error answer without a body"},
  };
  for (const auto& c : cases) {
    fwd->SetHook([&](const Forwarder::Exchange& x, Forwarder::Answer& a) {
      if (x.target.find("comp=list") == std::string::npos) return false;
      a.status = c.status;
      a.body = c.body;
      return true;
    });
    auto r = fstore->List("l/");
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_TRUE(r.error().Text().starts_with("failed to list blobs: ")) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    kit::Error d = fstore->DeleteAll("l/");
    ASSERT_TRUE(d) << c.want;
    EXPECT_NE(d.Text().find(c.want), std::string::npos) << d.Text();
  }
  for (const auto& x : fwd->Seen()) {  // nothing beyond what was asked is deleted
    if (x.method == "DELETE") {
      EXPECT_NE(x.target.find("/l/a"), std::string::npos) << x.target;
    }
  }
}

TEST_F(AzureStoreTest, WholeContainerPrefixesAreRefusedBeforeAnyRequest) {
  ASSERT_FALSE(store->UploadContent("a", "keep"));
  const uint64_t before = client->RequestsSent();
  for (const char* p : {"", "/", ".", "./", "//./."}) {
    kit::Error err = store->DeleteAll(p);
    ASSERT_TRUE(err) << p;
    EXPECT_NE(err.Text().find("would cover the whole container"), std::string::npos) << err.Text();
  }
  EXPECT_EQ(client->RequestsSent(), before);
  EXPECT_TRUE(log->Records().empty());
  EXPECT_EQ(*store->Get("a"), "keep");
}

// A clock that throws on every thread but the test's: the first delete
// worker that reads it crashes.
class ThrowingClock : public kit::Clock {
 public:
  explicit ThrowingClock(std::thread::id main) : main_(main) {}
  kit::Time Now() override {
    if (std::this_thread::get_id() != main_) throw std::runtime_error("worker exploded");
    return std::chrono::system_clock::now();
  }
  uint64_t Schedule(kit::Duration, std::function<void(kit::Time)>) override { return 0; }
  bool Cancel(uint64_t) override { return false; }

 private:
  std::thread::id main_;
};

TEST_F(AzureStoreTest, ThrowingDeleteWorkerEndsTheProcessWithStatus50) {
  ASSERT_FALSE(store->UploadContent("boom/x", "v"));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto errLog = std::make_shared<svctest::CapturingLogger>();
        auto s = NewAzureStorage(client, container, 2, errLog);
        kit::SetClock(std::make_shared<ThrowingClock>(std::this_thread::get_id()));
        (void)s->DeleteAll("boom/");
      },
      ::testing::ExitedWithCode(50), "");
  EXPECT_EQ(*store->Get("boom/x"), "v");
}

TEST_F(AzureStoreTest, WrongSharedKeyIsAClear403) {
  const std::string wrongKey = kit::Base64Encode("certainly not the emulator's key");
  auto bad = NewAzureStorage(MustClient(SharedKeyOptions(AzuriteEnv::emu.plain, wrongKey)), container, 10, log);
  kit::Error err = bad->UploadContent("k", "v");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("status 403, Authorization"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find(wrongKey), std::string::npos);
  kit::Error d = bad->DeleteAll("any/");
  ASSERT_TRUE(d);
  for (const auto& line : log->Texts()) {
    EXPECT_EQ(line.find(wrongKey), std::string::npos) << line;
    EXPECT_EQ(line.find(AzuriteEnv::emu.key), std::string::npos) << line;
    EXPECT_EQ(line.find("SharedKey"), std::string::npos) << line;
  }
  BlobClientOptions o = SharedKeyOptions(AzuriteEnv::emu.plain, wrongKey);
  EXPECT_EQ(Redacted(o).find(wrongKey), std::string::npos);
  EXPECT_NE(Redacted(o).find("[redacted]"), std::string::npos);
}

TEST_F(AzureStoreTest, RetriesAfterTheFirstTryAndTimeOut) {
  auto fstore = Forwarded(3);
  fwd->SetHook([](const Forwarder::Exchange&, Forwarder::Answer& a) {
    a.status = 503;
    a.headers = {{"x-ms-error-code", "ServerBusy"}};
    return true;
  });
  kit::Error err = fstore->UploadContent("k", "v");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("ServerBusy"), std::string::npos) << err.Text();
  EXPECT_EQ(fwd->Seen().size(), 4u);  // the first try and MaxRetries 3

  auto o = SharedKeyOptions(fwd->URL());
  o.MaxRetries = 0;
  o.HTTP.RequestTimeout = std::chrono::milliseconds(300);
  auto slow = MustClient(o);
  fwd->SetHook([](const Forwarder::Exchange&, Forwarder::Answer& a) {
    a.delayMs = 1500;
    return true;
  });
  auto r = slow->GetBlob(container, "k", 1024);
  ASSERT_FALSE(r.ok());
  auto* t = kit::As<utils::TransportError>(r.error());
  ASSERT_NE(t, nullptr) << r.error().Text();
  EXPECT_TRUE(t->Timeout());
}

// An unsigned token of the shape azurite checks in its basic OAuth mode.
std::string TestJWT(int64_t nbf, int64_t exp) {
  auto b64url = [](const std::string& s) {
    std::string b = kit::Base64Encode(s);
    for (auto& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b.empty() && b.back() == '=') b.pop_back();
    return b;
  };
  std::string payload = "{\"aud\":\"https://storage.azure.com\",\"iss\":\"https://sts.windows.net/"
                        "ab1f708d-50f6-404c-a006-d71b2ac7a606/\",\"nbf\":" + std::to_string(nbf) +
                        ",\"iat\":" + std::to_string(nbf) + ",\"exp\":" + std::to_string(exp) + "}";
  return b64url("{\"alg\":\"RS256\",\"typ\":\"JWT\"}") + "." + b64url(payload) + "." + b64url("not checked");
}

TEST(AzureBearer, ManagedIdentityTokensAgainstAzuriteOAuth) {
  if (AzuriteEnv::emu.oauth.empty()) GTEST_SKIP() << "azurite is not running: " << AzuriteEnv::why;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  std::atomic<int> fetches{0};
  BlobClientOptions o;
  o.ServiceURL = AzuriteEnv::emu.oauth + "/" + AzuriteEnv::emu.account;
  o.HTTP.CABundle = AzuriteEnv::emu.ca;
  o.RetryDelay = std::chrono::milliseconds(10);
  o.Token = [&]() -> kit::Result<std::string> {
    ++fetches;
    return TestJWT(now - 60, now + 3600);
  };
  auto log = std::make_shared<svctest::CapturingLogger>();
  auto store = NewAzureStorage(MustClient(o), "bearer-box", 10, log);
  ASSERT_FALSE(store->CreateContainer());
  ASSERT_FALSE(store->UploadContent("t/k", "with a token"));
  EXPECT_EQ(*store->Get("t/k"), "with a token");
  ASSERT_FALSE(store->DeleteAll("t/"));
  for (const auto& line : log->Texts()) EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;

  // An expired token is refused by the service, and the error does not show it.
  o.Token = [&]() -> kit::Result<std::string> { return TestJWT(now - 7200, now - 3600); };
  auto expired = NewAzureStorage(MustClient(o), "bearer-box", 10, log);
  kit::Error err = expired->UploadContent("t/k", "v");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("status 403, AuthenticationFailed"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find(TestJWT(now - 7200, now - 3600)), std::string::npos);
}

TEST(AzureBearer, PlainHTTPToANonLoopbackAddressIsRefusedBeforeAnyConnection) {
  int tokens = 0;
  BlobClientOptions o;
  // 192.0.2.0/24 is reserved for documentation: nothing is ever sent there.
  o.ServiceURL = "http://192.0.2.1:9/acct/";
  o.Token = [&]() -> kit::Result<std::string> {
    ++tokens;
    return std::string("tok");
  };
  auto c = MustClient(o);
  kit::Error err = c->PutBlob("box", "k", "v");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("refusing to send an authorised request over plain HTTP"), std::string::npos);
  EXPECT_EQ(c->RequestsSent(), 0u);
  EXPECT_EQ(tokens, 0);
  o.Token = nullptr;
  EXPECT_FALSE(BlobClient::New(o).ok());  // no credential at all
  o.SharedKey = {"acct", "not base64!"};
  auto bad = BlobClient::New(o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().find("not base64!"), std::string::npos);
}

}  // namespace
}  // namespace azuredl
