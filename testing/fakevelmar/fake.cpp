// The fake libvelmar: the exports of velmar.h answered from scripts, with a call
// journal and an ownership ledger. The dispatcher exports are written here; the
// rest come from gen_stubs.py and go through detail::Call.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "control.h"
#include "fake_model.h"

namespace fakevelmar {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  std::string kind;
  std::string creator;
  bool live = true;
  std::string released_by;
  void (*destroy)(const void*) = nullptr;
  bool is_obj = false;                // storage is a detail::Obj (builders' objects, handles)
  const Backup* mem_owner = nullptr;  // alloc_mem buffers give their size back here
  uint64_t mem_size = 0;
};

struct Pending {
  uint64_t order = 0;
  Value v{};
  Clock::time_point ready;
  bool held = false;
  bool token_wait = false;  // a get_auth_token waiting for a request
  const Backup* mem_backup = nullptr;
  uint64_t mem_size = 0;
  std::vector<const void*> created;
};

struct DispState {
  size_t cap = 0;
  std::deque<Value> queue;
  std::list<Pending> pending;
  std::deque<Pending> outbox;  // shuffled completions, in their drawn order
  bool shut = false;
  bool stop = false;
  uint64_t delivered_untaken = 0;  // rendezvous of a capacity-0 queue
  std::thread worker;
};

struct MemState {
  uint64_t used = 0;
  uint64_t limit = 0;  // 0: no limit
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Script> by_export;
  std::map<uint64_t, Script> by_reqid;
  size_t shuffle_batch = 0;
  std::mt19937_64 rng;
  int fail_get = 0;
  std::vector<JournalEntry> journal;
  uint64_t seq = 0;
  uint64_t order = 0;
  std::unordered_map<const void*, Entry> ledger;
  OnMisuse mode = OnMisuse::Abort;
  std::vector<std::string> reports;
  std::map<const Dispatcher*, std::unique_ptr<DispState>> disps;
  std::map<const Backup*, MemState> mem;
};

State& st() {
  static State* s = new State();  // never destroyed: worker threads may outlive exit handlers
  return *s;
}

thread_local uint64_t t_seq = 0;

// The backup-session model. Its side tables are keyed by the fake's own
// objects and forgotten when an object of the same address is handed out.
struct Store {
  std::deque<std::string> texts;
  std::vector<Attr> attrs;
  std::vector<CProbeDedupedSyncMethodEntry> probe;
  std::vector<Buffer> bufs;
  std::deque<std::vector<QnObjAttr>> attr_lists;
  std::vector<QnObj> objs;
  std::deque<std::vector<ChunkObj>> chunk_lists;
  std::deque<std::vector<FetchComponentInfo>> comp_lists;
  std::vector<FileDistributionElement> dist;
  std::vector<TargetStoreConnectivityInfo> targets;
  std::deque<ErrInfo> errs;
  uint8_t marker = 0;  // a non-null address for an empty path
  Buffer text(std::string t) {
    texts.push_back(std::move(t));
    auto& b = texts.back();
    if (b.empty()) return Buffer{nullptr, 0, 0, 1};
    return Buffer{reinterpret_cast<uint8_t*>(b.data()), b.size(), b.size(), 1};
  }
};

struct Model {
  SnapshotScript start;
  CommitScript commit;
  std::vector<CommitRecord> commits;
  std::map<std::string, std::string> cset;
  std::map<std::string, std::string> snapshot;
  size_t cset_page = 0;
  std::map<const void*, std::vector<std::string>> str_vecs;                  // Vec_String texts
  std::map<const void*, std::map<std::string, std::string>> byte_maps;       // HashMap_String__Vec_u8
  std::map<const void*, std::map<std::string, std::string>> attr_maps;       // HashMap_String__AttrValue
  std::map<const void*, EVP_MD_CTX*> cks;                                    // ChecksumObj
  std::map<const void*, FileIntake> open_files;                              // BackupFile
  std::vector<FileIntake> files;                                             // in start order
  std::map<const void*, size_t> file_index;
  std::vector<BlobRecord> blobs;
  std::set<const void*> started;                                             // Backup with a start_backup answer
  std::map<const void*, std::unique_ptr<Store>> stores;                      // records handed out
  ::BackupStats stats{};
  std::vector<std::pair<std::string, uint64_t>> probe;
  std::vector<std::string> ifaces;
  uint64_t max_small_attr = 0;
  std::vector<ListedObject> listing;
  std::map<std::string, HCRebuildAnswer> hc_rebuild;  // rebuild_file_hc by path
  std::map<std::string, HCRebuildAnswer> hc_names;    // get_hcache_file_name by path
  std::map<std::pair<std::string, std::string>, EngineError> path_errors;  // (export, path)
  bool window_expired = false;
  std::optional<SyncMethodRule> sync_rule;
  std::map<std::string, std::string> sync_by_path;
  std::map<const void*, uint64_t> stat_sizes;  // FileStatInput -> size
  // Read side.
  std::shared_ptr<RestoreNode> tree;
  struct Cursor {
    const RestoreNode* node = nullptr;
    size_t child = 0, block = 0, attr = 0;
    uint64_t offset = 0;
  };
  std::map<const void*, Cursor> cursors;  // ObjCtx
  std::map<const void*, std::string> obj_paths;  // ObjCtx -> path
  std::map<const void*, uint64_t> block_charge;  // BlockBuffer -> bytes
  RestoreLedger rledger;
  EstimateScript estimate;
  std::optional<ObjectRecord> lookup;
  std::vector<ObjectRecord> stream;
  size_t stream_pos = 0;
  ::ReadStats read_stats{};
  std::map<std::string, EngineError> failed_targets;
  std::optional<EngineError> failed_meta;
  std::map<const void*, std::vector<std::pair<std::string, std::string>>> targets;  // params or check -> targets
  std::deque<TokenRequest> tokens;
  bool token_queue = false;  // off: get_auth_token answers at once with an empty request
  bool tokens_closed = false;
  std::vector<std::pair<DispState*, uint64_t>> token_waiters;  // (dispatcher, pending order)
  std::vector<TokenAnswer> answers;
  int tokens_taken = 0;
  std::string ckpt_path;  // of the last new_restore_params
  int64_t ckpt_mode = 0;  // of the parameters init_restore took last
  std::map<const void*, std::pair<std::string, int64_t>> restores;  // Restore -> (path, mode)
};

Model& model() {
  static Model* m = new Model();  // never destroyed, as st()
  return *m;
}

void forget_locked(const void* p) {
  Model& m = model();
  m.str_vecs.erase(p);
  m.byte_maps.erase(p);
  m.attr_maps.erase(p);
  m.started.erase(p);
  m.open_files.erase(p);
  m.stat_sizes.erase(p);
  if (auto it = m.cks.find(p); it != m.cks.end()) {
    EVP_MD_CTX_free(it->second);
    m.cks.erase(it);
  }
}

void destroy_store(const void* key) { model().stores.erase(key); }

// What releases each kind the fake hands out. Kinds not listed are taken over
// by any call that is given them past their builder's own position.
const std::map<std::string, std::set<std::string>>& release_table() {
  static const std::map<std::string, std::set<std::string>> t = {
      {"Dispatcher", {"close_dispatcher"}},
      {"Backup", {"close_backup"}},
      {"BackupFile", {"close_backup_file"}},
      {"BackupContainer", {"free_container"}},
      {"Read", {"close_read"}},
      {"Restore", {"close_restore"}},
      {"CachedRead", {"close_cached_read"}},
      {"Expunge", {"close_expunge"}},
      {"NetworkCheck", {"close_network_check"}},
      {"ObjCtx", {"done_object"}},
      {"ComponentCtx", {"free_component_handle"}},
      {"ObjectReceiver", {"free_object_receiver"}},
      {"ChecksumObj", {"finish_checksum_obj"}},
      {"ProxyAuthHandler", {"free_proxy_auth_handler"}},
      {"ErrInfo", {"free_err_info"}},
      {"StartSnapInfo", {"free_start_snapshot_info"}},
      {"CommitSnapInfo", {"free_commit_snapshot_info"}},
      {"BackupStats", {"free_backup_stats"}},
      {"BackupState", {"free_backup_state"}},
      {"CacheStatus", {"free_kwstatus"}},
      {"ObjVec_CProbeDedupedSyncMethodEntry", {"free_probe_deduped_sync_method_map"}},
      {"ObjVec_Buffer", {"free_inuse_interfaces_stats"}},
      {"NWInterfaceInfo", {"free_nw_interface_info"}},
      {"ReadStats", {"free_read_stats"}},
      {"CachedReadStats", {"free_cached_read_stats"}},
      {"ConnectivityInfo", {"free_connectivity_info"}},
      {"ComponentInfo", {"free_component_info"}},
      {"AttributesInfo", {"done_attribute"}},
      {"BlockInfo", {"checkpoint_block", "checkpoint_component_block"}},
      {"ObjectInfo", {"done_object"}},
      {"BackupParams", {"free_backup_params"}},
      {"ReadParams", {"free_read_params"}},
      {"ExpungeParams", {"free_expunge_params"}},
      {"NetworkCheckParams", {"free_network_check_params"}},
      {"ContainerStat", {"container_commit", "free_container_stat"}},
      {"RollingType", {"get_file_logger"}},
      {"LoggerType", {"init_logger"}},
      {"Session", {"new_backup_params", "new_read_params", "new_expunge_params"}},
      {"RestoreParams", {"init_restore"}},
      {"CacheParams", {"init_cache"}},
      {"CProxyAuthToken", {"set_auth_token"}},
      {"AllocBuffer", {"file_write", "backup_blob", "free_mem", "container_write_component_blob"}},
      {"Buffer", {"free_buffer", "file_write", "backup_blob", "free_mem",
                  "container_write_component_blob", "add_vec_in_string_vec_map", "add_attribute_in_map",
                  "add_attribute_filter_to_vec", "new_file_stat"}},
      {"BlockBuffer", {"free_block_mem", "free_component_block_mem"}},
  };
  return t;
}

// Pointers that an export accepts as NULL (everything else is checked).
bool may_be_null(const std::string& call, const std::string& arg) {
  static const std::set<std::string> allowed = {
      "multi_snapshots_fetch_v2.path_range", "multi_snapshots_fetch_v2.filters",
      "add_filter_to_multi_snap_fetch_v2_req.attr_filters_ptr"};
  return call.rfind("free_", 0) == 0 || allowed.count(call + "." + arg) != 0;
}

bool is_path_arg(const std::string& n) {
  return n.find("path") != std::string::npos || n == "hc_root_dir" || n == "work_dir";
}

bool is_release_call(const std::string& call) {
  if (call.rfind("free_", 0) == 0 || call.rfind("close_", 0) == 0) return true;
  for (const auto& [kind, calls] : release_table())
    if (calls.count(call)) return true;
  return false;
}

bool valid_utf8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string quoted(const char* s) {
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < 0x20 || *p >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", *p);
      out += b;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out + "\"";
}

