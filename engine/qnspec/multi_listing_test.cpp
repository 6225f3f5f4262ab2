// Chunk and multi-snapshot listings and the expunge answers: golden request bytes (checked
// against python3-msgpack output, read back by nlohmann), answers from bytes to record or the
// exact error text in both codecs, and checks of earlier records against the same rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "qnspec/bag_header_entry.h"
#include "qnspec/expunge.h"
#include "qnspec/kw_resync.h"
#include "qnspec/objcommit.h"
#include "qnspec/objstart.h"
#include "qnspec/record_codec.h"
#include "qnspec/restore_spec.h"
#include "qnspec/special_chunk.h"
#include "qnspec/test_support.h"

namespace qnspec::restore_spec {
namespace {

using nlohmann::json;
using testing::hx;
using testing::to_hex;

std::string mp(const json& j) {
  const auto v = json::to_msgpack(j);
  return {v.begin(), v.end()};
}

// Both bodies of a request, each also read back by nlohmann to the same number of keys.
template <class T>
testing::Encoded enc(const T& v) {
  auto e = testing::encode(v);
  EXPECT_EQ(json::from_msgpack(e.mp).size(), json::parse(e.js).size());
  return e;
}

// Each hex body read by python3-msgpack and printed as compact JSON (bytes as arrays of numbers), one
// line per body; empty when the system python3 or its msgpack module cannot be run.
std::vector<std::string> python3_msgpack_as_json(const std::vector<std::string>& hexes) {
  const std::string file = ::testing::TempDir() + "multi_listing_bodies.hex";
  {
    std::ofstream out(file);
    for (const auto& h : hexes) out << h << '\n';
  }
  const std::string cmd =
      std::string(VELMAR_PYTHON) + " -c 'import json, msgpack, sys\n"
      "for line in open(sys.argv[1]):\n"
      "    v = msgpack.unpackb(bytes.fromhex(line.strip()), raw=False, strict_map_key=False)\n"
      "    print(json.dumps(v, separators=(\",\", \":\"), default=list))' " +
      file + " 2>/dev/null";
  std::vector<std::string> lines;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return lines;
  std::string cur;
  for (int c; (c = std::fgetc(p)) != EOF;) {
    if (c != '\n') {
      cur += static_cast<char>(c);
      continue;
    }
    lines.push_back(std::move(cur));
    cur.clear();
  }
  if (::pclose(p) != 0) lines.clear();
  std::remove(file.c_str());
  return lines;
}

TEST(MultiListingWriters, GoldenBodies) {
  ListMultiSnapshotsRequestV2 only_path;
  only_path.path = "/p";
  ListMultiSnapshotsRequest v1;
  v1.path = "/p";
  ListMultiSnapshotsRequestV2 full;
  full.cookie = "c";
  full.exclude_quarantined = true;
  full.filters = std::vector<ListMultiSnapshotsFilterV2>{
      {"file", MtimeFilter{-5, 5}, SnapshotRange{"a", std::nullopt, "latest"}, std::vector<AttributeFilter>{}}};
  full.include_attrs = std::vector<std::string>{};
  full.include_deleted_rp = false;
  full.limit = -1;
  full.path = "/p";
  full.path_snapshot_id = "s";
  full.recurse = true;
  full.path_range = PathRange{"/a", "/b"};
  struct Row {
    const char* name;
    testing::Encoded got;
    const char* hex;
    const char* json;
  };
  const std::vector<Row> table = {
      {"version 2, only path", enc(only_path),
       "8ba6636f6f6b6965c0b26578636c75646551756172616e74696e6564c0a766696c74657273c0ac696e636c7564654174747273c0b069"
       "6e636c75646544656c657465645250c0aa6c61746573744f6e6c79c0a56c696d6974c0a470617468a22f70ae70617468536e617073686f"
       "744944c0a772656375727365c0a97061746852616e6765c0",
       R"({"cookie":null,"excludeQuarantined":null,"filters":null,"includeAttrs":null,"includeDeletedRP":null,)"
       R"("latestOnly":null,"limit":null,"path":"/p","pathSnapshotID":null,"recurse":null,"pathRange":null})"},
      {"version 2, every field", enc(full),
       "8ba6636f6f6b6965a163b26578636c75646551756172616e74696e6564c3a766696c746572739184a9716e4f626a54797065a466696c65"
       "ab6d74696d6546696c74657282a9737461727454696d65fba7656e6454696d6505ad736e617073686f7452616e676583af737461727453"
       "6e617073686f744944a161ad656e64536e617073686f744944c0b173656c656374696f6e4372697465726961a66c6174657374b0617474"
       "72696275746546696c7465727390ac696e636c756465417474727390b0696e636c75646544656c657465645250c2aa6c61746573744f6e"
       "6c79c0a56c696d6974ffa470617468a22f70ae70617468536e617073686f744944a173a772656375727365c3a97061746852616e676582"
       "ab7374617274507265666978a22f61a9656e64507265666978a22f62",
       R"({"cookie":"c","excludeQuarantined":true,"filters":[{"qnObjType":"file","mtimeFilter":{"startTime":-5,)"
       R"("endTime":5},"snapshotRange":{"startSnapshotID":"a","endSnapshotID":null,"selectionCriteria":"latest"},)"
       R"("attributeFilters":[]}],"includeAttrs":[],"includeDeletedRP":false,"latestOnly":null,"limit":-1,"path":"/p",)"
       R"("pathSnapshotID":"s","recurse":true,"pathRange":{"startPrefix":"/a","endPrefix":"/b"}})"},
      {"version 1, filter always written", enc(v1),
       "86a6636f6f6b6965c0a766696c7465727383aa6c61746573744f6e6c79c2af7374617274536e617073686f744944c0ad656e64536e6170"
       "73686f744944c0ac696e636c7564654174747273c0a56c696d6974c0a470617468a22f70a772656375727365c0",
       R"({"cookie":null,"filters":{"latestOnly":false,"startSnapshotID":null,"endSnapshotID":null},)"
       R"("includeAttrs":null,"limit":null,"path":"/p","recurse":null})"},
      {"filter with nothing set", enc(ListMultiSnapshotsFilterV2{}),
       "84a9716e4f626a54797065c0ab6d74696d6546696c746572c0ad736e617073686f7452616e6765c0b061747472696275746546696c7465"
       "7273c0",
       R"({"qnObjType":null,"mtimeFilter":null,"snapshotRange":null,"attributeFilters":null})"},
      {"attribute filter, empty value", enc(AttributeFilter{"a", "string", "eq", {}}),
       "84a6617474724944a161a86461746154797065a6737472696e67a86f70657261746f72a26571a576616c7565c400",
       R"({"attrID":"a","dataType":"string","operator":"eq","value":[]})"},
      {"negative times", enc(MtimeFilter{-1, -1700000000}), "82a9737461727454696d65ffa7656e6454696d65d29aac0f00",
       R"({"startTime":-1,"endTime":-1700000000})"},
      {"empty snapshot range", enc(SnapshotRange{}),
       "83af7374617274536e617073686f744944c0ad656e64536e617073686f744944c0b173656c656374696f6e4372697465726961c0",
       R"({"startSnapshotID":null,"endSnapshotID":null,"selectionCriteria":null})"},
      {"chunk listing v2, sizes above 2^32",
       enc(ListChunksRequest{std::nullopt, false, {{"/f", 4294967296u, 4294967297u}}, "s"}),
       "84a9636163686553796e63c0b3696e636c756465446f776e6c6f6164496e666fc2a570617468739183a470617468a22f66a473697a65cf"
       "0000000100000000ab73746172744f6666736574cf0000000100000001aa736e617073686f744944a173",
       R"({"cacheSync":null,"includeDownloadInfo":false,"paths":[{"path":"/f","size":4294967296,)"
       R"("startOffset":4294967297}],"snapshotID":"s"})"},
      {"chunk listing v3", enc(ListChunksRequestV3{true, true, "", std::nullopt, {{"/f", 1, 0, "s"}}}),
       "85a9636163686553796e63c3af6361636865426167537570706f7274c3a6636f6f6b6965a0b3696e636c756465446f776e6c6f6164496e"
       "666fc0a570617468739184a470617468a22f66a473697a6501ab73746172744f666673657400aa736e617073686f744944a173",
       R"({"cacheSync":true,"cacheBagSupport":true,"cookie":"","includeDownloadInfo":null,"paths":[{"path":"/f",)"
       R"("size":1,"startOffset":0,"snapshotID":"s"}]})"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(row.got.mp_hex(), row.hex) << row.name;
    EXPECT_EQ(row.got.js, row.json) << row.name;
  }
  // A second reader: python3-msgpack turns each MessagePack body into the JSON body, keys in order.
  std::vector<std::string> hexes;
  for (const auto& row : table) hexes.push_back(row.hex);
  const auto lines = python3_msgpack_as_json(hexes);
  if (lines.empty()) {
    ADD_FAILURE() << "python3 with msgpack is not installed (scripts/setup.sh installs python3-msgpack)";
  } else {
    ASSERT_EQ(lines.size(), table.size());
    for (std::size_t k = 0; k < table.size(); ++k) EXPECT_EQ(lines[k], table[k].json) << table[k].name;
  }
  const SnapshotRange range{"a", std::nullopt, "x"};
  SnapshotRange copy = range.clone();
  EXPECT_EQ(copy, range);
  copy.start_snapshot_id->append("b");
  EXPECT_EQ(range.start_snapshot_id, "a");
}

enum class Rec { Multi, Version, MComponent, ChunksV3, ItemV3, Component, Chunks, ExStart, ExCommit, ExBatch, ExError,
                 ScError, Rsp2 };
enum class Codec { Mp, Json };

// "ok", or "ok " and the record's debug text when the row asks for the value, or the error text.
// The expunge records' path kind is private to their module: those rows give "ok" only.
template <class R>
std::string outcome(Codec codec, const std::string& body, bool show) {
  auto d = codec == Codec::Mp ? R::read_msgpack(body) : R::read_json(body);
  if (!d.ok()) return d.error().message;
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(R::wire().name)>, std::string_view> &&
                !std::is_same_v<R, expunge::ExpungeStartResponse> && !std::is_same_v<R, expunge::ExpungeCommitResponse> &&
                !std::is_same_v<R, expunge::BatchExpungeStartResponse>) {
    if (show) return "ok " + wire::debug_string(d.value());
  }
  return "ok";
}

std::string outcome(Rec rec, Codec codec, const std::string& body, bool show = false) {
  switch (rec) {
    case Rec::Multi: return outcome<ListMultiSnapshotsResponse>(codec, body, show);
    case Rec::Version: return outcome<ListQnObjItem>(codec, body, show);
    case Rec::MComponent: return outcome<ListMultiSnapshotComponentItem>(codec, body, show);
    case Rec::ChunksV3: return outcome<ListChunksResponseV3>(codec, body, show);
    case Rec::ItemV3: return outcome<ListChunksResponseItemV3>(codec, body, show);
    case Rec::Component: return outcome<FetchComponentObject>(codec, body, show);
    case Rec::Chunks: return outcome<FetchChunkObject>(codec, body, show);
    case Rec::ExStart: return outcome<expunge::ExpungeStartResponse>(codec, body, show);
    case Rec::ExCommit: return outcome<expunge::ExpungeCommitResponse>(codec, body, show);
    case Rec::ExBatch: return outcome<expunge::BatchExpungeStartResponse>(codec, body, show);
    case Rec::ExError: return outcome<expunge::ErrorInfo>(codec, body, show);
    case Rec::ScError: return outcome<special_chunk::ErrorInfo>(codec, body, show);
    default: return outcome<ListChunksResponse>(codec, body, show);
  }
}

struct Row {
  const char* name;
  Rec rec;
  Codec codec;
  std::string body;
  std::string expected;
};

const json kStat = {{"duSize", 1}, {"mtime", 2}, {"size", 3}, {"syncMethod", "File1M"}, {"statAttr", nullptr}};
const json kBlock = {"b", nullptr, 0, 4, nullptr, "SHA-1", "ZStd", "d", nullptr, true};
json version(std::size_t n) {
  const json full = {nullptr, "s1", "tok", kStat, false, true, nullptr, nullptr, 9};
  return json(std::vector<json>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)));
}
const json kStartItem = {{"cookie", "ck"}, {"latest", true}, {"path", "/p"}, {"snapshotID", "s"}, {"success", true}};

