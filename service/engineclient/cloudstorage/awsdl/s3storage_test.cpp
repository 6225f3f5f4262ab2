// The S3 store against moto in server mode on 127.0.0.1, started by this
// test binary from the first python3 that can import moto.
#include "awsdl/s3storage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "awsdl/credentials.h"
#include "kit/clock.h"
#include "kit/json.h"
#include "svctest/api_server_double.h"
#include "svctest/capturing_logger.h"
#include "svctest/forwarder.h"
#include "svctest/temp_dir.h"

namespace awsdl {
namespace {

std::string Run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

bool Connects(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

struct Emu {
  std::string endpoint, key = "AKIDTEST", secret = "test-secret-key", ca;
  bool verified = false;  // moto checks every signature
};

// moto: normally the CTest fixture's servers (S3EMU_STATE); run by hand, the
// binary starts its own, which does not check signatures.
class Moto : public ::testing::Environment {
 public:
  static inline Emu plain, tls, signedEmu;
  static inline std::string why;
  void SetUp() override {
    if (const char* st = std::getenv("S3EMU_STATE")) {
      std::ifstream in(st);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      kit::json::Value v;
      if (text.empty() || kit::json::Unmarshal(text, v)) {
        why = std::string("no emulator state in ") + st;
        return;
      }
      if (!v["skip"].AsString().empty()) {
        why = v["skip"].AsString();
        return;
      }
      auto load = [&](const char* name, Emu& e) {
        const auto& s = v["servers"][name];
        e = {s["endpoint"].AsString(), s["key"].AsString(), s["secret"].AsString(), s["ca"].AsString(),
             s["verified"].AsBool()};
      };
      load("plain", plain);
      load("tls", tls);
      load("signed", signedEmu);
      return;
    }
    std::string py = Run(
        "for p in $(which -a python3 2>/dev/null); do \"$p\" -c 'import moto.server' >/dev/null 2>&1 && "
        "echo \"$p\" && break; done");
    if (py.empty()) {
      why = "no python3 on the PATH can import moto";
      return;
    }
    port_ = FreePort();
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::string port = std::to_string(port_);
      ::execl(py.c_str(), py.c_str(), "-m", "moto.server", "-H", "127.0.0.1", "-p", port.c_str(), nullptr);
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Connects(port_)) {
      if (std::chrono::steady_clock::now() > deadline) {
        why = "moto did not start";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // waiting for a foreign process to listen
    }
    plain.endpoint = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

[[maybe_unused]] auto* const kMoto = ::testing::AddGlobalTestEnvironment(new Moto);

S3Config Config(const std::string& endpoint, const std::string& key = "AKIDTEST",
                const std::string& secret = "test-secret-key", const std::string& token = "") {
  S3Config c;
  c.Endpoint = endpoint;
  c.Region = "us-east-1";
  c.Creds = [key, secret, token]() -> kit::Result<Credentials> { return Credentials{key, secret, token}; };
  c.HTTP.RequestTimeout = std::chrono::seconds(60);
  c.BaseBackoff = std::chrono::milliseconds(10);
  return c;
}

S3Config Config(const Emu& e) {
  S3Config c = Config(e.endpoint, e.key, e.secret);
  c.HTTP.CABundle = e.ca;
  return c;
}

class S3StoreTest : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (Moto::plain.endpoint.empty()) GTEST_SKIP() << Moto::why;
    static std::atomic<int> n{0};
    bucket = "bucket-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    client = std::make_shared<S3Client>(Config(Moto::plain));
    ASSERT_FALSE(client->CreateBucket(bucket));
    store = NewS3Storage(log, client, bucket);
  }
  std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }
  std::shared_ptr<svctest::CapturingLogger> log = std::make_shared<svctest::CapturingLogger>();
  std::shared_ptr<S3Client> client;
  std::shared_ptr<spec::CloudStorageDL> store;
  std::string bucket;
};

TEST_F(S3StoreTest, ByteExactTransfers) {
  const size_t sizes[] = {12u << 20, DefaultPartSize, 0, 1};
  for (size_t size : sizes) {
    std::string data = Pattern(size, static_cast<unsigned>(size));
    std::string src = Write("src", data);
    std::string key = "dir/with space/é+" + std::to_string(size);
    ASSERT_FALSE(store->UploadFile(src, key)) << size;
    std::string dst = P("dst");
    Write("dst", "old contents");
    kit::Error err = store->Download(key, dst);
    ASSERT_FALSE(err) << size << ": " << err.Text();
    EXPECT_EQ(Read(dst), data) << size;
  }
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << "temporary file left";
  }
  auto st = store->GetNetworkStats();
  EXPECT_EQ(st.SuccessfulUploads, 4u);
  EXPECT_EQ(st.SuccessfulDownloads, 4u);
  EXPECT_EQ(st.TotalBytesUploaded, (12u << 20) + DefaultPartSize + 1);
  EXPECT_EQ(st.TotalFilesUploaded, 4u);
  EXPECT_EQ(st.TotalFilesDownloaded, 4u);
  EXPECT_EQ(st.AverageDownloadLatency, st.TotalDownloadTime / st.TotalDownloadRequests);
}

TEST_F(S3StoreTest, ReplacedObjectFailsARangedRead) {
  ASSERT_FALSE(store->UploadContent("k", "first version"));
  auto head = client->HeadObject(bucket, "k");
  ASSERT_TRUE(head.ok());
  ASSERT_FALSE(store->UploadContent("k", "second version!"));
  int fd = ::open(P("out").c_str(), O_RDWR | O_CREAT, 0600);
  auto r = client->GetRangeToFile(bucket, "k", 0, 3, head->ETag, fd, 0);
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("PreconditionFailed"), std::string::npos) << r.error().Text();
}