std::string hex(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

// Under st().mu.
void misuse(State& s, const std::string& text) {
  if (s.mode == OnMisuse::Abort) die("fakevelmar: " + text);
  s.reports.push_back(text);
}

void journal_locked(State& s, const std::string& name, std::string args) {
  JournalEntry e;
  e.seq = ++s.seq;
  e.thread_seq = ++t_seq;
  e.thread = std::this_thread::get_id();
  e.export_name = name;
  e.args = std::move(args);
  s.journal.push_back(std::move(e));
}

void add_entry_locked(State& s, const void* p, const char* kind, const std::string& creator,
                      void (*destroy)(const void*), bool is_obj = false) {
  forget_locked(p);
  Entry e;
  e.is_obj = is_obj;
  e.kind = kind;
  e.creator = creator;
  e.destroy = destroy;
  s.ledger[p] = std::move(e);
}

void release_locked(State& s, const void* p, Entry& e, const std::string& call) {
  e.live = false;
  e.released_by = call;
  if (e.mem_owner) {
    auto& m = s.mem[e.mem_owner];
    m.used -= std::min(m.used, e.mem_size);
  }
  if (e.destroy) e.destroy(p);
  s.cv.notify_all();
}

void destroy_bytes(const void* p) { delete[] static_cast<const uint8_t*>(p); }

Buffer new_bytes_locked(State& s, std::string_view bytes, const char* kind, const std::string& creator,
                        uint64_t cap = 0) {
  cap = std::max<uint64_t>(cap, bytes.size());
  if (cap == 0) return Buffer{nullptr, 0, 0, 1};
  auto* p = new uint8_t[cap]();
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  add_entry_locked(s, p, kind, creator, destroy_bytes);
  return Buffer{p, bytes.size(), cap, 1};
}

// Text bytes owned by the record that holds them (released with it).
Buffer new_text_raw(const std::string& t) {
  if (t.empty()) return Buffer{nullptr, 0, 0, 1};
  auto* p = new uint8_t[t.size()];
  std::memcpy(p, t.data(), t.size());
  return Buffer{p, t.size(), t.size(), 1};
}

ErrInfo* new_err_locked(State& s, const EngineError& e, const std::string& creator) {
  auto* r = new ErrInfo{};
  r->code = e.code;
  std::string msg = "Error { kind: " + e.message + ", abort_hint: " + (e.abort_hint ? "true" : "false") + " }";
  r->msg = new_bytes_locked(s, msg, "ErrInfo.msg", creator);
  r->abort_hint = e.abort_hint;
  add_entry_locked(s, r, "ErrInfo", creator, [](const void* q) {
    auto* ei = static_cast<const ErrInfo*>(q);
    auto& ledger = st().ledger;  // the text goes with its record
    if (auto it = ledger.find(ei->msg.ptr); it != ledger.end() && it->second.live) {
      it->second.live = false;
      it->second.released_by = "free_err_info";
      delete[] ei->msg.ptr;
    }
    delete ei;
  });
  return r;
}

template <class T>
T* new_handle_locked(State& s, const char* kind, const std::string& creator, std::vector<const void*>& created) {
  T* h;
  if constexpr (std::is_base_of_v<Obj, T>) h = new T();
  else h = new T{};
  add_entry_locked(s, h, kind, creator, [](const void* q) { delete static_cast<const T*>(q); },
                   std::is_base_of_v<Obj, T>);
  created.push_back(h);
  return h;
}

const Script* script_for_locked(State& s, const std::string& name, uint64_t reqid, bool has_reqid) {
  if (has_reqid)
    if (auto it = s.by_reqid.find(reqid); it != s.by_reqid.end()) return &it->second;
  if (auto it = s.by_export.find(name); it != s.by_export.end()) return &it->second;
  return nullptr;
}

// A start-snapshot record with the scripted texts; the texts go with it.
StartSnapInfo* new_snap_locked(State& s, const std::string& creator, std::vector<const void*>& created) {
  const SnapshotScript& sc = model().start;
  auto* r = new StartSnapInfo{};
  r->snap_id = new_text_raw(sc.snap_id);
  r->checksum_algo = new_text_raw(sc.checksum_algo);
  r->resync_mode = new_text_raw(sc.resync_mode);
  r->resync_stage = new_text_raw(sc.resync_stage);
  r->cache_resync = sc.cache_resync;
  add_entry_locked(s, r, "StartSnapInfo", creator, [](const void* q) {
    auto* p = static_cast<const StartSnapInfo*>(q);
    for (const Buffer* b : {&p->snap_id, &p->checksum_algo, &p->resync_mode, &p->resync_stage}) delete[] b->ptr;
    delete p;
  });
  created.push_back(r);
  return r;
}

CommitSnapInfo* new_commit_locked(State& s, const std::string& creator, std::vector<const void*>& created) {
  auto* r = new CommitSnapInfo{};
  r->snap_id = new_text_raw(model().commit.snap_id);
  r->name = new_text_raw(model().commit.name);
  add_entry_locked(s, r, "CommitSnapInfo", creator, [](const void* q) {
    auto* p = static_cast<const CommitSnapInfo*>(q);
    delete[] p->snap_id.ptr;
    delete[] p->name.ptr;
    delete p;
  });
  created.push_back(r);
  return r;
}

void record_commit_locked(const std::vector<Arg>& args) {
  Model& m = model();
  CommitRecord r;
  for (const auto& a : args) {
    if (a.name == "custom_ts") r.custom_ts = a.num;
    if (a.name == "utc_off") r.utc_offset = a.num;
    if (a.name == "tags_ptr")
      if (auto it = m.str_vecs.find(a.p); it != m.str_vecs.end()) {
        r.tags = std::move(it->second);
        m.str_vecs.erase(it);
      }
    if (a.name == "event_attr_map_ptr")
      if (auto it = m.byte_maps.find(a.p); it != m.byte_maps.end()) {
        r.event_attrs = std::move(it->second);
        m.byte_maps.erase(it);
      }
  }
  m.commits.push_back(std::move(r));
}

// One page of the asked change-set attributes that exist; the token is the
// index of the next asked name.
PaginatedAttrVec cset_page_locked(State& s, const std::string& creator, std::vector<const void*>& created,
                                  const std::vector<Arg>& args) {
  Model& m = model();
  std::vector<std::string> names;
  size_t from = 0;
  for (const auto& a : args) {
    if (a.name == "attrlist_ptr")
      if (auto it = m.str_vecs.find(a.p); it != m.str_vecs.end()) {
        names = std::move(it->second);
        m.str_vecs.erase(it);
      }
    if (a.name == "next_page_token" && a.p && *static_cast<const char*>(a.p))
      from = std::strtoull(static_cast<const char*>(a.p), nullptr, 10);
  }
  auto store = std::make_unique<Store>();
  size_t i = from;
  for (; i < names.size() && (m.cset_page == 0 || store->attrs.size() < m.cset_page); ++i) {
    auto it = m.cset.find(names[i]);
    if (it == m.cset.end()) continue;
    Attr a{};
    a.name = store->text(it->first);
    a.value = store->text(it->second);
    store->attrs.push_back(a);
  }
  PaginatedAttrVec page{};
  if (i < names.size()) page.next_page_token = store->text(std::to_string(i));
  if (!store->attrs.empty()) {
    page.elements.ptr = store->attrs.data();
    page.elements.len = page.elements.cap = store->attrs.size();
  }
  const void* key = page.elements.ptr ? static_cast<const void*>(page.elements.ptr) : page.next_page_token.ptr;
  if (key) {
    m.stores[key] = std::move(store);
    add_entry_locked(s, key, "PaginatedAttrVec", creator, destroy_store);
    created.push_back(key);
  }
  return page;
}

// The scripted listing as one page of object records.
QnObjVec listing_page_locked(State& s, const std::string& creator, std::vector<const void*>& created) {
  Model& m = model();
  QnObjVec page{};
  if (m.listing.empty()) return page;
  auto store = std::make_unique<Store>();
  for (const auto& o : m.listing) {
    QnObj q{};
    q.path = store->text(o.path);
    auto& attrs = store->attr_lists.emplace_back();
    for (const auto& [k, v] : o.attrs) attrs.push_back({store->text(k), store->text(v)});
    if (!attrs.empty()) {
      q.attrs.ptr = attrs.data();
      q.attrs.len = q.attrs.cap = attrs.size();
    }
    q.success = true;
    store->objs.push_back(q);
  }
  page.elements.ptr = store->objs.data();
  page.elements.len = page.elements.cap = store->objs.size();
  const void* key = page.elements.ptr;
  m.stores[key] = std::move(store);
  add_entry_locked(s, key, "QnObjVec", creator, destroy_store);
  created.push_back(key);
  return page;
}


// ---------------------------------------------------------------------------
// Read-side records

// One object record in a store of its own, keyed by its path buffer (never null).
QnObj object_record_locked(State& s, const ObjectRecord& o, bool done, const std::string& creator,
                           std::vector<const void*>& created) {
  Model& m = model();
  auto store = std::make_unique<Store>();
  QnObj q{};
  q.path = store->text(o.path);
  if (q.path.ptr == nullptr) q.path = Buffer{&store->marker, 0, 1, 1};
  q.qn_obj_stat.sync_method = store->text(o.sync_method);
  q.qn_obj_stat.size = o.size;
  q.qn_obj_stat.mtime = o.mtime;
  q.qn_obj_stat.stat_attr = store->text(o.stat_attr);
  q.err_obj.err_code = store->text(o.err_code);
  auto& attrs = store->attr_lists.emplace_back();
  for (const auto& [k, v] : o.attrs) attrs.push_back({store->text(k), store->text(v)});
  if (!attrs.empty()) q.attrs = {attrs.data(), attrs.size(), attrs.size()};
  auto& comps = store->comp_lists.emplace_back();
  for (const auto& [id, chunks] : o.components) {
    FetchComponentInfo f{};
    f.id = store->text(id);
    auto& cl = store->chunk_lists.emplace_back();
    for (const auto& b : chunks) {
      ChunkObj c{};
      c.block_id = store->text(b);
      c.success = true;
      cl.push_back(c);
    }
    if (!cl.empty()) f.chunks = {cl.data(), cl.size(), cl.size()};
    comps.push_back(f);
  }
  if (!comps.empty()) q.components = {comps.data(), comps.size(), comps.size()};
  q.blob_checksum = store->text(o.blob_checksum);
  q.uncommitted = o.uncommitted;
  q.done = done;
  q.success = true;
  const void* key = q.path.ptr;
  m.stores[key] = std::move(store);
  add_entry_locked(s, key, "QnObjRecord", creator, destroy_store);
  created.push_back(key);
  return q;
}

void destroy_oinfo(const void* q) {
  auto* p = static_cast<const ObjectInfo*>(q);
  delete[] p->path.ptr;
  delete[] p->qn_obj_stat.sync_method.ptr;
  delete[] p->qn_obj_stat.stat_attr.ptr;
  delete[] p->err_obj.err_msg.ptr;
  delete[] p->err_obj.err_code.ptr;
  delete p;
}

// A tree object: its handle (with a cursor) and its information record.
void tree_object_locked(State& s, const RestoreNode& n, const std::string& creator, Value& v,
                        std::vector<const void*>& created) {
  Model& m = model();
  v.obj_ptr = new_handle_locked<ObjCtx>(s, "ObjCtx", creator, created);
  m.cursors[v.obj_ptr] = Model::Cursor{&n};
  m.obj_paths[v.obj_ptr] = n.path;
  auto* oi = new ObjectInfo{};
  oi->path = new_text_raw(n.path);
  oi->resume = n.resume;
  oi->dummy = n.dummy;
  oi->qn_obj_stat.sync_method =
      new_text_raw(!n.sync_method.empty() ? n.sync_method : n.folder ? "Folder" : "FileBlock");
  oi->qn_obj_stat.stat_attr = new_text_raw(n.stat_attr);
  oi->qn_obj_stat.mtime = n.mtime;
  uint64_t size = 0;
  for (const auto& b : n.blocks) size += b.size();
  oi->qn_obj_stat.size = size;
  if (!n.error.empty()) {
    oi->err_obj.err_code = new_text_raw("100001");
    oi->err_obj.err_msg = new_text_raw(n.error);
  }
  add_entry_locked(s, oi, "ObjectInfo", creator, destroy_oinfo);
  created.push_back(oi);
  v.oinfo_ptr = oi;
}

void destroy_binfo(const void* q) {
  auto* p = static_cast<const BlockInfo*>(q);
  delete[] p->path.ptr;
  delete[] p->block_type.ptr;
  delete p;
}

void destroy_attrinfo(const void* q) {
  auto* p = static_cast<const AttributesInfo*>(q);
  delete[] p->path.ptr;
  delete[] p->attr_id.ptr;
  delete[] p->attr_buf.ptr;
  delete p;
}

// The next step of a tree walk; false when the object has no more of it.
bool tree_step_locked(State& s, const std::string& name, Pending& pd, const void* obj) {
  Model& m = model();
  auto it = m.cursors.find(obj);
  if (it == m.cursors.end()) return false;
  auto& c = it->second;
  const RestoreNode& n = *c.node;
  if (name == "get_next_obj") {
    if (c.child < n.children.size()) tree_object_locked(s, n.children[c.child++], name, pd.v, pd.created);
  } else if (name == "get_next_block") {
    if (c.block < n.blocks.size()) {
      const std::string& bytes = n.blocks[c.block++];
      auto* b = new BlockInfo{};
      b->offset = c.offset;
      b->len = bytes.size();
      b->path = new_text_raw(n.path);
      b->block_type = new_text_raw(bytes.empty() ? "Zero" : "Block");
      c.offset += bytes.size();
      add_entry_locked(s, b, "BlockInfo", name, destroy_binfo);
      pd.created.push_back(b);
      pd.v.binfo_ptr = b;
      pd.v.buf = new_bytes_locked(s, bytes, "BlockBuffer", name, 1);  // a zero-length block still has its buffer
      if (pd.v.buf.ptr) {
        pd.created.push_back(pd.v.buf.ptr);
        m.block_charge[pd.v.buf.ptr] = bytes.size();
        m.rledger.block_bytes_charged += bytes.size();
      }
      ++m.rledger.blocks_handed_out;
    }
  } else if (name == "get_next_attr") {
    if (c.attr < n.attrs.size()) {
      const auto& [k, val] = n.attrs[c.attr++];
      auto* a = new AttributesInfo{};
      a->path = new_text_raw(n.path);
      a->attr_id = new_text_raw(k);
      a->attr_buf = new_text_raw(val);
      add_entry_locked(s, a, "AttributesInfo", name, destroy_attrinfo);
      pd.created.push_back(a);
      pd.v.attrinfo_ptr = a;
    }
  }
  return true;
}

TargetStoreConnectivityInfoVec target_results_locked(State& s, const void* check, const std::string& creator,
                                                     std::vector<const void*>& created) {
  Model& m = model();
  TargetStoreConnectivityInfoVec out{};
  auto it = m.targets.find(check);
  if (it == m.targets.end() || it->second.empty()) return out;
  auto store = std::make_unique<Store>();
  for (const auto& [url, type] : it->second) {
    TargetStoreConnectivityInfo t{};
    t.url = store->text(url);
    t.store_type = store->text(type);
    if (auto f = m.failed_targets.find(url); f != m.failed_targets.end()) {
      auto& e = store->errs.emplace_back();
      e.code = f->second.code;
      e.msg = store->text(f->second.message);
      e.abort_hint = f->second.abort_hint;
      t.err = &e;
    }
    store->targets.push_back(t);
  }
  out.items = {store->targets.data(), store->targets.size(), store->targets.size()};
  const void* key = out.items.ptr;
  m.stores[key] = std::move(store);
  add_entry_locked(s, key, "TargetStoreResults", creator, destroy_store);
  created.push_back(key);
  return out;
}

CProxyAuthToken* new_token_locked(State& s, const TokenRequest& r, std::vector<const void*>& created) {
  auto* t = new CProxyAuthToken{};
  t->tokentype = new_text_raw(r.type);
  t->challenge = new_text_raw(r.challenge);
  t->cookie = new_text_raw(r.cookie);
  t->address = new_text_raw(r.address);
  add_entry_locked(s, t, "CProxyAuthToken", "get_auth_token", [](const void* q) {
    auto* p = static_cast<const CProxyAuthToken*>(q);
    for (const Buffer* b : {&p->tokentype, &p->challenge, &p->cookie, &p->address}) delete[] b->ptr;
    delete p;
  });
  created.push_back(t);
  ++model().tokens_taken;
  return t;
}

// Answers every waiting get_auth_token (of one dispatcher, or all) with the
// dropped channel, and closes the queue.
void close_tokens_locked(State& s, const DispState* only) {
  Model& m = model();
  if (!only) m.tokens_closed = true;
  std::vector<std::pair<DispState*, uint64_t>> keep;
  for (auto [ds, order] : m.token_waiters) {
    if (only && ds != only) {
      keep.emplace_back(ds, order);
      continue;
    }
    for (auto& p : ds->pending)
      if (p.order == order) {
        p.v.err_ptr = new_err_locked(s, {100001, "ProxyAuthToken Channel dropped.", false}, "get_auth_token");
        p.created.push_back(p.v.err_ptr);
        p.held = false;
      }
  }
  m.token_waiters = std::move(keep);
  s.cv.notify_all();
}

// Fills the default answer of a queued export: a fresh handle or record where
// the export gives one.
void default_answer_locked(State& s, const std::string& name, Pending& pd, const std::vector<Arg>& args) {
  auto& v = pd.v;
  auto& c = pd.created;
  auto arg_ptr = [&](const char* n) -> const void* {
    for (const auto& a : args)
      if (a.name == n) return a.p;
    return nullptr;
  };
  if (name == "new_backup") {
    v.backup_ptr = new_handle_locked<Backup>(s, "Backup", name, c);
    if (auto* bp = static_cast<const BackupParams*>(arg_ptr("params_ptr"))) {
      v.backup_ptr->props = bp->props;
      if (auto it = bp->props.find("mem_limit"); it != bp->props.end())
        s.mem[v.backup_ptr].limit = static_cast<uint64_t>(it->second) << 20;  // MiB, as the engine
    }
  } else if (name == "start_backup") {
    v.start_snap_ptr = new_snap_locked(s, name, c);
    model().started.insert(arg_ptr("bkp_ptr"));
  } else if (name == "commit_backup") {
    v.commit_snap_ptr = new_commit_locked(s, name, c);
    record_commit_locked(args);
  } else if (name == "start_file") {
    v.file_ptr = new_handle_locked<BackupFile>(s, "BackupFile", name, c);
    FileIntake f;
    for (const auto& a : args) {
      if (a.name == "path") f.path = static_cast<const char*>(a.p);
      if (a.name == "sync_method") f.sync_method = static_cast<const char*>(a.p);
    }
    model().open_files[v.file_ptr] = std::move(f);
  } else if (name == "commit_file") {
    if (auto it = model().open_files.find(arg_ptr("file_ptr")); it != model().open_files.end())
      it->second.committed = true;
  } else if (name == "close_backup_file") {
    Model& m = model();
    if (auto it = m.open_files.find(arg_ptr("file_ptr")); it != m.open_files.end()) {
      it->second.closed = true;
      m.files.push_back(std::move(it->second));
      m.open_files.erase(it);
    }
  } else if (name == "set_cset_attr" || name == "set_snapshot_attr") {
    Model& m = model();
    auto& into = name == "set_cset_attr" ? m.cset : m.snapshot;
    if (auto it = m.byte_maps.find(arg_ptr("attr_map_ptr")); it != m.byte_maps.end()) {
      for (auto& [k, val] : it->second) into[k] = val;
      m.byte_maps.erase(it);
    }
  } else if (name == "backup_fetch_qn_objects_with_attrs" || name == "read_fetch_qn_objects_with_attrs") {
    v.qn_obj_vec_ptr = listing_page_locked(s, name, c);
  } else if (name == "get_cset_attr") {
    v.paginated_attr_vec = cset_page_locked(s, name, c, args);
  } else if (name == "update_checksum_buf") {
    for (const auto& a : args)
      if (a.name == "size") v.updated_cksumbuf_len = static_cast<uint64_t>(a.num);
  } else if (name == "finish_checksum_obj") {
    Model& m = model();
    if (auto it = m.cks.find(arg_ptr("chkobj")); it != m.cks.end()) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      EVP_DigestFinal_ex(it->second, md, &n);
      EVP_MD_CTX_free(it->second);
      m.cks.erase(it);
      v.buf = new_bytes_locked(s, std::string_view(reinterpret_cast<const char*>(md), n), "Buffer", name);
      if (v.buf.ptr) c.push_back(v.buf.ptr);
    }
  } else if (name == "rebuild_file_hc" || name == "get_hcache_file_name") {
    std::string path;
    for (const auto& a : args)
      if (a.name == "path") path = static_cast<const char*>(a.p);
    auto& answers = name == "rebuild_file_hc" ? model().hc_rebuild : model().hc_names;
    if (auto it = answers.find(path); it != answers.end()) {
      if (it->second.error) {
        v.err_ptr = new_err_locked(s, *it->second.error, name);
        c.push_back(v.err_ptr);
      } else {
        v.buf = new_bytes_locked(s, it->second.hc_file, "Buffer", name);
        if (v.buf.ptr) c.push_back(v.buf.ptr);
      }
    }
  } else if (name == "start_container") {
    v.container_ptr = new_handle_locked<BackupContainer>(s, "BackupContainer", name, c);
  } else if (name == "alloc_mem") {
    int64_t size = 0;
    for (const auto& a : args)
      if (a.name == "mem_size") size = a.num;
    // As the engine does, a zero-size request gets the empty buffer: no memory, capacity 0.
    v.buf = new_bytes_locked(s, {}, "AllocBuffer", name, static_cast<uint64_t>(std::max<int64_t>(size, 0)));
    v.buf.len = static_cast<uint64_t>(std::max<int64_t>(size, 0));
    if (v.buf.ptr != nullptr) {
      c.push_back(v.buf.ptr);
      pd.mem_backup = static_cast<const Backup*>(arg_ptr("bkp_ptr"));
      pd.mem_size = v.buf.cap;
      auto& e = s.ledger[v.buf.ptr];
      e.mem_owner = pd.mem_backup;
      e.mem_size = pd.mem_size;
    }
  } else if (name == "new_read") {
    v.read_ptr = new_handle_locked<Read>(s, "Read", name, c);
  } else if (name == "init_restore") {
    v.restore_ptr = new_handle_locked<Restore>(s, "Restore", name, c);
    model().restores[v.restore_ptr] = {model().ckpt_path, model().ckpt_mode};
  } else if (name == "get_restore_checkpoint_file_name") {
    // The engine names no file when the checkpoint mode is none (3).
    if (auto it = model().restores.find(arg_ptr("rst_ptr")); it != model().restores.end() && it->second.second != 3) {
      v.buf = new_bytes_locked(s, it->second.first, "Buffer", name);
      if (v.buf.ptr) c.push_back(v.buf.ptr);
    }
  } else if (name == "init_cache") {
    v.cached_read_ptr = new_handle_locked<CachedRead>(s, "CachedRead", name, c);
  } else if (name == "new_expunge") {
    v.expunge_ptr = new_handle_locked<Expunge>(s, "Expunge", name, c);
  } else if (name == "new_network_check") {
    v.network_check_ptr = new_handle_locked<NetworkCheck>(s, "NetworkCheck", name, c);
    if (auto it = model().targets.find(arg_ptr("params_ptr")); it != model().targets.end()) {
      model().targets[v.network_check_ptr] = std::move(it->second);
      model().targets.erase(it);
    }
  } else if (name == "network_check_meta") {
    auto* ci = new ConnectivityInfo{};
    if (model().failed_meta) {
      const auto& e = *model().failed_meta;
      ci->err = new ErrInfo{};
      ci->err->code = e.code;
      ci->err->msg = new_text_raw(e.message);
      ci->err->abort_hint = e.abort_hint;
    }
    add_entry_locked(s, ci, "ConnectivityInfo", name, [](const void* q) {
      auto* p = static_cast<const ConnectivityInfo*>(q);
      if (p->err) {
        delete[] p->err->msg.ptr;
        delete p->err;
      }
      delete p;
    });
    c.push_back(ci);
    v.connectivity_ptr = ci;
  } else if (name == "get_cached_read_stats") {
    v.cached_read_stats_ptr = new_handle_locked<CachedReadStats>(s, "CachedReadStats", name, c);
  } else if (name == "init_map") {
    v.object_receiver_ptr = new_handle_locked<ObjectReceiver>(s, "ObjectReceiver", name, c);
  } else if (name == "start_restore" && model().tree) {
    tree_object_locked(s, *model().tree, name, v, c);
  } else if ((name == "get_next_obj" || name == "get_next_block" || name == "get_next_attr") &&
             tree_step_locked(s, name, pd, arg_ptr("obj_ptr"))) {
    // walked the scripted tree
  } else if (name == "restore_estimate") {
    const auto& e = model().estimate;
    v.est_ptr.size = e.size;
    v.est_ptr.file_count = e.file_count;
    v.est_ptr.folder_count = e.folder_count;
    if (!e.distribution.empty()) {
      auto store = std::make_unique<Store>();
      for (const auto& d : e.distribution) store->dist.push_back({d[0], d[1], d[2]});
      v.est_ptr.file_distribution = {store->dist.data(), store->dist.size(), store->dist.size()};
      const void* key = store->dist.data();
      model().stores[key] = std::move(store);
      add_entry_locked(s, key, "EstimateDistribution", name, destroy_store);
      c.push_back(key);
    }
  } else if (name == "lookup" && model().lookup) {
    v.qn_obj_ptr = object_record_locked(s, *model().lookup, false, name, c);
  } else if (name == "get_next_list_obj") {
    Model& m = model();
    if (m.stream_pos < m.stream.size()) v.qn_obj_ptr = object_record_locked(s, m.stream[m.stream_pos++], false, name, c);
    else v.qn_obj_ptr = object_record_locked(s, ObjectRecord{}, true, name, c);
  } else if (name == "network_check_data") {
    v.target_store_results = target_results_locked(s, arg_ptr("util_ptr"), name, c);
  } else if (name == "start_restore" || name == "get_next_obj") {
    // One more object of the restore tree; a "bare" script ends the walk.
    v.obj_ptr = new_handle_locked<ObjCtx>(s, "ObjCtx", name, c);
    v.oinfo_ptr = new_handle_locked<ObjectInfo>(s, "ObjectInfo", name, c);
  } else if (name == "get_next_block") {
    v.binfo_ptr = new_handle_locked<BlockInfo>(s, "BlockInfo", name, c);
    v.buf = new_bytes_locked(s, "block", "BlockBuffer", name);
    c.push_back(v.buf.ptr);
    v.binfo_ptr->len = v.buf.len;
  } else if (name == "get_next_attr") {
    v.attrinfo_ptr = new_handle_locked<AttributesInfo>(s, "AttributesInfo", name, c);
  } else if (name == "get_auth_token" && !model().token_queue) {
    v.proxy_auth_token = new_handle_locked<CProxyAuthToken>(s, "CProxyAuthToken", name, c);
  } else if (name == "get_auth_token") {
    Model& m = model();
    if (!m.tokens.empty()) {
      v.proxy_auth_token = new_token_locked(s, m.tokens.front(), c);
      m.tokens.pop_front();
    } else if (m.tokens_closed) {
      v.err_ptr = new_err_locked(s, {100001, "ProxyAuthToken Channel dropped.", false}, name);
      c.push_back(v.err_ptr);
    } else {
      pd.held = true;  // until a request is pushed or the queue closes
      pd.token_wait = true;
    }
  }
}

