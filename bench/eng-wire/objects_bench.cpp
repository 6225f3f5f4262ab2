// Backup-object bodies on the hot path: encoding a 200-path object commit (10 chunks a path) and
// decoding a 200-path object-start answer, in both codecs, beside nlohmann building and parsing
// the same documents in the same run. Ratios (reference / ours) are printed at the end.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "qnspec/objcommit.h"
#include "qnspec/objstart.h"
#include "qnspec/record_codec.h"
#include "ratio_reporter.h"

namespace {

using namespace qnspec;
using nlohmann::json;

constexpr int kPaths = 200;
constexpr int kChunks = 10;

std::vector<std::uint8_t> digest(int seed) { return std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(seed)); }
std::string path_of(int k) { return "/Users/someone/Documents/project-" + std::to_string(k % 17) + "/file-" + std::to_string(k) + ".dat"; }

const objcommit::BatchCommitReq& commit_req() {
  static const objcommit::BatchCommitReq req = [] {
    objcommit::BatchCommitReq r;
    for (int k = 0; k < kPaths; ++k) {
      objcommit::ObjCommitPathReq e;
      e.attrs.emplace();
      e.last = true;
      e.obj_cookie = "cookie-" + std::to_string(k);
      e.path = std::make_shared<const std::string>(path_of(k));
      e.postput_chunks.emplace();
      for (int c = 0; c < kChunks; ++c) {
        e.postput_chunks->push_back({"", static_cast<std::uint64_t>(c) * 1048576, false, digest(c),
                                     "probe-" + std::to_string(k * kChunks + c), 700000, static_cast<std::uint64_t>(c) * 1048576,
                                     1048576, "\"etag-" + std::to_string(c) + "\""});
      }
      e.stat = objcommit::FileStat{10485760, 10485760, 1700000000 + k, digest(k), 0, 0, 0};
      e.sync_method = "File1M";
      r.commit_objs.push_back(std::move(e));
    }
    return r;
  }();
  return req;
}

// The same commit document built as an nlohmann tree (binary values for the byte fields).
json commit_tree(bool binary) {
  auto bytes = [&](const std::vector<std::uint8_t>& b) { return binary ? json::binary(b) : json(b); };
  json objs = json::array();
  for (const auto& e : commit_req().commit_objs) {
    json chunks = json::array();
    for (const auto& c : *e.postput_chunks) {
      chunks.push_back(json::object({{"applianceObjectID", c.appliance_object_id},
                                     {"blockOffset", c.block_offset},
                                     {"cacheSync", c.cache_sync},
                                     {"checksum", bytes(c.checksum)},
                                     {"chunkProbeCookie", c.chunk_probe_cookie},
                                     {"compressedSize", c.compressed_size},
                                     {"offset", c.offset},
                                     {"size", c.size},
                                     {"uploadETag", c.upload_etag}}));
    }
    const auto& s = *e.stat;
    objs.push_back(json::object(
        {{"applianceID", 0},
         {"components", nullptr},
         {"attrs", json::array()},
         {"last", e.last},
         {"objCookie", e.obj_cookie},
         {"path", *e.path},
         {"postputChunks", std::move(chunks)},
         {"putBuf", nullptr},
         {"stat", json::object({{"size", s.size}, {"dusize", s.dusize}, {"mtime", s.mtime}, {"statAttr", bytes(*s.stat_attr)},
                                {"previousSize", s.prev_size}, {"previousDUSize", s.prev_dusize}, {"previousMtime", s.prev_mtime}})},
         {"syncMethod", e.sync_method},
         {"targetPath", nullptr}}));
  }
  return json::object({{"commitObjs", std::move(objs)}, {"deleteObjs", json::array()}, {"cacheBagSupport", true}});
}

json start_tree() {
  json info = json::array();
  json uploads = json::object();
  for (int k = 0; k < kPaths; ++k) {
    json chunks = json::array();
    for (int c = 0; c < kChunks; ++c) {
      const std::string upload = "upload-" + std::to_string(k % 20);
      chunks.push_back({{"blockID", "block-" + std::to_string(k * kChunks + c)},
                        {"handleID", "handle-" + std::to_string(k * kChunks + c)},
                        {"chunkProbeCookie", "probe-cookie-" + std::to_string(k * kChunks + c)},
                        {"compressionAlgo", "ZStd"},
                        {"error", nullptr},
                        {"missing", c % 3 != 0},
                        {"offset", static_cast<std::uint64_t>(c) * 1048576},
                        {"success", true},
                        {"uploadID", upload}});
      uploads[upload] = {{"error", nullptr},
                         {"header", {{"x-amz-server-side-encryption", "AES256"}}},
                         {"url", "https://bucket.s3.example.com/" + upload + "?X-Amz-Signature=abcdef0123456789"},
                         {"success", true},
                         {"uploadType", "Bag"},
                         {"urlType", "S3"},
                         {"needUploadSize", false}};
    }
    info.push_back({{"objCookie", "obj-cookie-" + std::to_string(k)},
                    {"path", path_of(k)},
                    {"probeAttrs", json::array()},
                    {"probeChunks", std::move(chunks)},
                    {"probeComponents", nullptr}});
  }
  return {{"startInfo", std::move(info)}, {"uploadInfo", std::move(uploads)}};
}