TEST_F(S3StoreTest, MissingKeyLeavesAnEmptyFile) {
  std::string dst = Write("dst", "stale");
  kit::Error err = store->Download("no/such/key", dst);
  ASSERT_TRUE(err);
  EXPECT_TRUE(store->IsNotFoundError(err)) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("failed to download object: ")) << err.Text();
  EXPECT_EQ(Read(dst), "");
  EXPECT_TRUE(store->IsNotFoundError(store->Get("no/such/key").error()));
  EXPECT_FALSE(store->IsNotFoundError(kit::New("NoSuchKey")));
}

TEST_F(S3StoreTest, GetIsBounded) {
  ASSERT_FALSE(store->UploadContent("small", "marker"));
  EXPECT_EQ(*store->Get("small"), "marker");
  ASSERT_FALSE(store->UploadContent("big", std::string(kMaxGetBytes + 1, 'x')));
  auto r = store->Get("big");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Text().starts_with("failed to read object content")) << r.error().Text();
}

TEST_F(S3StoreTest, ListCutsThePrefix) {
  for (const char* k : {"p/dirty/a", "p/dirty/b", "p/clean/c", "p/dirtyish"}) ASSERT_FALSE(store->UploadContent(k, "x"));
  auto names = store->List("p/dirty/");
  ASSERT_TRUE(names.ok()) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
}

TEST_F(S3StoreTest, DeleteAllWorksInBatchesAndStaysInsideItsPrefix) {
  constexpr int kKeys = 2500;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < kKeys; i += 8) {
        char key[32];
        std::snprintf(key, sizeof key, "job/%05d", i);
        if (store->UploadContent(key, "v")) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_FALSE(store->UploadContent("jobless", "keep"));
  ASSERT_FALSE(store->DeleteAll("job/"));
  EXPECT_TRUE(log->Contains("info message=Deleting objects prefix=job/"));
  auto lines = log->Records();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().Get("message"), "Deletion done");
  EXPECT_EQ(lines.back().Get("TotalDeletedItems"), "2500");
  EXPECT_EQ(lines.back().Get("TotalBatches"), "3");
  EXPECT_TRUE(store->List("job/")->empty());
  EXPECT_EQ(*store->Get("jobless"), "keep");
  auto st = store->GetNetworkStats();
  EXPECT_EQ(st.TotalDeleteRequests, 3u);
  EXPECT_EQ(st.SuccessfulDeletes, 3u);
}

