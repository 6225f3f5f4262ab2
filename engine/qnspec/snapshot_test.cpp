// Snapshot and configuration-set attribute records, the download descriptor and URL components:
// bodies -> record (by its debug form) or the exact error text in both codecs, golden writer
// bytes, the page conversion.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qnspec/cset.h"
#include "qnspec/host.h"
#include "qnspec/log.h"
#include "qnspec/record_codec.h"
#include "qnspec/restore_spec.h"
#include "qnspec/snapshot.h"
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

enum class Rec { StartRsp, Resync, CommitRsp, SnapPage, SnapItem, SetSnapRsp, CsetPage, CsetItem, SetCsetRsp, ResyncRsp, Dl };
enum class Codec { Mp, Json };

template <class R>
std::string outcome(Codec codec, const std::string& body) {
  auto d = codec == Codec::Mp ? R::read_msgpack(body) : R::read_json(body);
  return d.ok() ? "ok " + wire::debug_string(d.value()) : d.error().message;
}

std::string outcome(Rec rec, Codec codec, const std::string& body) {
  switch (rec) {
    case Rec::StartRsp: return outcome<snapshot::StartSnapRsp>(codec, body);
    case Rec::Resync: return outcome<snapshot::ResyncInfo>(codec, body);
    case Rec::CommitRsp: return outcome<snapshot::CommitSnapRsp>(codec, body);
    case Rec::SnapPage: return outcome<snapshot::GetSnapshotAttrQnRsp>(codec, body);
    case Rec::SnapItem: return outcome<snapshot::SnapshotAttrInfoResponse>(codec, body);
    case Rec::SetSnapRsp: return outcome<snapshot::SetSnapshotAttrRsp>(codec, body);
    case Rec::CsetPage: return outcome<cset::GetCsetAttrRsp>(codec, body);
    case Rec::CsetItem: return outcome<cset::GetCsetAttrData>(codec, body);
    case Rec::SetCsetRsp: return outcome<cset::SetCsetAttrRsp>(codec, body);
    case Rec::ResyncRsp: return outcome<cset::UpdateResyncRsp>(codec, body);
    default: return outcome<restore_spec::DownloadInfo>(codec, body);
  }
}

struct Row {
  const char* name;
  Rec rec;
  Codec codec;
  std::string body;
  std::string expected;
};

const json kResync = {{"mode", "Off"}, {"stage", "None"}, {"cacheResync", false}};
const std::string kResyncOk = "ResyncInfo { mode: \"Off\", stage: \"None\", cache_resync: false, resync_id: 0 }";
json start(json resync) { return {{"checksumAlgo", "SHA-1"}, {"snapshotID", "s1"}, {"resyncInfo", resync}}; }
std::string start_ok(const std::string& resync) {
  return "ok StartSnapRsp { checksum_algo: \"SHA-1\", snapshot_id: \"s1\", resync_info: " + resync + " }";
}
json cset_item(json value) { return {{"name", "x"}, {"value", value}}; }
std::string cset_ok(const std::string& value) {
  return "ok GetCsetAttrData { name: \"x\", value: " + value +
         ", download_info: None, compression_algo: None, size: None }";
}
const json kDl = {{"downloadType", "Block"}, {"url", "https://b.example/o?sig=abc"}, {"urlType", "S3"}};
const std::string kDlOk =
    "DownloadInfo { download_type: \"Block\", header: None, url: \"SecretString\", url_type: \"S3\" }";

