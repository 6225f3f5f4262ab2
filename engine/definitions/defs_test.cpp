#include "definitions/defs.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(Codec, ExactContentTypesOnly) {
  using defs::lumarc::Codec;
  auto json = defs::lumarc::codec_from_content_type("application/json");
  ASSERT_TRUE(std::holds_alternative<Codec>(json));
  EXPECT_EQ(std::get<Codec>(json), Codec::Json);
  auto mp = defs::lumarc::codec_from_content_type("application/msgpack");
  ASSERT_TRUE(std::holds_alternative<Codec>(mp));
  EXPECT_EQ(std::get<Codec>(mp), Codec::Msgpack);
  EXPECT_EQ(defs::lumarc::debug(Codec::Msgpack), "Msgpack");
  EXPECT_EQ(defs::lumarc::content_type(Codec::Json), "application/json");

  for (std::string_view bad : {"Application/JSON", "application/json; charset=utf-8", "", " application/json"}) {
    auto r = defs::lumarc::codec_from_content_type(bad);
    ASSERT_TRUE(std::holds_alternative<defs::error::Error>(r)) << bad;
    const auto& e = std::get<defs::error::Error>(r);
    EXPECT_EQ(e.kind(), defs::error::Error::Kind::UnknownContentType);
    EXPECT_EQ(e.display(), "Unknown codec " + std::string(bad));
  }
  EXPECT_EQ(defs::error::Error::unknown_content_type("a\"b").debug(), "UnknownContentType(\"a\\\"b\")");
  EXPECT_EQ(defs::error::Error::invalid_sync_method("File2M").display(), "Unknown sync method File2M");
}

TEST(SyncMethod, BlockSizes) {
  struct Row { std::string_view method; std::uint64_t size; };
  for (auto [m, size] : {Row{"File64K", 65536}, Row{"File256K", 262144}, Row{"File512K", 524288},
                         Row{"File1M", 1048576}, Row{"File4M", 4194304}, Row{"File8M", 8388608},
                         Row{"File1m", 0}, Row{"file1M", 0}, Row{"File2M", 0}, Row{"FileBlob", 0},
                         Row{"", 0}}) {
    EXPECT_EQ(defs::qn::sync_method_to_blocksz(m), size) << m;
  }
}

TEST(Predicates, KindsResyncAndCompression) {
  using namespace defs::qn;
  EXPECT_TRUE(is_special_block("Zero"));
  EXPECT_TRUE(is_special_block("Sparse"));
  for (auto k : {"zero", "Block", "Bag"}) EXPECT_FALSE(is_special_block(k)) << k;
  EXPECT_TRUE(is_block_or_bag("Block"));
  EXPECT_TRUE(is_block_or_bag("Bag"));
  EXPECT_FALSE(is_block_or_bag("Zero"));
  EXPECT_FALSE(is_resync_on("Off"));
  for (auto m : {"off", "OFF", "On", "Full", ""}) EXPECT_TRUE(is_resync_on(m)) << m;
  EXPECT_TRUE(is_map_resync_stage("MapResync"));
  EXPECT_FALSE(is_map_resync_stage("mapresync"));
  EXPECT_EQ(get_default_comp_level("ZStd"), -1);
  EXPECT_EQ(get_default_comp_level("ZLib"), 4);
  EXPECT_EQ(get_default_comp_level("None"), 0);
  EXPECT_EQ(get_default_comp_level("zstd"), 0);
  EXPECT_TRUE(compression_algo_supported("None"));
  EXPECT_TRUE(compression_algo_supported("ZLib"));
  EXPECT_TRUE(compression_algo_supported("ZStd"));
  EXPECT_FALSE(compression_algo_supported("zstd"));
}

TEST(Predicates, ErrorTexts) {
  using namespace defs::qn;
  EXPECT_TRUE(is_block_missing_error("GET failed: NoSuchKey: the key does not exist"));
  EXPECT_TRUE(is_block_missing_error("QuennarFS-1044"));
  EXPECT_FALSE(is_block_missing_error("nosuchkey"));
  EXPECT_TRUE(is_block_corrupted_error("xx DataIntegrityFailed yy"));
  EXPECT_TRUE(is_http_stream_error("stream error: CANCELLED"));
  EXPECT_TRUE(is_http_stream_error("REFUSED_STREAM"));
  EXPECT_TRUE(is_http_stream_error("STREAM_CLOSED"));
  EXPECT_FALSE(is_http_stream_error("cancel"));
  EXPECT_EQ(kIncompleteMessageMarker.size(), 20u);
  EXPECT_TRUE(is_http_incomplete_msg_error(std::string("connection: ") + std::string(kIncompleteMessageMarker)));
  EXPECT_FALSE(is_http_incomplete_msg_error("connection reset"));
}

TEST(ErrorCodes, ListsInOrderAndComparedWhole) {
  using namespace defs::qn;
  EXPECT_EQ(quennar_token_expired_error_codes(),
            (std::vector<std::string>{"QuennarControl-1022", "QuennarData-1014"}));
  EXPECT_EQ(quennar_session_corruption_error_codes(),
            (std::vector<std::string>{"QuennarControl-1016", "QuennarData-1013", "QuennarControl-1007",
                                      "QuennarData-1021"}));
  EXPECT_EQ(quennar_session_already_cancelled_error_codes(),
            (std::vector<std::string>{"QuennarData-1012", "QuennarControl-1023"}));
  EXPECT_EQ(quennar_session_already_ended_error_codes(),
            (std::vector<std::string>{"QuennarData-1011", "QuennarControl-1010"}));
  EXPECT_EQ(datasvc_session_corruption_error_codes(),
            (std::vector<std::string>{"KztInvalidToken", "KztSessionCorrupted"}));
  EXPECT_EQ(datasvc_session_already_cancelled_error_codes(), (std::vector<std::string>{"SessionCancelled"}));
  EXPECT_EQ(datasvc_session_already_ended_error_codes(), (std::vector<std::string>{"SessionMarkedForDelete"}));
  auto expired = quennar_token_expired_error_codes();
  EXPECT_EQ(std::find(expired.begin(), expired.end(), "QuennarData-10140"), expired.end());
}

}  // namespace