TEST_F(S3StoreTest, DeleteAllOverNothingListsOnce) {
  uint64_t before = client->RequestsSent();
  ASSERT_FALSE(store->DeleteAll("nothing/here/"));
  EXPECT_EQ(client->RequestsSent() - before, 1u);
  EXPECT_EQ(log->Records().back().Get("TotalDeletedItems"), "0");
}

TEST_F(S3StoreTest, WholeBucketPrefixesAreRefusedBeforeAnyRequest) {
  ASSERT_FALSE(store->UploadContent("a", "keep"));
  uint64_t before = client->RequestsSent();
  for (const char* p : {"", "/", ".", "./", "//./."}) {
    kit::Error err = store->DeleteAll(p);
    ASSERT_TRUE(err) << p;
    EXPECT_TRUE(err.Text().starts_with("failed to delete all objects: ")) << err.Text();
  }
  EXPECT_EQ(client->RequestsSent(), before);
  EXPECT_FALSE(CoversWholeBucket("a/"));
  EXPECT_FALSE(CoversWholeBucket("./a"));
  EXPECT_EQ(*store->Get("a"), "keep");
}

// moto checks every signature of ours here: a key with a blank and folders,
// bodies hashed into the signature. (moto 5.2.1 also refuses boto3's own
// signatures for keys with non-ASCII, "+" or parentheses, so those keys are
// exercised on the unchecked emulator.)
TEST(S3StoreSigned, MotoAcceptsOurSignaturesAndNamesAWrongSecret) {
  if (!Moto::signedEmu.verified) GTEST_SKIP() << "no signature-checking emulator: " << Moto::why;
  auto client = std::make_shared<S3Client>(Config(Moto::signedEmu));
  ASSERT_FALSE(client->CreateBucket("signed-bucket"));
  auto log = std::make_shared<svctest::CapturingLogger>();
  auto store = NewS3Storage(log, client, "signed-bucket");
  const std::string key = "a dir/x.txt";
  ASSERT_FALSE(store->UploadContent(key, "signed body"));
  EXPECT_EQ(*store->Get(key), "signed body");
  auto names = store->List("");
  ASSERT_TRUE(names.ok()) << names.error().Text();
  EXPECT_EQ(*names, std::vector<std::string>{key});
  ASSERT_FALSE(store->Delete(key));

  Emu wrong = Moto::signedEmu;
  wrong.secret += "x";
  auto bad = NewS3Storage(log, std::make_shared<S3Client>(Config(wrong)), "signed-bucket");
  kit::Error err = bad->UploadContent("k", "v");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("SignatureDoesNotMatch"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find(wrong.secret), std::string::npos);
  for (const auto& line : log->Texts()) EXPECT_EQ(line.find(Moto::signedEmu.secret), std::string::npos) << line;
}

TEST(S3StoreTLS, VerifiedAgainstTheTestCA) {
  if (Moto::tls.endpoint.empty()) GTEST_SKIP() << "no TLS emulator: " << Moto::why;
  auto client = std::make_shared<S3Client>(Config(Moto::tls));
  ASSERT_FALSE(client->CreateBucket("tls-bucket"));
  auto store = NewS3Storage(nullptr, client, "tls-bucket");
  ASSERT_FALSE(store->UploadContent("k", "over TLS"));
  EXPECT_EQ(*store->Get("k"), "over TLS");
  // Without the test CA the peer is not trusted.
  Emu untrusted = Moto::tls;
  untrusted.ca.clear();
  auto plainTrust = NewS3Storage(nullptr, std::make_shared<S3Client>(Config(untrusted)), "tls-bucket");
  kit::Error err = plainTrust->Get("k").error();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("certificate"), std::string::npos) << err.Text();
}

