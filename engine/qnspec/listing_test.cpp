// Listing and download records: bodies -> record or the exact error text in both codecs
// (fixtures built by nlohmann and by hand), the framework's list-from-bin, length-position and
// bin-first-byte rules, the absent-stat rule, operations, copies and golden request bytes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qnspec/log.h"
#include "qnspec/qn_object.h"
#include "qnspec/record_codec.h"
#include "qnspec/restore_spec.h"
#include "qnspec/test_support.h"
#include "syncer/rst/pipedefs.h"

namespace qnspec::restore_spec {
namespace {

using nlohmann::json;
using testing::hx;
using testing::to_hex;

std::string mp(const json& j) {
  const auto v = json::to_msgpack(j);
  return {v.begin(), v.end()};
}
json bin(std::vector<std::uint8_t> b) { return json::binary(std::move(b)); }

struct Logged {
  std::string target;
  std::string message;
};
std::vector<Logged>& logged() {
  static std::vector<Logged> v;
  return v;
}

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    logged().clear();
    log::set_sink(+[](log::Level, std::string_view target, std::string_view message) {
      logged().push_back({std::string(target), std::string(message)});
    });
  }
  void TearDown() override { log::set_sink(nullptr); }
};

enum class Rec { Page, Item, Attr, Component, Block, Error, Chunk, FetchChunk, DlRsp };
enum class Codec { Mp, Json };

template <class R>
std::string outcome(Codec codec, const std::string& body) {
  auto d = codec == Codec::Mp ? R::read_msgpack(body) : R::read_json(body);
  return d.ok() ? "ok" : d.error().message;
}

std::string outcome(Rec rec, Codec codec, const std::string& body) {
  switch (rec) {
    case Rec::Page: return outcome<ListObjectsResponse>(codec, body);
    case Rec::Item: return outcome<ListResponseItem>(codec, body);
    case Rec::Attr: return outcome<ListAttrsResponse>(codec, body);
    case Rec::Component: return outcome<ListComponentItem>(codec, body);
    case Rec::Block: return outcome<BlockInfo>(codec, body);
    case Rec::Error: return outcome<ErrorInfo>(codec, body);
    case Rec::Chunk: return outcome<FileChunk>(codec, body);
    case Rec::FetchChunk: return outcome<FetchChunkObject>(codec, body);
    default: return outcome<DownloadInfoResponse>(codec, body);
  }
}

struct Row {
  const char* name;
  Rec rec;
  Codec codec;
  std::string body;
  std::string expected;  // "ok" or the exact error
};

const json kStat = {{"duSize", 1}, {"mtime", 2}, {"size", 3}, {"syncMethod", "File1M"}, {"statAttr", nullptr}};
const json kAttr = {{"attrBuf", "abc"}, {"attrID", "a"}, {"checksum", nullptr}, {"size", 3}, {"success", true}};
const json kChunk = {{"blockID", "b"}, {"checksum", bin({1, 2})}, {"checksumAlgo", "SHA-1"}, {"offset", 0},
                     {"size", 4}, {"success", true}};
const json kBlock = {{"blockID", "b"},        {"blockOffset", 0},  {"blockSize", 4},
                     {"checksum", nullptr},   {"checksumAlgo", "SHA-1"}, {"compressionAlgo", "ZStd"},
                     {"downloadID", "d"},     {"success", true}};
json item(json stat) { return {{"last", true}, {"path", "p"}, {"stat", stat}, {"success", true}}; }
json positional(std::size_t n) {
  const json full = {nullptr, nullptr, nullptr, true, false, "p", kStat, true, false, nullptr, nullptr, nullptr};
  return json(std::vector<json>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)));
}

// A map {key: value} whose body is the raw MessagePack of k and v.
std::string map1(const std::string& k, const std::string& v) { return hx("81") + k + v; }

