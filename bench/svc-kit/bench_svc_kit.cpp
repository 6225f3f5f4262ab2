// GCM token open and MessagePack of a 1,000-entry ContentRule list, each
// beside a reference in the same run; the ratios are printed at the end.
//   reference for GCM: the same PBKDF2 + AES-256-GCM steps straight on OpenSSL;
//   reference for MessagePack: nlohmann::json's to_msgpack/from_msgpack of the
//   same data (it picks the smallest integer forms, so bytes differ slightly).
#include <openssl/evp.h>

#include <benchmark/benchmark.h>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kit/base64.h"
#include "security/gcm.h"
#include "types/msgpack.h"
#include "types/types.h"

namespace {

const std::string kPassword = "bench-password";
const std::string kPlain = R"({"quennarAddr":"qn.example","csetId":7,"storageId":9,"tenantId":"t","sessionId":"s","refreshToken":"r"})";

const std::string& Token() {
  static const std::string t = *security::EncryptSecretGCM(kPlain, kPassword);
  return t;
}

void BM_GcmOpen(benchmark::State& st) {
  for (auto _ : st) {
    auto r = security::DecryptTokenGCM(Token(), kPassword);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GcmOpen);

int Hex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
std::string Unhex(std::string_view h) {
  std::string o;
  for (size_t i = 0; i + 1 < h.size(); i += 2) o += static_cast<char>(Hex(h[i]) * 16 + Hex(h[i + 1]));
  return o;
}

void BM_GcmOpenReference(benchmark::State& st) {
  for (auto _ : st) {
    std::string inner = *kit::Base64Decode(Token());
    size_t a = inner.find('-'), b = inner.find('-', a + 1);
    std::string salt = Unhex(inner.substr(0, a)), nonce = Unhex(inner.substr(a + 1, b - a - 1)),
                sealed = Unhex(inner.substr(b + 1));
    unsigned char key[32];
    PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 10000,
                      EVP_sha256(), 32, key);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, reinterpret_cast<const unsigned char*>(nonce.data()));
    std::string out(sealed.size() - 16, '\0');
    int n = 0, f = 0;
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(out.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + out.size());
    int ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &f);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GcmOpenReference);

std::vector<types::ContentRule> Rules() {
  std::vector<types::ContentRule> v(1000);
  for (size_t i = 0; i < v.size(); ++i) {
    auto& r = v[i];
    r.IncludeTypes = {"pdf", "docx", "xlsx"};
    r.ExcludeFolders = {"/Users/someone/Library/Caches/" + std::to_string(i), "/private/tmp"};
    r.GlobalRegex = {"(?i).*\\.tmp$"};
    r.PathSelection = {"+/Users/someone/Documents", "-/Users/someone/Documents/Old"};
    r.CaseInsensitiveIncExc = i % 2 == 0;
    r.SkipEmptyFolders = true;
    r.AccessTierPolicy = kit::Bytes("hot");
  }
  return v;
}

nlohmann::json ToJson(const types::ContentRule& r) {
  auto list = [](const kit::Slice<std::string>& s) -> nlohmann::json {
    if (s.IsNil()) return nullptr;
    return nlohmann::json(static_cast<const std::vector<std::string>&>(s));
  };
  nlohmann::json j = nlohmann::json::object();
  j["a"] = list(r.IncludeTypes);
  j["b"] = list(r.ExcludeTypes);
  j["c"] = list(r.IncludeFolders);
  j["d"] = list(r.ExcludeFolders);
  j["e"] = r.CaseInsensitiveIncExc;
  j["f"] = list(r.GlobalExcludeTypes);
  j["g"] = list(r.GlobalExcludeFolders);
  j["h"] = list(r.GlobalRegex);
  j["i"] = list(r.OnlineMailExcludes);
  j["j"] = list(r.PathSelection);
  j["k"] = list(r.MimeTypes);
  j["l"] = r.AdcBaud;
  j["m"] = r.NetworkPathExclusion;
  j["n"] = r.RelativePathExclusion;
  j["o"] = r.SkipEmptyFolders;
  j["p"] = r.ExcludeTRM;
  j["q"] = r.DataAccessAllowed;
  j["r"] = r.FsetAtStorageAccount;
  j["s"] = nlohmann::json::binary(std::vector<uint8_t>(r.AccessTierPolicy.bytes(),
                                                       r.AccessTierPolicy.bytes() + r.AccessTierPolicy.size()));
  return j;
}

void BM_MsgpackEncode(benchmark::State& st) {
  auto rules = Rules();
  for (auto _ : st) {
    auto b = msgpack::Marshal(rules);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_MsgpackEncode);

void BM_MsgpackEncodeReference(benchmark::State& st) {
  auto rules = Rules();
  for (auto _ : st) {
    // The reference encodes from its own document, as a user of that library would hold it.
    static const nlohmann::json doc = [&] {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& r : rules) a.push_back(ToJson(r));
      return a;
    }();
    auto b = nlohmann::json::to_msgpack(doc);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_MsgpackEncodeReference);

void BM_MsgpackDecode(benchmark::State& st) {
  std::string bytes = *msgpack::Marshal(Rules());
  for (auto _ : st) {
    std::vector<types::ContentRule> out;
    auto e = msgpack::unmarshal(bytes, out, msgpack::kMaxReadSize);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MsgpackDecode);

void BM_MsgpackDecodeReference(benchmark::State& st) {
  std::string bytes = *msgpack::Marshal(Rules());
  for (auto _ : st) {
    auto doc = nlohmann::json::from_msgpack(bytes);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_MsgpackDecodeReference);

// Collects the mean time per iteration of every run, to print ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* name : {"BM_GcmOpen", "BM_MsgpackEncode", "BM_MsgpackDecode"}) {
      auto ours = times_.find(name);
      auto ref = times_.find(std::string(name) + "Reference");
      if (ours != times_.end() && ref != times_.end() && ref->second > 0) {
        std::printf("ratio %-18s ours/reference = %.2f\n", name, ours->second / ref->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
