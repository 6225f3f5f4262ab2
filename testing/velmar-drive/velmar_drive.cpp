// velmar-drive: the engine's direct read, cached read, expunge and network check, driven
// through velmar.h alone. The service never calls these, so tests, the main job and people
// reach them here. Status goes to standard output as JSON lines; read bytes go to --out.
//
//   velmar-drive read        --session FILE --snapshot ID --out FILE PATH [--offset N] [--size N]
//   velmar-drive cached-read --session FILE --snapshot ID --out FILE PATH --range OFF:LEN ...
//                            [--read-ahead N] [--concurrent]
//   velmar-drive expunge     --session FILE --snapshot ID PATH ... [--hcache ROOT]
//   velmar-drive network-check --session FILE [--target URL=STORE_TYPE ...]
//
// The session file is the JSON of a storage session (quennarAddr, storageId, csetId,
// tenantId, sessionId, refreshToken): the token stays off the command line. The exit status
// is 0 when every step succeeded, 1 when one reported an error, 2 for a usage error.

#include <velmar.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string text_of(const Buffer& b) {
  return b.ptr ? std::string(reinterpret_cast<const char*>(b.ptr), b.len) : std::string();
}

void emit(const json& j) {
  // Paths are raw bytes: a byte that is not UTF-8 is shown replaced rather than refused.
  std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
}

// An error answer as fields of a status line; releases the record.
json failure(ErrInfo* e) {
  json j{{"ok", false}, {"code", e ? e->code : -1}, {"error", e ? text_of(e->msg) : "no answer"}};
  if (e) free_err_info(e);
  return j;
}

struct Options {
  std::string command;
  std::string session_file;
  std::string snapshot;
  std::string out;
  std::string log_dir;
  std::string hcache;
  std::vector<std::string> paths;
  std::optional<uint64_t> offset, size;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::vector<std::pair<std::string, std::string>> targets;
  uint64_t read_ahead = 0;
  uint64_t job_id = 1;
  uint32_t end_state = 6;
  bool concurrent = false;
};

uint64_t number(const std::string& what, const std::string& v) {
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) throw Usage(what + ": not a number: " + v);
  try {
    return std::stoull(v);
  } catch (const std::exception&) {
    throw Usage(what + ": out of range: " + v);
  }
}

Options parse(int argc, char** argv) {
  if (argc < 2) throw Usage("no command");
  Options o;
  o.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--session") o.session_file = value();
    else if (a == "--snapshot") o.snapshot = value();
    else if (a == "--out") o.out = value();
    else if (a == "--log-dir") o.log_dir = value();
    else if (a == "--hcache") o.hcache = value();
    else if (a == "--offset") o.offset = number(a, value());
    else if (a == "--size") o.size = number(a, value());
    else if (a == "--read-ahead") o.read_ahead = number(a, value());
    else if (a == "--job-id") o.job_id = number(a, value());
    else if (a == "--concurrent") o.concurrent = true;
    else if (a == "--end-state") o.end_state = static_cast<uint32_t>(number(a, value()));
    else if (a == "--range") {
      std::string r = value();
      auto colon = r.find(':');
      if (colon == std::string::npos) throw Usage("--range is OFFSET:LENGTH: " + r);
      o.ranges.emplace_back(number(a, r.substr(0, colon)), number(a, r.substr(colon + 1)));
    } else if (a == "--target") {
      std::string t = value();
      auto eq = t.rfind('=');
      if (eq == std::string::npos) throw Usage("--target is URL=STORE_TYPE: " + t);
      o.targets.emplace_back(t.substr(0, eq), t.substr(eq + 1));
    } else if (a.rfind("--", 0) == 0) throw Usage("unknown option " + a);
    else o.paths.push_back(a);
  }
  if (o.session_file.empty()) throw Usage("--session is required");
  return o;
}

struct SessionInfo {
  std::string host, tenant, session_id, refresh_token;
  uint32_t storage_id = 0, cset_id = 0;
};

