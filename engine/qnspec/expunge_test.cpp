// Expunge request bodies: golden bytes in both codecs, read back by nlohmann, and the refusal of a
// path that is not UTF-8; the answers' values as read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qnspec/expunge.h"
#include "qnspec/json.h"
#include "qnspec/msgpack.h"
#include "qnspec/test_support.h"

namespace qnspec::expunge {
namespace {

using nlohmann::json;
using testing::hx;
using testing::Encoded;
using testing::encode;
using testing::to_hex;

TEST(ExpungeWriters, GoldenBodies) {
  const std::string p31(31, 'p'), p32(32, 'p');
  struct Row {
    const char* name;
    Encoded got;
    std::string hex;
    std::string json;
  };
  const Row rows[] = {
      {"empty start batch", encode(BatchExpungeStartRequest{}), "81a5706174687390", R"({"paths":[]})"},
      {"one-letter start item", encode(ExpungeStartRequest{"p", "s"}),
       "82a470617468a170aa736e617073686f744944a173", R"({"path":"p","snapshotID":"s"})"},
      {"31-byte path: fixstr", encode(ExpungeStartRequest{p31, ""}),
       "82a470617468bf" + to_hex(p31) + "aa736e617073686f744944a0", R"({"path":")" + p31 + R"(","snapshotID":""})"},
      {"32-byte path: str8", encode(ExpungeStartRequest{p32, ""}),
       "82a470617468d920" + to_hex(p32) + "aa736e617073686f744944a0", R"({"path":")" + p32 + R"(","snapshotID":""})"},
      {"non-ASCII path, no escapes", encode(ExpungeStartRequest{"/d\xc3\xa9j\xc3\xa0", "s"}),
       "82a470617468a72f64c3a96ac3a0aa736e617073686f744944a173", "{\"path\":\"/d\xc3\xa9j\xc3\xa0\",\"snapshotID\":\"s\"}"},
      {"commit item", encode(ExpungeCommitRequest{"c", "p", "s"}),
       "83a6636f6f6b6965a163a470617468a170aa736e617073686f744944a173", R"({"cookie":"c","path":"p","snapshotID":"s"})"},
      {"commit batch of two, quote escaped", encode(BatchExpungeCommitRequest{{{"c\"", "/a", "s"}, {"", "", ""}}}),
       "81a5706174687392" "83a6636f6f6b6965a26322a470617468a22f61aa736e617073686f744944a173"
       "83a6636f6f6b6965a0a470617468a0aa736e617073686f744944a0",
       R"({"paths":[{"cookie":"c\"","path":"/a","snapshotID":"s"},{"cookie":"","path":"","snapshotID":""}]})"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(to_hex(r.got.mp), r.hex) << r.name;
    EXPECT_EQ(r.got.js, r.json) << r.name;
    EXPECT_EQ(r.got.mp_error, "") << r.name;
    EXPECT_EQ(r.got.js_error, "") << r.name;
  }
  EXPECT_EQ(encode(BatchExpungeStartRequest{}).mp.size(), 8u);
  EXPECT_EQ(encode(BatchExpungeStartRequest{}).js.size(), 12u);
  EXPECT_EQ(encode(ExpungeStartRequest{"p", "s"}).mp.size(), 21u);

  // Sixteen items take an array16 header.
  BatchExpungeStartRequest many;
  many.paths.assign(16, ExpungeStartRequest{"p", "s"});
  EXPECT_EQ(to_hex(encode(many).mp).substr(0, 20), "81a570617468" "73dc0010");
}

TEST(ExpungeWriters, ReadBackByAnIndependentReader) {
  const BatchExpungeCommitRequest batch{{{"ck-1", "/docs/\xc3\xa9t\xc3\xa9.txt", "snap-1"}, {"ck-2", "/b", "snap-1"}}};
  const Encoded e = encode(batch);
  for (const json& j : {json::from_msgpack(e.mp), json::parse(e.js)}) {
    ASSERT_EQ(j.size(), 1u);
    ASSERT_EQ(j.at("paths").size(), 2u);
    EXPECT_EQ(j["paths"][0]["path"], "/docs/\xc3\xa9t\xc3\xa9.txt");
    EXPECT_EQ(j["paths"][0]["cookie"], "ck-1");
    EXPECT_EQ(j["paths"][1]["snapshotID"], "snap-1");
    std::vector<std::string> keys;
    for (const auto& [k, v] : j["paths"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys.size(), 3u);
  }
  // Key order as declared (nlohmann's object sorts its keys, so look at the bytes).
  EXPECT_LT(e.js.find("\"cookie\""), e.js.find("\"path\""));
  EXPECT_LT(e.js.find("\"path\""), e.js.find("\"snapshotID\""));
}

TEST(ExpungeWriters, PathNotUtf8FailsTheWholeBatch) {
  const std::string text = "path contains invalid UTF-8 characters";
  const BatchExpungeStartRequest starts{{{"/good", "s"}, {"/bad\xff", "s"}}};
  const BatchExpungeCommitRequest commits{{{"c", "/bad\xff", "s"}, {"c", "/good", "s"}}};
  const ExpungeStartRequest truncated{"/\xc3", "s"};  // a sequence cut short
  for (const Encoded& e : {encode(starts), encode(commits), encode(truncated)}) {
    EXPECT_EQ(e.mp_error, text);
    EXPECT_EQ(e.js_error, text);
  }
  // A later refusal does not replace the first one.
  MpWriter w;
  w.fail("first");
  w.fail("second");
  EXPECT_EQ(w.error(), "first");
}

TEST(ExpungeReaders, ValuesAsRead) {
  // Keys in another order, then an unknown key holding a list.
  const nlohmann::ordered_json keyed = {{"success", true}, {"snapshotID", "s"}, {"path", "/\xc3\xa9"}, {"x", {1, 2}}};
  const auto bytes = nlohmann::ordered_json::to_msgpack(keyed);
  auto commit = ExpungeCommitResponse::read_msgpack(std::string(bytes.begin(), bytes.end()));
  ASSERT_TRUE(commit.ok()) << commit.error().message;
  EXPECT_EQ(commit.value().path, "/\xc3\xa9");
  EXPECT_EQ(commit.value().snapshot_id, "s");
  EXPECT_TRUE(commit.value().success);

  const std::string base = R"("cookie":"ck","latest":false,"path":"/p","snapshotID":"s","success":false)";
  for (const std::string& body : {"{" + base + "}", R"({"error":null,)" + base + "}"}) {
    auto d = ExpungeStartResponse::read_json(body);
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_FALSE(d.value().error) << body;
  }
  auto with = ExpungeStartResponse::read_json(R"({"error":{"code":"QuennarFS-1017","msg":"m","retry":true},)" + base + "}");
  ASSERT_TRUE(with.ok()) << with.error().message;
  EXPECT_EQ(with.value().error, (ErrorInfo{"QuennarFS-1017", "m", true}));
}

}  // namespace
}  // namespace qnspec::expunge