std::vector<Row> rows() {
  constexpr auto M = Codec::Mp;
  constexpr auto J = Codec::Json;
  json attr_300 = kAttr;
  attr_300["attrBuf"] = {1, 2, 300};
  json attr_nil = kAttr;
  attr_nil["attrBuf"] = nullptr;
  json attr_nokey = kAttr;
  attr_nokey.erase("attrBuf");
  json attr_case = kAttr;
  attr_case.erase("attrID");
  attr_case["AttrID"] = "a";
  json item_nostat = item(kStat);
  item_nostat.erase("stat");
  json item_quar_nil = item(kStat);
  item_quar_nil["isQuarantined"] = nullptr;
  json comp_nil = {{"id", "c"}, {"stat", nullptr}, {"last", true}};
  json block_keys_int = json::object();
  const json block_pos = {"b", nullptr, 0, 4, nullptr, "SHA-1", "ZStd", "d", nullptr, true};
  std::string block_int_keys = hx("8a");
  for (int k = 0; k < 10; ++k) block_int_keys += mp(k) + mp(block_pos[k]);
  std::string block_bin_keys = hx("88");
  for (const auto& [k, v] : kBlock.items()) block_bin_keys += hx("c4") + std::string(1, static_cast<char>(k.size())) + k + mp(v);
  const std::string attr_base = mp(kAttr).substr(1);  // the five entries without the map header
  const std::string kDl = R"({"downloadType":"Block","url":"https://h/o","urlType":"S3"})";

  return {
      // Forms.
      {"block map", Rec::Block, M, mp(kBlock), "ok"},
      {"block integer keys", Rec::Block, M, block_int_keys, "ok"},
      {"block bin keys", Rec::Block, M, block_bin_keys, "ok"},
      {"block integer key 10 skipped", Rec::Block, M, hx("89") + mp(kBlock).substr(1) + hx("0a c3"), "ok"},
      {"block positional", Rec::Block, M, mp(block_pos), "ok"},
      {"block array of 9", Rec::Block, M, mp(json(std::vector<json>(block_pos.begin(), block_pos.begin() + 9))),
       "invalid length 9, expected struct BlockInfo with 10 elements"},
      {"block without checksum", Rec::Block, J, R"({"blockID":"b","blockOffset":0,"blockSize":1,"checksumAlgo":"",)"
                                                R"("compressionAlgo":"","downloadID":"d","success":true})",
       "missing field `checksum` at line 1 column 116"},
      {"block checksum true", Rec::Block, J, R"(["b",null,0,4,true,"","","d",null,true])",
       "invalid type: boolean `true`, expected byte array at line 1 column 19"},
      {"block offset -1", Rec::Block, M, mp({"b", nullptr, -1, 4, nullptr, "", "", "d", nullptr, true}),
       "invalid value: integer `-1`, expected u64"},
      {"error array of 3", Rec::Error, M, mp({"c", "m", true}), "invalid length 3, expected struct ErrorInfo with 4 elements"},
      {"error data number", Rec::Error, J, R"({"code":"c","msg":"m","retry":true,"data":{"k":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 49"},

      // Listed items: positional lengths name the first missing field without default.
      {"item array of 4", Rec::Item, M, mp(positional(4)), "invalid length 5, expected struct ListResponseItem with 11 elements"},
      {"item array of 8", Rec::Item, M, mp(positional(8)), "invalid length 9, expected struct ListResponseItem with 11 elements"},
      {"item array of 9", Rec::Item, M, mp(positional(9)), "invalid length 9, expected struct ListResponseItem with 11 elements"},
      {"json item array of 8", Rec::Item, J, positional(8).dump(),
       "invalid length 9, expected struct ListResponseItem with 11 elements at line 1 column 106"},
      {"item array of 10", Rec::Item, M, mp(positional(10)), "ok"},
      {"item array of 11", Rec::Item, M, mp(positional(11)), "ok"},
      {"item array of 12", Rec::Item, M, mp(positional(12)), "array had incorrect length, expected 11"},
      {"item nil stat", Rec::Item, M, mp(item(nullptr)), "ok"},
      {"item without stat", Rec::Item, M, mp(item_nostat), "missing field `stat`"},
      {"item isQuarantined nil", Rec::Item, J, item_quar_nil.dump(),
       "invalid type: null, expected a boolean at line 1 column 22"},
      {"item attrs as number (map keeps the inner text)", Rec::Item, M, map1(mp("attrs"), mp(5)),
       "invalid type: integer `5`, expected a sequence"},
      {"item empty bin", Rec::Item, M, hx("c400"), "invalid length 0, expected struct ListResponseItem with 11 elements"},
      {"item one-byte bin", Rec::Item, M, hx("c40105"), "invalid type: integer `5`, expected option"},

      // Listed attributes.
      {"attrBuf str", Rec::Attr, M, mp(kAttr), "ok"},
      {"attrBuf 300", Rec::Attr, M, mp(attr_300), "invalid value: integer `300`, expected u8"},
      {"attrBuf nil", Rec::Attr, J, attr_nil.dump(), "ok"},
      {"attrBuf missing", Rec::Attr, M, mp(attr_nokey), "missing field `attrBuf`"},
      {"attrBuf number (map keeps the inner text)", Rec::Attr, M, map1(mp("attrBuf"), mp(5)),
       "invalid type: integer `5`, expected byte array"},
      {"attr size int8 5", Rec::Attr, M, mp({nullptr, "a", nullptr, nullptr, nullptr, nullptr}).replace(0, 1, "\x98") + hx("d005 c3"),
       "ok"},
      {"attr size -1", Rec::Attr, M, mp({nullptr, "a", nullptr, nullptr, nullptr, nullptr, -1, true}),
       "invalid value: integer `-1`, expected u64"},
      {"attr size 5.0", Rec::Attr, M, mp({nullptr, "a", nullptr, nullptr, nullptr, nullptr, 5.0, true}),
       "invalid type: floating point `5.0`, expected u64"},
      {"attr key -1", Rec::Attr, M, hx("86") + attr_base + hx("ff 01"), "invalid type: integer `-1`, expected field identifier"},
      {"attr key 7 is success", Rec::Attr, M, hx("86") + attr_base + hx("07 c3"), "duplicate field `success`"},
      {"attr key 8 skipped", Rec::Attr, M, hx("86") + attr_base + hx("08 c3"), "ok"},
      {"attr key AttrID", Rec::Attr, M, mp(attr_case), "missing field `attrID`"},
      {"attr duplicate error after nil", Rec::Attr, M,
       hx("87") + attr_base + mp("error") + hx("c0") + mp("error") + mp({{"code", "c"}, {"msg", "m"}, {"retry", false}}),
       "duplicate field `error`"},
      {"attr array of 7", Rec::Attr, M, mp({nullptr, "a", nullptr, nullptr, nullptr, nullptr, 1}),
       "invalid length 7, expected struct ListAttrsResponse with 8 elements"},
      {"attr one-byte bin", Rec::Attr, M, hx("c40105"), "invalid type: integer `5`, expected optional byte array"},

      // Components.
      {"component nil stat", Rec::Component, M, mp(comp_nil), "invalid type: unit value, expected struct QnObjectStat"},
      {"component empty map", Rec::Component, J, "{}", "missing field `id` at line 1 column 2"},
      {"component one-byte bin", Rec::Component, M, hx("c40105"), "invalid type: integer `5`, expected a string"},
      {"component chunks empty", Rec::Component, J,
       R"({"id":"c","stat":)" + kStat.dump() + R"(,"last":false,"chunks":[]})", "ok"},

      // Chunks.
      {"chunk map", Rec::Chunk, M, mp(kChunk), "ok"},
      {"chunk offset int8 5", Rec::Chunk, M, mp({"b", bin({1}), "SHA-1", nullptr}).replace(0, 1, "\x97") + hx("d005 04 c3"), "ok"},
      {"chunk array of 6", Rec::Chunk, M, mp({"b", bin({1}), "SHA-1", nullptr, 0, 4}),
       "invalid length 6, expected struct FileChunk with 7 elements"},
      {"json chunk offset string", Rec::Chunk, J, R"(["b",[1],"SHA-1",null,"5",4,true])",
       "invalid type: string \"5\", expected u64 at line 1 column 26"},
      {"chunk success 1", Rec::Chunk, M, mp({"b", bin({1}), "SHA-1", nullptr, 0, 4, 1}),
       "invalid type: integer `1`, expected a boolean"},
      {"fetch chunk block nil", Rec::FetchChunk, M, mp({nullptr, 0, 1}), "invalid type: unit value, expected struct BlockInfo"},
      {"fetch chunk one-byte bin", Rec::FetchChunk, M, hx("c40105"), "invalid type: integer `5`, expected struct BlockInfo"},
      {"fetch chunk empty bin", Rec::FetchChunk, M, hx("c400"), "invalid length 0, expected struct FetchChunkObject with 3 elements"},

      // Pages.
      {"page", Rec::Page, M, mp({{"nextCookie", ""}, {"paths", {item(kStat), item(nullptr)}}}), "ok"},
      {"page paths empty bin", Rec::Page, M, map1(mp("nextCookie"), mp("")).replace(0, 1, "\x82") + mp("paths") + hx("c400"), "ok"},
      {"page paths one-byte bin", Rec::Page, M, hx("82") + mp("nextCookie") + mp("") + mp("paths") + hx("c40105"),
       "invalid type: integer `5`, expected struct ListResponseItem"},
      {"page paths nil", Rec::Page, J, R"({"nextCookie":"","paths":null})",
       "invalid type: null, expected a sequence at line 1 column 30"},
      {"page one-byte bin", Rec::Page, M, hx("c40105"), "invalid type: integer `5`, expected a string"},
      {"page bytes after it", Rec::Page, M, mp({{"nextCookie", ""}, {"paths", json::array()}}) + "\xc1garbage", "ok"},
      {"json page bytes after it", Rec::Page, J, R"({"nextCookie":"","paths":[]} x)", "trailing characters at line 1 column 30"},

      // Download information.
      {"download answer", Rec::DlRsp, J, R"({"blockInfoResponse":{"b":)" + kBlock.dump() + R"(},"downloadInfo":{"d":)" + kDl + "}}", "ok"},
      {"download answer without downloadInfo", Rec::DlRsp, J, R"({"blockInfoResponse":{}})",
       "missing field `downloadInfo` at line 1 column 24"},
      {"download answer downloadInfo nil", Rec::DlRsp, M, mp({{"blockInfoResponse", json::object()}, {"downloadInfo", nullptr}}),
       "invalid type: unit value, expected a map"},
  };
}