const std::string& start_mp() {
  static const std::string body = [] {
    auto v = json::to_msgpack(start_tree());
    return std::string(v.begin(), v.end());
  }();
  return body;
}
const std::string& start_json() {
  static const std::string body = start_tree().dump();
  return body;
}

// The answer filled from nlohmann's tree into the same records.
objstart::ObjStartRsp start_from_tree(const json& j) {
  objstart::ObjStartRsp r;
  for (const auto& p : j.at("startInfo")) {
    objstart::StartPathRsp sp;
    sp.obj_cookie = p.at("objCookie").get<std::string>();
    sp.path = std::make_shared<const std::string>(p.at("path").get<std::string>());
    auto& chunks = sp.probe_chunks.emplace();
    for (const auto& c : p.at("probeChunks")) {
      objstart::StartChunkRsp s;
      s.block_id = c.at("blockID").get<std::string>();
      s.handle_id = c.at("handleID").get<std::string>();
      s.chunk_probe_cookie = c.at("chunkProbeCookie").get<std::string>();
      s.compression_algo = c.at("compressionAlgo").get<std::string>();
      s.missing = c.at("missing").get<bool>();
      s.offset = c.at("offset").get<std::uint64_t>();
      s.success = c.at("success").get<bool>();
      s.upload_id = c.at("uploadID").get<std::string>();
      chunks.push_back(std::move(s));
    }
    sp.probe_attrs.emplace();
    r.start_info.push_back(std::move(sp));
  }
  for (const auto& [id, u] : j.at("uploadInfo").items()) {
    auto put = std::make_shared<objstart::PutUrl>();
    auto& h = put->header.emplace();
    for (const auto& [k, v] : u.at("header").items()) h.emplace(k, SecretString(v.get<std::string>()));
    put->url = SecretString(u.at("url").get<std::string>());
    put->success = u.at("success").get<bool>();
    put->upload_type = u.at("uploadType").get<std::string>();
    put->url_type = u.at("urlType").get<std::string>();
    put->need_upload_size = u.at("needUploadSize").get<bool>();
    r.upload_info.emplace(id, std::move(put));
  }
  return r;
}

template <class Body>
void bytes_processed(benchmark::State& state, const Body& body) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_OursEncodeCommitMsgpack(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    MpWriter w;
    commit_req().serialize(w);
    n = w.bytes().size();
    benchmark::DoNotOptimize(w);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
void BM_NlohmannEncodeCommitMsgpack(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    auto v = json::to_msgpack(commit_tree(true));
    n = v.size();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
void BM_OursEncodeCommitJson(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    JsonWriter w;
    commit_req().serialize(w);
    n = w.text().size();
    benchmark::DoNotOptimize(w);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
void BM_NlohmannEncodeCommitJson(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    auto s = commit_tree(false).dump();
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_OursDecodeStartMsgpack(benchmark::State& state) {
  for (auto _ : state) {
    auto d = objstart::ObjStartRsp::read_msgpack(start_mp());
    if (!d.ok()) state.SkipWithError(d.error().message.c_str());
    benchmark::DoNotOptimize(d);
  }
  bytes_processed(state, start_mp());
}
void BM_NlohmannDecodeStartMsgpack(benchmark::State& state) {
  for (auto _ : state) {
    auto r = start_from_tree(json::from_msgpack(start_mp()));
    benchmark::DoNotOptimize(r);
  }
  bytes_processed(state, start_mp());
}
void BM_OursDecodeStartJson(benchmark::State& state) {
  for (auto _ : state) {
    auto d = objstart::ObjStartRsp::read_json(start_json());
    if (!d.ok()) state.SkipWithError(d.error().message.c_str());
    benchmark::DoNotOptimize(d);
  }
  bytes_processed(state, start_json());
}
void BM_NlohmannDecodeStartJson(benchmark::State& state) {
  for (auto _ : state) {
    auto r = start_from_tree(json::parse(start_json()));
    benchmark::DoNotOptimize(r);
  }
  bytes_processed(state, start_json());
}

BENCHMARK(BM_OursEncodeCommitMsgpack);
BENCHMARK(BM_NlohmannEncodeCommitMsgpack);
BENCHMARK(BM_OursEncodeCommitJson);
BENCHMARK(BM_NlohmannEncodeCommitJson);
BENCHMARK(BM_OursDecodeStartMsgpack);
BENCHMARK(BM_NlohmannDecodeStartMsgpack);
BENCHMARK(BM_OursDecodeStartJson);
BENCHMARK(BM_NlohmannDecodeStartJson);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"BM_NlohmannEncodeCommitMsgpack", "BM_OursEncodeCommitMsgpack"},
                          {"BM_NlohmannEncodeCommitJson", "BM_OursEncodeCommitJson"},
                          {"BM_NlohmannDecodeStartMsgpack", "BM_OursDecodeStartMsgpack"},
                          {"BM_NlohmannDecodeStartJson", "BM_OursDecodeStartJson"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