std::vector<Row> rows() {
  constexpr auto M = Codec::Mp;
  constexpr auto J = Codec::Json;
  json no_quar = {{"snapshotID", "s"}, {"qnobjVerToken", "t"}, {"stat", kStat}, {"isLastOfGen", true}};
  json wrong_case = {{"snapshotId", "s"}, {"path", "/p"}, {"success", true}, {"last", true}};
  json only3 = {{"snapshotID", "s"}, {"success", true}, {"last", true}};
  json start_no_cookie = kStartItem;
  start_no_cookie.erase("cookie");
  start_no_cookie.erase("latest");
  json start_latest_1 = kStartItem;
  start_latest_1["latest"] = 1;
  const std::string start_base = mp(kStartItem).substr(1);  // the five entries, no header
  json multi_paths = {{"nextCookie", ""}, {"paths", {{{"error", nullptr}, {"last", true}, {"path", "/p"}, {"success", true},
                                                      {"versions", json::array()}}}}};
  json multi_no_versions = {{"nextCookie", ""}, {"paths", {{{"last", true}, {"path", "/p"}, {"success", true}}}}};
  json version_nil_stat = version(8);
  version_nil_stat[3] = nullptr;
  const json dl = {{"downloadType", "Block"}, {"url", "u"}, {"urlType", "S3"}};
  json version_nil_target = version(8);
  version_nil_target[7] = nullptr;
  json multi_bad_version = multi_paths;
  multi_bad_version["paths"][0]["versions"] = {version(8), version_nil_stat};
  const json v3_bad_component = {
      {"nextCookie", ""},
      {"paths",
       {{{"path", "/p"}, {"snapshotID", "s"}, {"success", true}, {"last", true},
         {"components", {{{"id", "c"}, {"last", true}, {"chunks", {{kBlock, 0, 4}, {nullptr, 4, 4}}}}}}}}}};

  return {
      // Versions and components of the multi-snapshot listing.
      {"version of 6", Rec::Version, M, mp(version(6)), "invalid length 6, expected struct ListQnObjItem with 8 elements"},
      {"version of 7", Rec::Version, M, mp(version(7)), "ok"},
      {"version of 8", Rec::Version, M, mp(version(8)), "ok"},
      {"json version of 7", Rec::Version, J, version(7).dump(), "ok"},
      {"version of 9", Rec::Version, M, mp(version(9)), "array had incorrect length, expected 8"},
      {"version without isQuarantined", Rec::Version, M, mp(no_quar), "missing field `isQuarantined`"},
      {"version components twice, first nil", Rec::Version, M,
       hx("82") + mp("components") + hx("c0") + mp("components") + hx("90"), "duplicate field `components`"},
      {"version one-byte bin", Rec::Version, M, hx("c40105"), "invalid type: integer `5`, expected option"},
      {"version nil stat", Rec::Version, M, mp(version_nil_stat), "invalid type: unit value, expected struct QnObjectStat"},
      {"component of id and stat only", Rec::MComponent, M, mp({"c", kStat}),
       "invalid length 2, expected struct ListMultiSnapshotComponentItem with 3 elements"},
      {"component nil stat", Rec::MComponent, J, R"({"id":"c","stat":null})",
       "invalid type: null, expected struct QnObjectStat at line 1 column 22"},
      {"page without paths", Rec::Multi, J, R"({"nextCookie":"c"})", "ok"},
      {"page paths nil", Rec::Multi, M, mp({{"nextCookie", "c"}, {"paths", nullptr}}), "ok"},
      {"page without nextCookie", Rec::Multi, M, mp({{"paths", json::array()}}), "missing field `nextCookie`"},
      {"page item, error nil, no versions yet", Rec::Multi, M, mp(multi_paths), "ok"},
      {"page item without versions", Rec::Multi, M, mp(multi_no_versions), "missing field `versions`"},

      // Chunk listing, version 3.
      {"item only snapshotID, success, last", Rec::ItemV3, M, mp(only3), "missing field `path`"},
      {"item snapshotId in the wrong case", Rec::ItemV3, J, wrong_case.dump(), "missing field `snapshotID` at line 1 column 57"},
      {"item array of 6", Rec::ItemV3, M, mp({nullptr, nullptr, "/p", "s", true, true}),
       "invalid length 6, expected struct ListChunksResponseItemV3 with 7 elements"},
      {"item success false with chunks and no error", Rec::ItemV3, M,
       mp({{"chunks", {{kBlock, 0, 4}}}, {"path", "/p"}, {"snapshotID", "s"}, {"success", false}, {"last", false}}), "ok"},
      {"component integer keys 0 and 3", Rec::Component, M, hx("82 00") + mp("c") + hx("03 c3"), "ok"},
      {"component as an empty bin", Rec::Component, M, hx("c400"),
       "invalid length 0, expected struct FetchComponentObject with 4 elements"},
      {"chunk block nil", Rec::Chunks, M, mp({nullptr, 0, 1}), "invalid type: unit value, expected struct BlockInfo"},
      {"chunk offset -1", Rec::Chunks, M, mp({kBlock, -1, 1}), "invalid value: integer `-1`, expected u64"},
      {"chunk offset 1.5", Rec::Chunks, M, mp({kBlock, 1.5, 1}), "invalid type: floating point `1.5`, expected u64"},
      {"chunk offset u64 max", Rec::Chunks, M, mp({kBlock, 18446744073709551615ull, 1}), "ok"},
      {"json item as an array of 7", Rec::ItemV3, J, R"([null,null,"/p","s",true,false,null])", "ok"},
      {"page, later downloadInfo key wins", Rec::ChunksV3, J,
       R"({"downloadInfo":{"d":)" + dl.dump() + R"(,"d":)" + dl.dump() + R"(},"nextCookie":"","paths":[]})", "ok"},
      {"page v2 without paths", Rec::Rsp2, M, mp({{"downloadInfo", nullptr}}), "missing field `paths`"},

      // Restated rows, and the same rows through the JSON reader.
      {"version of 8, targetPath nil", Rec::Version, M, mp(version_nil_target), "ok"},
      {"json version of 6", Rec::Version, J, version(6).dump(), "invalid length 6, expected struct ListQnObjItem with 8 elements at line 1 column 98"},
      {"json version of 9", Rec::Version, J, version(9).dump(), "trailing characters at line 1 column 109"},
      {"version integer key 3 is stat", Rec::Version, M,
       hx("85 01") + mp("s") + hx("02") + mp("t") + hx("03") + mp(kStat) + hx("04c2 05c3"), "ok"},
      {"json version stat null", Rec::Version, J, version_nil_stat.dump(), "invalid type: null, expected struct QnObjectStat at line 1 column 22"},
      {"component integer key 0 is id, 3 skipped", Rec::MComponent, M,
       hx("83 00") + mp("c") + hx("01") + mp(kStat) + hx("03") + mp({{"x", {1}}}), "ok"},
      {"component as an empty bin", Rec::MComponent, M, hx("c400"), "invalid length 0, expected struct ListMultiSnapshotComponentItem with 3 elements"},
      {"component as bin 0x05", Rec::MComponent, M, hx("c40105"), "invalid type: integer `5`, expected a string"},
      {"page as bin 0x05", Rec::Multi, M, hx("c40105"), "invalid type: integer `5`, expected a string"},
      {"page of an empty cookie only", Rec::Multi, M, mp({{"nextCookie", ""}}),
       "ok ListMultiSnapshotsResponse { next_cookie: \"\", paths: None }"},
      {"page paths empty", Rec::Multi, J, R"({"nextCookie":"n","paths":[]})",
       "ok ListMultiSnapshotsResponse { next_cookie: \"n\", paths: Some([]) }"},
      {"page, one version with a nil stat", Rec::Multi, M, mp(multi_bad_version), "invalid type: unit value, expected struct QnObjectStat"},
      {"item as bin 0x05", Rec::ItemV3, M, hx("c40105"), "invalid type: integer `5`, expected option"},
      {"item path bin 0xFF, chunks empty, components nil", Rec::ItemV3, M,
       hx("86") + mp("chunks") + hx("90") + mp("components") + hx("c0") + mp("path") + hx("c4022fff") + mp("snapshotID") +
           mp("s") + mp("success") + hx("c3") + mp("last") + hx("c2"),
       R"(ok ListChunksResponseItemV3 { chunks: Some([]), error: None, path: "/\xFF", snapshot_id: "s", success: true, )"
       R"(last: false, components: None })"},
      {"item integer keys 0 to 6, 7 skipped", Rec::ItemV3, M,
       hx("88 00c0 01c0 02") + mp("/p") + hx("03") + mp("s") + hx("04c3 05c3 06 90 07") + mp({1, 2}), R"(ok ListChunksResponseItemV3 { chunks: None, error: None, path: "/p", snapshot_id: "s", success: true, last: true, )"
       R"(components: Some([]) })"},
      {"json item array of 7, path null", Rec::ItemV3, J, R"([null,null,null,"s",true,false,null])", "invalid type: null, expected a string or array of bytes at line 1 column 16"},
      {"json chunk block null", Rec::Chunks, J, "[null,0,1]", "invalid type: null, expected struct BlockInfo at line 1 column 6"},
      {"json chunk offset -1", Rec::Chunks, J, "[" + kBlock.dump() + ",-1,1]", "invalid value: integer `-1`, expected u64 at line 1 column 53"},
      {"json chunk offset 1.5", Rec::Chunks, J, "[" + kBlock.dump() + ",1.5,1]", "invalid type: floating point `1.5`, expected u64 at line 1 column 54"},
      {"json chunk offset u64 max", Rec::Chunks, J, "[" + kBlock.dump() + ",18446744073709551615,1]", "ok"},
      {"json chunk offset 2^64", Rec::Chunks, J, "[" + kBlock.dump() + ",18446744073709551616,1]", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 71"},
      {"chunk integer keys, 3 skipped", Rec::Chunks, M, hx("84 00") + mp(kBlock) + hx("0105 0206 03c0"), R"(ok FetchChunkObject { block: BlockInfo { block_id: "b", handle_id: None, block_offset: 0, block_size: 4, )"
       R"(checksum: None, checksum_algo: "SHA-1", compression_algo: "ZStd", download_id: "d", error: None, success: true }, )"
       R"(offset: 5, size: 6 })"},
      {"page v3 without nextCookie", Rec::ChunksV3, J, R"({"paths":[]})", "missing field `nextCookie` at line 1 column 12"},
      {"page v3, empty cookie, no items", Rec::ChunksV3, M, mp({{"nextCookie", ""}, {"paths", json::array()}}), R"(ok ListChunksResponseV3 { download_info: None, next_cookie: "", paths: [] })"},
      {"page v3 as an empty bin", Rec::ChunksV3, M, hx("c400"), "invalid length 0, expected struct ListChunksResponseV3 with 3 elements"},
      {"page v3, component chunk with block nil", Rec::ChunksV3, M, mp(v3_bad_component), "invalid type: unit value, expected struct BlockInfo"},
      {"page v2, downloadInfo empty", Rec::Rsp2, M, mp({{"downloadInfo", json::object()}, {"paths", json::array()}}), R"(ok ListChunksResponse { download_info: Some({}), paths: [] })"},
      {"json start item latest 1", Rec::ExStart, J, start_latest_1.dump(), "invalid type: integer `1`, expected a boolean at line 1 column 26"},
      {"json start item array of 5", Rec::ExStart, J, R"(["ck",null,true,"/p","s"])", "invalid length 5, expected struct ExpungeStartResponse with 6 elements at line 1 column 25"},
      {"json batch paths null", Rec::ExBatch, J, R"({"paths":null})", "invalid type: null, expected a sequence at line 1 column 14"},

      // Expunge.
      {"start item", Rec::ExStart, M, mp(kStartItem), "ok"},
      {"start item error nil", Rec::ExStart, M, hx("86") + start_base + mp("error") + hx("c0"), "ok"},
      {"start item error as array of 3", Rec::ExStart, J, R"({"error":["QuennarFS-1017","gone",true],)" + kStartItem.dump().substr(1), "ok"},
      {"start item without cookie and latest", Rec::ExStart, M, mp(start_no_cookie), "missing field `cookie`"},
      {"start item error twice, first nil", Rec::ExStart, M,
       hx("87") + start_base + mp("error") + hx("c0") + mp("error") + mp({"c", "m", false}), "duplicate field `error`"},
      {"start item integer keys", Rec::ExStart, M,
       hx("86 00") + mp("ck") + hx("01c0 02c3 03") + mp("/p") + hx("04") + mp("s") + hx("05c3"), "ok"},
      {"start item key 6 skipped", Rec::ExStart, M, hx("86") + start_base + hx("06 91c0"), "ok"},
      {"start item signed key", Rec::ExStart, M, hx("86") + start_base + hx("d000 c0"),
       "invalid type: integer `0`, expected field identifier"},
      {"start item latest 1", Rec::ExStart, M, mp(start_latest_1), "invalid type: integer `1`, expected a boolean"},
      {"start item path bin", Rec::ExStart, M, hx("85") + mp("cookie") + mp("ck") + mp("latest") + hx("c3") + mp("path") +
                                                  hx("c4022f70") + mp("snapshotID") + mp("s") + mp("success") + hx("c3"),
       "ok"},
      {"start item path bin 0xFF", Rec::ExStart, M, hx("85") + mp("cookie") + mp("ck") + mp("latest") + hx("c3") + mp("path") +
                                                       hx("c401ff") + mp("snapshotID") + mp("s") + mp("success") + hx("c3"),
       "invalid value: byte array, expected path string"},
      {"start item path number", Rec::ExStart, J, R"({"path":5})", "invalid type: integer `5`, expected path string at line 1 column 10"},
      {"start item array of 5", Rec::ExStart, M, mp({"ck", nullptr, true, "/p", "s"}),
       "invalid length 5, expected struct ExpungeStartResponse with 6 elements"},
      {"start item array of 7", Rec::ExStart, M, mp({"ck", nullptr, true, "/p", "s", true, 1}),
       "array had incorrect length, expected 6"},
      {"commit item", Rec::ExCommit, J, R"(["/p","s",false])", "ok"},
      {"commit keys out of order, unknown list", Rec::ExCommit, J, R"({"success":true,"snapshotID":"s","path":"/p","x":[1,[2]]})", "ok"},
      {"commit without success", Rec::ExCommit, M, mp({{"path", "/p"}, {"snapshotID", "s"}}), "missing field `success`"},
      {"commit success twice", Rec::ExCommit, J, R"({"success":true,"path":"/p","snapshotID":"s","success":true})",
       "duplicate field `success` at line 1 column 55"},
      {"commit array of 3", Rec::ExCommit, M, mp({"/p", "s", true}), "ok"},
      {"commit array of 2", Rec::ExCommit, M, mp({"/p", "s"}), "invalid length 2, expected struct ExpungeCommitResponse with 3 elements"},
      {"commit array of 4", Rec::ExCommit, M, mp({"/p", "s", true, 1}), "array had incorrect length, expected 3"},
      {"json commit array of 4", Rec::ExCommit, J, R"(["/p","s",true,1])", "trailing characters at line 1 column 16"},
      {"commit path not UTF-8", Rec::ExCommit, M, hx("93 c401ff") + mp("s") + hx("c3"), "invalid value: byte array, expected path string"},
      {"commit a string", Rec::ExCommit, J, R"("x")", "invalid type: string \"x\", expected struct ExpungeCommitResponse at line 1 column 3"},
      {"error retry 1", Rec::ExError, M, mp({{"code", "c"}, {"msg", "m"}, {"retry", 1}}), "invalid type: integer `1`, expected a boolean"},
      {"error without msg", Rec::ExError, J, R"({"code":"c","retry":false})", "missing field `msg` at line 1 column 26"},
      {"start item error null", Rec::ExStart, J, R"({"error":null,)" + kStartItem.dump().substr(1), "ok"},
      {"batch paths empty bin", Rec::ExBatch, M, mp("paths").insert(0, "\x81") + hx("c400"), "ok"},
      {"batch paths empty array, other key", Rec::ExBatch, M, mp({{"paths", json::array()}, {"x", {1}}}), "ok"},
      {"batch paths nil", Rec::ExBatch, M, mp({{"paths", nullptr}}), "invalid type: unit value, expected a sequence"},
      {"batch without paths", Rec::ExBatch, J, "{}", "missing field `paths` at line 1 column 2"},
      {"batch repeated item", Rec::ExBatch, M, mp({{"paths", {kStartItem, kStartItem}}}), "ok"},
      {"batch cut short", Rec::ExBatch, M, mp({{"paths", {kStartItem, kStartItem}}}).substr(0, 40),
       "IO error while reading data: failed to fill whole buffer"},
      {"batch oversized count", Rec::ExBatch, M, hx("81") + mp("paths") + hx("dd ffffffff") + mp(kStartItem),
       "IO error while reading marker: failed to fill whole buffer"},
      {"batch empty bin", Rec::ExBatch, M, hx("c400"),
       "invalid length 0, expected struct BatchExpungeStartResponse with 1 element"},
  };
}

TEST(MultiListingAnswers, BodyToRecordOrExactError) {
  for (const auto& row : rows()) {
    EXPECT_EQ(outcome(row.rec, row.codec, row.body, row.expected.starts_with("ok ")), row.expected) << row.name;
  }
  // A version without its eighth element, or with it nil, has no target path; a bin path keeps its bytes.
  json nil_target = version(8);
  nil_target[7] = nullptr;
  for (const std::string& body : {mp(version(7)), mp(nil_target), version(7).dump()}) {
    auto v = body[0] == '[' ? ListQnObjItem::read_json(body) : ListQnObjItem::read_msgpack(body);
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_EQ(v.value().target_path, std::nullopt);
    EXPECT_EQ(v.value().snapshot_id, "s1");
    EXPECT_TRUE(v.value().is_last_of_gen);
  }
  const std::string first7 = mp(version(8)).substr(1, mp(version(8)).size() - 2);
  auto with_target = ListQnObjItem::read_msgpack(hx("98") + first7 + hx("c4022fff"));
  ASSERT_TRUE(with_target.ok()) << with_target.error().message;
  EXPECT_EQ(with_target.value().target_path, std::string("/\xff"));
}

// The two three-field error records read every input alike.
TEST(MultiListingAnswers, SpecialChunkErrorReadsAsTheExpungeOne) {
  const std::vector<std::pair<Codec, std::string>> inputs = {
      {Codec::Mp, mp({{"code", "A"}, {"msg", "B"}, {"retry", false}})},
      {Codec::Mp, mp({"A", "B", true})},
      {Codec::Mp, mp({"A", "B"})},
      {Codec::Mp, mp({{"code", "A"}, {"msg", "B"}})},
      {Codec::Mp, hx("83 00a141 01a142 02c2")},
      {Codec::Mp, hx("c400")},
      {Codec::Mp, hx("c40105")},
      {Codec::Mp, mp({"A", "B", true, 1})},
      {Codec::Json, R"({"retry":true,"msg":"B","code":"A","x":[1]})"},
      {Codec::Json, R"(["A","B"])"},
      {Codec::Json, R"({"code":"A","code":"A"})"},
  };
  for (const auto& [codec, body] : inputs) {
    EXPECT_EQ(outcome(Rec::ScError, codec, body), outcome(Rec::ExError, codec, body)) << to_hex(body);
  }
  EXPECT_EQ(outcome(Rec::ExError, Codec::Mp, mp({"A", "B"})), "invalid length 2, expected struct ErrorInfo with 3 elements");
}

TEST(MultiListingAnswers, ExpungeErrorDebugTexts) {
  EXPECT_EQ((expunge::ErrorInfo{"A", "B", false}).debug(), "ErrorInfo { code: \"A\", msg: \"B\", retry: false }");
  EXPECT_EQ(expunge::debug(std::nullopt), "None");
  EXPECT_EQ("Error recvd in QN call for expungeDeleteStarts. Error: " + expunge::debug(std::nullopt),
            "Error recvd in QN call for expungeDeleteStarts. Error: None");
  EXPECT_EQ(expunge::debug(expunge::ErrorInfo{"c\"\\", "l1\nl2\r\t\x01", true}),
            "Some(ErrorInfo { code: \"c\\\"\\\\\", msg: \"l1\\nl2\\r\\t\\u{1}\", retry: true })");
}

// Earlier records checked against the rules of the Parts that restate them.
TEST(RestatedRecords, ChecksOfEarlierRecords) {
  // Nested writers: PostputChunk keeps all nine keys in order, cacheSync false included.
  objcommit::PostputChunk chunk;
  MpWriter w;
  chunk.serialize(w);
  const json keys = json::from_msgpack(w.bytes());
  for (const char* k : {"applianceObjectID", "blockOffset", "cacheSync", "checksum", "chunkProbeCookie",
                        "compressedSize", "offset", "size", "uploadETag"}) {
    EXPECT_TRUE(keys.contains(k)) << k;
  }
  EXPECT_EQ(to_hex(w.bytes()).substr(0, 2), "89");
  EXPECT_NE(to_hex(w.bytes()).find("a9636163686553796e63c2"), std::string::npos);  // "cacheSync": false
  JsonWriter j;
  chunk.serialize(j);
  EXPECT_EQ(j.text().find("\"applianceObjectID\""), 1u);
  EXPECT_LT(j.text().find("\"blockOffset\""), j.text().find("\"cacheSync\""));
  EXPECT_LT(j.text().find("\"size\""), j.text().find("\"uploadETag\""));
  // An empty probe checksum is an empty bin.
  MpWriter probe;
  objstart::ProbeChunk{"ZStd", {}, 0, 0}.serialize(probe);
  EXPECT_NE(to_hex(probe.bytes()).find("a8636865636b73756dc400"), std::string::npos);

  // FetchBlockInfoResponse has its own positions: integer key 3 is "handleID".
  auto by_int = objstart::FetchBlockInfoResponse::read_msgpack(
      hx("86 00") + mp("ZStd") + hx("01") + mp("c") + hx("03") + mp("h") + hx("04c3 05c3 06") + mp("u"));
  ASSERT_TRUE(by_int.ok()) << by_int.error().message;
  EXPECT_EQ(by_int.value().handle_id, "h");

  // The bag header entry keeps both forms and its writer; offsets are 32-bit.
  auto big = bag_header_entry::BagHeaderEntry::read_msgpack(mp({"b", 4294967296ull, 1}));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "invalid value: integer `4294967296`, expected u32");
}