void apply_fields_locked(State& s, const std::string& name, const Script& sc, Pending& pd) {
  for (const auto& [k, val] : sc.fields) {
    if (k == "buf") {
      pd.v.buf = new_bytes_locked(s, val, "Buffer", name);
      if (pd.v.buf.ptr) pd.created.push_back(pd.v.buf.ptr);
    } else if (k == "updated_cksumbuf_len") {
      pd.v.updated_cksumbuf_len = std::stoull(val);
    } else if (k == "drop_map") {
      pd.v.drop_map = val == "true";
    }
  }
  // A length the engine should never hand out (beyond the capacity, say), to
  // show how the caller treats a broken record.
  if (auto it = sc.fields.find("buf_len"); it != sc.fields.end()) pd.v.buf.len = std::stoull(it->second);
}

// Queues the answer of a queued export. Under st().mu.
void submit_locked(State& s, const std::string& name, const std::vector<Arg>& args) {
  const Dispatcher* d = nullptr;
  uint64_t reqid = 0;
  for (const auto& a : args) {
    if (a.name == "disp_ptr") d = static_cast<const Dispatcher*>(a.p);
    if (a.name == "reqid") reqid = static_cast<uint64_t>(a.num);
  }
  auto it = s.disps.find(d);
  if (it == s.disps.end()) return;  // reported by the ledger already
  DispState& ds = *it->second;
  if (ds.shut)
    die("submit called after shutdown req: IpcRequest { reqid: " + std::to_string(reqid) + ", cmd: " + name + " }");

  Pending pd;
  pd.order = ++s.order;
  pd.v.reqid = reqid;
  pd.ready = Clock::now();
  std::optional<std::string> refused;
  for (const auto& a : args) {
    if (a.kind == ArgKind::Text && !a.text_ok && !refused) refused = a.name;
  }
  const Script* sc = script_for_locked(s, name, reqid, true);
  std::optional<EngineError> engine_err;
  for (const auto& a : args) {
    if (a.name == "path" && a.p) {
      auto& pe = model().path_errors;
      if (auto it = pe.find({name, static_cast<const char*>(a.p)}); it != pe.end()) engine_err = it->second;
    }
    // As the engine: a buffer larger than the whole memory limit can never be
    // charged, so it fails at once instead of waiting for ever.
    if (name == "alloc_mem" && a.name == "mem_size") {
      const Backup* b = nullptr;
      for (const auto& o : args)
        if (o.name == "bkp_ptr") b = static_cast<const Backup*>(o.p);
      uint64_t limit = s.mem[b].limit;
      if (limit != 0 && static_cast<uint64_t>(a.num) > limit)
        engine_err = EngineError{100103, "Block size " + std::to_string(a.num) + " exceeds memory limit " +
                                             std::to_string(limit), false};
    }
  }
  if (engine_err && !refused) {
    pd.v.err_ptr = new_err_locked(s, *engine_err, name);
    pd.created.push_back(pd.v.err_ptr);
  } else if (refused) {
    pd.v.err_ptr = new_err_locked(s, {100035, "UnexpectedInput Error: " + *refused + " is not valid UTF-8", false}, name);
    pd.created.push_back(pd.v.err_ptr);
  } else if (sc && sc->error) {
    pd.v.err_ptr = new_err_locked(s, *sc->error, name);
    pd.created.push_back(pd.v.err_ptr);
  } else {
    if (!sc || !sc->bare) default_answer_locked(s, name, pd, args);
    if (sc) apply_fields_locked(s, name, *sc, pd);
  }
  if (sc) {
    pd.ready += sc->delay;
    pd.held = sc->hold;
  }
  if (pd.token_wait) model().token_waiters.emplace_back(&ds, pd.order);
  ds.pending.push_back(std::move(pd));
  s.cv.notify_all();
}

