// The object-start request as it goes on the wire (read back by python3-msgpack and
// Python's json), the cache-sync decision, and the split of a gathering into batches.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "infra/test_util.h"
#include "qnspec/json.h"
#include "qnspec/msgpack.h"
#include "syncer/bkp/batch/batch_test_util.h"
#include "syncer/bkp/pipe/objstart.h"
#include "syncer/context/context.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"

namespace syncer::bkp::pipe::objstart {
namespace {

using batchtest::Fx;
namespace os = qnspec::objstart;
using nlohmann::json;
namespace fs = std::filesystem;

// Reads both bodies with Python's own decoders; maps come back as ordered [key, value]
// pairs and byte strings as {"bin": [...]}.
json python_read(const std::string& mp, const std::string& js) {
  const fs::path dir = fs::temp_directory_path() / ("objst-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "b.mp", std::ios::binary) << mp;
  std::ofstream(dir / "b.json", std::ios::binary) << js;
  std::ofstream(dir / "r.py") << R"(import sys, json, msgpack
def conv(o):
    if isinstance(o, (bytes, bytearray)): return {"bin": list(o)}
    if isinstance(o, dict): return [[k, conv(v)] for k, v in o.items()]
    if isinstance(o, list): return [conv(x) for x in o]
    return o
mp = msgpack.unpackb(open(sys.argv[1], "rb").read(), raw=False, strict_map_key=False)
js = json.load(open(sys.argv[2]))
print(json.dumps({"mp": conv(mp), "json": conv(js)}))
)";
  const std::string cmd = "/usr/bin/python3 " + (dir / "r.py").string() + " " + (dir / "b.mp").string() + " " +
                          (dir / "b.json").string();
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  fs::remove_all(dir);
  return json::parse(out);
}

std::vector<std::string> keys(const json& pairs) {
  std::vector<std::string> k;
  for (auto& e : pairs) k.push_back(e[0]);
  return k;
}
const json& at(const json& pairs, const std::string& key) {
  for (auto& e : pairs)
    if (e[0] == key) return e[1];
  throw std::runtime_error("no key " + key);
}
std::string text(const json& v) {
  if (v.is_string()) return v;
  std::string s;
  for (auto& b : v.at("bin")) s += char(b.get<int>());
  return s;
}

TEST(ObjStartRequest, BodiesInBothCodecs) {
  Fx fx;
  auto nf = fx.file("/r/new");
  auto blob0 = fx.file("/r/blob0");
  auto blob1 = fx.file("/r/blob1");
  auto blocks = fx.file("/r/blocks");
  auto cont = fx.container("/r/cont");
  std::vector<infra::sync::oneshot::Receiver<UnitResult>> keep;
  auto reply = [&] {
    auto [tx, rx] = infra::sync::oneshot::channel<UnitResult>();
    keep.push_back(std::move(rx));
    return std::move(tx);
  };
  auto [ctx_, crx] = infra::sync::oneshot::channel<CookieResult>();
  auto b = batch::Batch::new_(0);
  b.add_newfile(nf, std::move(ctx_));
  b.add_blob(blob0, std::nullopt, FileStat{}, reply());
  b.add_blob(blob1, fx.chunk(blob1, 0, 300), FileStat{}, reply());
  b.add_chunk(fx.chunk(blocks, 65536, 1000));
  b.add_large_attr(fx.attr(blocks, "big"));
  b.add_component(fx.comp(cont, "c1", 111), reply());
  b.add_component(fx.comp(cont, "c2", 222), reply());
  auto req = b.object_start_req(false);
  ASSERT_TRUE(req) << req.error().debug();
  qnspec::MpWriter m;
  req->serialize(m);
  qnspec::JsonWriter j;
  req->serialize(j);
  const json got = python_read(m.bytes(), j.text());
  for (const char* codec : {"mp", "json"}) {
    SCOPED_TRACE(codec);
    const json& root = got[codec];
    EXPECT_EQ(keys(root), (std::vector<std::string>{"cacheSync", "cacheBagSupport", "startObjs"}));
    EXPECT_EQ(at(root, "cacheSync"), false);
    EXPECT_EQ(at(root, "cacheBagSupport"), true);
    const json& objs = at(root, "startObjs");
    ASSERT_EQ(objs.size(), 5u);
    std::map<std::string, json> by_path;
    for (auto& o : objs) {
      EXPECT_EQ(keys(o), (std::vector<std::string>{"applianceID", "first", "path", "probeAttrs", "probeChunks",
                                                   "probeComponents", "syncMethod"}));
      EXPECT_EQ(at(o, "applianceID"), 0);
      by_path[text(at(o, "path"))] = o;
    }
    const std::string algo = blocks->comp_algo();
    // A new file: first, empty lists, no components.
    auto& n = by_path.at("/r/new");
    EXPECT_EQ(at(n, "first"), true);
    EXPECT_EQ(at(n, "probeChunks"), json::array());
    EXPECT_EQ(at(n, "probeAttrs"), json::array());
    EXPECT_TRUE(at(n, "probeComponents").is_null());
    EXPECT_EQ(at(n, "syncMethod"), "File64K");
    // Blobs with and without their block.
    EXPECT_EQ(at(by_path.at("/r/blob0"), "first"), true);
    EXPECT_EQ(at(by_path.at("/r/blob0"), "probeChunks"), json::array());
    auto& b1 = at(by_path.at("/r/blob1"), "probeChunks");
    ASSERT_EQ(b1.size(), 1u);
    EXPECT_EQ(keys(b1[0]), (std::vector<std::string>{"compressionAlgo", "checksum", "offset", "size"}));
    EXPECT_EQ(at(b1[0], "offset"), 0);
    EXPECT_EQ(at(b1[0], "size"), 300);
    // Blocks with a large attribute: not first, both lists, the file's algorithm in each.
    auto& bl = by_path.at("/r/blocks");
    EXPECT_EQ(at(bl, "first"), false);
    ASSERT_EQ(at(bl, "probeChunks").size(), 1u);
    EXPECT_EQ(at(at(bl, "probeChunks")[0], "offset"), 65536);
    EXPECT_EQ(at(at(bl, "probeChunks")[0], "compressionAlgo"), algo);
    ASSERT_EQ(at(bl, "probeAttrs").size(), 1u);
    EXPECT_EQ(keys(at(bl, "probeAttrs")[0]), (std::vector<std::string>{"attrID", "checksum", "compressionAlgo", "size"}));
    EXPECT_EQ(at(at(bl, "probeAttrs")[0], "attrID"), "big");
    EXPECT_EQ(at(at(bl, "probeAttrs")[0], "size"), 5000);
    EXPECT_EQ(at(at(bl, "probeAttrs")[0], "compressionAlgo"), algo);
    if (std::string(codec) == "mp") {
      EXPECT_EQ(at(at(bl, "probeChunks")[0], "checksum"), json({{"bin", {1, 0, 0, 0xcc}}}));
    }
    // A container with two components, each one block at offset 0.
    auto& c = by_path.at("/r/cont");
    EXPECT_EQ(at(c, "first"), false);
    auto& comps = at(c, "probeComponents");
    ASSERT_EQ(comps.size(), 2u);
    std::map<std::string, int> sizes;
    for (auto& pc : comps) {
      EXPECT_EQ(keys(pc), (std::vector<std::string>{"id", "probeAttrs", "probeChunks", "syncMethod"}));
      EXPECT_EQ(at(pc, "syncMethod"), "FileBlob");
      EXPECT_TRUE(at(pc, "probeAttrs").is_null());
      ASSERT_EQ(at(pc, "probeChunks").size(), 1u);
      EXPECT_EQ(at(at(pc, "probeChunks")[0], "offset"), 0);
      sizes[at(pc, "id")] = at(at(pc, "probeChunks")[0], "size");
    }
    EXPECT_EQ(sizes, (std::map<std::string, int>{{"c1", 111}, {"c2", 222}}));
  }
}

TEST(ObjStartRequest, RefusedKinds) {
  Fx fx;
  struct Case {
    const char* what;
    std::function<void(Fx&, batch::Batch&)> fill;
    std::string text;
  };
  auto done = [] { return infra::sync::oneshot::channel<UnitResult>().first; };
  auto cookie = [] { return infra::sync::oneshot::channel<CookieResult>().first; };
  auto del = [] { return infra::sync::oneshot::channel<DeleteResult>().first; };
  auto put = [](batch::Batch& b, file::FilePtr f, batch::pathinfo::FileOpKind op) {
    b.paths.emplace(f->shared_path(), batch::pathinfo::PathInfo(f, std::move(op)));
    b.state = batch::BatchState::StartPending;
  };
  int n = 0;
  const Case cases[] = {
      {"a new file that got a block",
       [&](Fx& f, batch::Batch& b) {
         auto x = f.file("/x/" + std::to_string(n));
         b.add_newfile(x, cookie());
         b.get_path_info_mut(x->path()).value()->chunk_map.emplace(0, batch::chunk::BatchChunk(f.chunk(x, 0)));
       },
       "UnexpectedInput Error: pipeline doesn't expect chunks with new file"},
      {"a new file with a large attribute",
       [&](Fx& f, batch::Batch& b) {
         auto x = f.file("/x/" + std::to_string(n));
         b.add_newfile(x, cookie());
         b.get_path_info_mut(x->path()).value()->attr_map.emplace("a", f.attr(x, "a"));
       },
       "UnexpectedInput Error: pipeline doesn't expect attr with new file"},
      {"a blob with two blocks",
       [&](Fx& f, batch::Batch& b) {
         auto x = f.file("/x/" + std::to_string(n));
         b.add_blob(x, f.chunk(x, 0), FileStat{}, done());
         b.add_chunk(f.chunk(x, 65536));
       },
       "UnexpectedInput Error: pipeline doesn't expect more than 1 chunk for blob"},
      {"a file commit", [&](Fx& f, batch::Batch& b) { put(b, f.file("/x/" + std::to_string(n)), batch::pathinfo::op::FileCommit{done()}); },
       "UnexpectedInput Error: pipeline doesn't expect file commit op in objstart"},
      {"a container commit",
       [&](Fx& f, batch::Batch& b) { put(b, f.file("/x/" + std::to_string(n)), batch::pathinfo::op::ContainerCommit{done()}); },
       "UnexpectedInput Error: pipeline doesn't expect container commit op in objstart"},
      {"a delete", [&](Fx& f, batch::Batch& b) { put(b, f.file("/x/" + std::to_string(n)), batch::pathinfo::op::FileDelete{del()}); },
       "UnexpectedInput Error: pipeline doesn't expect file delete op in objstart"},
      {"a batch not pending", [](Fx&, batch::Batch&) {}, "Mismatch in batch states StartPending Created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    auto b = batch::Batch::new_(0);
    c.fill(fx, b);
    auto r = b.object_start_req(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind(c.text, 0), 0u) << r.error().to_string();
  }
}

TEST(ObjStartRequest, CacheSyncTable) {
  struct Case {
    bool configured, disconnected, fallback, cloud_only;
    std::optional<bool> flag;  // none: the call fails with the disconnect error
    bool sent;
  };
  const Case cases[] = {
      {false, false, false, false, false, false}, {false, true, false, false, false, false},
      {true, false, false, false, true, true},    {true, true, true, false, false, false},
      {true, true, false, false, std::nullopt, false}, {false, true, true, true, false, false},
      {true, false, false, true, true, false},    {true, true, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "configured " << c.configured << " disconnected " << c.disconnected
                                      << " fallback " << c.fallback << " cloud-only " << c.cloud_only);
    auto o = batchtest::options();
    o.config = [&](qnspec::cset::GetSyncConfigRsp& cfg) {
      cfg.tarn_hold_configured = c.configured;
      if (cfg.tarn_hold_info) cfg.tarn_hold_info->fallback_to_cloud = c.fallback;
    };
    Fx fx(o);
    if (c.fallback) {
      ASSERT_TRUE(fx.s->ctx->get_sync_config().value()->tarn_hold_info);
    }
    if (c.disconnected) fx.s->ctx->set_kw_disconnected(error::Error::new_(error::ErrorKind(error::ErrorKind::Tag::QuillmereUnavailable)));
    auto flag = ObjStartStage::cache_sync_flag(*fx.s->ctx, c.cloud_only);
    if (!c.flag) {
      ASSERT_FALSE(flag);
      EXPECT_EQ(flag.error().errcode(), 100056);
      EXPECT_TRUE(flag.error().abort_hint());
      continue;
    }
    ASSERT_TRUE(flag);
    EXPECT_EQ(*flag, *c.flag);
    auto x = fx.file("/cs/f");
    auto b = c.cloud_only ? batch::Batch::new_cloud_only(0) : batch::Batch::new_(0);
    b.add_chunk(fx.chunk(x, 0, 10, c.cloud_only));
    EXPECT_EQ(b.object_start_req(*flag).value().cache_sync, c.sent);
  }
}

TEST(ObjStartRequest, CloudOnlyLogsCacheSyncButSendsFalse) {
  infra::testing::LogCapture log("info");
  auto o = batchtest::options();
  o.config = [](qnspec::cset::GetSyncConfigRsp& cfg) { cfg.tarn_hold_configured = true; };
  Fx fx(o);
  auto x = fx.file("/co/f");
  auto b = batch::Batch::new_cloud_only(3);
  b.add_chunk(fx.chunk(x, 0, 10, true));
  // The test's client factory has no REST client: the call stops after its start line.
  auto r = fx.s->run(ObjStartStage::object_start(fx.s->ctx, b, 9));
  EXPECT_FALSE(r);
  auto lines = log.lines();
  ASSERT_EQ(bkptest::count(lines, "Starting REST call."), 1u);
  for (auto& l : lines) {
    if (l.find("Starting REST call.") == std::string::npos) continue;
    EXPECT_NE(l.find("cache_sync=true cloud_only=true"), std::string::npos) << l;
    EXPECT_NE(l.find("parent_batch_weightage=9"), std::string::npos) << l;
  }
}

TEST(ObjStartRequest, DisconnectedCacheWithoutFallbackSendsNothing) {
  infra::testing::LogCapture log("info");
  auto o = batchtest::options();
  o.config = [](qnspec::cset::GetSyncConfigRsp& cfg) {
    cfg.tarn_hold_configured = true;
    if (cfg.tarn_hold_info) cfg.tarn_hold_info->fallback_to_cloud = false;
  };
  Fx fx(o);
  fx.s->ctx->set_kw_disconnected(error::Error::new_(error::ErrorKind(error::ErrorKind::Tag::QuillmereUnavailable)));
  auto x = fx.file("/dc/f");
  auto b = batch::Batch::new_(0);
  b.add_chunk(fx.chunk(x, 0, 10));
  auto r = fx.s->run(ObjStartStage::object_start(fx.s->ctx, b, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100056);
  EXPECT_TRUE(r.error().abort_hint());
  auto lines = log.lines();
  EXPECT_EQ(bkptest::count(lines, "Starting REST call."), 0u);
  EXPECT_EQ(bkptest::count(lines, "KW disconnected and fall back to cloud is not allowed. Setting abort-hint."), 1u);
}

TEST(ObjStartStageBatches, GatheringSplitsByCloudOnlyFlag) {
  Fx fx;
  auto x = fx.file("/g/f");
  auto [tx, rx] = infra::sync::oneshot::channel<CookieResult>();
  std::vector<StartFeed> items;
  items.push_back(StartFeed{StartFeed::ChunkGroup{{}}});
  auto& g = std::get<StartFeed::ChunkGroup>(items.back().v).chunks;
  g.push_back(fx.chunk(x, 0, 10, true));
  g.push_back(fx.chunk(x, 65536, 10, false));
  g.push_back(fx.chunk(x, 131072, 10, true));
  items.push_back(StartFeed{NewFile{fx.file("/g/n"), std::move(tx)}});
  auto out = ObjStartStage::create_batch(std::move(items), 12);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[0].cloud_only);
  EXPECT_TRUE(out[1].cloud_only);
  EXPECT_EQ(out[1].bid, out[0].bid + 1);
  EXPECT_EQ(out[0].chunk_count(), 1u);
  EXPECT_EQ(out[0].new_files_added, 1u);
  EXPECT_EQ(out[1].chunk_count(), 2u);
  EXPECT_EQ(out[1].batch_time, 12u);

  std::vector<StartFeed> cloud;
  cloud.push_back(StartFeed{StartFeed::ChunkGroup{{}}});
  std::get<StartFeed::ChunkGroup>(cloud.back().v).chunks.push_back(fx.chunk(x, 0, 10, true));
  auto only = ObjStartStage::create_batch(std::move(cloud), 0);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_TRUE(only[0].cloud_only);
  EXPECT_EQ(only[0].bid, out[1].bid + 2);  // the unused normal batch took an id
}

// A storage-service handle that answers object start in process: it sees the request the
// batch built, and its answer (or error) is the batch's, with no REST client involved.
class ScriptedStart final : public ObjStartSubstitute {
 public:
  std::vector<size_t> probes;  // probe chunks per path of the last request
  std::optional<error::Error> fail;
  boost::asio::awaitable<infra::Expected<os::ObjStartRsp, error::Error>> object_start(const os::ObjStartReq& req) override {
    probes.clear();
    os::ObjStartRsp rsp;
    for (const auto& o : req.start_objs) {
      probes.push_back(o.probe_chunks ? o.probe_chunks->size() : 0);
      os::StartPathRsp sp;
      sp.path = o.path;
      sp.obj_cookie = "oc-sub";
      if (o.probe_chunks) {
        sp.probe_chunks.emplace();
        for (const auto& c : *o.probe_chunks) sp.probe_chunks->push_back(batchtest::block(c.offset, true, "u-sub", "h-sub"));
      }
      rsp.start_info.push_back(std::move(sp));
    }
    auto put = std::make_shared<os::PutUrl>();
    put->url = qnspec::SecretString("https://store.invalid/u-sub");
    put->upload_type = "Block";
    put->success = true;
    rsp.upload_info.emplace("u-sub", std::move(put));
    if (fail) co_return infra::unexpected(*fail);
    co_return rsp;
  }
};

class SubstituteFactory final : public engtest::RecordingFactory {
 public:
  std::shared_ptr<ScriptedStart> api = std::make_shared<ScriptedStart>();
  infra::Expected<std::shared_ptr<context::QnApi>, error::Error> new_qn_api(const std::string& host, Params p) override {
    made.push_back({"qn", host, std::move(p)});
    return std::shared_ptr<context::QnApi>(api);
  }
};

TEST(ObjStartSubstituteApi, AnswersTheBatchInProcess) {
  auto factory = std::make_shared<SubstituteFactory>();
  auto session = std::make_unique<bkptest::Session>();
  session->factory = factory;
  qnspec::session::Session rec;
  rec.session_id = "sid-sub";
  auto p = BackupParams::new_("qn.example:443", 1, 2, rec, "t", 3, "fs");
  ASSERT_TRUE(p);
  p->mem_limit = 64;
  auto ctx = context::ContextBuilder::new_(context::TaskParams{std::move(*p)})
                 .with_runtime(infra::testing::test_runtime())
                 .with_client_factory(factory)
                 .build();
  ASSERT_TRUE(ctx);
  session->ctx = *ctx;
  ASSERT_TRUE(session->ctx->set_sync_config(bkptest::fixture_config()));
  Fx fx(std::move(session));
  auto f = fx.file("/r/sub");
  ASSERT_TRUE(f);

  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    factory->api->fail.reset();
    if (failing) factory->api->fail = error::Error::unknown("substitute refused");
    auto b = batch::Batch::new_(0);
    b.add_chunk(fx.chunk(f, 0));
    b.add_chunk(fx.chunk(f, 4096));
    auto r = fx.s->run(ObjStartStage::object_start(fx.s->ctx, b, 0));
    EXPECT_EQ(factory->api->probes, (std::vector<size_t>{2}));
    if (failing) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().debug().find("substitute refused"), std::string::npos) << r.error().debug();
      continue;
    }
    ASSERT_TRUE(r) << r.error().debug();
    // Both blocks missing: placed under the answer's upload id, nothing committed yet.
    ASSERT_TRUE(b.put_infos.count("u-sub"));
    EXPECT_EQ(b.put_infos.at("u-sub").chunk_list.size(), 2u);
    EXPECT_TRUE(r->commits.empty());
    EXPECT_TRUE(r->hc_items.empty());
  }
}

}  // namespace
}  // namespace syncer::bkp::pipe::objstart