// The resync answers and the fallback block record against the rows of their restatement; the two
// block records share keys but not positions.
TEST(RestatedRecords, ResyncAndFallbackRows) {
  enum class R { KwBlock, FbBlock, UploadInfo, CommitList };
  auto run = [](R rec, Codec codec, const std::string& body) {
    switch (rec) {
      case R::KwBlock: return outcome<kw_resync::KWBlockInfo>(codec, body, true);
      case R::FbBlock: return outcome<objstart::FetchBlockInfoResponse>(codec, body, true);
      case R::UploadInfo: return outcome<kw_resync::KWUploadInfoResponse>(codec, body, false);
      default: return outcome<kw_resync::CommitKWUploadResponse>(codec, body, false);
    }
  };
  constexpr auto M = Codec::Mp;
  constexpr auto J = Codec::Json;
  const json block = {{"compressionAlgo", "ZStd"}, {"cookie", "ck"}, {"missing", true},
                      {"success", true},           {"uploadID", "u"}, {"handleID", "h"}};
  json success_1 = block;
  success_1["success"] = 1;
  json handle_case = block;
  handle_case.erase("handleID");
  handle_case["HandleID"] = "h";
  const std::string base = mp(block).substr(1);  // the six entries, no header
  // Integer keys 0..6 in the order of KWBlockInfo: key 3 is a bool there, a text in the fallback record.
  const std::string kw_int = hx("87 00") + mp("ZStd") + hx("01") + mp("ck") + hx("02c0 03c3 04c3 05") + mp("u") + hx("06") + mp("h");
  const char* kw_ok = R"(ok KWBlockInfo { compression_algo: "ZStd", cookie: "ck", error: None, missing: true, success: true, )"
                      R"(upload_id: "u", handle_id: "h" })";
  struct Row {
    const char* name;
    R rec;
    Codec codec;
    std::string body;
    std::string expected;
  };
  const std::vector<Row> table = {
      {"upload info without uploadInfo", R::UploadInfo, M, mp({{"blockInfo", json::object()}}), "missing field `uploadInfo`"},
      {"upload info, empty map", R::UploadInfo, J, "{}", "missing field `blockInfo` at line 1 column 2"},
      {"upload info, empty blockInfo", R::UploadInfo, M, mp({{"blockInfo", json::object()}, {"uploadInfo", json::object()}}), "ok"},
      {"upload info, blockInfo an array", R::UploadInfo, M, mp({{"blockInfo", json::array()}, {"uploadInfo", json::object()}}),
       "invalid type: sequence, expected a map"},
      {"block without error", R::KwBlock, M, mp(block), kw_ok},
      {"block error nil", R::KwBlock, M, hx("87") + base + mp("error") + hx("c0"), kw_ok},
      {"block error twice, first nil", R::KwBlock, M, hx("88") + base + mp("error") + hx("c0") + mp("error") + hx("c0"),
       "duplicate field `error`"},
      {"block error an empty map", R::KwBlock, M, hx("87") + base + mp("error") + hx("80"), "missing field `code`"},
      {"block integer keys", R::KwBlock, M, kw_int, kw_ok},
      {"block integer key 7 skipped", R::KwBlock, M, hx("87") + base + hx("07 c3"), kw_ok},
      {"fallback block, integer key 3 is handleID", R::FbBlock, M, kw_int, "invalid type: boolean `true`, expected a string"},
      {"fallback block in the positional order of KWBlockInfo", R::FbBlock, M, mp({"ZStd", "ck", nullptr, true, true, "u", "h"}),
       "invalid type: boolean `true`, expected a string"},
      {"block success 1", R::KwBlock, J, success_1.dump(), "invalid type: integer `1`, expected a boolean at line 1 column 82"},
      {"block HandleID in another case", R::KwBlock, M, mp(handle_case), "missing field `handleID`"},
      {"block array of 6", R::KwBlock, J, R"(["ZStd","ck",null,true,true,"u"])",
       "invalid length 6, expected struct KWBlockInfo with 7 elements at line 1 column 32"},
      {"block array of 8", R::KwBlock, M, mp({"ZStd", "ck", nullptr, true, true, "u", "h", 1}), "array had incorrect length, expected 7"},
      {"commit list empty bin", R::CommitList, M, mp({{"commitResp", nullptr}}).substr(0, 12) + hx("c400"), "ok"},
      {"commit list non-empty bin", R::CommitList, M, mp({{"commitResp", nullptr}}).substr(0, 12) + hx("c40105"),
       "invalid type: integer `5`, expected struct CommitCacheRsp"},
      {"commit list array of 2", R::CommitList, M, mp({json::array(), json::array()}), "array had incorrect length, expected 1"},
      {"commit list nil", R::CommitList, M, mp({{"commitResp", nullptr}}), "invalid type: unit value, expected a sequence"},
  };
  for (const auto& row : table) EXPECT_EQ(run(row.rec, row.codec, row.body), row.expected) << row.name;
}