bool deliverable(State& s, const Pending& p, Clock::time_point now) {
  if (p.held || p.ready > now) return false;
  if (p.mem_backup) {
    auto& m = s.mem[p.mem_backup];
    if (m.limit != 0 && m.used + p.mem_size > m.limit) return false;
  }
  return true;
}

void worker_loop(const Dispatcher* d, DispState* ds) {
  State& s = st();
  std::unique_lock lk(s.mu);
  while (!ds->stop) {
    auto now = Clock::now();
    std::optional<Pending> next;
    if (!ds->outbox.empty()) {
      next = std::move(ds->outbox.front());
      ds->outbox.pop_front();
    } else if (s.shuffle_batch > 1) {
      std::vector<std::list<Pending>::iterator> ready;
      for (auto i = ds->pending.begin(); i != ds->pending.end(); ++i)
        if (deliverable(s, *i, now)) ready.push_back(i);
      if (ready.size() >= s.shuffle_batch) {
        ready.resize(s.shuffle_batch);
        std::vector<Pending> batch;
        for (auto i : ready) batch.push_back(std::move(*i));
        for (auto i : ready) ds->pending.erase(i);
        for (size_t k = batch.size(); k > 1; --k) std::swap(batch[k - 1], batch[s.rng() % k]);
        for (auto& b : batch) ds->outbox.push_back(std::move(b));
        continue;
      }
    } else {
      for (auto i = ds->pending.begin(); i != ds->pending.end(); ++i) {
        if (deliverable(s, *i, now)) {
          next = std::move(*i);
          ds->pending.erase(i);
          break;
        }
      }
    }
    if (!next) {
      auto wake = Clock::time_point::max();
      for (const auto& p : ds->pending)
        if (!p.held && p.ready > now) wake = std::min(wake, p.ready);
      if (wake == Clock::time_point::max()) s.cv.wait(lk);
      else s.cv.wait_until(lk, wake);
      continue;
    }
    if (next->mem_backup) s.mem[next->mem_backup].used += next->mem_size;
    // A full queue holds the completion back; capacity 0 hands over one at a time.
    s.cv.wait(lk, [&] { return ds->stop || (ds->cap == 0 ? ds->queue.empty() : ds->queue.size() < ds->cap); });
    if (ds->stop) break;
    ds->queue.push_back(next->v);
    s.cv.notify_all();
    if (ds->cap == 0) s.cv.wait(lk, [&] { return ds->stop || ds->queue.empty(); });
  }
  (void)d;
}

}  // namespace

void register_entry(const void* p, const char* kind, const std::string& creator, void (*destroy)(const void*),
                    bool is_obj) {
  State& s = st();
  std::lock_guard lk(s.mu);
  add_entry_locked(s, p, kind, creator, destroy, is_obj);
}

void Call::num(const char* n, int64_t v) {
  args_.push_back({n, "int", ArgKind::Num, v, nullptr, {}, true, std::to_string(v)});
}
void Call::real(const char* n, double v) {
  std::ostringstream o;
  o << v;
  args_.push_back({n, "float", ArgKind::Real, 0, nullptr, {}, true, o.str()});
}
void Call::flag(const char* n, bool v) {
  args_.push_back({n, "bool", ArgKind::Flag, v, nullptr, {}, true, v ? "true" : "false"});
}
void Call::text(const char* n, const char* v) {
  Arg a{n, "text", ArgKind::Text, 0, v, {}, true, v ? quoted(v) : "NULL"};
  if (v && !is_path_arg(n)) a.text_ok = valid_utf8(reinterpret_cast<const unsigned char*>(v), std::strlen(v));
  args_.push_back(std::move(a));
}
void Call::raw(const char* n, const void* v) {
  args_.push_back({n, "bytes", ArgKind::Raw, 0, v, {}, true, v ? hex(v) : "NULL"});
}
void Call::buffer(const char* n, const Buffer& b) {
  Arg a{n, "Buffer", ArgKind::Buf, 0, b.ptr, b, true, {}};
  a.shown = "Buffer{len: " + std::to_string(b.len) + ", cap: " + std::to_string(b.cap) + "}";
  args_.push_back(std::move(a));
}
void Call::ptr(const char* n, const char* type, const void* p) {
  args_.push_back({n, type, ArgKind::Ptr, 0, p, {}, true, p ? std::string(type) + "@" + hex(p) : "NULL"});
}
void Call::value(const char* n, const char* type) {
  args_.push_back({n, type, ArgKind::Value, 0, nullptr, {}, true, type});
}


// What the read-side model learns from a call before its arguments' ownership
// is applied (records are still readable here).
void read_side_hooks_locked(State& s, const std::string& name, const std::vector<Arg>& args) {
  Model& m = model();
  auto arg = [&](const char* n) -> const Arg* {
    for (const auto& a : args)
      if (a.name == n) return &a;
    return nullptr;
  };
  auto live = [&](const void* p) {
    auto it = s.ledger.find(p);
    return p != nullptr && it != s.ledger.end() && it->second.live;
  };
  auto text = [&](const char* n) {
    const Arg* a = arg(n);
    return a && a->p ? std::string(static_cast<const char*>(a->p)) : std::string();
  };
  if (name == "set_auth_token") {
    const Arg* t = arg("c_proxy_auth_token_ptr");
    TokenAnswer ans;
    if (t && live(t->p)) {
      auto* r = static_cast<const CProxyAuthToken*>(t->p);
      ans.type = std::string(reinterpret_cast<const char*>(r->tokentype.ptr), r->tokentype.len);
      ans.address = std::string(reinterpret_cast<const char*>(r->address.ptr), r->address.len);
    }
    ans.response = text("response_token_ptr");
    ans.gssapi = text("gssapi_token_ptr");
    ans.cookie = text("cookie_ptr");
    m.answers.push_back(std::move(ans));
  } else if (name == "close_read" || name == "close_backup" || name == "close_network_check" ||
             name == "free_proxy_auth_handler") {
    close_tokens_locked(s, nullptr);
  } else if (name.find("token_auth_supported") != std::string::npos) {
    m.tokens_closed = false;
  } else if (name == "new_restore_params") {
    m.ckpt_path = text("checkpoint_path");
  } else if (name == "init_restore") {
    const Arg* p = arg("params_ptr");
    m.ckpt_mode = 0;
    if (p && live(p->p)) {
      auto* o = static_cast<const Obj*>(p->p);
      if (auto it = o->props.find("mode"); it != o->props.end()) m.ckpt_mode = it->second;
    }
  } else if (name == "network_check_add_target_store_url") {
    if (const Arg* p = arg("ptr")) m.targets[p->p].emplace_back(text("url"), text("store_type"));
  } else if (name == "folder_init_done" || name == "done_object") {
    const Arg* o = arg("obj_ptr");
    if (o && live(o->p)) {
      const std::string& path = m.obj_paths[o->p];
      if (name == "folder_init_done") {
        if (++m.rledger.folder_init_done[path] > 1) misuse(s, "folder_init_done twice for " + path);
      } else {
        ++m.rledger.done_object[path];
        if (const Arg* w = arg("write_error")) m.rledger.done_write_error[path] = w->num != 0;
        m.cursors.erase(o->p);
        m.obj_paths.erase(o->p);
      }
    }
  } else if (name == "free_block_mem") {
    const Arg* b = arg("buf");
    if (b && b->buf.ptr) {
      if (auto it = m.block_charge.find(b->buf.ptr); it != m.block_charge.end()) {
        m.rledger.block_bytes_charged -= it->second;
        m.block_charge.erase(it);
      }
    }
  }
}

