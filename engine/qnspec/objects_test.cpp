// Backup-object records: golden request bytes in both codecs (checked against python3-msgpack
// output and read back by nlohmann), answers from bytes to record or the exact error text, the
// per-item success predicates, log forms and the bag header entry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qnspec/bag_header_entry.h"
#include "qnspec/obj.h"
#include "qnspec/objcommit.h"
#include "qnspec/objstart.h"
#include "qnspec/record_codec.h"
#include "qnspec/special_chunk.h"
#include "qnspec/test_support.h"

namespace qnspec {
namespace {

using nlohmann::json;
using testing::hx;
using testing::to_hex;

std::string mp(const json& j) {
  const auto v = json::to_msgpack(j);
  return {v.begin(), v.end()};
}
json bin(std::vector<std::uint8_t> b) { return json::binary(std::move(b)); }
arc_path_handling::SharedPath shared(std::string p) { return std::make_shared<const std::string>(std::move(p)); }

struct Encoded {
  std::string hex;
  std::string json;
};
template <class T>
Encoded encode(const T& v) {
  MpWriter m;
  v.serialize(m);
  JsonWriter j;
  v.serialize(j);
  // An independent decoder reads both bodies (it throws on anything malformed) with the same keys.
  const json from_mp = json::from_msgpack(m.bytes());
  const json from_json = json::parse(j.text());
  EXPECT_EQ(from_mp.size(), from_json.size());
  return {to_hex(m.bytes()), j.text()};
}

objcommit::FileStat file_stat() { return {1, 2, -1, std::nullopt, 3, 4, -1700000000}; }

TEST(ObjectRequests, GoldenBodies) {
  objstart::ObjStartPathReq new_file;
  new_file.first = true;
  new_file.path = shared("a/b");
  new_file.probe_attrs.emplace();
  new_file.probe_chunks.emplace();
  new_file.sync_method = "File1M";
  objstart::ObjStartReq start{false, true, {new_file}};

  objcommit::ObjCommitPathReq chunk_only;
  chunk_only.attrs.emplace();
  chunk_only.path = shared("f");
  chunk_only.postput_chunks.emplace();
  chunk_only.sync_method = "File1M";

  objcommit::ObjCommitPathReq final_commit = chunk_only;
  final_commit.last = true;
  final_commit.obj_cookie = "c";
  final_commit.stat = file_stat();
  final_commit.sync_method = "FileBlob";
  objcommit::BatchCommitReq commit{{final_commit}, {}, true};

  std::vector<std::uint8_t> ch32(32);
  for (int k = 0; k < 32; ++k) ch32[k] = static_cast<std::uint8_t>(k);
  const std::vector<std::uint8_t> ch20(ch32.begin(), ch32.begin() + 20);
  objcommit::PostputChunk chunk20{"", 0, false, ch20, "k", 7, 0, 9, "e"};

  objcommit::PostputComponent component{"c1", std::nullopt, std::nullopt, file_stat(), "FileBlob"};
  objcommit::PostputAttr large{"a", std::nullopt, "pc", std::vector<std::uint8_t>{1}, 10, "true"};
  obj::DeleteObjReq del{"d", 0, 0, -5, "Folder", std::nullopt};
  obj::DeleteObjReq del_attrs{"d", 0, 0, 5, "File1M", std::vector<objcommit::DeleteAttr>{{"a", {0}}}};

  objstart::FetchFallBackUploadInfoReq fallback{{{"k", "h", std::nullopt}, {"k", "h", 300}}};

  struct Row {
    const char* name;
    Encoded got;
    const char* hex;
    const char* json;
  };
  const std::vector<Row> table = {
      {"object start, new file", encode(start),
       "83a9636163686553796e63c2af6361636865426167537570706f7274c3a973746172744f626a739187ab6170706c69616e63654944"
       "00a56669727374c3a470617468a3612f62aa70726f6265417474727390ab70726f62654368756e6b7390af70726f6265436f6d706f"
       "6e656e7473c0aa73796e634d6574686f64a646696c65314d",
       R"({"cacheSync":false,"cacheBagSupport":true,"startObjs":[{"applianceID":0,"first":true,"path":"a/b",)"
       R"("probeAttrs":[],"probeChunks":[],"probeComponents":null,"syncMethod":"File1M"}]})"},
      {"probe chunk", encode(objstart::ProbeChunk{"ZStd", {1, 255}, 4294967296u, 5}),
       "84af636f6d7072657373696f6e416c676fa45a537464a8636865636b73756dc40201ffa66f6666736574cf0000000100000000a473"
       "697a6505",
       R"({"compressionAlgo":"ZStd","checksum":[1,255],"offset":4294967296,"size":5})"},
      {"probe attr", encode(objstart::ProbeAttr{"x", {1, 255}, "ZStd", 5}),
       "84a6617474724944a178a8636865636b73756dc40201ffaf636f6d7072657373696f6e416c676fa45a537464a473697a6505",
       R"({"attrID":"x","checksum":[1,255],"compressionAlgo":"ZStd","size":5})"},
      {"upload info, no items", encode(objstart::FetchUploadInfoReq{true, {}}),
       "82a9636163686553796e63c3aa75706c6f61644f626a7390", R"({"cacheSync":true,"uploadObjs":[]})"},
      {"upload info, size above 2^32", encode(objstart::FetchUploadInfoReq{false, {{"u1", 4294967296u}, {"u2", 0}}}),
       "82a9636163686553796e63c2aa75706c6f61644f626a739282a26964a27531a473697a65cf000000010000000082a26964a27532a4"
       "73697a6500",
       R"({"cacheSync":false,"uploadObjs":[{"id":"u1","size":4294967296},{"id":"u2","size":0}]})"},
      {"chunk-only commit entry", encode(chunk_only),
       "8bab6170706c69616e6365494400aa636f6d706f6e656e7473c0a5617474727390a46c617374c2a96f626a436f6f6b6965a0a47061"
       "7468a166ad706f73747075744368756e6b7390a6707574427566c0a473746174c0aa73796e634d6574686f64a646696c65314daa74"
       "617267657450617468c0",
       R"({"applianceID":0,"components":null,"attrs":[],"last":false,"objCookie":"","path":"f","postputChunks":[],)"
       R"("putBuf":null,"stat":null,"syncMethod":"File1M","targetPath":null})"},
      {"final commit, negative times", encode(commit),
       "83aa636f6d6d69744f626a73918bab6170706c69616e6365494400aa636f6d706f6e656e7473c0a5617474727390a46c617374c3a9"
       "6f626a436f6f6b6965a163a470617468a166ad706f73747075744368756e6b7390a6707574427566c0a47374617487a473697a6501"
       "a6647573697a6502a56d74696d65ffa87374617441747472c0ac70726576696f757353697a6503ae70726576696f7573445553697a"
       "6504ad70726576696f75734d74696d65d29aac0f00aa73796e634d6574686f64a846696c65426c6f62aa74617267657450617468c0"
       "aa64656c6574654f626a7390af6361636865426167537570706f7274c3",
       R"({"commitObjs":[{"applianceID":0,"components":null,"attrs":[],"last":true,"objCookie":"c","path":"f",)"
       R"("postputChunks":[],"putBuf":null,"stat":{"size":1,"dusize":2,"mtime":-1,"statAttr":null,"previousSize":3,)"
       R"("previousDUSize":4,"previousMtime":-1700000000},"syncMethod":"FileBlob","targetPath":null}],)"
       R"("deleteObjs":[],"cacheBagSupport":true})"},
      {"chunk, 20-byte checksum", encode(chunk20),
       "89b16170706c69616e63654f626a6563744944a0ab626c6f636b4f666673657400a9636163686553796e63c2a8636865636b73756d"
       "c414000102030405060708090a0b0c0d0e0f10111213b06368756e6b50726f6265436f6f6b6965a16bae636f6d7072657373656453"
       "697a6507a66f666673657400a473697a6509aa75706c6f616445546167a165",
       R"({"applianceObjectID":"","blockOffset":0,"cacheSync":false,"checksum":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,)"
       R"(14,15,16,17,18,19],"chunkProbeCookie":"k","compressedSize":7,"offset":0,"size":9,"uploadETag":"e"})"},
      {"component", encode(component),
       "85a26964a26331a56174747273c0ad706f73747075744368756e6b73c0a47374617487a473697a6501a6647573697a6502a56d7469"
       "6d65ffa87374617441747472c0ac70726576696f757353697a6503ae70726576696f7573445553697a6504ad70726576696f75734d"
       "74696d65d29aac0f00aa73796e634d6574686f64a846696c65426c6f62",
       R"({"id":"c1","attrs":null,"postputChunks":null,"stat":{"size":1,"dusize":2,"mtime":-1,"statAttr":null,)"
       R"("previousSize":3,"previousDUSize":4,"previousMtime":-1700000000},"syncMethod":"FileBlob"})"},
      {"large attribute", encode(large),
       "86a6617474724944a161a761747472427566c0af6174747250726f6265436f6f6b6965a27063a8636865636b73756dc40101ae636f"
       "6d7072657373656453697a650aa7656e6372797074a474727565",
       R"({"attrID":"a","attrBuf":null,"attrProbeCookie":"pc","checksum":[1],"compressedSize":10,"encrypt":"true"})"},
      {"deletion without attributes", encode(del),
       "86a470617468a164ac70726576696f757353697a6500ae70726576696f7573445553697a6500ad70726576696f75734d74696d65fb"
       "aa73796e634d6574686f64a6466f6c646572ad70726576696f75734174747273c0",
       R"({"path":"d","previousSize":0,"previousDUSize":0,"previousMtime":-5,"syncMethod":"Folder","previousAttrs":null})"},
      {"deletion with attributes", encode(del_attrs),
       "86a470617468a164ac70726576696f757353697a6500ae70726576696f7573445553697a6500ad70726576696f75734d74696d6505"
       "aa73796e634d6574686f64a646696c65314dad70726576696f757341747472739182a6617474724944a161a761747472427566c401"
       "00",
       R"({"path":"d","previousSize":0,"previousDUSize":0,"previousMtime":5,"syncMethod":"File1M",)"
       R"("previousAttrs":[{"attrID":"a","attrBuf":[0]}]})"},
      {"fallback infos, with and without size", encode(fallback),
       "81b266616c6c6261636b426c6f636b496e666f739282b06368756e6b50726f6265436f6f6b6965a16ba868616e646c654944a16883"
       "b06368756e6b50726f6265436f6f6b6965a16ba868616e646c654944a168a473697a65cd012c",
       R"({"fallbackBlockInfos":[{"chunkProbeCookie":"k","handleID":"h"},{"chunkProbeCookie":"k","handleID":"h",)"
       R"("size":300}]})"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(row.got.hex, row.hex) << row.name;
    EXPECT_EQ(row.got.json, row.json) << row.name;
  }

  // A 32-byte checksum is still bin 8.
  objcommit::PostputChunk chunk32 = chunk20;
  chunk32.checksum = ch32;
  MpWriter w;
  chunk32.serialize(w);
  EXPECT_NE(to_hex(w.bytes()).find("a8636865636b73756dc420000102"), std::string::npos);
}

TEST(ObjectRequests, SpecialChunkBodyIsABareList) {
  std::vector<special_chunk::SpecialChunkReq> body = {
      {shared("f"), {{0, 4096, "Zero"}, {8192, 1, "Sparse"}}, "File1M"}};
  MpWriter m;
  special_chunk::SpecialChunkReq::serialize_list(m, body);
  EXPECT_EQ(to_hex(m.bytes()),
            "9183a470617468a166ad7370656369616c4368756e6b739283aa72616e6765537461727400a473697a65cd1000b07370656369616c"
            "4368756e6b54797065a45a65726f83aa72616e67655374617274cd2000a473697a6501b07370656369616c4368756e6b54797065a6"
            "537061727365aa73796e634d6574686f64a646696c65314d");
  JsonWriter j;
  special_chunk::SpecialChunkReq::serialize_list(j, body);
  EXPECT_EQ(j.text(),
            R"([{"path":"f","specialChunks":[{"rangeStart":0,"size":4096,"specialChunkType":"Zero"},)"
            R"({"rangeStart":8192,"size":1,"specialChunkType":"Sparse"}],"syncMethod":"File1M"}])");
  JsonWriter empty;
  special_chunk::SpecialChunkReq::serialize_list(empty, {});
  EXPECT_EQ(empty.text(), "[]");
  EXPECT_EQ(body[0].debug(),
            "SpecialChunkReq { path: \"f\", chunks: [SpecialChunk { start_offset: 0, size: 4096, chunk_type: \"Zero\" }, "
            "SpecialChunk { start_offset: 8192, size: 1, chunk_type: \"Sparse\" }], sync_method: \"File1M\" }");
}

TEST(ObjectRequests, NonUtf8PathsGoOutAsBytes) {
  objcommit::ObjCommitPathReq entry;
  entry.path = shared("p\xff");
  entry.target_path = std::string("t\xfe");
  entry.sync_method = "Symlink";
  MpWriter m;
  entry.serialize(m);
  EXPECT_NE(to_hex(m.bytes()).find("a470617468c40270ff"), std::string::npos);
  EXPECT_NE(to_hex(m.bytes()).find("aa74617267657450617468c40274fe"), std::string::npos);
  JsonWriter j;
  entry.serialize(j);
  EXPECT_NE(j.text().find(R"("path":[112,255])"), std::string::npos);
  EXPECT_NE(j.text().find(R"("targetPath":[116,254])"), std::string::npos);
  entry.target_path = "t";
  JsonWriter text;
  entry.serialize(text);
  EXPECT_NE(text.text().find(R"("targetPath":"t")"), std::string::npos);
}

enum class Rec { Stat, Error, StartChunk, ComponentRsp, PathRsp, AttrRsp, PutUrl, StartRsp, FetchRsp, BlockInfo,
                 FallbackRsp, CommitRsp, ChunkRsp, SpecialRsp, Bag };
enum class Codec { Mp, Json };

template <class R>
std::string outcome(Codec codec, const std::string& body) {
  auto d = codec == Codec::Mp ? R::read_msgpack(body) : R::read_json(body);
  return d.ok() ? "ok " + wire::debug_string(d.value()) : d.error().message;
}

std::string outcome(Rec rec, Codec codec, const std::string& body) {
  switch (rec) {
    case Rec::Stat: return outcome<obj::QnObjectStat>(codec, body);
    case Rec::Error: return outcome<obj::ObjectError>(codec, body);
    case Rec::StartChunk: return outcome<objstart::StartChunkRsp>(codec, body);
    case Rec::ComponentRsp: return outcome<objstart::ProbeComponentRsp>(codec, body);
    case Rec::PathRsp: return outcome<objstart::StartPathRsp>(codec, body);
    case Rec::AttrRsp: return outcome<objstart::ProbeAttrRsp>(codec, body);
    case Rec::PutUrl: return outcome<objstart::PutUrl>(codec, body);
    case Rec::StartRsp: return outcome<objstart::ObjStartRsp>(codec, body);
    case Rec::FetchRsp: return outcome<objstart::FetchUploadInfoRsp>(codec, body);
    case Rec::BlockInfo: return outcome<objstart::FetchBlockInfoResponse>(codec, body);
    case Rec::FallbackRsp: return outcome<objstart::FetchFallBackUploadInfoRsp>(codec, body);
    case Rec::CommitRsp: return outcome<objcommit::BatchCommitRsp>(codec, body);
    case Rec::ChunkRsp: return outcome<objcommit::PostputChunkRsp>(codec, body);
    case Rec::SpecialRsp: return outcome<special_chunk::SpecialChunkRsp>(codec, body);
    default: return outcome<bag_header_entry::BagHeaderEntry>(codec, body);
  }
}

struct Row {
  const char* name;
  Rec rec;
  Codec codec;
  std::string body;
  std::string expected;
};

const json kStat = {{"duSize", 1}, {"mtime", -1}, {"size", 2}, {"syncMethod", "Folder"}, {"statAttr", nullptr}};
const json kChunk = {{"blockID", "b"}, {"handleID", "h"}, {"chunkProbeCookie", "k"}, {"compressionAlgo", "ZStd"},
                     {"missing", true}, {"offset", 4096}, {"success", true}, {"uploadID", "u"}};
const std::string kChunkOk =
    "ok StartChunkRsp { block_id: \"b\", handle_id: \"h\", chunk_probe_cookie: \"k\", compression_algo: \"ZStd\", "
    "error: None, missing: true, offset: 4096, success: true, upload_id: \"u\" }";
const json kPut = {{"url", "https://b.example:8443/o?X-Sig=s"}, {"success", true}, {"uploadType", "Bag"},
                   {"urlType", "S3"}};
const std::string kPutOk =
    "ok PutUrl { error: None, header: None, url: \"SecretString\", success: true, upload_type: \"Bag\", "
    "url_type: \"S3\", need_upload_size: false }";
const json kBlock = {{"compressionAlgo", "ZStd"}, {"cookie", "c"}, {"error", nullptr}, {"handleID", "h"},
                     {"missing", true}, {"success", true}, {"uploadID", "u"}};
const std::string kBlockOk =
    "ok FetchBlockInfoResponse { compression_algo: \"ZStd\", cookie: \"c\", error: None, handle_id: \"h\", "
    "missing: true, success: true, upload_id: \"u\" }";

std::vector<Row> rows() {
  constexpr auto M = Codec::Mp;
  constexpr auto J = Codec::Json;
  json no_attr = kStat;
  no_attr.erase("statAttr");
  json attr_abc = kStat;
  attr_abc["statAttr"] = "abc";
  json neg_du = kStat;
  neg_du["duSize"] = -1;
  json unknown = kChunk;
  unknown["future"] = {{"x", {1, 2}}};
  json chunk_error = kChunk;
  chunk_error["error"] = {{"code", "E1"}, {"msg", "m"}, {"retry", false}};
  json put_nil_header = kPut;
  put_nil_header["header"] = nullptr;
  json no_retry = {{"code", "E"}, {"msg", "m"}};
  json lower_p = {{"commitInfo", {{{"path", "f"}, {"postputChunks", {{{"offset", 0}, {"success", true}}}}}}}};
  const std::string kErr = "ObjectError { code: \"E1\", data: None, msg: \"m\", retry: false }";

  return {
      // Object stat.
      {"stat, statAttr null", Rec::Stat, J, kStat.dump(),
       "ok QnObjectStat { dusize: 1, mtime: -1, size: 2, sync_method: Folder, stat_attr_len: None }"},
      {"stat, statAttr missing", Rec::Stat, J, no_attr.dump(), "missing field `statAttr` at line 1 column 54"},
      {"stat, statAttr abc", Rec::Stat, J, attr_abc.dump(),
       "ok QnObjectStat { dusize: 1, mtime: -1, size: 2, sync_method: Folder, stat_attr_len: Some(3) }"},
      {"stat, statAttr bin", Rec::Stat, M, mp({1, -1, 2, "File1M", bin({9, 9})}),
       "ok QnObjectStat { dusize: 1, mtime: -1, size: 2, sync_method: File1M, stat_attr_len: Some(2) }"},
      {"stat, array of 4", Rec::Stat, M, mp({1, -1, 2, "File1M"}),
       "invalid length 4, expected struct QnObjectStat with 5 elements"},
      {"stat, array of 6", Rec::Stat, M, mp({1, -1, 2, "File1M", nullptr, 0}), "array had incorrect length, expected 5"},
      {"stat, negative duSize", Rec::Stat, M, mp(neg_du), "invalid value: integer `-1`, expected u64"},
      {"error without data", Rec::Error, M, mp(chunk_error["error"]), "ok " + kErr},
      {"error without retry", Rec::Error, J, no_retry.dump(), "missing field `retry` at line 1 column 22"},

      // Object-start answers.
      {"chunk map", Rec::StartChunk, M, mp(kChunk), kChunkOk},
      {"chunk unknown key", Rec::StartChunk, J, unknown.dump(), kChunkOk},
      {"chunk array of 9", Rec::StartChunk, M, mp({"b", "h", "k", "ZStd", nullptr, true, 4096, true, "u"}), kChunkOk},
      {"chunk array of 8", Rec::StartChunk, M, mp({"b", "h", "k", "ZStd", nullptr, true, 4096, true}),
       "invalid length 8, expected struct StartChunkRsp with 9 elements"},
      {"json chunk array of 8", Rec::StartChunk, J, R"(["b","h","k","ZStd",null,true,4096,true])",
       "invalid length 8, expected struct StartChunkRsp with 9 elements at line 1 column 40"},
      {"chunk duplicate key", Rec::StartChunk, M, mp(kChunk).replace(0, 1, "\x89") + mp("offset") + mp(1),
       "duplicate field `offset`"},
      {"chunk with error", Rec::StartChunk, M, mp(chunk_error),
       "ok StartChunkRsp { block_id: \"b\", handle_id: \"h\", chunk_probe_cookie: \"k\", compression_algo: \"ZStd\", "
       "error: Some(" + kErr + "), missing: true, offset: 4096, success: true, upload_id: \"u\" }"},
      {"component array of 2", Rec::ComponentRsp, M, mp({"c", nullptr}),
       "invalid length 2, expected struct ProbeComponentRsp with 3 elements"},
      {"path answer without probeAttrs", Rec::PathRsp, J, R"({"path":"p","objCookie":"o","probeAttrs":null})",
       "ok StartPathRsp { obj_cookie: \"o\", path: \"p\", probe_attrs: None, probe_chunks: None, probe_components: "
       "None }"},
      {"path answer without objCookie", Rec::PathRsp, M, mp({{"path", "p"}}), "missing field `objCookie`"},
      {"attr answer without uploadID", Rec::AttrRsp, M,
       mp({{"attrID", "a"}, {"attrProbeCookie", "c"}, {"compressionAlgo", "None"}, {"missing", true}, {"success", false}}),
       "missing field `uploadID`"},
      {"start answer, empty uploadInfo", Rec::StartRsp, M, mp({{"startInfo", json::array()}, {"uploadInfo", json::object()}}),
       "ok ObjStartRsp { start_info: [], upload_info: {} }"},
      {"start answer, no uploadInfo", Rec::StartRsp, J, R"({"startInfo":[]})",
       "missing field `uploadInfo` at line 1 column 16"},
      {"start answer, bin", Rec::StartRsp, M, hx("c40105"), "invalid type: integer `5`, expected a sequence"},

      // Upload URLs.
      {"put url map", Rec::PutUrl, M, mp(kPut), kPutOk},
      {"put url header nil", Rec::PutUrl, M, mp(put_nil_header), kPutOk},
      {"put url array of 7", Rec::PutUrl, M, mp({nullptr, {{"h", "v"}}, "u", true, "Bag", "S3", true}),
       "ok PutUrl { error: None, header: Some({\"h\": \"SecretString\"}), url: \"SecretString\", success: true, "
       "upload_type: \"Bag\", url_type: \"S3\", need_upload_size: true }"},
      {"put url array of 6", Rec::PutUrl, M, mp({nullptr, nullptr, "u", true, "Bag", "S3"}), kPutOk},
      {"put url array of 5", Rec::PutUrl, M, mp({nullptr, nullptr, "u", true, "Bag"}),
       "invalid length 5, expected struct PutUrl with 7 elements"},
      {"put url without url", Rec::PutUrl, J, R"({"success":true,"uploadType":"Bag","urlType":"S3"})",
       "missing field `url` at line 1 column 50"},
      {"upload info answer, empty", Rec::FetchRsp, J, R"({"uploadInfo":{}})", "ok FetchUploadInfoRsp { upload_info: {} }"},
      {"upload info answer {}", Rec::FetchRsp, J, "{}", "missing field `uploadInfo` at line 1 column 2"},
      {"upload info answer, other key", Rec::FetchRsp, M, mp({{"x", {1}}, {"uploadInfo", json::object()}}),
       "ok FetchUploadInfoRsp { upload_info: {} }"},
      {"upload info answer array of 1", Rec::FetchRsp, M, mp(json::array({json::object()})), "ok FetchUploadInfoRsp { upload_info: {} }"},
      {"upload info answer array of 0", Rec::FetchRsp, M, hx("90"),
       "invalid length 0, expected struct FetchUploadInfoRsp with 1 element"},
      {"upload info answer a string", Rec::FetchRsp, J, R"("x")",
       "invalid type: string \"x\", expected struct FetchUploadInfoRsp at line 1 column 3"},
      {"fallback answer array of 2", Rec::FallbackRsp, M, mp({json::object(), json::object()}),
       "ok FetchFallBackUploadInfoRsp { block_info: {}, upload_info: {} }"},
      {"fallback answer array of 1", Rec::FallbackRsp, M, mp(json::array({json::object()})),
       "invalid length 1, expected struct FetchFallBackUploadInfoRsp with 2 elements"},
      {"fallback answer integer keys 0 and 1, 2 skipped", Rec::FallbackRsp, M, hx("83 0080 0180 02c3"),
       "ok FetchFallBackUploadInfoRsp { block_info: {}, upload_info: {} }"},
      {"fallback answer without both keys", Rec::FallbackRsp, J, "{}", "missing field `blockInfo` at line 1 column 2"},

      // Fallback answers.
      {"block info array of 7", Rec::BlockInfo, M, mp({"ZStd", "c", nullptr, "h", true, true, "u"}), kBlockOk},
      {"block info array of 6", Rec::BlockInfo, M, mp({"ZStd", "c", nullptr, "h", true, true}),
       "invalid length 6, expected struct FetchBlockInfoResponse with 7 elements"},
      {"block info map", Rec::BlockInfo, J, kBlock.dump(), kBlockOk},
      {"fallback answer without uploadInfo", Rec::FallbackRsp, M, mp({{"blockInfo", {{"h", kBlock}}}}),
       "missing field `uploadInfo`"},
      {"fallback answer, later key wins", Rec::FallbackRsp, J,
       R"({"blockInfo":{"h":)" + kBlock.dump() + R"(,"h":["None","c2",null,"h",false,true,"u"]},"uploadInfo":{}})",
       "ok FetchFallBackUploadInfoRsp { block_info: {\"h\": FetchBlockInfoResponse { compression_algo: \"None\", "
       "cookie: \"c2\", error: None, handle_id: \"h\", missing: false, success: true, upload_id: \"u\" }}, "
       "upload_info: {} }"},

      // Commit answers.
      {"commit answer, both lists absent", Rec::CommitRsp, M, hx("80"),
       "ok BatchCommitRsp { commit_info: None, delete_info: None }"},
      {"commit answer, postputChunks spelled lower", Rec::CommitRsp, M, mp(lower_p),
       "ok BatchCommitRsp { commit_info: Some([PostputPathRsp { path: \"f\", commit_attrs: None, components: None, "
       "post_put_chunks: None }]), delete_info: None }"},
      {"commit answer, path missing", Rec::CommitRsp, J, R"({"commitInfo":[{"postPutChunks":[]}]})",
       "missing field `path` at line 1 column 36"},
      {"chunk answer without offset", Rec::ChunkRsp, M, mp({{"success", true}}), "missing field `offset`"},
      {"chunk answer array of 2", Rec::ChunkRsp, J, "[null,1]",
       "invalid length 2, expected struct PostputChunkRsp with 3 elements at line 1 column 8"},

      // Special chunks.
      {"special answer without success", Rec::SpecialRsp, M,
       mp({{"path", "f"}, {"error", {{"code", "c"}, {"msg", "m"}, {"retry", true}}}}), "missing field `success`"},
      {"special answer, error without retry", Rec::SpecialRsp, J,
       R"({"path":"f","success":true,"error":{"code":"c","msg":"m"}})", "missing field `retry` at line 1 column 58"},
      {"special answer without error", Rec::SpecialRsp, J, R"({"path":"f","success":false})",
       "ok SpecialChunkRsp { path: \"f\", error: None, success: false }"},

      // Bag header entry.
      {"bag entry positional", Rec::Bag, M, mp({"blk", 0, 4096}),
       "ok BagHeaderEntry { block_id: \"blk\", offset: 0, csize: 4096 }"},
      {"bag entry keyed, other order", Rec::Bag, M, mp({{"csize", 4096}, {"blockID", "blk"}, {"offset", 0}, {"x", 1}}),
       "ok BagHeaderEntry { block_id: \"blk\", offset: 0, csize: 4096 }"},
      {"bag entry int8 offset", Rec::Bag, M, hx("93 a162 d005 01"), "ok BagHeaderEntry { block_id: \"b\", offset: 5, csize: 1 }"},
      {"bag entry uint64 5", Rec::Bag, M, hx("93 a162 cf0000000000000005 01"),
       "ok BagHeaderEntry { block_id: \"b\", offset: 5, csize: 1 }"},
      {"bag entry offset 2^32", Rec::Bag, M, mp({"b", 4294967296ull, 1}), "invalid value: integer `4294967296`, expected u32"},
      {"bag entry offset -1", Rec::Bag, M, mp({"b", -1, 1}), "invalid value: integer `-1`, expected u32"},
      {"bag entry offset float", Rec::Bag, M, mp({"b", 1.5, 1}), "invalid type: floating point `1.5`, expected u32"},
      {"bag entry without csize", Rec::Bag, M, mp({{"blockID", "b"}, {"offset", 1}}), "missing field `csize`"},
      {"bag entry empty map", Rec::Bag, M, hx("80"), "missing field `blockID`"},
      {"bag entry array of 2", Rec::Bag, M, mp({"b", 1}), "invalid length 2, expected struct BagHeaderEntry with 3 elements"},
      {"bag entry array of 4", Rec::Bag, M, mp({"b", 1, 2, 3}), "array had incorrect length, expected 3"},
      {"bag entry integer key 2", Rec::Bag, M, hx("83 00a162 0101 0207"), "ok BagHeaderEntry { block_id: \"b\", offset: 1, csize: 7 }"},
      {"bag entry integer key 3", Rec::Bag, M, hx("84 00a162 0101 0207 0309"), "ok BagHeaderEntry { block_id: \"b\", offset: 1, csize: 7 }"},
      {"bag entry duplicate offset", Rec::Bag, M, hx("84 a7626c6f636b4944a162 a66f666673657401 a66f666673657402 a56373697a6501"),
       "duplicate field `offset`"},
      {"bag entry empty bin", Rec::Bag, M, hx("c400"), "invalid length 0, expected struct BagHeaderEntry with 3 elements"},
      {"bag entry str", Rec::Bag, M, mp("x"), "invalid type: string \"x\", expected struct BagHeaderEntry"},
  };
}

TEST(ObjectAnswers, BodyToRecordOrExactError) {
  for (const auto& row : rows()) {
    EXPECT_EQ(outcome(row.rec, row.codec, row.body), row.expected) << row.name;
  }
}

TEST(ObjectAnswers, SpecialChunkAnswerIsABareList) {
  auto ok = special_chunk::SpecialChunkRsp::read_list_json(R"([{"path":"a","success":true},["b",null,false]])");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  ASSERT_EQ(ok.value().size(), 2u);
  EXPECT_EQ(*ok.value()[1].path, "b");
  auto bad = special_chunk::SpecialChunkRsp::read_list_msgpack(mp({{{"path", "a"}, {"success", true}}, {"b"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid length 1, expected struct SpecialChunkRsp with 3 elements");
}

// One test per answer item: success with no error.
TEST(ObjectAnswers, PerItemSuccessNeedsSuccessAndNoError) {
  const obj::ObjectError e{"E", std::nullopt, "m", false};
  struct Case {
    bool success;
    bool with_error;
    bool ok;
  };
  for (auto [success, with_error, ok] :
       {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}, Case{false, true, false}}) {
    std::optional<obj::ObjectError> err;
    if (with_error) err = e;
    objstart::StartChunkRsp chunk;
    chunk.success = success;
    chunk.error = err;
    objstart::PutUrl put;
    put.success = success;
    put.error = err;
    objstart::FetchBlockInfoResponse block;
    block.success = success;
    block.error = err;
    objcommit::CommitAttrRsp attr{"a", err, success};
    objcommit::PostputChunkRsp pchunk{err, 0, success};
    special_chunk::SpecialChunkRsp special;
    special.success = success;
    if (with_error) special.error = special_chunk::ErrorInfo{"E", "m", false};
    EXPECT_EQ(chunk.succeeded(), ok);
    EXPECT_EQ(put.succeeded(), ok);
    EXPECT_EQ(block.succeeded(), ok);
    EXPECT_EQ(attr.succeeded(), ok);
    EXPECT_EQ(pchunk.succeeded(), ok);
    EXPECT_EQ(special.succeeded(), ok);
  }
  objstart::ProbeAttrRsp probe;
  probe.missing = true;
  EXPECT_FALSE(probe.succeeded());
  probe.success = true;
  EXPECT_TRUE(probe.succeeded());
}

TEST(ObjectAnswers, UploadMapsShareTheirValues) {
  auto d = objstart::ObjStartRsp::read_msgpack(mp({{"startInfo", json::array()}, {"uploadInfo", {{"u1", kPut}}}}));
  ASSERT_TRUE(d.ok()) << d.error().message;
  objstart::SharedPutUrl held = d.value().upload_info.at("u1");
  d = objstart::ObjStartRsp::read_json("{}");  // the answer goes away; the handle stays
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(held->url.expose(), "https://b.example:8443/o?X-Sig=s");
  EXPECT_EQ(held->host_name(), "b.example");
  EXPECT_EQ(held->debug().find("X-Sig"), std::string::npos);
  struct Kw {
    const char* url_type;
    bool kw;
  };
  for (auto [url_type, kw] : {Kw{"Tarnhold", true}, Kw{"tarnhold", false}, Kw{"Tarnhold ", false}, Kw{"", false}}) {
    objstart::PutUrl p;
    p.url_type = url_type;
    EXPECT_EQ(p.is_url_type_kw(), kw) << url_type;
  }
  objstart::PutUrl no_host;
  no_host.url = SecretString("mailto:x");
  EXPECT_EQ(no_host.host_name(), std::nullopt);
}

TEST(ObjectForms, LogFormsHideBytes) {
  obj::QnObjectStat stat{7, -3, 9, "File4M", std::vector<std::uint8_t>(1048576, 0xAB)};
  EXPECT_EQ(stat.debug(), "QnObjectStat { dusize: 7, mtime: -3, size: 9, sync_method: File4M, stat_attr_len: Some(1048576) }");
  stat.stat_attr.reset();
  EXPECT_EQ(stat.debug(), "QnObjectStat { dusize: 7, mtime: -3, size: 9, sync_method: File4M, stat_attr_len: None }");
  EXPECT_EQ(wire::debug_string(stat), stat.debug());

  const obj::QnObjectStat folder = obj::QnObjectStat::dummy_folder();
  EXPECT_TRUE(folder.is_folder());
  EXPECT_FALSE(folder.is_container());
  for (const char* m : {"folder", "Folder ", "Folders"}) EXPECT_FALSE((obj::QnObjectStat{0, 0, 0, m, {}}).is_folder()) << m;
  EXPECT_TRUE((obj::QnObjectStat{0, 0, 0, "Container", {}}).is_container());
  EXPECT_FALSE((obj::QnObjectStat{0, 0, 0, "container", {}}).is_container());

  objcommit::FileStat fs{1, 0, -5, std::vector<std::uint8_t>{1, 2}, 0, 0, -1};
  EXPECT_EQ(fs.debug(),
            "FileStat { size: 1, dusize: 0, mtime: -5, stat_attr: Some([1, 2]), prev_size: 0, prev_dusize: 0, "
            "prev_mtime: -1 }");
  obj::ObjectError e{"E", std::map<std::string, std::string>{{"k", "v"}}, "m", true};
  EXPECT_EQ(e.debug(), "ObjectError { code: \"E\", data: Some({\"k\": \"v\"}), msg: \"m\", retry: true }");
  EXPECT_EQ((obj::DeleteObjRsp{"d/\xff", true}).debug(), "DeleteObjRsp { path: \"d/\\xFF\", success: true }");
  EXPECT_EQ((special_chunk::ErrorInfo{"c", "m", false}).debug(), "ErrorInfo { code: \"c\", msg: \"m\", retry: false }");
}

TEST(BagHeaderEntry, PositionalWriterAndHandle) {
  struct Case {
    std::uint32_t offset;
    const char* hex;
  };
  for (auto [offset, hex] : {Case{0, "93a16100"}, Case{127, "93a1617f"}, Case{128, "93a161cc80"},
                             Case{65535, "93a161cdffff"}, Case{65536, "93a161ce00010000"}}) {
    MpWriter w(false);
    bag_header_entry::BagHeaderEntry{"a", offset, 100}.serialize(w);
    EXPECT_EQ(to_hex(w.bytes()), std::string(hex) + "64") << offset;
    auto back = bag_header_entry::BagHeaderEntry::read_msgpack(w.bytes());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), (bag_header_entry::BagHeaderEntry{"a", offset, 100}));
  }
  MpWriter keyed;
  bag_header_entry::BagHeaderEntry{"a", 0, 100}.serialize(keyed);
  EXPECT_EQ(to_hex(keyed.bytes()), "83a7626c6f636b4944a161a66f666673657400a56373697a6564");
  EXPECT_EQ((bag_header_entry::BagHeaderEntry{"", 1, 2}).get_handle_id(), "");
  EXPECT_EQ((bag_header_entry::BagHeaderEntry{"h1", 1, 2}).get_handle_id(), "h1");
}

}  // namespace
}  // namespace qnspec
