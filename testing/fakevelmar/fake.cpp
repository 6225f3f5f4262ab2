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
        s.mem[v.backup_ptr].limit = static_cast<uint64_t>(it->second);
    }
  } else if (name == "start_backup") {
    v.start_snap_ptr = new_handle_locked<StartSnapInfo>(s, "StartSnapInfo", name, c);
  } else if (name == "commit_backup") {
    v.commit_snap_ptr = new_handle_locked<CommitSnapInfo>(s, "CommitSnapInfo", name, c);
  } else if (name == "start_file") {
    v.file_ptr = new_handle_locked<BackupFile>(s, "BackupFile", name, c);
  } else if (name == "start_container") {
    v.container_ptr = new_handle_locked<BackupContainer>(s, "BackupContainer", name, c);
  } else if (name == "alloc_mem") {
    int64_t size = 0;
    for (const auto& a : args)
      if (a.name == "mem_size") size = a.num;
    v.buf = new_bytes_locked(s, {}, "AllocBuffer", name, static_cast<uint64_t>(std::max<int64_t>(size, 1)));
    v.buf.len = static_cast<uint64_t>(size);
    c.push_back(v.buf.ptr);
    pd.mem_backup = static_cast<const Backup*>(arg_ptr("bkp_ptr"));
    pd.mem_size = v.buf.cap;
    auto& e = s.ledger[v.buf.ptr];
    e.mem_owner = pd.mem_backup;
    e.mem_size = pd.mem_size;
  } else if (name == "new_read") {
    v.read_ptr = new_handle_locked<Read>(s, "Read", name, c);
  } else if (name == "init_restore") {
    v.restore_ptr = new_handle_locked<Restore>(s, "Restore", name, c);
  } else if (name == "init_cache") {
    v.cached_read_ptr = new_handle_locked<CachedRead>(s, "CachedRead", name, c);
  } else if (name == "new_expunge") {
    v.expunge_ptr = new_handle_locked<Expunge>(s, "Expunge", name, c);
  } else if (name == "new_network_check") {
    v.network_check_ptr = new_handle_locked<NetworkCheck>(s, "NetworkCheck", name, c);
  } else if (name == "network_check_meta") {
    v.connectivity_ptr = new_handle_locked<ConnectivityInfo>(s, "ConnectivityInfo", name, c);
  } else if (name == "get_cached_read_stats") {
    v.cached_read_stats_ptr = new_handle_locked<CachedReadStats>(s, "CachedReadStats", name, c);
  } else if (name == "init_map") {
    v.object_receiver_ptr = new_handle_locked<ObjectReceiver>(s, "ObjectReceiver", name, c);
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
  } else if (name == "get_auth_token") {
    v.proxy_auth_token = new_handle_locked<CProxyAuthToken>(s, "CProxyAuthToken", name, c);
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
  if (refused) {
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

  // Ownership: every pointer must be live; release calls and consumers end it.
  const auto& table = release_table();
  bool releases_another = false;
  for (const auto& a : args_) {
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

// Out-of-process runs take their script from the environment when the library loads.
struct EnvLoader {
  EnvLoader() {
    std::atexit(write_leaks_at_exit);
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
