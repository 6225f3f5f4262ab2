// The sync configuration and its nested records: one full configuration in five forms from
// independent encoders, bodies -> record or the exact error text in both codecs, the built-in
// default, debug texts, the request body and the retry budget on the test clock.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "infra/test_util.h"
#include "qnspec/record_codec.h"
#include "qnspec/sync_config.h"
#include "qnspec/test_support.h"

namespace qnspec::cset {
namespace {

using nlohmann::json;
using testing::hx;
using testing::to_hex;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELMAR_TESTING_DIR) + "/fixtures/sync-config/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string mp(const json& j) {
  const auto v = json::to_msgpack(j);
  return {v.begin(), v.end()};
}

// The full configuration of the fixtures, as its debug text (also the configuration's log line).
const std::string kFullDebug =
    "GetSyncConfigRsp { qn_retry_info: RetryInfo { init_interval: 100, max_interval: 30000, exponent: 1.5, "
    "duration: 600000, jitter: 20 }, bag_info: BagInfo { default: BagDetail { max_block_count: 4 }, sync_methods: "
    "{\"File1M\": BagDetail { max_block_count: 8 }, \"File4M\": BagDetail { max_block_count: 2 }} }, "
    "cloud_retry_info: RetryInfo { init_interval: 200, max_interval: 60000, exponent: 2.0, duration: 3600000, "
    "jitter: 10 }, batching_boundaries: BatchingBoundaries { max_kw_commit_batch: 101, max_kw_commit_wait: 801, "
    "max_objcommit_batch: 102, max_objcommit_wait: 802, max_download_meta_batch: 513, max_download_meta_wait: 201, "
    "max_exp_del_commit_batch: 103, max_exp_del_commit_wait: 203, max_exp_del_start_batch: 104, "
    "max_exp_del_start_wait: 204, max_kw_uploadinfo_batch: 105, max_kw_uploadinfo_wait: 805, max_put_buf_size: "
    "524288000, max_small_attr_size: 8192, max_special_chunks_batch: 16000, max_special_chunks_wait: 806, "
    "max_objstart_batch: 106, max_objstart_wait: 807, max_fetchurl_batch: 107, max_fetchurl_wait: 808, "
    "max_hc_check_batch: 108, max_hc_check_wait: 109 }, tarn_hold_info: Some(TarnholdInfo { kw_retry_info: "
    "RetryInfo { init_interval: 5, max_interval: 500, exponent: 0.1, duration: 60000, jitter: 0 }, cache_id: 7, "
    "cache_type: \"onprem\", fallback_to_cloud: true }), tarn_hold_configured: true, compression_map: "
    "CompressionMap { default: CompressionRule { compression_algo: \"ZStd\", compression_level: 3 }, ext: "
    "Some([ExtCompressionRule { compression_algo: \"ZLib\", compression_level: 6, value: [\".txt\", \".LOG\"] }, "
    "ExtCompressionRule { compression_algo: \"None\", compression_level: 0, value: [\".zip\"] }]), workloads: "
    "Some(CompressionRule { compression_algo: \"None\", compression_level: 0 }) }, concurrent_boundaries: "
    "ConcurrencyBoundaries { max_requests_per_sec: 50, data_limit: 256, special_chunk_count: 1000 }, "
    "sync_method_map: SyncMethodMap { default: SyncRule { chunk_size: 1048576, sync_method: \"File1M\" }, ext: "
    "Some([ExtSyncRule { chunk_size: 4194304, sync_method: \"File4M\", value: [\".vmdk\", \".VHDX\"] }]), "
    "filepath: Some([FilePathSyncRule { chunk_size: 65536, sync_method: \"File64K\", value: "
    "\"^/var/log/.*\\\\.gz$\" }]), size: Some([SizeSyncRule { chunk_size: 0, sync_method: \"FileBlob\", value: "
    "4096 }, SizeSyncRule { chunk_size: 18446744073709551615, sync_method: \"File8M\", value: 4294967295 }]), "
    "workloads: Some(SyncRule { chunk_size: 8388608, sync_method: \"File8M\" }) }, weighting_factor: 1048576 }";