std::vector<Row> rows() {
  constexpr auto M = Codec::Mp;
  constexpr auto J = Codec::Json;
  json no_id_null = kResync;
  no_id_null["id"] = nullptr;
  json with_id = kResync;
  with_id["id"] = 18446744073709551615ull;
  json wrong_case = start(kResync);
  wrong_case.erase("snapshotID");
  wrong_case["snapshotId"] = "s1";
  json extra = start(kResync);
  extra["more"] = {{"deep", {1, nullptr}}};
  json dl_no_value = {{"name", "x"}, {"downloadInfo", kDl}, {"size", 10}, {"compressionAlgo", "ZStd"}};
  json dl_null_value = dl_no_value;
  dl_null_value["value"] = nullptr;
  json dl_header = kDl;
  dl_header["header"] = {{"x-amz-a", "secret-v"}};
  json dl_header5 = kDl;
  dl_header5["header"] = {{"x-amz-a", 5}};
  json dl_no_url = kDl;
  dl_no_url.erase("url");
  const std::string kBlockItemOk =
      "ok GetCsetAttrData { name: \"x\", value: None, download_info: Some(" + kDlOk +
      "), compression_algo: Some(\"ZStd\"), size: Some(10) }";

  return {
      // Start reply and its resync state.
      {"start map", Rec::StartRsp, M, mp(start(kResync)), start_ok(kResyncOk)},
      {"start json", Rec::StartRsp, J, start(kResync).dump(), start_ok(kResyncOk)},
      {"start extra key", Rec::StartRsp, M, mp(extra), start_ok(kResyncOk)},
      {"start positional", Rec::StartRsp, M, mp({"SHA-1", "s1", {"Off", "None", false}}), start_ok(kResyncOk)},
      {"start resync null", Rec::StartRsp, M, mp(start(nullptr)),
       "invalid type: unit value, expected struct ResyncInfo"},
      {"json start resync null", Rec::StartRsp, J, start(nullptr).dump(),
       "invalid type: null, expected struct ResyncInfo at line 1 column 42"},
      {"start wrong case id", Rec::StartRsp, M, mp(wrong_case), "missing field `snapshotID`"},
      {"resync id max", Rec::Resync, M, mp(with_id),
       "ok ResyncInfo { mode: \"Off\", stage: \"None\", cache_resync: false, resync_id: 18446744073709551615 }"},
      {"resync array of 3", Rec::Resync, M, mp({"Off", "None", false}), "ok " + kResyncOk},
      {"json resync array of 3", Rec::Resync, J, R"(["Off","None",false])", "ok " + kResyncOk},
      {"resync array of 4", Rec::Resync, M, mp({"Off", "MapResync", true, 9}),
       "ok ResyncInfo { mode: \"Off\", stage: \"MapResync\", cache_resync: true, resync_id: 9 }"},
      {"resync array of 2", Rec::Resync, M, mp({"Off", "None"}),
       "invalid length 2, expected struct ResyncInfo with 4 elements"},
      {"json resync array of 2", Rec::Resync, J, R"(["Off","None"])",
       "invalid length 2, expected struct ResyncInfo with 4 elements at line 1 column 14"},
      {"resync id null", Rec::Resync, M, mp(no_id_null), "invalid type: unit value, expected u64"},
      {"json resync id null", Rec::Resync, J, no_id_null.dump(),
       "invalid type: null, expected u64 at line 1 column 31"},
      {"resync flag as string", Rec::Resync, M, mp({"Off", "None", "false"}),
       "invalid type: string \"false\", expected a boolean"},
      {"commit reply", Rec::CommitRsp, J, R"({"name":"n","id":"i"})", "ok CommitSnapRsp { id: \"i\", name: \"n\" }"},

      // Attribute values.
      {"value bin", Rec::CsetItem, M, mp(cset_item(bin({0, 1, 255}))), cset_ok("Some([0, 1, 255])")},
      {"value str not utf8", Rec::CsetItem, M, hx("82 a46e616d65 a178 a576616c7565 a2 ff41"),
       cset_ok("Some([255, 65])")},
      {"value array", Rec::CsetItem, M, mp(cset_item({97, 98})), cset_ok("Some([97, 98])")},
      {"value array 256", Rec::CsetItem, M, mp(cset_item({1, 256})), "invalid value: integer `256`, expected u8"},
      {"value number", Rec::CsetItem, M, mp(cset_item(5)), "invalid type: integer `5`, expected byte array"},
      {"value nil", Rec::CsetItem, M, mp(cset_item(nullptr)), cset_ok("None")},
      {"value missing", Rec::CsetItem, M, mp({{"name", "x"}}), "missing field `value`"},
      {"json value string", Rec::CsetItem, J, R"({"name":"x","value":"ab\u0000"})", cset_ok("Some([97, 98, 0])")},
      {"json value array", Rec::CsetItem, J, R"({"name":"x","value":[97,98]})", cset_ok("Some([97, 98])")},
      {"json value array 256", Rec::CsetItem, J, R"({"name":"x","value":[256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 25"},
      {"json value number", Rec::CsetItem, J, R"({"name":"x","value":5})",
       "invalid type: integer `5`, expected byte array at line 1 column 22"},
      {"snapshot value str not utf8", Rec::SnapItem, M, hx("82 a46e616d65 a178 a576616c7565 a1 ff"),
       "ok SnapshotAttrInfoResponse { name: \"x\", value: Some([255]), size: None, compression_algo: None, "
       "download_info: None }"},
      {"snapshot value number", Rec::SnapItem, M, mp(cset_item(-1)),
       "invalid type: integer `-1`, expected byte array"},
      {"snapshot size negative", Rec::SnapItem, J, R"({"name":"x","value":null,"size":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 35"},

      // Positional attributes: all five places are needed.
      {"cset item array of 2", Rec::CsetItem, M, mp({"x", nullptr}),
       "invalid length 2, expected struct GetCsetAttrData with 5 elements"},
      {"json cset item array of 2", Rec::CsetItem, J, R"(["x",null])",
       "invalid length 2, expected struct GetCsetAttrData with 5 elements at line 1 column 10"},
      {"cset item array of 5", Rec::CsetItem, M, mp({"x", nullptr, nullptr, nullptr, nullptr}), cset_ok("None")},
      {"snapshot item array of 4", Rec::SnapItem, M, mp({"x", nullptr, nullptr, nullptr}),
       "invalid length 4, expected struct SnapshotAttrInfoResponse with 5 elements"},

      // Block-stored attributes.
      {"download info, value null", Rec::CsetItem, M, mp(dl_null_value), kBlockItemOk},
      {"download info, no value key", Rec::CsetItem, M, mp(dl_no_value), "missing field `value`"},
      {"json download info, no value key", Rec::CsetItem, J, dl_no_value.dump(),
       "missing field `value` at line 1 column 138"},
      {"download info null", Rec::CsetItem, J, R"({"name":"x","value":[1],"downloadInfo":null})",
       cset_ok("Some([1])")},
      {"download info bad", Rec::CsetItem, M, mp({{"name", "x"}, {"value", nullptr}, {"downloadInfo", {"Block"}}}),
       "invalid length 1, expected struct DownloadInfo with 4 elements"},

      // Pages.
      {"cset page", Rec::CsetPage, M, mp({{"attributes", {cset_item(bin({1}))}}, {"nextPageToken", "t2"}}),
       "ok GetCsetAttrRsp { attributes: [GetCsetAttrData { name: \"x\", value: Some([1]), download_info: None, "
       "compression_algo: None, size: None }], next_page_token: \"t2\" }"},
      {"cset page token null", Rec::CsetPage, M, mp({{"attributes", json::array()}, {"nextPageToken", nullptr}}),
       "invalid type: unit value, expected a string"},
      {"json cset page token null", Rec::CsetPage, J, R"({"attributes":[],"nextPageToken":null})",
       "invalid type: null, expected a string at line 1 column 38"},
      {"cset page no token", Rec::CsetPage, J, R"({"attributes":[]})", "missing field `nextPageToken` at line 1 column 17"},
      {"cset page attributes null", Rec::CsetPage, M, mp({{"attributes", nullptr}, {"nextPageToken", ""}}),
       "invalid type: unit value, expected a sequence"},
      {"cset page one bad attribute", Rec::CsetPage, M,
       mp({{"attributes", {cset_item(bin({1})), cset_item(7)}}, {"nextPageToken", ""}}),
       "invalid type: integer `7`, expected byte array"},
      {"cset page empty bin", Rec::CsetPage, M, hx("c400"),
       "invalid length 0, expected struct GetCsetAttrRsp with 2 elements"},
      {"cset page bin", Rec::CsetPage, M, hx("c40105"), "invalid type: integer `5`, expected a sequence"},
      {"snapshot page token null", Rec::SnapPage, M, mp({{"attributes", json::array()}, {"nextPageToken", nullptr}}),
       "invalid type: unit value, expected a string"},
      {"snapshot page empty token", Rec::SnapPage, J, R"({"nextPageToken":"","attributes":[]})",
       "ok GetSnapshotAttrQnRsp { attributes: [], next_page_token: \"\" }"},

      // Replies without fields.
      {"set cset empty map", Rec::SetCsetRsp, M, hx("80"), "ok SetCsetAttrRsp"},
      {"set cset map with entries", Rec::SetCsetRsp, M, mp({{"a", {1}}}), "ok SetCsetAttrRsp"},
      {"set cset empty array", Rec::SetCsetRsp, M, hx("90"), "ok SetCsetAttrRsp"},
      {"set cset array of 1", Rec::SetCsetRsp, M, hx("9101"), "array had incorrect length, expected 0"},
      {"set cset empty body", Rec::SetCsetRsp, M, "", "IO error while reading marker: failed to fill whole buffer"},
      {"json set cset object", Rec::SetCsetRsp, J, R"({"a":[1]})", "ok SetCsetAttrRsp"},
      {"json set cset empty object", Rec::SetCsetRsp, J, "{}", "ok SetCsetAttrRsp"},
      {"json set cset empty array", Rec::SetCsetRsp, J, "[]", "ok SetCsetAttrRsp"},
      {"json set cset array of 1", Rec::SetCsetRsp, J, "[1]", "trailing characters at line 1 column 2"},
      {"json set cset empty body", Rec::SetCsetRsp, J, "", "EOF while parsing a value at line 1 column 0"},
      {"resync reply object", Rec::ResyncRsp, J, R"({"a":[1]})", "ok UpdateResyncRsp"},
      {"resync reply array of 1", Rec::ResyncRsp, M, hx("9101"), "array had incorrect length, expected 0"},
      {"resync reply string", Rec::ResyncRsp, M, hx("a178"), "invalid type: string \"x\", expected struct UpdateResyncRsp"},
      {"set snapshot empty array", Rec::SetSnapRsp, J, "[]", "ok SetSnapshotAttrRsp"},
      {"set snapshot array of 1", Rec::SetSnapRsp, J, "[1]", "trailing characters at line 1 column 2"},
      {"set snapshot empty body", Rec::SetSnapRsp, M, "", "IO error while reading marker: failed to fill whole buffer"},

      // Download descriptor.
      {"dl map", Rec::Dl, M, mp(kDl), "ok " + kDlOk},
      {"dl positional", Rec::Dl, J, R"(["Block",null,"u","S3"])",
       "ok DownloadInfo { download_type: \"Block\", header: None, url: \"SecretString\", url_type: \"S3\" }"},
      {"dl header", Rec::Dl, M, mp(dl_header),
       "ok DownloadInfo { download_type: \"Block\", header: Some({\"x-amz-a\": \"SecretString\"}), url: "
       "\"SecretString\", url_type: \"S3\" }"},
      {"dl header value 5", Rec::Dl, M, mp(dl_header5), "invalid type: integer `5`, expected a string"},
      {"json dl header value 5", Rec::Dl, J, dl_header5.dump(),
       "invalid type: integer `5`, expected a string at line 1 column 46"},
      {"dl no url", Rec::Dl, M, mp(dl_no_url), "missing field `url`"},
      {"json dl no url", Rec::Dl, J, dl_no_url.dump(), "missing field `url` at line 1 column 39"},
      {"dl array of 3", Rec::Dl, M, mp({"Block", nullptr, "u"}),
       "invalid length 3, expected struct DownloadInfo with 4 elements"},
  };
}