SessionInfo read_session(const std::string& file) {
  std::ifstream in(file);
  if (!in) throw Usage("cannot read the session file " + file);
  json j;
  try {
    j = json::parse(in);
    SessionInfo s;
    s.host = j.at("quennarAddr").get<std::string>();
    s.storage_id = j.at("storageId").get<uint32_t>();
    s.cset_id = j.at("csetId").get<uint32_t>();
    s.tenant = j.value("tenantId", std::string());
    s.session_id = j.at("sessionId").get<std::string>();
    s.refresh_token = j.at("refreshToken").get<std::string>();
    return s;
  } catch (const json::exception& e) {
    throw Usage("session file " + file + ": " + e.what());
  }
}

// One dispatcher; calls are submitted from this thread and answered in order of request id.
class Engine {
 public:
  explicit Engine(uint64_t job_id, const char* operation) {
    if (new_dispatcher(4, 8, 256, &d_, job_id, operation) != 0 || !d_)
      throw std::runtime_error("new_dispatcher failed");
  }
  ~Engine() {
    shutdown_dispatcher(d_);
    close_dispatcher(d_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  ::Dispatcher* d() const { return d_; }
  uint64_t next_id() { return next_++; }

  // The answer to request `id`, keeping answers to other requests for later.
  Value wait(uint64_t id) {
    if (auto it = early_.find(id); it != early_.end()) {
      Value v = it->second;
      early_.erase(it);
      return v;
    }
    for (;;) {
      Value v{};
      if (get_response(d_, &v) != 0 || v.dispatcher_shutdown) throw std::runtime_error("the dispatcher stopped");
      if (v.reqid == id) return v;
      early_[v.reqid] = v;
    }
  }
  template <class F>
  Value call(F&& f) {
    const uint64_t id = next_id();
    f(id);
    return wait(id);
  }

 private:
  ::Dispatcher* d_ = nullptr;
  uint64_t next_ = 1;
  std::map<uint64_t, Value> early_;
};

ReadParams* make_read_params(const SessionInfo& s, const std::string& snapshot, uint64_t job_id) {
  return new_read_params(s.host.c_str(), s.storage_id, s.cset_id, snapshot.c_str(),
                         new_session(s.session_id.c_str(), s.refresh_token.c_str()), s.tenant.c_str(), job_id,
                         "endpoint");
}

// A read session on the snapshot, or null after a status line saying why not.
Read* open_read(Engine& e, const SessionInfo& s, const Options& o, const char* op) {
  ReadParams* p = make_read_params(s, o.snapshot, o.job_id);
  if (!p) {
    emit({{"op", op}, {"ok", false}, {"step", "new_read_params"}, {"error", "the read parameters were refused"}});
    return nullptr;
  }
  Value v = e.call([&](uint64_t r) { new_read(r, e.d(), p); });
  free_read_params(p);
  if (v.err_ptr || !v.read_ptr) {
    json j = failure(v.err_ptr);
    j["op"] = op;
    j["step"] = "new_read";
    emit(j);
    return nullptr;
  }
  return v.read_ptr;
}

void end_read(Engine& e, Read* rd, uint32_t state) {
  Value v = e.call([&](uint64_t r) { end_read_session(r, e.d(), rd, state); });
  if (v.err_ptr) free_err_info(v.err_ptr);
  close_read(rd);
}

bool write_out(const std::string& file, const std::vector<uint8_t>& bytes) {
  if (file.empty()) return true;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The object's size as the snapshot records it.
std::optional<uint64_t> file_size(Engine& e, Read* rd, const std::string& path, json& status) {
  Vec_String* attrs = new_str_vec();
  Value v = e.call([&](uint64_t r) { lookup(r, e.d(), rd, path.c_str(), attrs); });
  if (v.err_ptr) {
    status.update(failure(v.err_ptr));
    status["step"] = "lookup";
    return std::nullopt;
  }
  const uint64_t size = v.qn_obj_ptr.qn_obj_stat.size;
  status["sync_method"] = text_of(v.qn_obj_ptr.qn_obj_stat.sync_method);
  free_qn_object(v.qn_obj_ptr, false);
  return size;
}

struct Chunk {
  std::string block_id;
  uint64_t offset = 0, size = 0;
};

// The chunks of `path` that overlap [offset, offset + size), in file order.
std::optional<std::vector<Chunk>> chunks_of(Engine& e, Read* rd, const std::string& path, const std::string& snapshot,
                                            uint64_t offset, uint64_t size, json& status) {
  std::vector<Chunk> out;
  std::string cookie;
  for (int pages = 0;; ++pages) {
    if (pages > 100000) {
      status.update({{"ok", false}, {"error", "the chunk list does not end"}, {"step", "fetch_chunks"}});
      return std::nullopt;
    }
    Vec_FetchChunksReq* req = new_fetch_chunks_req_vec();
    add_fetch_chunks_req_to_vec(req, path.c_str(), snapshot.c_str(), offset, size);
    Value v = e.call([&](uint64_t r) { fetch_chunks(r, e.d(), rd, req, cookie.c_str()); });
    if (v.err_ptr) {
      status.update(failure(v.err_ptr));
      status["step"] = "fetch_chunks";
      return std::nullopt;
    }
    const QnObjFetchChunksRsp& rsp = v.qn_obj_fetch_chunks_ptr;
    std::string failed;
    for (uint64_t i = 0; i < rsp.paths.len; ++i) {
      const QnObjBMap& m = rsp.paths.ptr[i];
      if (m.err_obj.err_code.len) failed = text_of(m.err_obj.err_code) + ": " + text_of(m.err_obj.err_msg);
      for (uint64_t k = 0; k < m.chunks.len; ++k) {
        const QnObjChunk& c = m.chunks.ptr[k];
        out.push_back({text_of(c.block.block_id), c.offset, c.size});
      }
    }
    cookie = text_of(rsp.cookie);
    free_qn_fetch_chunks_objects(v.qn_obj_fetch_chunks_ptr);
    if (!failed.empty()) {
      status.update({{"ok", false}, {"error", failed}, {"step", "fetch_chunks"}});
      return std::nullopt;
    }
    if (cookie.empty()) break;
  }
  std::sort(out.begin(), out.end(), [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });
  std::vector<Chunk> kept;
  for (auto& c : out)
    if (c.offset < offset + size && c.offset + c.size > offset) kept.push_back(std::move(c));
  return kept;
}

// Direct read: the blocks that cover the range decoded into buffers of ours, then cut.
int cmd_read(const Options& o, const SessionInfo& s) {
  if (o.paths.size() != 1) throw Usage("read takes one path");
  const std::string& path = o.paths[0];
  json status{{"op", "read"}, {"path", path}};
  Engine e(o.job_id, "restore");
  Read* rd = open_read(e, s, o, "read");
  if (!rd) return 1;
  int rc = 1;
  std::vector<uint8_t> bytes;
  do {
    auto fsize = file_size(e, rd, path, status);
    if (!fsize) break;
    if (status["sync_method"] == "Folder") {
      status.update({{"ok", false}, {"error", "not a file"}});
      break;
    }
    const uint64_t offset = o.offset.value_or(0);
    if (offset > *fsize) {
      status.update({{"ok", false}, {"error", "offset past the end of the file"}, {"file_size", *fsize}});
      break;
    }
    const uint64_t size = std::min(o.size.value_or(*fsize - offset), *fsize - offset);
    status.update({{"offset", offset}, {"size", size}, {"file_size", *fsize}});
    bytes.assign(size, 0);
    if (size == 0) {
      status["ok"] = true;
      rc = 0;
      break;
    }
    auto chunks = chunks_of(e, rd, path, o.snapshot, offset, size, status);
    if (!chunks) break;
    // One destination per distinct block; "Zero" and "Sparse" blocks leave theirs as zeros.
    std::map<std::string, std::vector<uint8_t>> blocks;
    for (const auto& c : *chunks) {
      auto [it, fresh] = blocks.try_emplace(c.block_id, c.size, uint8_t{0});
      if (!fresh && it->second.size() != c.size) {
        status.update({{"ok", false}, {"error", "block " + c.block_id + " listed with two sizes"}});
        chunks.reset();
        break;
      }
    }
    if (!chunks) break;
    HashMap_String__CallerBuffer* req = new_read_blocks_req();
    for (auto& [id, buf] : blocks) add_read_blocks_req_in_map(req, id.c_str(), buf.data(), buf.size());
    Value v = e.call([&](uint64_t r) { read_blocks(r, e.d(), rd, req); });
    if (v.err_ptr) {
      status.update(failure(v.err_ptr));
      status["step"] = "read_blocks";
      break;
    }
    std::map<std::string, uint64_t> types;
    std::set<std::string> answered;
    for (uint64_t i = 0; i < v.block_type_info_vec_ptr.blocks.len; ++i) {
      const BlockTypeInfo& b = v.block_type_info_vec_ptr.blocks.ptr[i];
      ++types[text_of(b.block_type)];
      answered.insert(text_of(b.block_id));
    }
    free_block_type_info_ptr(v.block_type_info_vec_ptr);
    if (answered.size() != blocks.size()) {
      status.update({{"ok", false}, {"error", "the read answered " + std::to_string(answered.size()) + " of " +
                                                  std::to_string(blocks.size()) + " blocks"}});
      break;
    }
    uint64_t covered = 0;
    for (const auto& c : *chunks) {
      const uint64_t from = std::max(c.offset, offset), to = std::min(c.offset + c.size, offset + size);
      const auto& src = blocks.at(c.block_id);
      std::copy(src.begin() + static_cast<std::ptrdiff_t>(from - c.offset),
                src.begin() + static_cast<std::ptrdiff_t>(to - c.offset),
                bytes.begin() + static_cast<std::ptrdiff_t>(from - offset));
      covered += to - from;
    }
    if (covered != size) {
      status.update({{"ok", false}, {"error", "the chunks cover " + std::to_string(covered) + " of " +
                                                  std::to_string(size) + " bytes"}});
      break;
    }
    status.update({{"ok", true}, {"blocks", blocks.size()}, {"block_types", types}});
    rc = 0;
  } while (false);
  if (rc == 0 && !write_out(o.out, bytes)) {
    status.update({{"ok", false}, {"error", "cannot write " + o.out}});
    rc = 1;
  }
  emit(status);
  end_read(e, rd, o.end_state);
  return rc;
}

// Cached read: each range through the read session's caches, the bytes one after another.
int cmd_cached_read(const Options& o, const SessionInfo& s) {
  if (o.paths.size() != 1) throw Usage("cached-read takes one path");
  if (o.ranges.empty()) throw Usage("cached-read needs --range");
  const std::string& path = o.paths[0];
  Engine e(o.job_id, "restore");
  Read* rd = open_read(e, s, o, "cached_read");
  if (!rd) return 1;
  int rc = 0;
  // The service's sizing: meta-ahead 64, 256 entries; read-ahead as asked.
  Value init = e.call([&](uint64_t r) { init_cache(r, e.d(), rd, new_cache_params(64, 256, o.read_ahead)); });
  if (init.err_ptr || !init.cached_read_ptr) {
    json j = failure(init.err_ptr);
    j.update({{"op", "cached_read"}, {"step", "init_cache"}});
    emit(j);
    end_read(e, rd, o.end_state);
    return 1;
  }
  CachedRead* cr = init.cached_read_ptr;
  std::vector<uint8_t> all;
  // Guard bytes past each range show a write beyond the room given.
  constexpr size_t kGuard = 64;
  std::vector<std::vector<uint8_t>> bufs;
  bufs.reserve(o.ranges.size());
  std::vector<Value> answers(o.ranges.size());
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < o.ranges.size(); ++i) {
    const auto [offset, size] = o.ranges[i];
    bufs.emplace_back(static_cast<size_t>(size) + kGuard, 0xA5);
    ids.push_back(e.next_id());
    read_file(ids.back(), e.d(), cr, path.c_str(), offset, size, bufs.back().data());
    // With --concurrent every range is in flight before the first answer is taken.
    if (!o.concurrent) answers[i] = e.wait(ids[i]);
  }
  if (o.concurrent)
    for (size_t i = 0; i < ids.size(); ++i) answers[i] = e.wait(ids[i]);
  for (size_t i = 0; i < o.ranges.size(); ++i) {
    const auto [offset, size] = o.ranges[i];
    const auto& buf = bufs[i];
    json status{{"op", "cached_read"}, {"path", path}, {"offset", offset}, {"size", size}};
    if (answers[i].err_ptr) {
      status.update(failure(answers[i].err_ptr));
      rc = 1;
    } else if (std::any_of(buf.end() - kGuard, buf.end(), [](uint8_t b) { return b != 0xA5; })) {
      status.update({{"ok", false}, {"error", "the read wrote past the range"}});
      rc = 1;
    } else {
      status["ok"] = true;
      all.insert(all.end(), buf.begin(), buf.end() - kGuard);
    }
    emit(status);
  }
  Value st = e.call([&](uint64_t r) { get_cached_read_stats(r, e.d(), cr); });
  if (st.cached_read_stats_ptr) {
    const CachedReadStats& c = *st.cached_read_stats_ptr;
    emit({{"op", "cached_read_stats"},
          {"block_cache_hits", c.block_cache_hits},
          {"block_cache_misses", c.block_cache_misses},
          {"block_cache_inflight_hits", c.block_cache_inflight_hits},
          {"meta_cache_hits", c.meta_cache_hits},
          {"meta_cache_misses", c.meta_cache_misses},
          {"meta_cache_inflight_hits", c.meta_cache_inflight_hits}});
    free_cached_read_stats(st.cached_read_stats_ptr);
  } else if (st.err_ptr) {
    free_err_info(st.err_ptr);
  }
  Value cl = e.call([&](uint64_t r) { close_cached_read(r, e.d(), cr); });
  if (cl.err_ptr) {
    json j = failure(cl.err_ptr);
    j.update({{"op", "cached_read"}, {"step", "close_cached_read"}});
    emit(j);
    rc = 1;
  }
  if (!write_out(o.out, all)) {
    emit({{"op", "cached_read"}, {"ok", false}, {"error", "cannot write " + o.out}});
    rc = 1;
  }
  end_read(e, rd, o.end_state);
  return rc;
}

// Expunge: every path submitted at once, so that they travel in batches as a caller's would.
int cmd_expunge(const Options& o, const SessionInfo& s) {
  if (o.paths.empty()) throw Usage("expunge takes paths");
  Engine e(o.job_id, "expunge");
  ExpungeParams* p = new_expunge_params(s.host.c_str(), s.storage_id, s.cset_id, o.snapshot.c_str(),
                                        new_session(s.session_id.c_str(), s.refresh_token.c_str()), s.tenant.c_str(),
                                        o.job_id, "endpoint");
  if (!p) {
    emit({{"op", "expunge"}, {"ok", false}, {"step", "new_expunge_params"}, {"error", "the parameters were refused"}});
    return 1;
  }
  // The change set's hash cache under the backup's root, so that expunged paths leave it too.
  HCacheType* hc = o.hcache.empty() ? get_nohcache() : get_sqlitehcache(o.hcache.c_str());
  Value nv = e.call([&](uint64_t r) { new_expunge(r, e.d(), p, hc); });
  free_expunge_params(p);
  if (nv.err_ptr || !nv.expunge_ptr) {
    json j = failure(nv.err_ptr);
    j.update({{"op", "expunge"}, {"step", "new_expunge"}});
    emit(j);
    return 1;
  }
  Expunge* ex = nv.expunge_ptr;
  int rc = 0;
  std::vector<uint64_t> ids;
  for (const auto& path : o.paths) {
    ids.push_back(e.next_id());
    expunge(ids.back(), e.d(), ex, o.snapshot.c_str(), path.c_str());
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    Value v = e.wait(ids[i]);
    json status{{"op", "expunge"}, {"path", o.paths[i]}};
    if (v.err_ptr) {
      status.update(failure(v.err_ptr));
      rc = 1;
    } else {
      status["ok"] = true;
    }
    emit(status);
  }
  Value end = e.call([&](uint64_t r) { end_expunge_session(r, e.d(), ex, o.end_state); });
  json status{{"op", "end_expunge_session"}};
  if (end.err_ptr) {
    status.update(failure(end.err_ptr));
    rc = 1;
  } else {
    status["ok"] = true;
  }
  emit(status);
  close_expunge(ex);
  return rc;
}

// Network check: the control service, then each data target, one status line each.
int cmd_network_check(const Options& o, const SessionInfo& s) {
  Engine e(o.job_id, "network_check");
  NetworkCheckParams* p = new_network_check_params(s.host.c_str(), o.job_id);
  if (!p) {
    emit({{"op", "network_check"},
          {"ok", false},
          {"step", "new_network_check_params"},
          {"error", "the parameters were refused"}});
    return 1;
  }
  // Short waits: a check reports reachability, it does not wait for a peer to come back.
  network_check_set_retry_info(p, 100, 1000, 2.0f, 5, 10);
  for (const auto& [url, type] : o.targets) network_check_add_target_store_url(p, url.c_str(), type.c_str());
  Value nv = e.call([&](uint64_t r) { new_network_check(r, e.d(), p); });
  free_network_check_params(p);
  if (nv.err_ptr || !nv.network_check_ptr) {
    json j = failure(nv.err_ptr);
    j.update({{"op", "network_check"}, {"step", "new_network_check"}});
    emit(j);
    return 1;
  }
  NetworkCheck* nc = nv.network_check_ptr;
  int rc = 0;
  Value meta = e.call([&](uint64_t r) { network_check_meta(r, e.d(), nc); });
  json control{{"op", "network_check"}, {"target", "control"}, {"url", s.host}};
  if (meta.err_ptr) {
    control.update(failure(meta.err_ptr));
  } else if (meta.connectivity_ptr && meta.connectivity_ptr->err) {
    control.update(failure(meta.connectivity_ptr->err));
    meta.connectivity_ptr->err = nullptr;
  } else {
    control["ok"] = true;
  }
  if (meta.connectivity_ptr) free_connectivity_info(meta.connectivity_ptr);
  if (!control["ok"].get<bool>()) rc = 1;
  emit(control);
  Value data = e.call([&](uint64_t r) { network_check_data(r, e.d(), nc); });
  if (data.err_ptr) {
    json j = failure(data.err_ptr);
    j.update({{"op", "network_check"}, {"target", "data"}});
    emit(j);
    rc = 1;
  } else {
    const auto& items = data.target_store_results.items;
    for (uint64_t i = 0; i < items.len; ++i) {
      const TargetStoreConnectivityInfo& t = items.ptr[i];
      json j{{"op", "network_check"},
             {"target", "data"},
             {"url", text_of(t.url)},
             {"store_type", text_of(t.store_type)}};
      if (t.err) {
        j.update({{"ok", false}, {"code", t.err->code}, {"error", text_of(t.err->msg)}});
        rc = 1;
      } else {
        j["ok"] = true;
      }
      emit(j);
    }
    if (items.ptr) free_target_store_results(data.target_store_results);
  }
  close_network_check(nc);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options o = parse(argc, argv);
    SessionInfo s = read_session(o.session_file);
    if (!o.log_dir.empty()) {
      ErrInfo* le = init_logger("info", false,
                                get_file_logger(o.log_dir.c_str(), "engine", "velmar-drive.log", get_daily_rolling()));
      if (le) free_err_info(le);
    }
    const bool needs_snapshot = o.command == "read" || o.command == "cached-read" || o.command == "expunge";
    if (needs_snapshot && o.snapshot.empty()) throw Usage(o.command + " needs --snapshot");
    if (o.command == "read") return cmd_read(o, s);
    if (o.command == "cached-read") return cmd_cached_read(o, s);
    if (o.command == "expunge") return cmd_expunge(o, s);
    if (o.command == "network-check") return cmd_network_check(o, s);
    throw Usage("unknown command " + o.command);
  } catch (const Usage& u) {
    std::cerr << "velmar-drive: " << u.what() << "\n"
              << "usage: velmar-drive read|cached-read|expunge|network-check --session FILE [options] [PATH...]\n";
    return 2;
  } catch (const std::exception& ex) {
    emit({{"op", "driver"}, {"ok", false}, {"error", ex.what()}});
    return 1;
  }
}