TEST(S3Client, SignedRequestsOverPlainHTTPOnlyToLoopback) {
  // 192.0.2.0/24 is reserved for documentation: nothing is ever sent there.
  S3Client c(Config("http://192.0.2.1:9"));
  kit::Error err = c.PutObject("b", "k", "x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("refusing to send a signed request over plain HTTP"), std::string::npos);
  EXPECT_EQ(err.Text().find("test-secret-key"), std::string::npos);
  EXPECT_TRUE(utils::IsLoopbackURL("http://127.0.0.1:9/x"));
  EXPECT_TRUE(utils::IsLoopbackURL("http://[::1]:9"));
  EXPECT_FALSE(utils::IsLoopbackURL("http://127.0.0.1.evil.example/"));
}

TEST(S3Client, RetriesUpToMaxAttemptsAndTimesOut) {
  svctest::APIServerDouble fake;
  fake.Set("/b/k", svctest::APIServerDouble::Answer::Raw("", 503));
  fake.Set("/b/slow", svctest::APIServerDouble::Answer::Stall());
  S3Config cfg = Config(fake.URL(), "AKIDTEST", "test-secret-key", "session-tok");
  cfg.MaxAttempts = 3;
  S3Client c(cfg);
  auto r = c.GetObject("b", "k", 1024);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(fake.Requests().size(), 3u);
  EXPECT_EQ(c.RequestsSent(), 3u);
  cfg.MaxAttempts = 1;
  cfg.HTTP.RequestTimeout = std::chrono::milliseconds(300);
  S3Client slow(cfg);
  auto s = slow.GetObject("b", "slow", 1024);
  ASSERT_FALSE(s.ok());
  auto* t = kit::As<utils::TransportError>(s.error());
  ASSERT_NE(t, nullptr) << s.error().Text();
  EXPECT_TRUE(t->Timeout());
  // Signed headers, never the secret, travel.
  auto req = fake.Requests().front();
  auto auth = req.headers.find("authorization");
  ASSERT_NE(auth, req.headers.end());
  EXPECT_TRUE(auth->second.starts_with("AWS4-HMAC-SHA256 Credential=AKIDTEST/")) << auth->second;
  EXPECT_EQ(req.headers.find("x-amz-security-token")->second, "session-tok");
}

TEST(Credentials, EnvironmentThenSharedFiles) {
  std::string dir = ::testing::TempDir() + "/awscreds-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/credentials") << "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = FILESECRET\n"
                                         "[other]\naws_access_key_id=OTHER\naws_secret_access_key=S2\n";
  std::ofstream(dir + "/config") << "[profile other]\nregion = eu-west-3\n";
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir + "/credentials").c_str(), 1);
  ::setenv("AWS_CONFIG_FILE", (dir + "/config").c_str(), 1);
  ::unsetenv("AWS_REGION");
  ::unsetenv("AWS_DEFAULT_REGION");
  ::setenv("AWS_ACCESS_KEY_ID", "ENVKEY", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "ENVSECRET", 1);
  auto a = LoadDefaultConfig();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Creds.AccessKeyID, "ENVKEY");
  EXPECT_EQ(a->Source, "environment");
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  auto b = LoadDefaultConfig();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Creds.AccessKeyID, "FILEKEY");
  ::setenv("AWS_PROFILE", "other", 1);
  auto c = LoadDefaultConfig();
  ::unsetenv("AWS_PROFILE");
  ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
  ::unsetenv("AWS_CONFIG_FILE");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Creds.AccessKeyID, "OTHER");
  EXPECT_EQ(c->Region, "eu-west-3");
  EXPECT_EQ(Redacted(c->Creds).find("S2"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace awsdl

namespace awsdl {
namespace {

using svctest::Forwarder;

// The store through the fault-injecting forwarder in front of moto.
class ForwardedTest : public S3StoreTest {
 protected:
  void SetUp() override {
    S3StoreTest::SetUp();
    if (IsSkipped()) return;
    fwd = std::make_unique<Forwarder>(Moto::plain.endpoint);
    S3Config cfg = Config(Moto::plain);
    cfg.Endpoint = fwd->URL();
    cfg.MaxAttempts = 3;
    viaFwd = std::make_shared<S3Client>(cfg);
    fstore = NewS3Storage(log, viaFwd, bucket);
  }
  // Counts what the forwarder saw for a method and a text in the target.
  size_t Seen(const std::string& method, const std::string& part) {
    size_t n = 0;
    for (const auto& x : fwd->Seen()) n += x.method == method && x.target.find(part) != std::string::npos;
    return n;
  }
  std::unique_ptr<Forwarder> fwd;
  std::shared_ptr<S3Client> viaFwd;
  std::shared_ptr<spec::CloudStorageDL> fstore;
};

TEST_F(ForwardedTest, ThrottlingThenSuccess) {
  std::atomic<int> n{0};
  fwd->SetHook([&](const Forwarder::Exchange& x, Forwarder::Answer& a) {
    if (x.method != "PUT" || ++n > 2) return false;
    a.status = 503;
    a.body = "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>";
    return true;
  });
  ASSERT_FALSE(fstore->UploadContent("k", "v"));
  EXPECT_EQ(Seen("PUT", "/k"), 3u);
  EXPECT_EQ(*store->Get("k"), "v");
}

TEST_F(ForwardedTest, CutBodiesAreRetriedThenFail) {
  ASSERT_FALSE(store->UploadContent("k", std::string(4096, 'z')));
  fwd->SetRewrite([](const Forwarder::Exchange&, Forwarder::Answer& a) { a.cut = true; });
  auto r = fstore->Get("k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Seen("GET", "/k"), 3u);
}

TEST_F(ForwardedTest, BatchAnswerNamingFailedKeysStopsDeleteAll) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < 1001; i += 8) {
        char key[32];
        std::snprintf(key, sizeof key, "d/%05d", i);
        EXPECT_FALSE(store->UploadContent(key, "v"));
      }
    });
  }
  for (auto& t : ts) t.join();
  fwd->SetRewrite([](const Forwarder::Exchange& x, Forwarder::Answer& a) {
    if (x.method == "POST" && x.target.find("delete") != std::string::npos) {
      a.status = 200;
      a.body =
          "<DeleteResult><Error><Key>d/00007</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
          "<Error><Key>d/00009</Key><Code>InternalError</Code><Message>oops</Message></Error></DeleteResult>";
    }
  });
  kit::Error err = fstore->DeleteAll("d/");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to delete all objects: failed to delete object d/00007: Access Denied");
  EXPECT_EQ(Seen("POST", "delete"), 1u);
  auto done = log->Records().back();
  EXPECT_EQ(done.Get("TotalBatches"), "0");
  EXPECT_EQ(fstore->GetNetworkStats().FailedDeletes, 1u);
}