TEST_F(Listing, BodyToRecordOrExactError) {
  for (const auto& row : rows()) {
    EXPECT_EQ(outcome(row.rec, row.codec, row.body), row.expected) << row.name;
  }
}

// The page's own map is one level; an unknown value adds the rest. Skipping is iterative.
TEST_F(Listing, NestingBudget) {
  for (int depth : {1023, 1024}) {
    std::string unknown(static_cast<std::size_t>(depth - 1), '\x91');
    unknown += '\xc0';
    const std::string body = hx("83") + mp("x") + unknown + mp("nextCookie") + mp("") + mp("paths") + hx("90");
    auto d = ListObjectsResponse::read_msgpack(body);
    if (depth == 1023) {
      EXPECT_TRUE(d.ok()) << d.error().message;
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().message, "depth limit exceeded");
    }
  }
}

TEST_F(Listing, TruncatedPageNeverReads) {
  json chunk = kChunk;
  chunk["checksum"] = {1, 2};
  json page = {{"nextCookie", "n"},
               {"paths", {{{"attrs", {kAttr}}, {"chunks", {chunk}}, {"last", true}, {"path", "p"}, {"stat", kStat}, {"success", true}}}}};
  for (const std::string& body : {mp(page), page.dump()}) {
    const bool is_json = body[0] == '{';
    for (std::size_t n = 0; n < body.size(); ++n) {
      const std::string cut = body.substr(0, n);
      auto d = is_json ? ListObjectsResponse::read_json(cut) : ListObjectsResponse::read_msgpack(cut);
      EXPECT_FALSE(d.ok()) << n;
    }
    auto whole = is_json ? ListObjectsResponse::read_json(body) : ListObjectsResponse::read_msgpack(body);
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    EXPECT_EQ(whole.value().paths.at(0).chunks->at(0).checksum, (Bytes{1, 2}));
  }
}