bool Call::run() {
  State& s = st();
  std::unique_lock lk(s.mu);
  std::string shown;
  for (const auto& a : args_) {
    if (!shown.empty()) shown += ", ";
    shown += a.name + "=" + a.shown;
  }
  journal_locked(s, name_, shown);

  // A null checked pointer stops the process, in argument order, except where the
  // engine checks a handle first.
  static const std::map<std::string, std::string> checked_first = {
      {"init_hcache", "bkp_ptr"},         {"init_map", "bkp_ptr"},     {"update_checksum_buf", "bkp_ptr"},
      {"finish_checksum_obj", "chkobj"}, {"close_backup_file", "file_ptr"}};
  if (auto f = checked_first.find(name_); f != checked_first.end())
    for (const auto& a : args_)
      if (a.name == f->second && a.p == nullptr) {
        lk.unlock();
        die("assertion failed: !" + a.name + ".is_null()");
      }
  for (const auto& a : args_) {
    bool pointer = a.kind == ArgKind::Ptr || a.kind == ArgKind::Text || a.kind == ArgKind::Raw;
    if (pointer && a.p == nullptr && !may_be_null(name_, a.name)) {
      lk.unlock();
      die("assertion failed: !" + a.name + ".is_null()");
    }
  }

  bool queued = false, has_reqid = false, has_disp = false;
  for (const auto& a : args_) {
    has_reqid |= a.name == "reqid";
    has_disp |= a.name == "disp_ptr" && a.type == "Dispatcher";
  }
  queued = has_reqid && has_disp && name_ != "container_write_component_blob" && name_ != "container_write_attributes";
  if (queued) {
    for (const auto& a : args_)
      if (a.name == "disp_ptr")
        if (auto it = s.disps.find(static_cast<const Dispatcher*>(a.p)); it != s.disps.end() && it->second->shut)
          die("submit called after shutdown req: IpcRequest { reqid: " + std::to_string(args_[0].num) +
              ", cmd: " + name_ + " }");
  }

  // Texts that are not UTF-8: builders mark their object, parameter records are not built.
  for (const auto& a : args_)
    if (a.kind == ArgKind::Text && !a.text_ok && !refused_) refused_ = a.name;
  bool builder = name_.rfind("add_", 0) == 0 || name_.rfind("set_", 0) == 0 ||
                 name_.rfind("network_check_set", 0) == 0 || name_.rfind("network_check_add", 0) == 0;

  read_side_hooks_locked(s, name_, args_);

  // Ownership: every pointer must be live; release calls and consumers end it.
  const auto& table = release_table();
  bool releases_another = false;
  for (const auto& a : args_) {
    // The empty buffer of a zero-size allocation is given back like any other.
    if (a.kind == ArgKind::Buf && a.p == nullptr && a.buf.cap == 0 && table.at("AllocBuffer").count(name_)) {
      releases_another = true;
      continue;
    }
    if ((a.kind != ArgKind::Ptr && a.kind != ArgKind::Buf) || a.p == nullptr) continue;
    auto it = s.ledger.find(a.p);
    if (it == s.ledger.end() || !it->second.live) continue;
    auto rel = table.find(it->second.kind);
    if (rel != table.end() && rel->second.count(name_)) releases_another = true;
  }
  for (size_t i = 0; i < args_.size(); ++i) {
    auto& a = args_[i];
    const void* p = a.p;
    if (a.kind == ArgKind::Buf) {
      if (p == nullptr || a.buf.cap == 0) continue;
    } else if (a.kind != ArgKind::Ptr || p == nullptr) {
      continue;
    }
    auto it = s.ledger.find(p);
    if (it == s.ledger.end()) {
      if (a.kind == ArgKind::Buf && !is_release_call(name_) && name_ != "file_write" && name_ != "backup_blob" &&
          name_ != "container_write_component_blob")
        continue;  // the caller's own bytes handed to a builder
      misuse(s, "unknown pointer: " + name_ + " got " + a.type + " " + hex(p) + " that the fake never handed out");
      continue;
    }
    Entry& e = it->second;
    if (!e.live) {
      misuse(s, "use after release: " + name_ + " used " + e.kind + " from " + e.creator + ", already released by " +
                    e.released_by);
      continue;
    }
    auto rel = table.find(e.kind);
    bool consumable = rel == table.end();
    if (!consumable && rel->second.count(name_)) {
      release_locked(s, p, e, name_);
    } else if (consumable && !(builder && i == 0)) {
      if (e.kind != "ErrInfo.msg") {
        if (!refused_ && e.is_obj) {
          // a refused builder object refuses the call it is handed to
          auto* o = static_cast<const Obj*>(p);
          if (o->refused) refused_ = o->refused;
        }
        release_locked(s, p, e, name_);
      }
    } else if (!consumable && is_release_call(name_) && !releases_another) {
      // A call that releases one of its arguments only borrows the others
      // (the dispatcher, free_mem's session, init_restore's read session).
      std::string allowed;
      for (const auto& r : rel->second) allowed += (allowed.empty() ? "" : "|") + r;
      misuse(s, "wrong release: " + e.kind + " from " + e.creator + " released by " + name_ + "; its release: " +
                    allowed);
    } else if (builder && i == 0 && e.is_obj && refused_) {
      auto* o = const_cast<Obj*>(static_cast<const Obj*>(p));
      if (!o->refused) o->refused = refused_;
    } else if (builder && i == 0 && e.is_obj) {
      auto* o = const_cast<Obj*>(static_cast<const Obj*>(p));
      for (const auto& b : args_)
        if (b.kind == ArgKind::Num) o->props[b.name] = b.num;
    }
  }

  if (queued) {
    if (refused_) {
      for (auto& a : args_)
        if (a.kind == ArgKind::Text && a.name == *refused_) a.text_ok = false;
      bool marked = false;
      for (const auto& a : args_) marked |= a.kind == ArgKind::Text && !a.text_ok;
      if (!marked) args_.push_back({*refused_, "text", ArgKind::Text, 0, nullptr, {}, false, {}});
    }
    submit_locked(s, name_, args_);
    return false;
  }
  if (refused_ && (name_ == "new_backup_params" || name_ == "new_read_params" || name_ == "new_expunge_params"))
    null_result_ = true;
  return true;
}

void Call::finish() { run(); }

int64_t Call::finish_status() {
  run();
  return 0;
}

Buffer Call::finish_buffer() {
  if (!run()) return Buffer{nullptr, 0, 0, 1};
  State& s = st();
  std::lock_guard lk(s.mu);
  if (name_ == "alloc_buf") {
    uint64_t len = args_.empty() ? 0 : static_cast<uint64_t>(args_[0].num);
    Buffer b = new_bytes_locked(s, {}, "Buffer", name_, std::max<uint64_t>(len, 1));
    b.len = len;
    // A scripted "len" answers with another length than asked (a short buffer).
    if (const Script* sc = script_for_locked(s, name_, 0, false))
      if (auto it = sc->fields.find("len"); it != sc->fields.end())
        b.len = std::min<uint64_t>(std::stoull(it->second), b.cap);
    return b;
  }
  const Script* sc = script_for_locked(s, name_, 0, false);
  if (sc)
    if (auto it = sc->fields.find("buf"); it != sc->fields.end()) return new_bytes_locked(s, it->second, "Buffer", name_);
  return Buffer{nullptr, 0, 0, 1};
}

ErrInfo* Call::finish_err() {
  if (!run()) return nullptr;
  State& s = st();
  std::lock_guard lk(s.mu);
  if (refused_) return new_err_locked(s, {100035, "UnexpectedInput Error: " + *refused_ + " is not valid UTF-8", false}, name_);
  const Script* sc = script_for_locked(s, name_, 0, false);
  if (sc && sc->error) return new_err_locked(s, *sc->error, name_);
  return nullptr;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Control interface
// ---------------------------------------------------------------------------
namespace {

bool known_export(const std::string& n) {
  for (const char* e : detail::kExports)
    if (n == e) return true;
  return false;
}

Script script_from_json(const nlohmann::json& j, const std::string& where) {
  if (!j.is_object()) throw std::runtime_error("fake script: " + where + " is not an object");
  Script s;
  for (const auto& [k, v] : j.items()) {
    if (k == "error") {
      if (!v.is_object()) throw std::runtime_error("fake script: " + where + ".error is not an object");
      EngineError e;
      for (const auto& [ek, ev] : v.items()) {
        if (ek == "code") e.code = ev.get<int64_t>();
        else if (ek == "message") e.message = ev.get<std::string>();
        else if (ek == "abort_hint") e.abort_hint = ev.get<bool>();
        else throw std::runtime_error("fake script: " + where + ".error: unknown field '" + ek + "'");
      }
      s.error = e;
    } else if (k == "delay_ms") {
      s.delay = std::chrono::milliseconds(v.get<int64_t>());
    } else if (k == "hold") {
      s.hold = v.get<bool>();
    } else if (k == "bare") {
      s.bare = v.get<bool>();
    } else if (k == "fields") {
      for (const auto& [fk, fv] : v.items()) {
        if (fk != "buf" && fk != "buf_len" && fk != "len" && fk != "updated_cksumbuf_len" && fk != "drop_map")
          throw std::runtime_error("fake script: " + where + ".fields: unknown field '" + fk + "'");
        s.fields[fk] = fv.is_string() ? fv.get<std::string>() : fv.dump();
      }
    } else {
      throw std::runtime_error("fake script: " + where + ": unknown field '" + k + "'");
    }
  }
  return s;
}

void write_leaks_at_exit() {
  const char* path = std::getenv(kLeaksEnv);
  if (!path) return;
  std::ofstream out(path);
  for (const auto& l : leaks()) out << l << "\n";
}

void write_journal_at_exit() {
  const char* path = std::getenv(kJournalEnv);
  if (!path) return;
  std::ofstream out(path);
  for (const auto& e : journal()) out << e.export_name << "\t" << e.args << "\n";
}

// Out-of-process runs take their script from the environment when the library loads.
struct EnvLoader {
  EnvLoader() {
    std::atexit(write_leaks_at_exit);
    std::atexit(write_journal_at_exit);
    // Services end with quick_exit while their tasks still run.
    std::at_quick_exit(write_leaks_at_exit);
    std::at_quick_exit(write_journal_at_exit);
    if (const char* p = std::getenv(kScriptEnv)) {
      try {
        load_script_file(p);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "fakevelmar: %s\n", e.what());
        std::_Exit(70);
      }
    }
  }
} env_loader;

}  // namespace