TEST(AttrRecords, BodyToRecordOrExactError) {
  for (const auto& row : rows()) {
    EXPECT_EQ(outcome(row.rec, row.codec, row.body), row.expected) << row.name;
  }
}

TEST(AttrRecords, OptionalDownloadInfoReaders) {
  auto nil = restore_spec::DownloadInfo::read_optional_msgpack(hx("c0"));
  ASSERT_TRUE(nil.ok());
  EXPECT_FALSE(nil.value().has_value());
  auto null = restore_spec::DownloadInfo::read_optional_json(" null ");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null.value().has_value());
  auto some = restore_spec::DownloadInfo::read_optional_json(kDl.dump());
  ASSERT_TRUE(some.ok()) << some.error().message;
  ASSERT_TRUE(some.value().has_value());
  EXPECT_EQ(some.value()->url.expose(), "https://b.example/o?sig=abc");
  auto bad = restore_spec::DownloadInfo::read_optional_msgpack(hx("05"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid type: integer `5`, expected struct DownloadInfo");
}

TEST(DownloadInfo, PrintedFormHidesUrlAndHeaderValues) {
  restore_spec::DownloadInfo d{"Bag", std::map<std::string, SecretString>{{"x-sig", SecretString("hv-1")}},
                               SecretString("https://Store.Example:443/k?X-Sig=u-2"), "Tarnhold"};
  const std::string text = d.debug();
  EXPECT_EQ(text,
            "DownloadInfo { download_type: \"Bag\", header: Some({\"x-sig\": \"SecretString\"}), url: "
            "\"SecretString\", url_type: \"Tarnhold\" }");
  EXPECT_EQ(text.find("hv-1"), std::string::npos);
  EXPECT_EQ(text.find("u-2"), std::string::npos);
  cset::GetCsetAttrData attr{"x", std::nullopt, d, "ZLib", 7};
  EXPECT_EQ(attr.debug().find("Store.Example"), std::string::npos);
  EXPECT_EQ(d.host_name(), "store.example");

  auto copy = d.clone();
  EXPECT_EQ(copy, d);
  copy.url.expose_mut() = "https://other/";
  (*copy.header)["x-sig"] = SecretString("changed");
  EXPECT_EQ(d.url.expose(), "https://Store.Example:443/k?X-Sig=u-2");
  EXPECT_EQ(d.header->at("x-sig").expose(), "hv-1");

  struct Kw {
    const char* url_type;
    bool kw;
  };
  for (auto [url_type, kw] : {Kw{"Tarnhold", true}, Kw{"tarnhold", false}, Kw{"Tarnhold ", false}, Kw{"", false}}) {
    d.url_type = url_type;
    EXPECT_EQ(d.is_url_type_kw(), kw) << url_type;
  }
  d.url = SecretString("not a url");
  EXPECT_EQ(d.host_name(), std::nullopt);
}

TEST(AttrRecords, PrintedAttributeShowsTheWholeValue) {
  cset::GetCsetAttrData attr{"hc-generation", std::vector<std::uint8_t>{'4', '2'}, std::nullopt, std::nullopt, 2};
  EXPECT_EQ(attr.debug(),
            "GetCsetAttrData { name: \"hc-generation\", value: Some([52, 50]), download_info: None, "
            "compression_algo: None, size: Some(2) }");
  EXPECT_EQ(cset::kEngineOwnedAttrs,
            (std::array<std::string_view, 3>{"hc-generation", "smap-rebuild-inprogress", "skip-blob-hcache"}));
}

template <class T>
std::pair<std::string, std::string> both(const T& v) {
  MpWriter m;
  v.serialize(m);
  JsonWriter j;
  v.serialize(j);
  return {to_hex(m.bytes()), j.text()};
}

TEST(AttrWriters, GoldenBodies) {
  struct Row {
    const char* name;
    std::pair<std::string, std::string> got;
    const char* hex;
    const char* json;
  };
  snapshot::CommitSnapReq empty;
  empty.storage_id = 7;
  empty.cset_id = 12;
  snapshot::CommitSnapReq negative{-1700000000, {"a"}, -19800, {{"k", {0, 1, 255}}}, 7, 12};
  std::vector<std::uint8_t> big(256, 0xAB);
  const std::vector<Row> table = {
      {"start", both(snapshot::StartSnapReq{7, 12}), "82aa73746f726167655f696407a7637365745f69640c",
       R"({"storage_id":7,"cset_id":12})"},
      {"commit empty", both(empty),
       "84af637573746f6d54696d657374616d7000a47461677390a97574634f666673657400af6576656e744174747269627574657390",
       R"({"customTimestamp":0,"tags":[],"utcOffset":0,"eventAttributes":[]})"},
      {"commit negative", both(negative),
       "84af637573746f6d54696d657374616d70d29aac0f00a47461677391a161a97574634f6666736574d1b2a8af6576656e74417474"
       "726962757465739182a46e616d65a16ba576616c7565c4030001ff",
       R"({"customTimestamp":-1700000000,"tags":["a"],"utcOffset":-19800,"eventAttributes":[{"name":"k","value":[0,1,255]}]})"},
      {"attr empty", both(snapshot::SnapshotAttr{"n", {}}), "82a46e616d65a16ea576616c7565c400",
       R"({"name":"n","value":[]})"},
      {"cset attr 0 1 255", both(cset::SetCsetAttrData{"n", {0, 1, 255}}), "82a46e616d65a16ea576616c7565c4030001ff",
       R"({"name":"n","value":[0,1,255]})"},
      {"snapshot update empty", both(snapshot::SetSnapshotAttrReq{"s1", {}, 7, 12}), "90", "[]"},
      {"cset update empty", both(cset::SetCsetAttrReq{}), "90", "[]"},
      {"cset update one", both(cset::SetCsetAttrReq{{{"n", {}}}}), "9182a46e616d65a16ea576616c7565c400",
       R"([{"name":"n","value":[]}])"},
      {"resync update", both(cset::ResyncInfo{"MapResync"}), "81a57374616765a94d6170526573796e63",
       R"({"stage":"MapResync"})"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(row.got.first, row.hex) << row.name;
    EXPECT_EQ(row.got.second, row.json) << row.name;
  }

  // A value of 256 bytes takes bin 16.
  MpWriter w;
  cset::SetCsetAttrData{"n", big}.serialize(w);
  EXPECT_EQ(to_hex(w.bytes().substr(0, 16)), "82a46e616d65a16ea576616c7565c501");
  EXPECT_EQ(w.bytes().size(), 16u + 1 + 256);
  MpWriter positional(false);
  snapshot::SnapshotAttr{"n", {1}}.serialize(positional);
  EXPECT_EQ(to_hex(positional.bytes()), "92a16ec40101");
}

// nlohmann reads back what we write, in both codecs.
TEST(AttrWriters, IndependentDecoderReadsOurBodies) {
  std::vector<std::uint8_t> big(256);
  for (int k = 0; k < 256; ++k) big[k] = static_cast<std::uint8_t>(k);
  snapshot::SetSnapshotAttrReq req{"s", {{"a", {}}, {"b,c", big}}, 1, 2};
  MpWriter m;
  req.serialize(m);
  const auto& mb = m.bytes();
  const json from_mp = json::from_msgpack(std::vector<std::uint8_t>(mb.begin(), mb.end()));
  ASSERT_EQ(from_mp.size(), 2u);
  EXPECT_EQ(from_mp[1]["name"], "b,c");
  EXPECT_EQ(from_mp[1]["value"].get_binary(), big);
  EXPECT_TRUE(from_mp[0]["value"].get_binary().empty());
  JsonWriter j;
  req.serialize(j);
  const json from_json = json::parse(j.text());
  EXPECT_EQ(from_json[1]["value"].get<std::vector<std::uint8_t>>(), big);

  snapshot::CommitSnapReq commit{INT64_MIN, {"t1", "t\xc3\xa9"}, -1, {}, 0, 0};
  MpWriter cm;
  commit.serialize(cm);
  const auto& cb = cm.bytes();
  const json c = json::from_msgpack(std::vector<std::uint8_t>(cb.begin(), cb.end()));
  EXPECT_EQ(c["customTimestamp"].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(c["utcOffset"].get<std::int64_t>(), -1);
  EXPECT_EQ(c["tags"][1], "t\xc3\xa9");
  EXPECT_TRUE(c["eventAttributes"].empty());
}

struct Logged {
  log::Level level;
  std::string target;
  std::string message;
};
std::vector<Logged>& logged() {
  static std::vector<Logged> v;
  return v;
}

class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    logged().clear();
    log::set_sink(+[](log::Level level, std::string_view target, std::string_view message) {
      logged().push_back({level, std::string(target), std::string(message)});
    });
  }
  void TearDown() override { log::set_sink(nullptr); }

  static snapshot::GetSnapshotAttrQnRsp page(const std::string& json_body) {
    auto d = snapshot::GetSnapshotAttrQnRsp::read_json(json_body);
    EXPECT_TRUE(d.ok()) << d.error().message;
    return std::move(d).value();
  }
};

TEST_F(Conversion, InlinePageConvertsInOrder) {
  auto empty = snapshot::GetSnapshotAttrQnRsp::convert_into_get_snapshot_attr_response(
      page(R"({"attributes":[],"nextPageToken":"t9"})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->first.empty());
  EXPECT_EQ(empty->second, "t9");

  auto two = snapshot::GetSnapshotAttrQnRsp::convert_into_get_snapshot_attr_response(
      page(R"({"attributes":[{"name":"a","value":"hi","size":2,"compressionAlgo":"ZStd"},)"
           R"({"name":"b","value":[0,255],"downloadInfo":null}],"nextPageToken":""})"));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->first, (std::vector<snapshot::SnapshotAttr>{{"a", {'h', 'i'}}, {"b", {0, 255}}}));
  EXPECT_EQ(two->second, "");
  EXPECT_TRUE(logged().empty());
}

TEST_F(Conversion, BlockStoredOrValuelessAttributeGivesNothing) {
  struct Row {
    const char* name;
    std::string second;
    std::string message;
  };
  const std::vector<Row> table = {
      {"block-stored", R"({"name":"b","value":null,"downloadInfo":)" + kDl.dump() + "}",
       "Got Unexpected Large Attr. op=\"get_snapshot_attr\""},
      {"block-stored with value", R"({"name":"b","value":[1],"downloadInfo":)" + kDl.dump() + "}",
       "Got Unexpected Large Attr. op=\"get_snapshot_attr\""},
      {"no value", R"({"name":"b\"q","value":null})",
       "Value is not present for attr \"b\\\"q\" op=\"get_snapshot_attr\""},
  };
  for (const auto& row : table) {
    logged().clear();
    auto got = snapshot::GetSnapshotAttrQnRsp::convert_into_get_snapshot_attr_response(
        page(R"({"attributes":[{"name":"a","value":[1]},)" + row.second + R"(],"nextPageToken":"t"})"));
    EXPECT_FALSE(got.has_value()) << row.name;
    ASSERT_EQ(logged().size(), 1u) << row.name;
    EXPECT_EQ(logged()[0].level, log::Level::Error);
    EXPECT_EQ(logged()[0].target, "qnspec::snapshot");
    EXPECT_EQ(logged()[0].message, row.message) << row.name;
  }
}

TEST(UrlComponent, EncodesEverythingOutsideTheUnreservedSet) {
  struct Row {
    std::string in;
    const char* out;
  };
  const std::vector<Row> table = {
      {"a b", "a%20b"},       {"a&b", "a%26b"},   {"a/b", "a%2Fb"},       {"..", "%2E%2E"},
      {".", "%2E"},           {"...", "..."},     {"%", "%25"},           {"+", "%2B"},
      {"#", "%23"},           {"?", "%3F"},       {"\xc3\xa9", "%C3%A9"}, {"\r\n", "%0D%0A"},
      {"", ""},               {"abc-_.~09", "abc-_.~09"}, {"../x", "..%2Fx"}, {std::string("a\0b", 3), "a%00b"},
      {"\xff", "%FF"},        {"A,Z", "A%2CZ"},
  };
  for (const auto& row : table) EXPECT_EQ(encode_url_component(row.in), row.out) << row.in;
  EXPECT_EQ(encode_url_list({"x", "y z", "a,b"}), "x,y%20z,a%2Cb");
  EXPECT_EQ(encode_url_list({}), "");
  EXPECT_EQ(encode_url_list({"", ""}), ",");
}

}  // namespace
}  // namespace qnspec