TEST_F(Listing, AbsentStatRule) {
  auto page = ListObjectsResponse::read_json(
      R"({"nextCookie":"","paths":[)" + item(nullptr).dump() + "," + item(kStat).dump() + "]}");
  ASSERT_TRUE(page.ok()) << page.error().message;
  const auto& none = page.value().paths[0];
  EXPECT_TRUE(none.stat.absent);
  EXPECT_EQ(static_cast<const obj::QnObjectStat&>(none.stat), obj::QnObjectStat{});
  EXPECT_FALSE(none.is_folder() || none.is_blob());
  EXPECT_FALSE(page.value().paths[1].stat.absent);
  EXPECT_EQ(page.value().paths[1].stat.size, 3u);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0].target, "qnspec::restore_spec");
  EXPECT_EQ(logged()[0].message, "No stat found op=\"deserialize_stat_for_none\"");

  // Not in the positional form either, and no event for a present stat.
  logged().clear();
  json pos = positional(10);
  pos[6] = nullptr;
  auto mp_item = ListResponseItem::read_msgpack(mp(pos));
  ASSERT_TRUE(mp_item.ok());
  EXPECT_TRUE(mp_item.value().stat.absent);
  EXPECT_EQ(logged().size(), 1u);
}

TEST_F(Listing, ItemOperations) {
  auto attr = [](std::optional<std::string> block_id) {
    ListAttrsResponse a;
    a.attr_id = "a";
    a.block_id = std::move(block_id);
    return a;
  };
  ListResponseItem plain;
  plain.path = "p1";
  ListResponseItem empty_block = plain;
  empty_block.path = "p2";
  empty_block.attrs = std::vector<ListAttrsResponse>{attr(""), attr(std::nullopt)};
  ListResponseItem large = plain;
  large.path = "p3";
  large.attrs = std::vector<ListAttrsResponse>{attr(std::nullopt), attr("blk")};
  large.error = ErrorInfo{"c", "m", false, std::nullopt};
  ListResponseItem large2 = large;
  large2.path = "p5";
  ListResponseItem none_attrs = plain;
  none_attrs.attrs = std::vector<ListAttrsResponse>{};
  EXPECT_FALSE(plain.has_largeattr());
  EXPECT_FALSE(empty_block.has_largeattr());
  EXPECT_FALSE(none_attrs.has_largeattr());
  EXPECT_TRUE(large.has_largeattr());
  ListObjectsResponse page{"", {plain, large, empty_block, none_attrs, large2}};
  EXPECT_EQ(page.contains_large_attrs(), "p3");
  EXPECT_EQ((ListObjectsResponse{"", {plain, empty_block}}).contains_large_attrs(), std::nullopt);
  EXPECT_EQ(ListObjectsResponse{}.contains_large_attrs(), std::nullopt);

  struct Method {
    const char* sync_method;
    bool folder;
    bool blob;
  };
  for (auto [m, folder, blob] : {Method{"Folder", true, false}, Method{"folder", false, false}, Method{"Folder ", false, false},
                                  Method{"FileBlob", false, true}, Method{"fileblob", false, false}}) {
    ListResponseItem i;
    i.stat.sync_method = m;
    EXPECT_EQ(i.is_folder(), folder) << m;
    EXPECT_EQ(i.is_blob(), blob) << m;
  }

  ErrorInfo e{"QuennarFS-1036", "m", true, std::nullopt};
  EXPECT_TRUE(e.is_force_flush_error());
  EXPECT_FALSE(e.is_path_not_found());
  e.code = "QuennarFS-1017";
  EXPECT_TRUE(e.is_path_not_found());
  e.code = "QuennarFS-10170";
  EXPECT_FALSE(e.is_path_not_found());
}