void reset() {
  auto& s = detail::st();
  std::lock_guard lk(s.mu);
  s.by_export.clear();
  s.by_reqid.clear();
  s.shuffle_batch = 0;
  s.fail_get = 0;
  s.journal.clear();
  s.reports.clear();
  {
    auto& m = detail::model();
    for (auto& [k, ctx] : m.cks) EVP_MD_CTX_free(ctx);
    m.cks.clear();
    m.start = {};
    m.commit = {};
    m.commits.clear();
    m.cset.clear();
    m.snapshot.clear();
    m.cset_page = 0;
    m.files.clear();
    m.open_files.clear();
    m.blobs.clear();
    m.stats = {};
    m.probe.clear();
    m.ifaces.clear();
    m.max_small_attr = 0;
    m.listing.clear();
    m.hc_rebuild.clear();
    m.hc_names.clear();
    m.path_errors.clear();
    m.window_expired = false;
    m.sync_rule.reset();
    m.sync_by_path.clear();
    m.stat_sizes.clear();
    m.tree.reset();
    m.cursors.clear();
    m.obj_paths.clear();
    m.block_charge.clear();
    m.rledger = {};
    m.estimate = {};
    m.lookup.reset();
    m.stream.clear();
    m.stream_pos = 0;
    m.read_stats = {};
    m.failed_targets.clear();
    m.failed_meta.reset();
    m.targets.clear();
    m.tokens.clear();
    m.token_queue = false;
    m.tokens_closed = false;
    m.token_waiters.clear();
    m.answers.clear();
    m.tokens_taken = 0;
    m.ckpt_path.clear();
    m.ckpt_mode = 0;
    m.restores.clear();
  }
  for (auto it = s.ledger.begin(); it != s.ledger.end();) {
    if (!it->second.live) it = s.ledger.erase(it);
    else ++it;
  }
}

void script_export(const std::string& export_name, Script sc) {
  if (!known_export(export_name)) throw std::invalid_argument("fake script: unknown export '" + export_name + "'");
  auto& s = detail::st();
  std::lock_guard lk(s.mu);
  s.by_export[export_name] = std::move(sc);
}

void script_reqid(uint64_t reqid, Script sc) {
  auto& s = detail::st();
  std::lock_guard lk(s.mu);
  s.by_reqid[reqid] = std::move(sc);
}

void shuffle_completions(uint64_t seed, size_t batch) {
  auto& s = detail::st();
  std::lock_guard lk(s.mu);
  s.rng.seed(seed);
  s.shuffle_batch = batch;
  s.cv.notify_all();
}

void release_held(std::optional<uint64_t> reqid) {
  auto& s = detail::st();
  std::lock_guard lk(s.mu);
  for (auto& [d, ds] : s.disps)
    for (auto& p : ds->pending)
      if (!reqid || p.v.reqid == *reqid) p.held = false;
  s.cv.notify_all();
}

void fail_get_response(int n) {
  auto& s = detail::st();
  std::lock_guard lk(s.mu);
  s.fail_get = n;
}

namespace {

// Bytes of a script given in hex, for attribute values that are not text.
std::string from_hex(const std::string& h, const std::string& where) {
  if (h.size() % 2) throw std::runtime_error("fake script: " + where + ": odd hex length");
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) {
    size_t used = 0;
    int b = std::stoi(h.substr(i, 2), &used, 16);
    if (used != 2) throw std::runtime_error("fake script: " + where + ": bad hex");
    out.push_back(static_cast<char>(b));
  }
  return out;
}

// A restore tree node: "path", "folder", "children", "blocks" (texts),
// "attrs_hex" ([name, hex] pairs), "stat_attr_hex", "sync_method", "mtime", "error".
RestoreNode node_from_json(const nlohmann::json& j, const std::string& where) {
  RestoreNode n;
  n.path = j.at("path").get<std::string>();
  n.folder = j.value("folder", false);
  for (const auto& c : j.value("children", nlohmann::json::array())) n.children.push_back(node_from_json(c, where));
  for (const auto& b : j.value("blocks", nlohmann::json::array())) n.blocks.push_back(b.get<std::string>());
  for (const auto& a : j.value("attrs_hex", nlohmann::json::array())) {
    n.attrs.emplace_back(a.at(0).get<std::string>(), from_hex(a.at(1).get<std::string>(), where + " " + n.path));
  }
  n.stat_attr = from_hex(j.value("stat_attr_hex", ""), where + " " + n.path);
  n.sync_method = j.value("sync_method", "");
  n.mtime = j.value("mtime", int64_t{0});
  n.error = j.value("error", "");
  return n;
}

}  // namespace

void load_script_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("fake script: cannot open " + path);
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("fake script: " + path + " is not valid JSON: " + e.what());
  }
  if (!j.is_object()) throw std::runtime_error("fake script: " + path + ": the top level is not an object");
  for (const auto& [k, v] : j.items()) {
    try {
      if (k == "exports") {
        for (const auto& [name, sv] : v.items()) script_export(name, script_from_json(sv, "exports." + name));
      } else if (k == "reqids") {
        for (const auto& [id, sv] : v.items()) script_reqid(std::stoull(id), script_from_json(sv, "reqids." + id));
      } else if (k == "shuffle") {
        shuffle_completions(v.at("seed").get<uint64_t>(), v.at("batch").get<size_t>());
      } else if (k == "start_snapshot") {
        script_start_snapshot({v.value("snap_id", ""), v.value("checksum_algo", ""), v.value("resync_mode", ""),
                               v.value("resync_stage", ""), v.value("cache_resync", false)});
      } else if (k == "max_small_attr_size") {
        set_max_small_attr_size(v.get<uint64_t>());
      } else if (k == "commit_snapshot") {
        script_commit_snapshot({v.value("snap_id", ""), v.value("name", "")});
      } else if (k == "root_listing") {
        std::vector<ListedObject> objs;
        for (const auto& o : v) {
          objs.push_back({o.at("path").get<std::string>(),
                          o.value("attrs", std::map<std::string, std::string>{})});
        }
        script_root_listing(std::move(objs));
      } else if (k == "restore_tree") {
        script_restore_tree(node_from_json(v, "restore_tree"));
      } else if (k == "estimate") {
        EstimateScript e{v.value("size", uint64_t{0}), v.value("file_count", uint64_t{0}),
                         v.value("folder_count", uint64_t{0}), {}};
        for (const auto& d : v.value("distribution", nlohmann::json::array())) {
          e.distribution.push_back({d.at(0).get<uint64_t>(), d.at(1).get<uint64_t>(), d.at(2).get<uint64_t>()});
        }
        script_estimate(std::move(e));
      } else if (k == "sync_method_rule") {
        set_sync_method_rule(SyncMethodRule{v.at("blob_max").get<uint64_t>(), v.value("block", "File1M")});
      } else if (k == "token_queue") {
        // true: get_auth_token waits for a pushed request, as an engine with no proxy to answer does.
        if (v.get<bool>()) use_token_queue();
      } else if (k == "failed_network_targets") {
        // url -> {"error": {...}}: that target's data probe answers "failed".
        for (const auto& [url, sv] : v.items()) {
          Script sc = script_from_json(sv, "failed_network_targets." + url);
          if (!sc.error) throw std::runtime_error("fake script: failed_network_targets." + url + " has no error");
          fail_network_target(url, *sc.error);
        }
      } else {
        throw std::runtime_error("fake script: unknown top-level entry '" + k + "'");
      }
    } catch (const nlohmann::json::exception& e) {
      throw std::runtime_error("fake script: entry '" + k + "': " + e.what());
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(e.what());
    }
  }
}

std::vector<JournalEntry> journal() {
  auto& s = detail::st();
  std::lock_guard lk(s.mu);
  return s.journal;
}

std::vector<JournalEntry> journal_of(const std::string& export_name) {
  std::vector<JournalEntry> out;
  for (auto& e : journal())
    if (e.export_name == export_name) out.push_back(std::move(e));
  return out;
}

void on_misuse(OnMisuse mode) {
  auto& s = detail::st();
  std::lock_guard lk(s.mu);
  s.mode = mode;
}

std::vector<std::string> reports() {
  auto& s = detail::st();
  std::lock_guard lk(s.mu);
  return s.reports;
}

std::vector<std::string> leaks() {
  auto& s = detail::st();
  std::lock_guard lk(s.mu);
  std::vector<std::string> out;
  for (const auto& [p, e] : s.ledger)
    if (e.live) out.push_back(e.kind + " " + detail::hex(p) + " from " + e.creator);
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// Backup-session model: control
// ---------------------------------------------------------------------------
namespace {

template <class F>
auto with_model(F&& f) {
  auto& s = detail::st();
  std::lock_guard lk(s.mu);
  return f(detail::model());
}

}  // namespace

void script_start_snapshot(SnapshotScript sc) {
  with_model([&](detail::Model& m) { m.start = std::move(sc); });
}
void script_commit_snapshot(CommitScript sc) {
  with_model([&](detail::Model& m) { m.commit = std::move(sc); });
}
std::vector<CommitRecord> commits() {
  return with_model([](detail::Model& m) { return m.commits; });
}
void set_cset_attr_value(const std::string& name, const std::string& value) {
  with_model([&](detail::Model& m) { m.cset[name] = value; });
}
std::map<std::string, std::string> cset_attrs() {
  return with_model([](detail::Model& m) { return m.cset; });
}
void set_cset_page_size(size_t n) {
  with_model([&](detail::Model& m) { m.cset_page = n; });
}
std::map<std::string, std::string> snapshot_attrs() {
  return with_model([](detail::Model& m) { return m.snapshot; });
}
std::vector<FileIntake> files() {
  return with_model([](detail::Model& m) {
    auto out = m.files;
    for (const auto& [p, f] : m.open_files) out.push_back(f);
    return out;
  });
}
std::vector<BlobRecord> blobs() {
  return with_model([](detail::Model& m) { return m.blobs; });
}
void set_backup_stats(const ::BackupStats& stats, std::vector<std::pair<std::string, uint64_t>> probe_deduped,
                      std::vector<std::string> inuse_interfaces) {
  with_model([&](detail::Model& m) {
    m.stats = stats;
    m.probe = std::move(probe_deduped);
    m.ifaces = std::move(inuse_interfaces);
  });
}
void script_root_listing(std::vector<ListedObject> objects) {
  with_model([&](detail::Model& m) { m.listing = std::move(objects); });
}
void script_restore_tree(RestoreNode root) {
  with_model([&](detail::Model& m) { m.tree = std::make_shared<RestoreNode>(std::move(root)); });
}
RestoreLedger restore_ledger() {
  return with_model([](detail::Model& m) { return m.rledger; });
}
void script_estimate(EstimateScript e) {
  with_model([&](detail::Model& m) { m.estimate = std::move(e); });
}
void script_lookup(ObjectRecord r) {
  with_model([&](detail::Model& m) { m.lookup = std::move(r); });
}
void script_rebuild_stream(std::vector<ObjectRecord> objects) {
  with_model([&](detail::Model& m) {
    m.stream = std::move(objects);
    m.stream_pos = 0;
  });
}
int live_object_records() {
  auto& s = detail::st();
  std::lock_guard lk(s.mu);
  int n = 0;
  for (const auto& [p, e] : s.ledger) n += e.live && e.kind == "QnObjRecord";
  return n;
}
void set_read_stats(const ::ReadStats& stats) {
  with_model([&](detail::Model& m) { m.read_stats = stats; });
}
void fail_network_target(const std::string& url, EngineError e) {
  with_model([&](detail::Model& m) { m.failed_targets[url] = std::move(e); });
}
void fail_path(const std::string& export_name, const std::string& path, EngineError e) {
  if (!known_export(export_name)) throw std::invalid_argument("fake: velmar.h has no export " + export_name);
  with_model([&](detail::Model& m) { m.path_errors[{export_name, path}] = std::move(e); });
}

void set_window_expired(bool expired) {
  with_model([&](detail::Model& m) { m.window_expired = expired; });
}

void set_sync_method_rule(std::optional<SyncMethodRule> rule) {
  with_model([&](detail::Model& m) { m.sync_rule = std::move(rule); });
}

void script_sync_method(const std::string& path, const std::string& name) {
  with_model([&](detail::Model& m) { m.sync_by_path[path] = name; });
}

void script_rebuild_file_hc(const std::string& path, HCRebuildAnswer a) {
  with_model([&](detail::Model& m) { m.hc_rebuild[path] = std::move(a); });
}
void script_hc_file_name(const std::string& path, HCRebuildAnswer a) {
  with_model([&](detail::Model& m) { m.hc_names[path] = std::move(a); });
}
void fail_network_meta(std::optional<EngineError> e) {
  with_model([&](detail::Model& m) { m.failed_meta = std::move(e); });
}
void push_token_request(TokenRequest r) {
  auto& s = detail::st();
  std::lock_guard lk(s.mu);
  detail::Model& m = detail::model();
  if (!m.token_waiters.empty()) {
    auto [ds, order] = m.token_waiters.front();
    m.token_waiters.erase(m.token_waiters.begin());
    for (auto& p : ds->pending)
      if (p.order == order) {
        p.v.proxy_auth_token = detail::new_token_locked(s, r, p.created);
        p.held = false;
      }
    s.cv.notify_all();
    return;
  }
  m.tokens.push_back(std::move(r));
}
void use_token_queue() {
  with_model([](detail::Model& m) { m.token_queue = true; });
}
std::vector<TokenAnswer> token_answers() {
  return with_model([](detail::Model& m) { return m.answers; });
}
int token_requests_taken() {
  return with_model([](detail::Model& m) { return m.tokens_taken; });
}

void set_max_small_attr_size(uint64_t n) {
  with_model([&](detail::Model& m) { m.max_small_attr = n; });
}

}  // namespace fakevelmar

