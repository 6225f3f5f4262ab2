// Cache-server resync records: golden request bodies in both codecs, answers from bytes to record
// or the exact error text.
#include "qnspec/kw_resync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qnspec/json.h"
#include "qnspec/msgpack.h"
#include "qnspec/test_support.h"

namespace qnspec::kw_resync {
namespace {

using nlohmann::json;
using testing::hx;
using testing::encode;
using testing::to_hex;

std::string mp(const json& j) {
  const auto v = json::to_msgpack(j);
  return {v.begin(), v.end()};
}

TEST(KwResyncWriters, GoldenBodies) {
  struct Row {
    const char* name;
    testing::Encoded got;
    const char* hex;
    const char* json;
  };
  const Row rows[] = {
      {"no block ids", encode(KWUploadInfoRequest{}), "82a8626c6f636b49447390af6361636865426167537570706f7274c3",
       R"({"blockIDs":[],"cacheBagSupport":true})"},
      {"two block ids", encode(KWUploadInfoRequest{{"b1", "b2"}, true}),
       "82a8626c6f636b49447392a26231a26232af6361636865426167537570706f7274c3",
       R"({"blockIDs":["b1","b2"],"cacheBagSupport":true})"},
      {"offset 0 as text", encode(CommitCacheInfo{"b", 5, "c", "e", 0}),
       "85a7626c6f636b4944a162ae636f6d7072657373656453697a6505a6636f6f6b6965a163aa75706c6f616445546167a165ab626c6f636b4f6666736574a130",
       R"({"blockID":"b","compressedSize":5,"cookie":"c","uploadETag":"e","blockOffset":"0"})"},
      {"offset 4096, size above 2^32", encode(CommitCacheInfo{"b", 4294967296u, "c", "e", 4096}),
       "85a7626c6f636b4944a162ae636f6d7072657373656453697a65cf0000000100000000a6636f6f6b6965a163aa75706c6f616445546167a165"
       "ab626c6f636b4f6666736574a434303936",
       R"({"blockID":"b","compressedSize":4294967296,"cookie":"c","uploadETag":"e","blockOffset":"4096"})"},
      {"commit of one", encode(CommitKWUploadRequest{{CommitCacheInfo{"b", 1, "", "", 7}}, true}),
       "82aa636f6d6d6974496e666f9185a7626c6f636b4944a162ae636f6d7072657373656453697a6501a6636f6f6b6965a0aa75706c6f616445"
       "546167a0ab626c6f636b4f6666736574a137af6361636865426167537570706f7274c3",
       R"({"commitInfo":[{"blockID":"b","compressedSize":1,"cookie":"","uploadETag":"","blockOffset":"7"}],"cacheBagSupport":true})"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.got.mp_hex(), r.hex) << r.name;
    EXPECT_EQ(r.got.js, r.json) << r.name;
  }
}

enum class Rec { Block, Commit, UploadInfo, CommitList };

std::string outcome(Rec rec, bool is_json, const std::string& body) {
  auto run = [&](auto tag) {
    using R = decltype(tag);
    auto d = is_json ? R::read_json(body) : R::read_msgpack(body);
    return d.ok() ? std::string("ok") : d.error().message;
  };
  switch (rec) {
    case Rec::Block: return run(KWBlockInfo{});
    case Rec::Commit: return run(CommitCacheRsp{});
    case Rec::UploadInfo: return run(KWUploadInfoResponse{});
    default: return run(CommitKWUploadResponse{});
  }
}

TEST(KwResyncReaders, BodyToRecordOrExactError) {
  const json block = {{"compressionAlgo", "ZStd"}, {"cookie", "ck"}, {"error", nullptr}, {"missing", true},
                      {"success", true},           {"uploadID", "u"}, {"handleID", "h"}};
  json no_error = block;
  no_error.erase("error");
  json extra = block;
  extra["later"] = {{"x", {1, 2}}};
  json no_handle = block;
  no_handle.erase("handleID");
  json empty_handle = block;
  empty_handle["handleID"] = "";
  struct Row {
    const char* name;
    Rec rec;
    bool is_json;
    std::string body;
    std::string expected;
  };
  const Row rows[] = {
      {"block, error null", Rec::Block, true, block.dump(), "ok"},
      {"block without error", Rec::Block, false, mp(no_error), "ok"},
      {"block, unknown key", Rec::Block, false, mp(extra), "ok"},
      {"block without handleID", Rec::Block, false, mp(no_handle), "missing field `handleID`"},
      {"block, empty handleID", Rec::Block, true, empty_handle.dump(), "ok"},
      {"block of 6", Rec::Block, false, mp({"ZStd", "ck", nullptr, true, true, "u"}),
       "invalid length 6, expected struct KWBlockInfo with 7 elements"},
      {"block of 8", Rec::Block, false, mp({"ZStd", "ck", nullptr, true, true, "u", "h", 1}),
       "array had incorrect length, expected 7"},
      {"block a number", Rec::Block, false, hx("05"), "invalid type: integer `5`, expected struct KWBlockInfo"},
      {"commit [id, nil, true]", Rec::Commit, false, mp({"id", nullptr, true}), "ok"},
      {"commit of 2", Rec::Commit, false, mp({"id", nullptr}), "invalid length 2, expected struct CommitCacheRsp with 3 elements"},
      {"commit success twice", Rec::Commit, true, R"({"blockID":"b","success":true,"success":true})",
       "duplicate field `success` at line 1 column 40"},
      {"commit list without commitResp", Rec::CommitList, true, "{}", "missing field `commitResp` at line 1 column 2"},
      {"upload info, a bad block fails the whole reply", Rec::UploadInfo, false,
       mp({{"blockInfo", {{"b1", block}, {"b2", no_handle}}}, {"uploadInfo", json::object()}}), "missing field `handleID`"},
  };
  for (const auto& r : rows) EXPECT_EQ(outcome(r.rec, r.is_json, r.body), r.expected) << r.name;

  // Seven values: the last is handleID, the sixth uploadID.
  auto positional = KWBlockInfo::read_msgpack(mp({"ZStd", "ck", nullptr, true, false, "u", "h"}));
  ASSERT_TRUE(positional.ok()) << positional.error().message;
  EXPECT_EQ(positional.value().handle_id, "h");
  EXPECT_EQ(positional.value().upload_id, "u");
  EXPECT_FALSE(positional.value().error);

  // A block id given twice keeps the later record.
  json later = block;
  later["cookie"] = "second";
  auto twice = KWUploadInfoResponse::read_json(R"({"blockInfo":{"b":)" + block.dump() + R"(,"b":)" + later.dump() +
                                               R"(},"uploadInfo":{}})");
  ASSERT_TRUE(twice.ok()) << twice.error().message;
  EXPECT_EQ(twice.value().block_info.at("b")->cookie, "second");
}

}  // namespace
}  // namespace qnspec::kw_resync
