// Request bodies of one small backup, as our writers encode them, for the cross-check against the
// storage-service double (storage 7, configuration set 12). One JSON line per request:
//
//   eng_qnspec_crosscheck_bodies start CODEC             snapshot start, object start
//   eng_qnspec_crosscheck_bodies follow CODEC REPLY_HEX  read the object-start reply with our reader,
//                                                        then upload info, fallback info, object
//                                                        commit, special chunks, snapshot commit
//   eng_qnspec_crosscheck_bodies expunge-start CODEC SNAPSHOT PATH...
//                                                        one expunge start batch
//   eng_qnspec_crosscheck_bodies expunge-commit CODEC REPLY_HEX
//                                                        read the start reply with our reader, then
//                                                        commit every answered path with its cookie,
//                                                        and one line per answered path
//   eng_qnspec_crosscheck_bodies expunge-check CODEC REPLY_HEX
//                                                        read the commit reply; one line per path
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "qnspec/expunge.h"
#include "qnspec/json.h"
#include "qnspec/msgpack.h"
#include "qnspec/objcommit.h"
#include "qnspec/objstart.h"
#include "qnspec/snapshot.h"
#include "qnspec/special_chunk.h"
#include "qnspec/test_support.h"

namespace {

using namespace qnspec;

constexpr const char* kSnapshots = "/control/v1/storages/7/csets/12/snapshots";
bool g_json = false;

void emit(const char* method, const char* path, const std::string& body) {
  std::printf("{\"method\":\"%s\",\"path\":\"%s\",\"hex\":\"%s\"}\n", method, path, testing::to_hex(body).c_str());
}

template <class T>
void emit_record(const char* method, const char* path, const T& v) {
  if (g_json) {
    JsonWriter j;
    v.serialize(j);
    emit(method, path, j.text());
  } else {
    MpWriter m;
    v.serialize(m);
    emit(method, path, m.bytes());
  }
}

arc_path_handling::SharedPath shared(const char* p) { return std::make_shared<const std::string>(p); }

const std::vector<std::uint8_t> kSumA(20, 0xA1), kSumB(20, 0xB2), kSumAttr(20, 0xC3), kSumPart(20, 0xD4);

void start() {
  emit_record("POST", kSnapshots, snapshot::StartSnapReq{7, 12});

  objstart::ObjStartPathReq empty_file;  // a new file without data: committed whole below
  empty_file.first = true;
  empty_file.path = shared("/docs/empty.txt");
  empty_file.probe_attrs.emplace();
  empty_file.probe_chunks.emplace();
  empty_file.sync_method = "File1M";
  objstart::ObjStartPathReq blocks;  // blocks and a large attribute of a file
  blocks.path = shared("/docs/b\xff.bin");
  blocks.probe_attrs = std::vector<objstart::ProbeAttr>{{"com.example.big", kSumAttr, "ZStd", 70000}};
  blocks.probe_chunks = std::vector<objstart::ProbeChunk>{{"ZStd", kSumA, 0, 1048576}, {"ZStd", kSumB, 1048576, 5}};
  blocks.sync_method = "File1M";
  objstart::ObjStartPathReq container;
  container.path = shared("/vm/disk.vmdk");
  container.probe_attrs.emplace();
  container.probe_chunks.emplace();
  container.probe_components = {{"part-1", std::nullopt, std::vector<objstart::ProbeChunk>{{"ZStd", kSumPart, 0, 42}}, "FileBlob"}};
  container.sync_method = "File4M";
  emit_record("POST", "/data/v3/qnobjs/starts", objstart::ObjStartReq{false, true, {empty_file, blocks, container}});
}

int follow(const std::string& reply) {
  auto d = g_json ? objstart::ObjStartRsp::read_json(reply) : objstart::ObjStartRsp::read_msgpack(reply);
  if (!d.ok()) {
    std::fprintf(stderr, "object-start reply: %s\n", d.error().message.c_str());
    return 1;
  }
  const objstart::ObjStartRsp& rsp = d.value();
  const objstart::StartPathRsp* empty = nullptr;
  const objstart::StartPathRsp* blocks = nullptr;
  for (const auto& p : rsp.start_info) {
    if (*p.path == "/docs/empty.txt") empty = &p;
    if (*p.path == "/docs/b\xff.bin") blocks = &p;
  }
  if (!empty || !blocks || !blocks->probe_chunks || !blocks->probe_attrs) {
    std::fprintf(stderr, "object-start reply lacks a path\n");
    return 1;
  }

  objstart::FetchUploadInfoReq upload_info;
  for (const auto& [id, put] : rsp.upload_info) upload_info.upload_objs.push_back({id, 4294967296u});
  emit_record("POST", "/data/v2/qnobjs/fetchUploadInfo", upload_info);

  objstart::FetchFallBackUploadInfoReq fallback;
  for (const auto& c : *blocks->probe_chunks) {
    if (c.missing) fallback.fallback_block_infos.push_back({c.chunk_probe_cookie, c.handle_id, c.offset + 700});
  }
  fallback.fallback_block_infos.back().size.reset();  // an entry without size leaves the key out
  emit_record("POST", "/data/v1/qnobjs/fetchFallBackUploadInfo", fallback);

  objcommit::ObjCommitPathReq final_commit;
  final_commit.attrs = std::vector<objcommit::PostputAttr>{
      {"small", std::vector<std::uint8_t>{1, 2}, std::nullopt, std::nullopt, std::nullopt, "true"}};
  final_commit.last = true;
  final_commit.obj_cookie = empty->obj_cookie;
  final_commit.path = empty->path;
  final_commit.postput_chunks.emplace();
  final_commit.stat = objcommit::FileStat{0, 0, -1, std::vector<std::uint8_t>{9}, 0, 0, -1700000000};
  final_commit.sync_method = "File1M";
  final_commit.target_path = std::string("/t");  // the double reads targetPath as text only
  objcommit::ObjCommitPathReq large_attr;  // a chunk-only entry carrying the large attribute
  const auto& attr = blocks->probe_attrs->at(0);
  large_attr.attrs = std::vector<objcommit::PostputAttr>{
      {attr.attr_id, std::nullopt, attr.attr_probe_cookie, kSumAttr, 900, std::nullopt}};
  large_attr.path = blocks->path;
  large_attr.postput_chunks.emplace();
  large_attr.sync_method = "File1M";
  obj::DeleteObjReq del{"/docs/empty.txt", 0, 0, -1, "File1M", std::vector<objcommit::DeleteAttr>{{"small", {1, 2}}}};
  emit_record("POST", "/data/v2/qnobjs/commits", objcommit::BatchCommitReq{{final_commit, large_attr}, {del}, true});

  std::vector<special_chunk::SpecialChunkReq> special = {
      {shared("/docs/sparse.img"), {{0, 4096, "Zero"}, {1048576, 65536, "Sparse"}}, "File1M"}};
  if (g_json) {
    JsonWriter j;
    special_chunk::SpecialChunkReq::serialize_list(j, special);
    emit("POST", "/data/v1/qnobjs/specialchunks", j.text());
  } else {
    MpWriter m;
    special_chunk::SpecialChunkReq::serialize_list(m, special);
    emit("POST", "/data/v1/qnobjs/specialchunks", m.bytes());
  }

  emit_record("PATCH", kSnapshots, snapshot::CommitSnapReq{-1, {"t"}, 330, {{"k", {0, 255}}}, 7, 12});
  return 0;
}

void expunge_start(const std::string& snapshot, char** paths, int n) {
  expunge::BatchExpungeStartRequest batch;
  for (int k = 0; k < n; ++k) batch.paths.push_back({paths[k], snapshot});
  emit_record("POST", "/data/v1/qnobjs/expungeDeleteStarts", batch);
}

int expunge_commit(const std::string& reply) {
  auto d = g_json ? expunge::BatchExpungeStartResponse::read_json(reply) : expunge::BatchExpungeStartResponse::read_msgpack(reply);
  if (!d.ok()) {
    std::fprintf(stderr, "expunge start reply: %s\n", d.error().message.c_str());
    return 1;
  }
  expunge::BatchExpungeCommitRequest batch;
  for (const auto& p : d.value().paths) batch.paths.push_back({p.cookie, p.path, p.snapshot_id});
  emit_record("POST", "/data/v1/qnobjs/expungeDeleteCommits", batch);
  for (const auto& p : d.value().paths) {
    std::printf("{\"path\":\"%s\",\"success\":%s,\"error\":\"%s\"}\n", p.path.c_str(), p.success ? "true" : "false",
                p.error ? p.error->code.c_str() : "");
  }
  return 0;
}

int expunge_check(const std::string& reply) {
  auto d = g_json ? expunge::BatchExpungeCommitResponse::read_json(reply)
                  : expunge::BatchExpungeCommitResponse::read_msgpack(reply);
  if (!d.ok()) {
    std::fprintf(stderr, "expunge commit reply: %s\n", d.error().message.c_str());
    return 1;
  }
  for (const auto& p : d.value().paths) {
    std::printf("{\"path\":\"%s\",\"success\":%s}\n", p.path.c_str(), p.success ? "true" : "false");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_json = std::strcmp(argv[2], "json") == 0;
  if (std::strcmp(argv[1], "start") == 0) {
    start();
    return 0;
  }
  if (std::strcmp(argv[1], "follow") == 0 && argc == 4) return follow(testing::hx(argv[3]));
  if (std::strcmp(argv[1], "expunge-start") == 0 && argc >= 4) {
    expunge_start(argv[3], argv + 4, argc - 4);
    return 0;
  }
  if (std::strcmp(argv[1], "expunge-commit") == 0 && argc == 4) return expunge_commit(testing::hx(argv[3]));
  if (std::strcmp(argv[1], "expunge-check") == 0 && argc == 4) return expunge_check(testing::hx(argv[3]));
  return 2;
}