TEST_F(Listing, ConversionsCopiesAndDebugTexts) {
  auto read_attr = [](const json& j) {
    auto d = ListAttrsResponse::read_json(j.dump());
    EXPECT_TRUE(d.ok()) << d.error().message;
    return std::move(d).value();
  };
  json stored = {{"attrBuf", nullptr}, {"attrID", "a1"}, {"checksum", {9, 8}}, {"checksumAlgo", "SHA-1"},
                 {"blockID", "blk"}, {"size", 10}, {"success", true}};
  const ListAttrsResponse src = read_attr(stored);
  const AttrChunk c = AttrChunk::from(src.clone());
  EXPECT_EQ(c, (AttrChunk{"blk", "a1", {9, 8}, std::nullopt, 10, true}));
  EXPECT_EQ(AttrChunk::from(read_attr(kAttr)).block_id, "");
  EXPECT_EQ(AttrChunk::from(read_attr(kAttr)).checksum, Bytes{});
  EXPECT_EQ(AttrBlock::from(read_attr(kAttr)), (AttrBlock{{'a', 'b', 'c'}, "a"}));
  json no_buf = kAttr;
  no_buf["attrBuf"] = nullptr;
  EXPECT_EQ(AttrBlock::from(read_attr(no_buf)).attr_buf, Bytes{});

  // Copies equal their source and share nothing with it.
  auto block = BlockInfo::read_json(R"(["b","h",1,2,[1,2],"SHA-1","ZStd","d",{"code":"c","msg":"m","retry":false,"data":{"k":"v"}},false])");
  ASSERT_TRUE(block.ok()) << block.error().message;
  BlockInfo copy = block.value().clone();
  EXPECT_EQ(copy, block.value());
  copy.error->data->at("k") = "changed";
  copy.checksum->push_back(3);
  EXPECT_EQ(block.value().error->data->at("k"), "v");
  EXPECT_EQ(block.value().checksum->size(), 2u);
  EXPECT_EQ(block.value().debug(),
            "BlockInfo { block_id: \"b\", handle_id: Some(\"h\"), block_offset: 1, block_size: 2, checksum: Some([1, 2]), "
            "checksum_algo: \"SHA-1\", compression_algo: \"ZStd\", download_id: \"d\", error: Some(ErrorInfo { code: "
            "\"c\", msg: \"m\", retry: false, data: Some({\"k\": \"v\"}) }), success: false }");
  BlockInfo bare;
  EXPECT_NE(bare.debug().find("handle_id: None"), std::string::npos);
  EXPECT_NE(bare.debug().find("checksum: None"), std::string::npos);

  const FileChunk fc{"b", {1, 2}, "SHA-1", std::nullopt, 0, 4, true};
  const DataChunk file{fc};
  const DataChunk attr{c};
  const DataChunk comp{ComponentChunkInfo{"/c\xff", "part1", FileChunk{"cb", {7}, "SHA-1", std::nullopt, 0, 1, true}}};
  EXPECT_EQ(file.block_id(), "b");
  EXPECT_EQ(comp.block_id(), "cb");
  EXPECT_EQ(comp.checksum(), Bytes{7});
  EXPECT_EQ(attr.attr_id(), "a1");
  EXPECT_EQ(file.attr_id(), std::nullopt);
  EXPECT_EQ(comp.attr_id(), std::nullopt);
  EXPECT_EQ(comp.debug(),
            "ComponentChunk(ComponentChunkInfo { container_path: \"/c\\xFF\", component_name: \"part1\", chunk: "
            "FileChunk { block_id: \"cb\", checksum: [7], checksum_algo: \"SHA-1\", error: None, offset: 0, size: 1, "
            "success: true } })");
  EXPECT_EQ(file.debug().rfind("FileChunk(FileChunk { ", 0), 0u);
  EXPECT_EQ(attr.debug().rfind("AttrChunk(AttrChunk { block_id: \"blk\"", 0), 0u);

  using syncer::rst::pipedefs::BlockMeta;
  using syncer::rst::pipedefs::ObjectBlock;
  EXPECT_TRUE(syncer::rst::pipedefs::clone_blocks({}).empty());
  BlockMeta unit{DownloadInfo{"Bag", std::nullopt, SecretString("https://h/o"), "S3"},
                 {ObjectBlock{"p", file, block.value(), 1}, ObjectBlock{"q", comp, bare, 2}}};
  BlockMeta handed = unit.clone();
  EXPECT_EQ(handed, unit);
  handed.blocks[0].block_info.checksum->clear();
  handed.blocks[1].path = "changed";
  handed.download_info.url.expose_mut() = "x";
  EXPECT_EQ(unit.blocks[0].block_info.checksum->size(), 2u);
  EXPECT_EQ(unit.blocks[1].path, "q");
  EXPECT_EQ(unit.download_info.url.expose(), "https://h/o");
}