TEST(SyncConfig, FullConfigurationInFiveForms) {
  struct Form {
    const char* file;
    bool json;
  };
  for (auto [file, is_json] : {Form{"full-map.msgpack", false}, Form{"full-poskeys.msgpack", false},
                               Form{"full-array.msgpack", false}, Form{"full.json", true},
                               Form{"full-array.json", true}}) {
    const std::string body = fixture(file);
    auto d = is_json ? GetSyncConfigRsp::read_json(body) : GetSyncConfigRsp::read_msgpack(body);
    ASSERT_TRUE(d.ok()) << file << ": " << d.error().message;
    EXPECT_EQ(d.value().debug(), kFullDebug) << file;
  }
}

json full() { return json::parse(fixture("full.json")); }

enum class Rec { Config, Conc, Batch, Retry, BagDetail, Tarn, ExtRule, Comp, SyncMap };
enum class Codec { Mp, Json };

template <class R>
std::string outcome(Codec codec, const std::string& body) {
  auto d = codec == Codec::Mp ? R::read_msgpack(body) : R::read_json(body);
  return d.ok() ? "ok " + wire::debug_string(d.value()) : d.error().message;
}

std::string outcome(Rec rec, Codec codec, const std::string& body) {
  switch (rec) {
    case Rec::Config: return outcome<GetSyncConfigRsp>(codec, body);
    case Rec::Conc: return outcome<ConcurrencyBoundaries>(codec, body);
    case Rec::Batch: return outcome<BatchingBoundaries>(codec, body);
    case Rec::Retry: return outcome<RetryInfo>(codec, body);
    case Rec::BagDetail: return outcome<BagDetail>(codec, body);
    case Rec::Tarn: return outcome<TarnholdInfo>(codec, body);
    case Rec::ExtRule: return outcome<ExtSyncRule>(codec, body);
    case Rec::Comp: return outcome<CompressionRule>(codec, body);
    default: return outcome<SyncMethodMap>(codec, body);
  }
}

// "ok <text>": the read succeeds and its debug text contains <text>; anything else is the exact
// error text.
struct Row {
  const char* name;
  Rec rec;
  Codec codec;
  std::string body;
  std::string expected;
};

// A MessagePack map of the object's entries followed by raw extra entries.
std::string mp_with(const json& object, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string body = mp(object);
  const std::size_t n = object.size() + extra.size();
  EXPECT_LT(n, 16u);
  body[0] = static_cast<char>(0x80 | n);
  for (const auto& [key, raw] : extra) body += mp(key) + raw;
  return body;
}

json batching(std::size_t keys) {
  static const char* const kKeys[] = {
      "maxCommitKWQnObjsCount", "maxCommitKWHoldTime", "maxCommitQnObjsCount", "maxCommitHoldTime",
      "maxDownloadBlockIDsCount", "maxDownloadHoldTime", "maxEDCommitQnObjsCount", "maxEDCommitHoldTime",
      "maxEDStartQnObjsCount", "maxEDStartHoldTime", "maxFetchKWQnObjsCount", "maxFetchKWHoldTime",
      "maxPutBufSize", "maxSmallAttrSize", "maxSpecialChunksQnObjsCount", "maxSpecialChunksHoldTime",
      "maxStartQnObjsCount", "maxStartHoldTime", "maxFetchUploadIDsCount", "maxFetchUploadInfoHoldTime",
      "maxHcacheObjsCount", "maxHcacheHoldTime"};
  json j = json::object();
  for (std::size_t k = 0; k < keys; ++k) j[kKeys[k]] = k + 1;
  return j;
}
json numbers(std::size_t n) {
  json j = json::array();
  for (std::size_t k = 0; k < n; ++k) j.push_back(k + 1);
  return j;
}

