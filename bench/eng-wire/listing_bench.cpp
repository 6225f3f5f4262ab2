// Restore hot path: decoding a 1,000-item listing page (a path, a stat, 2 inline attributes and
// 16 chunks with 20-byte checksums per item, about 1 MB) and a 32-block download-information
// answer, with our readers and with nlohmann's from_msgpack on the same bytes, in one run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "qnspec/restore_spec.h"
#include "ratio_reporter.h"

namespace {

using namespace qnspec;
using nlohmann::json;

json digest(int seed) { return json::binary(std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(seed))); }

const std::string& page_body() {
  static const std::string body = [] {
    json paths = json::array();
    for (int k = 0; k < 1000; ++k) {
      json attrs = json::array();
      for (int a = 0; a < 2; ++a) {
        attrs.push_back({{"attrBuf", json::binary(std::vector<std::uint8_t>(24, static_cast<std::uint8_t>(a)))},
                         {"attrID", "com.apple.attr" + std::to_string(a)},
                         {"checksum", nullptr},
                         {"size", 24},
                         {"success", true}});
      }
      json chunks = json::array();
      for (int c = 0; c < 16; ++c) {
        chunks.push_back({{"blockID", "block-" + std::to_string(k) + "-" + std::to_string(c)},
                          {"checksum", digest(c)},
                          {"checksumAlgo", "SHA-1"},
                          {"offset", static_cast<std::uint64_t>(c) * 1048576},
                          {"size", 1048576},
                          {"success", true}});
      }
      paths.push_back({{"attrs", std::move(attrs)},
                       {"chunks", std::move(chunks)},
                       {"last", true},
                       {"path", "/Users/someone/Documents/project-" + std::to_string(k % 37) + "/file-" + std::to_string(k) + ".dat"},
                       {"stat", {{"duSize", 16777216}, {"mtime", 1700000000 + k}, {"size", 16777216}, {"syncMethod", "File1M"}, {"statAttr", digest(k)}}},
                       {"success", true}});
    }
    const auto v = json::to_msgpack(json{{"nextCookie", "cookie-2"}, {"paths", std::move(paths)}});
    return std::string(v.begin(), v.end());
  }();
  return body;
}

const std::string& download_body() {
  static const std::string body = [] {
    json blocks = json::object();
    json infos = json::object();
    for (int k = 0; k < 32; ++k) {
      const std::string id = "block-" + std::to_string(k);
      const std::string dl = "dl-" + std::to_string(k / 4);
      blocks[id] = {{"blockID", id}, {"handleID", "h-" + std::to_string(k)}, {"blockOffset", (k % 4) * 1048576},
                    {"blockSize", 1048576}, {"checksum", digest(k)}, {"checksumAlgo", "SHA-1"},
                    {"compressionAlgo", "ZStd"}, {"downloadID", dl}, {"error", nullptr}, {"success", true}};
      infos[dl] = {{"downloadType", "Bag"},
                   {"header", {{"x-amz-server-side-encryption", "AES256"}}},
                   {"url", "https://bucket.s3.example.com/" + dl + "?X-Amz-Signature=0123456789abcdef"},
                   {"urlType", "S3"}};
    }
    const auto v = json::to_msgpack(json{{"blockInfoResponse", std::move(blocks)}, {"downloadInfo", std::move(infos)}});
    return std::string(v.begin(), v.end());
  }();
  return body;
}

template <class R>
void ours(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto d = R::read_msgpack(body);
    if (!d.ok()) state.SkipWithError(d.error().message.c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void nlohmann_tree(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto j = json::from_msgpack(body);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_OursListingPage(benchmark::State& s) { ours<restore_spec::ListObjectsResponse>(s, page_body()); }
void BM_NlohmannListingPage(benchmark::State& s) { nlohmann_tree(s, page_body()); }
void BM_OursDownloadInfo(benchmark::State& s) { ours<restore_spec::DownloadInfoResponse>(s, download_body()); }
void BM_NlohmannDownloadInfo(benchmark::State& s) { nlohmann_tree(s, download_body()); }

BENCHMARK(BM_OursListingPage);
BENCHMARK(BM_NlohmannListingPage);
BENCHMARK(BM_OursDownloadInfo);
BENCHMARK(BM_NlohmannDownloadInfo);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"BM_NlohmannListingPage", "BM_OursListingPage"},
                          {"BM_NlohmannDownloadInfo", "BM_OursDownloadInfo"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