TEST_F(ForwardedTest, ObjectReplacedMidDownloadFails) {
  std::string first = Pattern(DefaultPartSize + 1000, 1);
  ASSERT_FALSE(store->UploadFile(Write("src", first), "obj"));
  // Same size, other bytes: only the ETag tells the versions apart.
  const std::string second = Pattern(DefaultPartSize + 1000, 2);
  fwd->SetHook([&](const Forwarder::Exchange& x, Forwarder::Answer&) {
    for (const auto& [k, v] : x.headers) {
      if ((k == "range" || k == "Range") && v.starts_with("bytes=" + std::to_string(DefaultPartSize))) {
        EXPECT_FALSE(store->UploadContent("obj", second));
      }
    }
    return false;
  });
  std::string dst = P("dst");
  kit::Error err = fstore->Download("obj", dst);
  ASSERT_TRUE(err);
  // The later range carried the first ETag. (moto answers 412 to it, as the
  // direct test above shows; the forwarder's server library then applies the
  // Range to that error body and turns it into a 416.)
  auto seen = fwd->Seen();
  ASSERT_EQ(seen.size(), 2u);
  bool ifMatch = false;
  for (const auto& [k, v] : seen[1].headers) ifMatch |= (k == "if-match" && !v.empty());
  EXPECT_TRUE(ifMatch);
  EXPECT_EQ(Read(dst), "");
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos);
  }
}