// The nested writers of the backup-object requests: every key always written, in order, with
// 64-bit values where they are large.
TEST(RestatedRecords, NestedWritersOfBackupRequests) {
  const std::uint64_t big = 4294967296u;
  const objcommit::PostputChunk chunk{"", big + 1, false, {}, "pc", big + 2, big + 3, big + 4, "e"};
  const auto got = enc(chunk);
  EXPECT_EQ(got.mp_hex(),
            "89b16170706c69616e63654f626a6563744944a0ab626c6f636b4f6666736574cf0000000100000001a9636163686553796e63c2"
            "a8636865636b73756dc400b06368756e6b50726f6265436f6f6b6965a27063ae636f6d7072657373656453697a65cf0000000100"
            "000002a66f6666736574cf0000000100000003a473697a65cf0000000100000004aa75706c6f616445546167a165");
  EXPECT_EQ(got.js,
            R"({"applianceObjectID":"","blockOffset":4294967297,"cacheSync":false,"checksum":[],"chunkProbeCookie":"pc",)"
            R"("compressedSize":4294967298,"offset":4294967299,"size":4294967300,"uploadETag":"e"})");

  // Absent probe lists are nil, empty ones empty arrays.
  objstart::ObjStartPathReq item;
  item.path = std::make_shared<const std::string>("f");
  MpWriter w;
  item.serialize(w);
  const json absent = json::from_msgpack(w.bytes());
  EXPECT_TRUE(absent.at("probeAttrs").is_null());
  EXPECT_TRUE(absent.at("probeChunks").is_null());
  item.probe_attrs.emplace();
  item.probe_chunks.emplace();
  EXPECT_EQ(enc(item).js,
            R"({"applianceID":0,"first":false,"path":"f","probeAttrs":[],"probeChunks":[],"probeComponents":null,"syncMethod":""})");
}

}  // namespace
}  // namespace qnspec::restore_spec