// ---------------------------------------------------------------------------
// Dispatcher exports
// ---------------------------------------------------------------------------
using fakevelmar::detail::DispState;
using fakevelmar::detail::st;

extern "C" {

int64_t new_dispatcher(uint32_t io_threads, uint32_t blocking_threads, uint32_t cap, Dispatcher** out,
                       uint64_t job_id, const char* operation) {
  // The journal and the null checks; `out` is the caller's own slot.
  auto& s = st();
  {
    std::lock_guard lk(s.mu);
    fakevelmar::detail::journal_locked(s, "new_dispatcher",
                                       "io_threads=" + std::to_string(io_threads) + ", blocking_threads=" +
                                           std::to_string(blocking_threads) + ", cap=" + std::to_string(cap) +
                                           ", job_id=" + std::to_string(job_id) + ", operation=" +
                                           (operation ? fakevelmar::detail::quoted(operation) : "NULL"));
  }
  if (operation == nullptr) fakevelmar::detail::die("assertion failed: !operation.is_null()");
  if (out == nullptr) fakevelmar::detail::die("assertion failed: !out.is_null()");
  if (!fakevelmar::detail::valid_utf8(reinterpret_cast<const unsigned char*>(operation), std::strlen(operation)))
    return 100035;
  auto* d = new Dispatcher();
  auto ds = std::make_unique<DispState>();
  ds->cap = cap;
  DispState* raw = ds.get();
  {
    std::lock_guard lk(s.mu);
    fakevelmar::detail::add_entry_locked(s, d, "Dispatcher", "new_dispatcher",
                                         [](const void* q) { delete static_cast<const Dispatcher*>(q); }, true);
    s.disps[d] = std::move(ds);
    raw->worker = std::thread(fakevelmar::detail::worker_loop, d, raw);
  }
  *out = d;
  return 0;
}

int64_t get_response(Dispatcher* disp_ptr, Value* out) {
  auto& s = st();
  std::unique_lock lk(s.mu);
  fakevelmar::detail::journal_locked(s, "get_response", "disp_ptr=" + fakevelmar::detail::hex(disp_ptr));
  if (disp_ptr == nullptr || out == nullptr) return -1;
  auto it = s.disps.find(disp_ptr);
  if (it == s.disps.end()) {
    fakevelmar::detail::misuse(s, "unknown pointer: get_response got Dispatcher " + fakevelmar::detail::hex(disp_ptr) +
                                      " that the fake never handed out");
    return -1;
  }
  if (s.fail_get > 0) {
    --s.fail_get;
    return -1;
  }
  DispState* ds = it->second.get();
  s.cv.wait(lk, [&] {
    return !ds->queue.empty() || (ds->shut && ds->pending.empty() && ds->outbox.empty());
  });
  if (ds->queue.empty()) {
    out->reqid = 0;
    out->dispatcher_shutdown = true;
    return 0;
  }
  *out = ds->queue.front();
  ds->queue.pop_front();
  s.cv.notify_all();
  return 0;
}

int64_t ipc_channel_len(Dispatcher* disp_ptr, uint64_t* out) {
  auto& s = st();
  std::lock_guard lk(s.mu);
  fakevelmar::detail::journal_locked(s, "ipc_channel_len", "disp_ptr=" + fakevelmar::detail::hex(disp_ptr));
  if (disp_ptr == nullptr || out == nullptr) return -1;
  auto it = s.disps.find(disp_ptr);
  if (it == s.disps.end()) return -1;
  *out = it->second->queue.size();
  return 0;
}

void shutdown_dispatcher(Dispatcher* ptr) {
  auto& s = st();
  std::lock_guard lk(s.mu);
  fakevelmar::detail::journal_locked(s, "shutdown_dispatcher", "ptr=" + fakevelmar::detail::hex(ptr));
  if (ptr == nullptr) fakevelmar::detail::die("assertion failed: !ptr.is_null()");
  auto it = s.disps.find(ptr);
  if (it == s.disps.end()) {
    fakevelmar::detail::misuse(s, "unknown pointer: shutdown_dispatcher got Dispatcher " +
                                      fakevelmar::detail::hex(ptr) + " that the fake never handed out");
    return;
  }
  fakevelmar::detail::close_tokens_locked(s, it->second.get());
  it->second->shut = true;
  s.cv.notify_all();
}

void close_dispatcher(Dispatcher* ptr) {
  auto& s = st();
  std::unique_ptr<DispState> ds;
  {
    std::lock_guard lk(s.mu);
    fakevelmar::detail::journal_locked(s, "close_dispatcher", "ptr=" + fakevelmar::detail::hex(ptr));
    if (ptr == nullptr) fakevelmar::detail::die("assertion failed: !ptr.is_null()");
    auto it = s.disps.find(ptr);
    auto le = s.ledger.find(ptr);
    if (it == s.disps.end() || le == s.ledger.end() || !le->second.live) {
      std::string by = le != s.ledger.end() ? le->second.released_by : std::string("nothing");
      fakevelmar::detail::misuse(s, "use after release: close_dispatcher used Dispatcher from new_dispatcher, "
                                    "already released by " + by);
      return;
    }
    ds = std::move(it->second);
    s.disps.erase(it);
    ds->stop = true;
    s.cv.notify_all();
  }
  ds->worker.join();
  std::lock_guard lk(s.mu);
  // Answers never taken go with the dispatcher.
  auto drop = [&](const std::vector<const void*>& created) {
    for (const void* p : created)
      if (auto e = s.ledger.find(p); e != s.ledger.end() && e->second.live)
        fakevelmar::detail::release_locked(s, p, e->second, "close_dispatcher");
  };
  for (auto& p : ds->pending) drop(p.created);
  for (auto& p : ds->outbox) drop(p.created);
  auto le = s.ledger.find(ptr);
  fakevelmar::detail::release_locked(s, ptr, le->second, "close_dispatcher");
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Backup-session model: exports that feed it. Each journals and checks its
// arguments through the call model like a generated one, and records what
// the engine would keep.
// ---------------------------------------------------------------------------
namespace {

using fakevelmar::detail::model;

// The bytes of a buffer the fake can read, up to `cap`; else nothing.
std::string copy_bytes(const Buffer& b, uint64_t cap = UINT64_MAX) {
  if (b.ptr == nullptr || b.len == 0 || b.len > b.cap || b.len > cap) return {};
  return std::string(reinterpret_cast<const char*>(b.ptr), b.len);
}

bool live_locked(const void* p) {
  auto& l = st().ledger;
  auto it = l.find(p);
  return it != l.end() && it->second.live;
}

}  // namespace

extern "C" {

void add_str_to_vec(Vec_String* vec_ptr, const char* text) {
  fakevelmar::detail::Call c("add_str_to_vec");
  c.ptr("vec_ptr", "Vec_String", vec_ptr);
  c.text("text", text);
  c.finish();
  std::lock_guard lk(st().mu);
  if (live_locked(vec_ptr)) model().str_vecs[vec_ptr].push_back(text);
}

void add_vec_in_string_vec_map(HashMap_String__Vec_u8* map_ptr, const char* key, Buffer value) {
  std::string bytes = copy_bytes(value);
  fakevelmar::detail::Call c("add_vec_in_string_vec_map");
  c.ptr("map_ptr", "HashMap_String__Vec_u8", map_ptr);
  c.text("key", key);
  c.buffer("value", value);
  c.finish();
  std::lock_guard lk(st().mu);
  if (live_locked(map_ptr)) model().byte_maps[map_ptr][key] = std::move(bytes);
}

void add_attribute_in_map(HashMap_String__AttrValue* map_ptr, const char* attr_id, Buffer value,
                          const char* encrypt) {
  std::string bytes = copy_bytes(value);
  fakevelmar::detail::Call c("add_attribute_in_map");
  c.ptr("map_ptr", "HashMap_String__AttrValue", map_ptr);
  c.text("attr_id", attr_id);
  c.buffer("value", value);
  c.text("encrypt", encrypt);
  c.finish();
  std::lock_guard lk(st().mu);
  if (live_locked(map_ptr)) model().attr_maps[map_ptr][attr_id] = std::move(bytes);
}

ChecksumObj* get_new_checksum_obj(const char* hashalgo) {
  fakevelmar::detail::Call c("get_new_checksum_obj");
  c.text("hashalgo", hashalgo);
  auto* o = c.finish_make<ChecksumObj>("ChecksumObj");
  if (o == nullptr) return o;
  std::string algo = hashalgo;
  const EVP_MD* md = algo == "SHA-1" ? EVP_sha1() : algo == "SHA-256" ? EVP_sha256() : nullptr;
  std::lock_guard lk(st().mu);
  if (md) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    model().cks[o] = ctx;
  }
  return o;
}

void update_checksum_buf(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr, ChecksumObj* chkobj, uint64_t size,
                         const uint8_t* buf_ptr) {
  {
    // Fed before the answer is queued, so a Sum after it sees these bytes.
    std::lock_guard lk(st().mu);
    auto& m = model();
    if (buf_ptr && live_locked(chkobj))
      if (auto it = m.cks.find(chkobj); it != m.cks.end()) EVP_DigestUpdate(it->second, buf_ptr, size);
  }
  fakevelmar::detail::Call c("update_checksum_buf");
  c.num("reqid", static_cast<int64_t>(reqid));
  c.ptr("disp_ptr", "Dispatcher", disp_ptr);
  c.ptr("bkp_ptr", "Backup", bkp_ptr);
  c.ptr("chkobj", "ChecksumObj", chkobj);
  c.num("size", static_cast<int64_t>(size));
  c.raw("buf_ptr", buf_ptr);
  c.finish();
}

ErrInfo* file_write(Dispatcher* disp_ptr, BackupFile* file_ptr, uint64_t offset, Buffer buf, bool cloud_only) {
  std::string bytes = copy_bytes(buf, fakevelmar::kKeptBlockBytes);
  fakevelmar::detail::Call c("file_write");
  c.ptr("disp_ptr", "Dispatcher", disp_ptr);
  c.ptr("file_ptr", "BackupFile", file_ptr);
  c.num("offset", static_cast<int64_t>(offset));
  c.buffer("buf", buf);
  c.flag("cloud_only", cloud_only);
  ErrInfo* err = c.finish_err();
  std::lock_guard lk(st().mu);
  if (auto it = model().open_files.find(file_ptr); it != model().open_files.end() && live_locked(file_ptr))
    it->second.blocks.push_back({offset, buf.len, std::move(bytes)});
  return err;
}

ErrInfo* file_write_attributes(Dispatcher* disp_ptr, BackupFile* file_ptr, HashMap_String__AttrValue* attr_map_ptr) {
  std::vector<std::string> names;
  {
    std::lock_guard lk(st().mu);
    auto& m = model();
    if (auto it = m.attr_maps.find(attr_map_ptr); it != m.attr_maps.end() && live_locked(attr_map_ptr)) {
      for (const auto& [k, v] : it->second) names.push_back(k);
      m.attr_maps.erase(it);
    }
  }
  fakevelmar::detail::Call c("file_write_attributes");
  c.ptr("disp_ptr", "Dispatcher", disp_ptr);
  c.ptr("file_ptr", "BackupFile", file_ptr);
  c.ptr("attr_map_ptr", "HashMap_String__AttrValue", attr_map_ptr);
  ErrInfo* err = c.finish_err();
  std::lock_guard lk(st().mu);
  if (auto it = model().open_files.find(file_ptr); it != model().open_files.end() && live_locked(file_ptr))
    it->second.attr_writes.push_back(std::move(names));
  return err;
}

void backup_blob(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr, const char* path, FileStatInput* stat_ptr,
                 Buffer buf, HashMap_String__AttrValue* attr_map_ptr, HashMap_String__Vec_u8* cksum_map_ptr) {
  fakevelmar::BlobRecord r;
  r.bytes = copy_bytes(buf);
  if (path) r.path = path;
  {
    std::lock_guard lk(st().mu);
    auto& m = model();
    if (auto it = m.attr_maps.find(attr_map_ptr); it != m.attr_maps.end() && live_locked(attr_map_ptr)) {
      for (const auto& [k, v] : it->second) r.attr_names.push_back(k);
      m.attr_maps.erase(it);
    }
    if (auto it = m.byte_maps.find(cksum_map_ptr); it != m.byte_maps.end() && live_locked(cksum_map_ptr)) {
      r.checksums = std::move(it->second);
      m.byte_maps.erase(it);
    }
  }
  fakevelmar::detail::Call c("backup_blob");
  c.num("reqid", static_cast<int64_t>(reqid));
  c.ptr("disp_ptr", "Dispatcher", disp_ptr);
  c.ptr("bkp_ptr", "Backup", bkp_ptr);
  c.text("path", path);
  c.ptr("stat_ptr", "FileStatInput", stat_ptr);
  c.buffer("buf", buf);
  c.ptr("attr_map_ptr", "HashMap_String__AttrValue", attr_map_ptr);
  c.ptr("cksum_map_ptr", "HashMap_String__Vec_u8", cksum_map_ptr);
  c.finish();
  std::lock_guard lk(st().mu);
  model().blobs.push_back(std::move(r));
}

void backup_free_paginated_attr_vec(PaginatedAttrVec attrs) {
  fakevelmar::detail::Call c("backup_free_paginated_attr_vec");
  c.value("attrs", "PaginatedAttrVec");
  c.finish();
  auto& s = st();
  std::lock_guard lk(s.mu);
  const void* key = attrs.elements.ptr ? static_cast<const void*>(attrs.elements.ptr) : attrs.next_page_token.ptr;
  if (key == nullptr) return;
  auto it = s.ledger.find(key);
  if (it == s.ledger.end()) {
    fakevelmar::detail::misuse(s, "unknown pointer: backup_free_paginated_attr_vec got a page the fake never handed out");
  } else if (!it->second.live) {
    fakevelmar::detail::misuse(s, "use after release: backup_free_paginated_attr_vec used PaginatedAttrVec from " +
                                      it->second.creator + ", already released by " + it->second.released_by);
  } else {
    fakevelmar::detail::release_locked(s, key, it->second, "backup_free_paginated_attr_vec");
  }
}

void free_qn_objects(QnObjVec objs) {
  fakevelmar::detail::Call c("free_qn_objects");
  c.value("objs", "QnObjVec");
  c.finish();
  auto& s = st();
  std::lock_guard lk(s.mu);
  const void* key = objs.elements.ptr;
  if (key == nullptr) return;
  auto it = s.ledger.find(key);
  if (it == s.ledger.end()) {
    fakevelmar::detail::misuse(s, "unknown pointer: free_qn_objects got a page the fake never handed out");
  } else if (!it->second.live) {
    fakevelmar::detail::misuse(s, "use after release: free_qn_objects used QnObjVec from " + it->second.creator +
                                      ", already released by " + it->second.released_by);
  } else {
    fakevelmar::detail::release_locked(s, key, it->second, "free_qn_objects");
  }
}

}  // extern "C"

namespace {

// Releases a by-value record kept under `key`; null keys are empty records.
void release_record(const char* call, const void* key, const char* what) {
  auto& s = st();
  std::lock_guard lk(s.mu);
  if (key == nullptr) return;
  auto it = s.ledger.find(key);
  if (it == s.ledger.end()) {
    fakevelmar::detail::misuse(s, std::string("unknown pointer: ") + call + " got " + what +
                                      " the fake never handed out");
  } else if (!it->second.live) {
    fakevelmar::detail::misuse(s, std::string("use after release: ") + call + " used " + it->second.kind + " from " +
                                      it->second.creator + ", already released by " + it->second.released_by);
  } else {
    fakevelmar::detail::release_locked(s, key, it->second, call);
  }
}

}  // namespace

extern "C" {

void free_qn_object(QnObj obj, bool write_error) {
  fakevelmar::detail::Call c("free_qn_object");
  c.value("obj", "QnObj");
  c.flag("write_error", write_error);
  c.finish();
  // Only stream and lookup records go back one by one; a page's objects go with the page.
  {
    auto& s = st();
    std::lock_guard lk(s.mu);
    if (auto it = s.ledger.find(obj.path.ptr); obj.path.ptr && it == s.ledger.end()) {
      for (const auto& [k, e] : s.ledger)
        if (e.kind == "QnObjVec" && e.live) {
          auto* page = fakevelmar::detail::model().stores.count(k) ? fakevelmar::detail::model().stores[k].get() : nullptr;
          if (page)
            for (const auto& o : page->objs)
              if (o.path.ptr == obj.path.ptr)
                fakevelmar::detail::misuse(s, "free_qn_object given an object of a listing page");
        }
      return;
    }
  }
  release_record("free_qn_object", obj.path.ptr, "an object record");
}

void free_rst_est_stat_obj(EstimateStatsObj est) {
  fakevelmar::detail::Call c("free_rst_est_stat_obj");
  c.value("est", "EstimateStatsObj");
  c.finish();
  release_record("free_rst_est_stat_obj", est.file_distribution.ptr, "an estimate");
}

void free_target_store_results(TargetStoreConnectivityInfoVec results) {
  fakevelmar::detail::Call c("free_target_store_results");
  c.value("results", "TargetStoreConnectivityInfoVec");
  c.finish();
  release_record("free_target_store_results", results.items.ptr, "a target list");
}

ReadStats* get_read_stats(Read* rd_ptr) {
  fakevelmar::detail::Call c("get_read_stats");
  c.ptr("rd_ptr", "Read", rd_ptr);
  auto* r = c.finish_make<ReadStats>("ReadStats");
  std::lock_guard lk(st().mu);
  if (r) *r = fakevelmar::detail::model().read_stats;
  return r;
}

BackupStats* get_backup_stats(Backup* bkp_ptr) {
  fakevelmar::detail::Call c("get_backup_stats");
  c.ptr("bkp_ptr", "Backup", bkp_ptr);
  auto* r = c.finish_make<BackupStats>("BackupStats");
  std::lock_guard lk(st().mu);
  if (r) *r = model().stats;
  return r;
}

ObjVec_CProbeDedupedSyncMethodEntry* backup_get_probe_deduped_sync_method_map(Backup* bkp_ptr) {
  fakevelmar::detail::Call c("backup_get_probe_deduped_sync_method_map");
  c.ptr("bkp_ptr", "Backup", bkp_ptr);
  auto* r = c.finish_make<ObjVec_CProbeDedupedSyncMethodEntry>("ObjVec_CProbeDedupedSyncMethodEntry");
  std::lock_guard lk(st().mu);
  auto& m = model();
  if (r == nullptr || m.probe.empty()) return r;
  auto store = std::make_unique<fakevelmar::detail::Store>();
  for (const auto& [name, size] : m.probe) store->probe.push_back({store->text(name), size});
  r->ptr = store->probe.data();
  r->len = r->cap = store->probe.size();
  m.stores[r] = std::move(store);
  return r;
}

void free_probe_deduped_sync_method_map(ObjVec_CProbeDedupedSyncMethodEntry* map_ptr) {
  {
    std::lock_guard lk(st().mu);
    if (live_locked(map_ptr)) model().stores.erase(map_ptr);
  }
  fakevelmar::detail::Call c("free_probe_deduped_sync_method_map");
  c.ptr("map_ptr", "ObjVec_CProbeDedupedSyncMethodEntry", map_ptr);
  c.finish();
}

ObjVec_Buffer* get_inuse_interfaces_stats(Backup* bkp_ptr) {
  fakevelmar::detail::Call c("get_inuse_interfaces_stats");
  c.ptr("bkp_ptr", "Backup", bkp_ptr);
  auto* r = c.finish_make<ObjVec_Buffer>("ObjVec_Buffer");
  std::lock_guard lk(st().mu);
  auto& m = model();
  if (r == nullptr || m.ifaces.empty()) return r;
  auto store = std::make_unique<fakevelmar::detail::Store>();
  for (const auto& name : m.ifaces) store->bufs.push_back(store->text(name));
  r->ptr = store->bufs.data();
  r->len = r->cap = store->bufs.size();
  m.stores[r] = std::move(store);
  return r;
}

void free_inuse_interfaces_stats(ObjVec_Buffer* nwstats) {
  {
    std::lock_guard lk(st().mu);
    if (live_locked(nwstats)) model().stores.erase(nwstats);
  }
  fakevelmar::detail::Call c("free_inuse_interfaces_stats");
  c.ptr("nwstats", "ObjVec_Buffer", nwstats);
  c.finish();
}

FileStatInput* new_file_stat(uint64_t dusize, int64_t mtime, uint64_t size, uint64_t prev_dusize, int64_t prev_mtime,
                             uint64_t prev_size, Buffer stat_attr) {
  fakevelmar::detail::Call c("new_file_stat");
  c.num("dusize", static_cast<int64_t>(dusize));
  c.num("mtime", mtime);
  c.num("size", static_cast<int64_t>(size));
  c.num("prev_dusize", static_cast<int64_t>(prev_dusize));
  c.num("prev_mtime", prev_mtime);
  c.num("prev_size", static_cast<int64_t>(prev_size));
  c.buffer("stat_attr", stat_attr);
  FileStatInput* r = c.finish_make<FileStatInput>("FileStatInput");
  if (r == nullptr) return r;
  std::lock_guard lk(st().mu);
  model().stat_sizes[r] = size;
  return r;
}

Buffer get_sync_method(Backup* bkp_ptr, const char* path, FileStatInput* stat_ptr, const char* prev_sync_method,
                       bool no_blob) {
  uint64_t size = 0;
  {
    std::lock_guard lk(st().mu);
    if (auto it = model().stat_sizes.find(stat_ptr); it != model().stat_sizes.end()) size = it->second;
  }
  fakevelmar::detail::Call c("get_sync_method");
  c.ptr("bkp_ptr", "Backup", bkp_ptr);
  c.text("path", path);
  c.ptr("stat_ptr", "FileStatInput", stat_ptr);
  c.text("prev_sync_method", prev_sync_method);
  c.flag("no_blob", no_blob);
  Buffer b = c.finish_buffer();
  if (b.ptr != nullptr) return b;
  auto& s = st();
  std::lock_guard lk(s.mu);
  auto& m = model();
  std::string name;
  if (auto it = m.sync_by_path.find(path ? path : ""); it != m.sync_by_path.end()) {
    name = it->second;
  } else if (m.sync_rule) {
    name = size <= m.sync_rule->blob_max && !no_blob ? "FileBlob" : m.sync_rule->block;
  }
  if (name.empty()) return b;
  return fakevelmar::detail::new_bytes_locked(s, name, "Buffer", "get_sync_method");
}

BackupState* get_backup_state(Backup* bkp_ptr) {
  fakevelmar::detail::Call c("get_backup_state");
  c.ptr("bkp_ptr", "Backup", bkp_ptr);
  BackupState* r = c.finish_make<BackupState>("BackupState");
  if (r == nullptr) return r;
  std::lock_guard lk(st().mu);
  r->window_expired = model().window_expired;
  return r;
}

uint64_t get_max_small_attr_size(Backup* bkp_ptr) {
  fakevelmar::detail::Call c("get_max_small_attr_size");
  c.ptr("bkp_ptr", "Backup", bkp_ptr);
  c.finish();
  auto& s = st();
  std::lock_guard lk(s.mu);
  // The engine stops the process when the session has no sync configuration yet.
  if (!model().started.count(bkp_ptr))
    fakevelmar::detail::misuse(s, "get_max_small_attr_size before the snapshot was started");
  return model().max_small_attr;
}

}  // extern "C"