TEST_F(Listing, QnObjectTakesTheStatOnlyOnSuccess) {
  auto d = ListResponseItem::read_json(
      R"({"last":true,"path":"p","stat":)" + kStat.dump() + R"(,"success":false,"isQuarantined":true,"attrs":[]})");
  ASSERT_TRUE(d.ok()) << d.error().message;
  const obj::QnObject failed = obj::QnObject::from_listed(ListResponseItem(d.value()));
  EXPECT_FALSE(failed.stat.has_value());
  EXPECT_TRUE(failed.is_quarantined);
  EXPECT_TRUE(failed.attrs && failed.attrs->empty());
  d.value().success = true;
  const obj::QnObject ok = obj::QnObject::from_listed(std::move(d.value()));
  ASSERT_TRUE(ok.stat.has_value());
  EXPECT_EQ(ok.stat->size, 3u);
  EXPECT_EQ(ok.clone(), ok);
}

TEST(ListingWriters, GoldenBodies) {
  ListObjectsRequest absent;
  absent.path = "/";
  absent.snapshot_id = "s1";
  ListObjectsRequest full{"c",  true,  std::vector<std::string>{}, std::nullopt, -5, std::string("d/\xff", 3), true, false,
                          "s2", true,  true, DiffFetch{"s0", false}, true, true, 7u, 4294967295u, true};
  struct Row {
    const char* name;
    std::string hex;
    std::string json;
    const char* want_hex;
    const char* want_json;
  };
  auto enc = [](const auto& v) {
    MpWriter m;
    v.serialize(m);
    JsonWriter j;
    v.serialize(j);
    // The independent decoder reads both.
    EXPECT_EQ(json::from_msgpack(m.bytes()).size(), json::parse(j.text()).size());
    return std::pair{to_hex(m.bytes()), j.text()};
  };
  const auto [ah, aj] = enc(absent);
  const auto [fh, fj] = enc(full);
  const auto [dh, dj] = enc(DownloadInfoRequest{{}, true, false});
  const std::vector<Row> table = {
      {"all optional absent", ah, aj,
       "de0011a6636f6f6b6965a0a96665746368424d6170c2ac696e636c7564654174747273c0ac6578636c7564654174747273c0a56c69"
       "6d6974c0a470617468a12fa772656375727365c2a6726573796e63c2aa736e617073686f744944a27331b56665746368556e636f6d"
       "6d6974746564516e4f626ac2b4636f6e74696e75654f6e426c6f636b4572726f72c0a9646966664665746368c0b26578636c756465"
       "51756172616e74696e6564c2b1696e636c756465436f6d706f6e656e7473c2a973746f726167654944c0a6637365744944c0b56665"
       "74636841747472734174506174685374617274c2",
       R"({"cookie":"","fetchBMap":false,"includeAttrs":null,"excludeAttrs":null,"limit":null,"path":"/",)"
       R"("recurse":false,"resync":false,"snapshotID":"s1","fetchUncommittedQnObj":false,"continueOnBlockError":null,)"
       R"("diffFetch":null,"excludeQuarantined":false,"includeComponents":false,"storageID":null,"csetID":null,)"
       R"("fetchAttrsAtPathStart":false})"},
      {"diff fetch, negative limit, empty list, non-UTF-8 path", fh, fj,
       "de0011a6636f6f6b6965a163a96665746368424d6170c3ac696e636c756465417474727390ac6578636c7564654174747273c0a56c"
       "696d6974fba470617468c403642fffa772656375727365c3a6726573796e63c2aa736e617073686f744944a27332b5666574636855"
       "6e636f6d6d6974746564516e4f626ac3b4636f6e74696e75654f6e426c6f636b4572726f72c3a964696666466574636882ae626173"
       "65536e617073686f744944a27330ac6665746368416c6c426d6170c2b26578636c75646551756172616e74696e6564c3b1696e636c"
       "756465436f6d706f6e656e7473c3a973746f72616765494407a6637365744944ceffffffffb566657463684174747273417450617468"
       "5374617274c3",
       R"({"cookie":"c","fetchBMap":true,"includeAttrs":[],"excludeAttrs":null,"limit":-5,"path":[100,47,255],)"
       R"("recurse":true,"resync":false,"snapshotID":"s2","fetchUncommittedQnObj":true,"continueOnBlockError":true,)"
       R"("diffFetch":{"baseSnapshotID":"s0","fetchAllBmap":false},"excludeQuarantined":true,"includeComponents":true,)"
       R"("storageID":7,"csetID":4294967295,"fetchAttrsAtPathStart":true})"},
      {"download request, no ids", dh, dj, "83a8626c6f636b49447390af6361636865426167537570706f7274c3a9636163686553796e63c2",
       R"({"blockIDs":[],"cacheBagSupport":true,"cacheSync":false})"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(row.hex, row.want_hex) << row.name;
    EXPECT_EQ(row.json, row.want_json) << row.name;
  }
  MpWriter range;
  PathRange{"a", "b"}.serialize(range);
  EXPECT_EQ(to_hex(range.bytes()), "82ab7374617274507265666978a161a9656e64507265666978a162");
}

}  // namespace
}  // namespace qnspec::restore_spec