std::vector<Row> rows() {
  constexpr auto M = Codec::Mp;
  constexpr auto J = Codec::Json;
  const json base = full();
  json no_cache = base;
  no_cache.erase("cacheInfo");
  json cache_null = base;
  cache_null["cacheInfo"] = nullptr;
  json lower = base;
  lower.erase("weightingFactor");
  lower["weightingfactor"] = 1;
  json attached_1 = base;
  attached_1["tarnholdAttached"] = 1;
  json wf_big = base;
  wf_big["weightingFactor"] = 4294967296ull;
  json wf_max = base;
  wf_max["weightingFactor"] = 4294967295u;
  json wf_zero = base;
  wf_zero["weightingFactor"] = 0;
  json nested_bad = base;
  nested_bad["bagInfo"]["default"] = json::object();
  json array9 = json::parse(fixture("full-array.json"));
  array9.erase(array9.size() - 1);
  json ext_text = {{"chunkSize", 1}, {"syncMethod", "File4M"}, {"value", ".txt"}};
  json chunk_max = {{"chunkSize", 18446744073709551615ull}, {"syncMethod", "File4M"}, {"value", json::array()}};
  json tarn = base["cacheInfo"];
  tarn["cacheID"] = -1;
  json retry = {{"initInterval", 1}, {"maxInterval", 2}, {"exponent", 2}, {"duration", 4}, {"jitter", 5}};
  json retry_frac = retry;
  retry_frac["duration"] = 1.5;
  json retry_big = retry;
  retry_big["duration"] = 4294967296ull;
  json no_jitter = retry;
  no_jitter.erase("jitter");
  json neither = no_jitter;
  neither.erase("initInterval");
  const std::string kNoTarn = "ok tarn_hold_info: None, tarn_hold_configured: true";
  const std::string kRetry = "ok RetryInfo { init_interval: 1, max_interval: 2, exponent: ";
  const std::string kDefaults = "max_fetchurl_batch: 0, max_fetchurl_wait: 0, max_hc_check_batch: 200, max_hc_check_wait: 100 }";

  return {
      // The configuration.
      {"cacheInfo missing", Rec::Config, M, mp(no_cache), kNoTarn},
      {"cacheInfo nil", Rec::Config, M, mp(cache_null), kNoTarn},
      {"json cacheInfo null", Rec::Config, J, cache_null.dump(), kNoTarn},
      {"cacheInfo twice after nil", Rec::Config, M, mp_with(no_cache, {{"cacheInfo", hx("c0")}, {"cacheInfo", mp(base["cacheInfo"])}}),
       "duplicate field `cacheInfo`"},
      {"json cacheInfo twice after null", Rec::Config, J,
       R"({"cacheInfo":null,"cacheInfo":)" + base["cacheInfo"].dump() + "," + no_cache.dump().substr(1),
       "duplicate field `cacheInfo` at line 1 column 30"},
      {"array of 9", Rec::Config, M, mp(array9), "invalid length 9, expected struct GetSyncConfigRsp with 10 elements"},
      {"json array of 9", Rec::Config, J, array9.dump(),
       "invalid length 9, expected struct GetSyncConfigRsp with 10 elements at line 1 column 500"},
      {"key weightingfactor", Rec::Config, M, mp(lower), "missing field `weightingFactor`"},
      {"tarnholdAttached 1", Rec::Config, M, mp(attached_1), "invalid type: integer `1`, expected a boolean"},
      {"weightingFactor 2^32", Rec::Config, M, mp(wf_big),
       "invalid value: integer `4294967296`, expected u32"},
      {"json weightingFactor 2^32", Rec::Config, J, wf_big.dump(),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 2024"},
      {"weightingFactor max", Rec::Config, M, mp(wf_max), "ok weighting_factor: 4294967295 }"},
      {"weightingFactor 0 reads", Rec::Config, J, wf_zero.dump(), "ok weighting_factor: 0 }"},
      {"nested failure", Rec::Config, M, mp(nested_bad), "missing field `maxBlockCount`"},
      {"empty bin", Rec::Config, M, hx("c400"), "invalid length 0, expected struct GetSyncConfigRsp with 10 elements"},
      {"bin", Rec::Config, M, hx("c40105"), "invalid type: integer `5`, expected struct RetryInfo"},
      {"string", Rec::Config, M, mp("x"), "invalid type: string \"x\", expected struct GetSyncConfigRsp"},

      // Concurrency limits.
      {"concurrency [5, 64]", Rec::Conc, M, mp({5, 64}),
       "ok ConcurrencyBoundaries { max_requests_per_sec: 5, data_limit: 64, special_chunk_count: 0 }"},
      {"json concurrency [5, 64]", Rec::Conc, J, "[5,64]", "ok ConcurrencyBoundaries { max_requests_per_sec: 5, data_limit: 64, special_chunk_count: 0 }"},
      {"concurrency bin 5 64 3 9", Rec::Conc, M, hx("c404 05400309"),
       "ok ConcurrencyBoundaries { max_requests_per_sec: 5, data_limit: 64, special_chunk_count: 3 }"},
      {"concurrency bin of 1", Rec::Conc, M, hx("c401 05"),
       "invalid length 1, expected struct ConcurrencyBoundaries with 3 elements"},
      {"concurrency without special count", Rec::Conc, M, mp({{"maxDataSize", 9}, {"maxRequestsPerSec", 1}}),
       "ok ConcurrencyBoundaries { max_requests_per_sec: 1, data_limit: 9, special_chunk_count: 0 }"},
      {"concurrency without maxDataSize", Rec::Conc, J, R"({"maxRequestsPerSec":1})",
       "missing field `maxDataSize` at line 1 column 23"},

      // Batching limits.
      {"batching 18 keys", Rec::Batch, M, mp(batching(18)), "ok max_objstart_wait: 18, " + kDefaults},
      {"json batching 18 keys", Rec::Batch, J, batching(18).dump(), "ok max_objstart_wait: 18, " + kDefaults},
      {"batching 17 keys", Rec::Batch, M, mp(batching(17)), "missing field `maxStartHoldTime`"},
      {"batching array of 17", Rec::Batch, M, mp(numbers(17)),
       "invalid length 17, expected struct BatchingBoundaries with 22 elements"},
      {"batching array of 18", Rec::Batch, M, mp(numbers(18)), "ok max_objstart_wait: 18, " + kDefaults},
      {"batching array of 21", Rec::Batch, M, mp(numbers(21)),
       "ok max_fetchurl_batch: 19, max_fetchurl_wait: 20, max_hc_check_batch: 21, max_hc_check_wait: 100 }"},
      {"batching array of 23", Rec::Batch, M, mp(numbers(23)), "array had incorrect length, expected 22"},
      {"json batching array of 23", Rec::Batch, J, numbers(23).dump(), "trailing characters at line 1 column 59"},

      // Retry policy.
      {"retry bin of 5", Rec::Retry, M, hx("c405 0102030405"), kRetry + "3.0, duration: 4, jitter: 5 }"},
      {"retry bin of 4", Rec::Retry, M, hx("c404 01020304"),
       "invalid length 4, expected struct RetryInfo with 5 elements"},
      {"retry bin of 8", Rec::Retry, M, hx("c408 0102030405ff0000"), kRetry + "3.0, duration: 4, jitter: 5 }"},
      {"exponent 2", Rec::Retry, M, mp(retry), kRetry + "2.0, duration: 4, jitter: 5 }"},
      {"duration 1.5", Rec::Retry, M, mp(retry_frac), "invalid type: floating point `1.5`, expected u32"},
      {"json duration 1.5", Rec::Retry, J, retry_frac.dump(),
       "invalid type: floating point `1.5`, expected u32 at line 1 column 16"},
      {"duration 2^32", Rec::Retry, M, mp(retry_big), "invalid value: integer `4294967296`, expected u32"},
      {"no jitter", Rec::Retry, M, mp(no_jitter), "missing field `jitter`"},
      {"no jitter, no initInterval", Rec::Retry, J, neither.dump(), "missing field `initInterval` at line 1 column 43"},
      {"retry array of 6", Rec::Retry, M, mp(numbers(6)), "array had incorrect length, expected 5"},

      // Bag and cache-server settings.
      {"bag detail array of 0", Rec::BagDetail, M, hx("90"), "invalid length 0, expected struct BagDetail with 1 element"},
      {"json bag detail array of 0", Rec::BagDetail, J, "[]",
       "invalid length 0, expected struct BagDetail with 1 element at line 1 column 2"},
      {"bag detail array of 2", Rec::BagDetail, M, mp({1, 2}), "array had incorrect length, expected 1"},
      {"cacheID -1", Rec::Tarn, M, mp(tarn), "invalid value: integer `-1`, expected u32"},
      {"json cacheID -1", Rec::Tarn, J, tarn.dump(), "invalid value: integer `-1`, expected u32 at line 1 column 109"},
      {"fallback as number", Rec::Tarn, J, R"([[1,2,3,4,5],1,"",1])",
       "invalid type: integer `1`, expected a boolean at line 1 column 20"},

      // Rules.
      {"ext value one text", Rec::ExtRule, M, mp(ext_text), "invalid type: string \".txt\", expected a sequence"},
      {"json ext value one text", Rec::ExtRule, J, ext_text.dump(),
       "invalid type: string \".txt\", expected a sequence at line 1 column 52"},
      {"chunkSize u64 max", Rec::ExtRule, M, mp(chunk_max),
       "ok ExtSyncRule { chunk_size: 18446744073709551615, sync_method: \"File4M\", value: [] }"},
      {"chunkSize -1", Rec::ExtRule, J, R"([-1,"File4M",[]])", "invalid value: integer `-1`, expected u64 at line 1 column 4"},
      {"sync map only default", Rec::SyncMap, J, R"({"default":{"chunkSize":1,"syncMethod":"File1M"}})",
       "ok SyncMethodMap { default: SyncRule { chunk_size: 1, sync_method: \"File1M\" }, ext: None, filepath: None, "
       "size: None, workloads: None }"},
      {"sync map array of 4", Rec::SyncMap, M, mp({{1, "File1M"}, nullptr, nullptr, nullptr}),
       "invalid length 4, expected struct SyncMethodMap with 5 elements"},
      {"level i32 min", Rec::Comp, M, mp({"ZStd", -2147483648LL}),
       "ok CompressionRule { compression_algo: \"ZStd\", compression_level: -2147483648 }"},
      {"level 2^31", Rec::Comp, M, mp({"ZStd", 2147483648LL}), "invalid value: integer `2147483648`, expected i32"},
      {"json level 2^31", Rec::Comp, J, R"(["ZStd",2147483648])",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
      {"algorithm zstd reads", Rec::Comp, J, R"({"compressionLevel":1,"compressionAlgo":"zstd"})",
       "ok CompressionRule { compression_algo: \"zstd\", compression_level: 1 }"},
  };
}

TEST(SyncConfig, BodyToRecordOrExactError) {
  for (const auto& row : rows()) {
    const std::string got = outcome(row.rec, row.codec, row.body);
    if (row.expected.rfind("ok ", 0) == 0) {
      EXPECT_TRUE(got.rfind("ok ", 0) == 0 && got.find(row.expected.substr(3)) != std::string::npos)
          << row.name << ": " << got;
    } else {
      EXPECT_EQ(got, row.expected) << row.name;
    }
  }
}

const std::string kDefaultDebug =
    "GetSyncConfigRsp { qn_retry_info: RetryInfo { init_interval: 0, max_interval: 0, exponent: 0.0, duration: 0, "
    "jitter: 0 }, bag_info: BagInfo { default: BagDetail { max_block_count: 1 }, sync_methods: {} }, "
    "cloud_retry_info: RetryInfo { init_interval: 0, max_interval: 0, exponent: 0.0, duration: 0, jitter: 0 }, "
    "batching_boundaries: BatchingBoundaries { max_kw_commit_batch: 200, max_kw_commit_wait: 800, "
    "max_objcommit_batch: 200, max_objcommit_wait: 800, max_download_meta_batch: 512, max_download_meta_wait: 200, "
    "max_exp_del_commit_batch: 200, max_exp_del_commit_wait: 200, max_exp_del_start_batch: 200, "
    "max_exp_del_start_wait: 200, max_kw_uploadinfo_batch: 200, max_kw_uploadinfo_wait: 800, max_put_buf_size: "
    "524288000, max_small_attr_size: 4096, max_special_chunks_batch: 16384, max_special_chunks_wait: 800, "
    "max_objstart_batch: 200, max_objstart_wait: 800, max_fetchurl_batch: 200, max_fetchurl_wait: 800, "
    "max_hc_check_batch: 200, max_hc_check_wait: 100 }, tarn_hold_info: None, tarn_hold_configured: false, "
    "compression_map: CompressionMap { default: CompressionRule { compression_algo: \"ZStd\", compression_level: -1 "
    "}, ext: None, workloads: Some(CompressionRule { compression_algo: \"ZStd\", compression_level: -1 }) }, "
    "concurrent_boundaries: ConcurrencyBoundaries { max_requests_per_sec: 0, data_limit: 0, special_chunk_count: 0 "
    "}, sync_method_map: SyncMethodMap { default: SyncRule { chunk_size: 1024576, sync_method: \"File1M\" }, ext: "
    "None, filepath: None, size: None, workloads: Some(SyncRule { chunk_size: 1024576, sync_method: \"File1M\" }) "
    "}, weighting_factor: 1048576 }";

TEST(SyncConfig, BuiltInDefault) {
  const GetSyncConfigRsp d = GetSyncConfigRsp::default_config();
  EXPECT_EQ(d.debug(), kDefaultDebug);

  // Written out from the tables, field by field.
  EXPECT_EQ(d.qn_retry_info, (RetryInfo{0, 0, 0.0f, 0, 0}));
  EXPECT_EQ(d.cloud_retry_info, (RetryInfo{0, 0, 0.0f, 0, 0}));
  EXPECT_EQ(d.bag_info.default_detail.max_block_count, 1u);
  EXPECT_TRUE(d.bag_info.sync_methods.empty());
  const std::vector<std::uint32_t> batching = {200, 800, 200, 800, 512, 200, 200, 200, 200, 200,  200,
                                               800, 524288000, 4096, 16384, 800, 200, 800, 200, 800, 200, 100};
  const auto& b = d.batching_boundaries;
  EXPECT_EQ((std::vector<std::uint32_t>{b.max_kw_commit_batch, b.max_kw_commit_wait, b.max_objcommit_batch,
                                        b.max_objcommit_wait, b.max_download_meta_batch, b.max_download_meta_wait,
                                        b.max_exp_del_commit_batch, b.max_exp_del_commit_wait,
                                        b.max_exp_del_start_batch, b.max_exp_del_start_wait,
                                        b.max_kw_uploadinfo_batch, b.max_kw_uploadinfo_wait, b.max_put_buf_size,
                                        b.max_small_attr_size, b.max_special_chunks_batch, b.max_special_chunks_wait,
                                        b.max_objstart_batch, b.max_objstart_wait, b.max_fetchurl_batch,
                                        b.max_fetchurl_wait, b.max_hc_check_batch, b.max_hc_check_wait}),
            batching);
  EXPECT_FALSE(d.tarn_hold_info.has_value());
  EXPECT_FALSE(d.tarn_hold_configured);
  EXPECT_EQ(d.compression_map.default_rule, (CompressionRule{"ZStd", -1}));
  EXPECT_FALSE(d.compression_map.ext.has_value());
  EXPECT_EQ(d.compression_map.workloads, (CompressionRule{"ZStd", -1}));
  EXPECT_EQ(d.concurrent_boundaries, (ConcurrencyBoundaries{0, 0, 0}));
  EXPECT_EQ(d.sync_method_map.default_rule, (SyncRule{1024576, "File1M"}));
  EXPECT_FALSE(d.sync_method_map.ext || d.sync_method_map.filepath || d.sync_method_map.size);
  EXPECT_EQ(d.sync_method_map.workloads, (SyncRule{1024576, "File1M"}));
  EXPECT_EQ(d.weighting_factor, 1048576u);

  // Each call gives a value of its own.
  GetSyncConfigRsp changed = GetSyncConfigRsp::default_config();
  changed.bag_info.sync_methods["File4M"] = BagDetail{3};
  EXPECT_TRUE(GetSyncConfigRsp::default_config().bag_info.sync_methods.empty());
  EXPECT_EQ(GetSyncConfigRsp::default_config(), d);
}

TEST(SyncConfig, RetryAndCacheServerDebugTexts) {
  struct Case {
    float exponent;
    const char* text;
  };
  for (auto [exponent, text] : {Case{2.0f, "2.0"}, Case{0.1f, "0.1"}, Case{1.5f, "1.5"}}) {
    EXPECT_EQ(RetryInfo({10, 30000, exponent, 600000, 10}).debug(),
              std::string("RetryInfo { init_interval: 10, max_interval: 30000, exponent: ") + text +
                  ", duration: 600000, jitter: 10 }");
  }
  GetSyncConfigRsp c = GetSyncConfigRsp::default_config();
  c.tarn_hold_info = TarnholdInfo{RetryInfo{1, 2, 2.0f, 3, 4}, 9, "kw\"1", false};
  EXPECT_EQ(c.tarn_hold_info->debug(),
            "TarnholdInfo { kw_retry_info: RetryInfo { init_interval: 1, max_interval: 2, exponent: 2.0, duration: 3, "
            "jitter: 4 }, cache_id: 9, cache_type: \"kw\\\"1\", fallback_to_cloud: false }");
  EXPECT_NE(c.debug().find("tarn_hold_info: Some(" + c.tarn_hold_info->debug() + "), "), std::string::npos);
}

TEST(SyncConfig, RequestBody) {
  const GetSyncConfigReq req{"endpoint"};
  JsonWriter j;
  req.serialize(j);
  EXPECT_EQ(j.text(), R"({"workloadName":"endpoint"})");
  MpWriter m;
  req.serialize(m);
  EXPECT_EQ(to_hex(m.bytes()), "81ac776f726b6c6f61644e616d65a8656e64706f696e74");
  EXPECT_EQ(json::from_msgpack(m.bytes()), json::parse(j.text()));
  MpWriter p(false);
  GetSyncConfigReq{"fs"}.serialize(p);
  EXPECT_EQ(to_hex(p.bytes()), "91a26673");
}

TEST(RetryInfo, DurationExceededOnTheEngineClock) {
  infra::testing::ClockGuard guard;
  const RetryInfo policy{10, 100, 2.0f, 1000, 0};
  const auto start = infra::clock::now();
  EXPECT_FALSE(policy.is_retry_duration_exceeded(start));
  guard.clk->advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(policy.is_retry_duration_exceeded(start));
  guard.clk->advance(std::chrono::nanoseconds(999'999));
  EXPECT_FALSE(policy.is_retry_duration_exceeded(start));
  guard.clk->advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(policy.is_retry_duration_exceeded(start));
  EXPECT_TRUE((RetryInfo{0, 0, 0.0f, 0, 0}).is_retry_duration_exceeded(infra::clock::now()));
}

}  // namespace
}  // namespace qnspec::cset