// A listing page as S3 writes it, keys URL-encoded.
std::string ListPage(const std::vector<std::string>& keys, bool truncated, const std::string& token) {
  std::string b = "<ListBucketResult><Name>b</Name><EncodingType>url</EncodingType><IsTruncated>";
  b += truncated ? "true" : "false";
  b += "</IsTruncated>";
  for (const auto& k : keys) b += "<Contents><Key>" + URIEncode(k, true) + "</Key></Contents>";
  if (!token.empty()) b += "<NextContinuationToken>" + token + "</NextContinuationToken>";
  return b + "</ListBucketResult>";
}

TEST_F(ForwardedTest, BadListingAnswersAreClearErrors) {
  const struct {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {ListPage({"l/a"}, true, "same"), 200, "continuation token repeated"},
      {ListPage({"l/a"}, true, ""), 200, "truncated page without a continuation token"},
      {ListPage({"l/a", "elsewhere/x"}, false, ""), 200, "listed key outside the prefix"},
      {"<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"boom\">]><ListBucketResult/>", 200,
       "XML answer with a DOCTYPE refused"},
      {"<ListBucketResult><Contents><Key>", 200, "malformed XML answer"},
      {"", 500, "status 500: error answer without a body"},
  };
  for (const auto& c : cases) {
    fwd->SetHook([&](const Forwarder::Exchange& x, Forwarder::Answer& a) {
      if (x.method != "GET" || x.target.find("list-type=2") == std::string::npos) return false;
      a.status = c.status;
      a.body = c.body;
      return true;
    });
    auto r = fstore->List("l/");
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_TRUE(r.error().Text().starts_with("failed to list objects: ")) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    kit::Error d = fstore->DeleteAll("l/");
    ASSERT_TRUE(d) << c.want;
    EXPECT_TRUE(d.Text().starts_with("failed to delete all objects: ")) << d.Text();
    EXPECT_NE(d.Text().find(c.want), std::string::npos) << d.Text();
  }
  // Nothing beyond what was listed under the prefix is named in a batch.
  for (const auto& x : fwd->Seen()) {
    if (x.method == "POST") {
      EXPECT_EQ(x.body.find("elsewhere"), std::string::npos) << x.body;
    }
  }
}

TEST_F(ForwardedTest, FailedMultipartUploadIsAborted) {
  fwd->SetHook([](const Forwarder::Exchange& x, Forwarder::Answer& a) {
    if (x.method == "PUT" && x.target.find("partNumber=2") != std::string::npos) {
      a.status = 500;
      a.body = "<Error><Code>InternalError</Code><Message>injected</Message></Error>";
      return true;
    }
    return false;
  });
  kit::Error err = fstore->UploadFile(Write("src", Pattern(12u << 20, 3)), "big");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to upload object: ")) << err.Text();
  EXPECT_EQ(Seen("DELETE", "uploadId="), 1u);
  utils::HTTPRequest list;
  list.URL = Moto::plain.endpoint + "/" + bucket + "?uploads";
  auto r = utils::Perform(list, utils::HTTPOptions{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Body.find("<Upload>"), std::string::npos) << r->Body;
  EXPECT_TRUE(store->IsNotFoundError(store->Get("big").error()));
}

TEST_F(ForwardedTest, SlowAnswerHitsTheTimeout) {
  S3Config cfg = Config(Moto::plain);
  cfg.Endpoint = fwd->URL();
  cfg.MaxAttempts = 1;
  cfg.HTTP.RequestTimeout = std::chrono::milliseconds(300);
  auto slow = NewS3Storage(log, std::make_shared<S3Client>(cfg), bucket);
  fwd->SetRewrite([](const Forwarder::Exchange&, Forwarder::Answer& a) { a.delayMs = 1500; });
  kit::Error err = slow->UploadContent("k", "v");
  ASSERT_TRUE(err);
  auto* t = kit::As<utils::TransportError>(err);
  ASSERT_NE(t, nullptr) << err.Text();
  EXPECT_TRUE(t->Timeout());
}

}  // namespace
}  // namespace awsdl

namespace awsdl {
namespace {

// The instance-metadata fake: a forwarder whose hook answers everything.
struct IMDSFake {
  svctest::Forwarder srv{"http://127.0.0.1:1"};
  std::atomic<int> issued{0};
  std::atomic<std::time_t> expiresAt{0};
  IMDSFake() {
    srv.SetHook([this](const svctest::Forwarder::Exchange& x, svctest::Forwarder::Answer& a) {
      if (x.method == "PUT" && x.target == "/latest/api/token") {
        a.body = "imds-token";
      } else if (x.target == "/latest/meta-data/iam/security-credentials/") {
        a.body = "backup-role";
      } else if (x.target == "/latest/meta-data/iam/security-credentials/backup-role") {
        bool tokened = false;
        for (const auto& [k, v] : x.headers) tokened |= (k == "X-aws-ec2-metadata-token" && v == "imds-token");
        if (!tokened) {
          a.status = 401;
          return true;
        }
        int n = ++issued;
        std::time_t t = expiresAt.load();
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        char exp[32];
        std::strftime(exp, sizeof exp, "%Y-%m-%dT%H:%M:%SZ", &tm);
        a.body = std::string(R"({"Code":"Success","AccessKeyId":"IMDSKEY)") + std::to_string(n) +
                 R"(","SecretAccessKey":"imds-secret","Token":"imds-session-)" + std::to_string(n) +
                 R"(","Expiration":")" + exp + "\"}";
      } else {
        a.status = 404;
      }
      return true;
    });
  }
};

TEST_F(S3StoreTest, MetadataCredentialsSignAndRefreshBeforeExpiry) {
  auto fc = std::make_shared<kit::FakeClock>();
  auto prev = kit::SetClock(fc);
  IMDSFake imds;
  imds.expiresAt = std::chrono::system_clock::to_time_t(fc->Now() + std::chrono::hours(1));
  Forwarder watch(Moto::plain.endpoint);
  S3Config cfg = Config(Moto::plain);
  cfg.Endpoint = watch.URL();
  cfg.Creds = NewIMDSCredentials(imds.srv.URL());
  auto s = NewS3Storage(log, std::make_shared<S3Client>(cfg), bucket);
  ASSERT_FALSE(s->UploadContent("a", "1"));
  ASSERT_FALSE(s->UploadContent("b", "2"));
  EXPECT_EQ(imds.issued.load(), 1);  // cached
  fc->Advance(std::chrono::minutes(56));  // inside the refresh window
  imds.expiresAt = std::chrono::system_clock::to_time_t(fc->Now() + std::chrono::hours(1));
  ASSERT_FALSE(s->UploadContent("c", "3"));
  EXPECT_EQ(imds.issued.load(), 2);
  auto seen = watch.Seen();
  ASSERT_EQ(seen.size(), 3u);
  auto header = [](const svctest::Forwarder::Exchange& x, const std::string& name) {
    for (const auto& [k, v] : x.headers) {
      if (k == name) return v;
    }
    return std::string();
  };
  EXPECT_NE(header(seen[0], "Authorization").find("Credential=IMDSKEY1/"), std::string::npos);
  EXPECT_EQ(header(seen[0], "x-amz-security-token"), "imds-session-1");
  EXPECT_NE(header(seen[2], "Authorization").find("Credential=IMDSKEY2/"), std::string::npos);
  EXPECT_EQ(header(seen[2], "x-amz-security-token"), "imds-session-2");
  for (const auto& line : log->Texts()) {
    EXPECT_EQ(line.find("imds-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("imds-session"), std::string::npos) << line;
  }
  kit::SetClock(prev);
}

TEST(Credentials, MetadataCanBeSwitchedOff) {
  for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_PROFILE"}) ::unsetenv(v);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials", 1);
  ::setenv("AWS_CONFIG_FILE", "/nonexistent/config", 1);
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  auto src = DefaultCredentialChain();
  auto r = src();
  ::unsetenv("AWS_EC2_METADATA_DISABLED");
  ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
  ::unsetenv("AWS_CONFIG_FILE");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("no AWS credentials"), std::string::npos);
}

}  // namespace
}  // namespace awsdl
