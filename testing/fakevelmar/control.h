#pragma once
// Control interface of the fake libvelmar: scripts, the call journal and the
// ownership ledger. Everything here lives in namespace fakevelmar, so the
// fake's C exports stay exactly those of velmar.h.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <velmar.h>

#define FAKEVELMAR_API __attribute__((visibility("default")))

namespace fakevelmar {

struct EngineError {
  int64_t code = 100001;
  std::string message;
  bool abort_hint = false;
};

// How one export (or one request id) answers.
struct Script {
  // Answer fields: "buf" (text), "buf_len" (number: the length field of that
  // buffer, also beyond its capacity), "updated_cksumbuf_len" (number),
  // "drop_map" (bool). On alloc_buf: "len" (the length of the buffer returned).
  std::map<std::string, std::string> fields;
  std::optional<EngineError> error;
  std::chrono::milliseconds delay{0};
  bool hold = false;  // answered only after release_held()
  bool bare = false;  // no default handle or record, only the request id
};

struct JournalEntry {
  uint64_t seq = 0;         // order over all threads
  uint64_t thread_seq = 0;  // order within the calling thread
  std::thread::id thread;
  std::string export_name;
  std::string args;  // "name=value, ..."
};

// Clears scripts, journal, ledger and collected reports.
FAKEVELMAR_API void reset();
// Throws std::invalid_argument naming the export when velmar.h has no such function.
FAKEVELMAR_API void script_export(const std::string& export_name, Script s);
FAKEVELMAR_API void script_reqid(uint64_t reqid, Script s);
// Completions are gathered `batch` at a time and handed out in an order drawn from `seed`.
FAKEVELMAR_API void shuffle_completions(uint64_t seed, size_t batch);
// Lets held answers go: one request id, or all of them.
FAKEVELMAR_API void release_held(std::optional<uint64_t> reqid = std::nullopt);
// The next `n` calls of get_response fail with -1 and take nothing from the queue.
FAKEVELMAR_API void fail_get_response(int n = 1);
// Reads a JSON script file; throws std::runtime_error naming the bad entry.
FAKEVELMAR_API void load_script_file(const std::string& path);

FAKEVELMAR_API std::vector<JournalEntry> journal();
FAKEVELMAR_API std::vector<JournalEntry> journal_of(const std::string& export_name);

// Misuse reports abort by default (death tests); Collect keeps them for reports().
enum class OnMisuse { Abort, Collect };
FAKEVELMAR_API void on_misuse(OnMisuse mode);
FAKEVELMAR_API std::vector<std::string> reports();
// Ledger entries still live: "<kind> <ptr> from <call>".
FAKEVELMAR_API std::vector<std::string> leaks();

// Names of the environment variables read by an out-of-process run.
inline constexpr const char* kScriptEnv = "FAKEVELMAR_SCRIPT";
inline constexpr const char* kLeaksEnv = "FAKEVELMAR_LEAKS_FILE";
// Out-of-process runs: the journal is written here at exit, one call a line
// ("<export>\t<args>").
inline constexpr const char* kJournalEnv = "FAKEVELMAR_JOURNAL_FILE";

// ---------------------------------------------------------------------------
// Backup-session model: what a backup session stored and fed, and the
// records it answers with. Cleared by reset().

// The start-snapshot record start_backup answers with (empty texts until scripted).
struct SnapshotScript {
  std::string snap_id, checksum_algo, resync_mode, resync_stage;
  bool cache_resync = false;
};
FAKEVELMAR_API void script_start_snapshot(SnapshotScript s);
// The commit-snapshot record commit_backup answers with.
struct CommitScript {
  std::string snap_id, name;
};
FAKEVELMAR_API void script_commit_snapshot(CommitScript s);

// One commit_backup call as the engine received it.
struct CommitRecord {
  int64_t custom_ts = 0;
  int64_t utc_offset = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> event_attrs;
};
FAKEVELMAR_API std::vector<CommitRecord> commits();

// Change-set attributes by name, kept across sessions (as the service keeps them).
FAKEVELMAR_API void set_cset_attr_value(const std::string& name, const std::string& value);
FAKEVELMAR_API std::map<std::string, std::string> cset_attrs();
// get_cset_attr answers at most n attributes per page (0: all on one page).
FAKEVELMAR_API void set_cset_page_size(size_t n);
FAKEVELMAR_API std::map<std::string, std::string> snapshot_attrs();

// One block a file_write handed over; the bytes are kept for blocks up to
// kKeptBlockBytes (benchmarks hand over far larger ones).
inline constexpr uint64_t kKeptBlockBytes = 64 << 10;
struct BlockRecord {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string bytes;
};
// One file of start_file, with everything written to it.
struct FileIntake {
  std::string path;
  std::string sync_method;
  std::vector<BlockRecord> blocks;
  std::vector<std::vector<std::string>> attr_writes;  // attribute names of each file_write_attributes
  bool committed = false;
  bool closed = false;
};
FAKEVELMAR_API std::vector<FileIntake> files();
// One backup_blob call: the bytes and the checksum map by algorithm name.
struct BlobRecord {
  std::string path;
  std::string bytes;
  std::vector<std::string> attr_names;
  std::map<std::string, std::string> checksums;
};
FAKEVELMAR_API std::vector<BlobRecord> blobs();

// The root listing backup_fetch_qn_objects_with_attrs answers with: one page,
// the listed root first. Until scripted the page is empty.
struct ListedObject {
  std::string path;
  std::map<std::string, std::string> attrs;
};
FAKEVELMAR_API void script_root_listing(std::vector<ListedObject> objects);

// Counters get_backup_stats answers with, the probe-dedup list (entries in
// this order, names may repeat) and the interfaces in use.
FAKEVELMAR_API void set_backup_stats(const ::BackupStats& stats,
                                     std::vector<std::pair<std::string, uint64_t>> probe_deduped,
                                     std::vector<std::string> inuse_interfaces);
// rebuild_file_hc answers per path (the path a dirty marker holds): the
// rebuilt hash-cache file's name, or an engine error. Other paths answer
// with an empty name.
struct HCRebuildAnswer {
  std::string hc_file;
  std::optional<EngineError> error;
};
FAKEVELMAR_API void script_rebuild_file_hc(const std::string& path, HCRebuildAnswer a);
// get_hcache_file_name answers the same way per object path.
FAKEVELMAR_API void script_hc_file_name(const std::string& path, HCRebuildAnswer a);
// The backup path of the service: engine errors per path, the backup window,
// the engine's sync-method choice.
// A queued call of `export_name` whose "path" argument is `path` answers with e.
FAKEVELMAR_API void fail_path(const std::string& export_name, const std::string& path, EngineError e);
// get_backup_state's window flag.
FAKEVELMAR_API void set_window_expired(bool expired);
// get_sync_method answers, in this order: a scripted export answer ("buf"), the
// name scripted for the path, then by the stat's size: up to blob_max bytes
// "FileBlob", larger `block`. Without a rule and a name it answers empty text.
struct SyncMethodRule {
  uint64_t blob_max = 0;
  std::string block = "File1M";
};
FAKEVELMAR_API void set_sync_method_rule(std::optional<SyncMethodRule> rule);
FAKEVELMAR_API void script_sync_method(const std::string& path, const std::string& name);
// get_max_small_attr_size's answer; asked before a good start_backup it is misuse.
FAKEVELMAR_API void set_max_small_attr_size(uint64_t n);

// ---------------------------------------------------------------------------
// Read-side model. Cleared by reset().

// One node of the scripted restore tree. A folder yields its children, a file
// its blocks (each block's bytes; an empty text is a zero-length block), both
// their attributes in order. `error` sets the object's error message.
struct RestoreNode {
  std::string path;
  bool folder = false;
  std::vector<RestoreNode> children;
  std::vector<std::string> blocks;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string error;
  bool resume = false;
  bool dummy = false;
  std::string sync_method;  // empty: "Folder" or "FileBlock"
  std::string stat_attr;    // the stored stat attribute's bytes
  int64_t mtime = 0;
};
// start_restore answers with the root of this tree; get_next_obj, get_next_block
// and get_next_attr walk it. Until scripted every object has one more child.
FAKEVELMAR_API void script_restore_tree(RestoreNode root);
// What the walk handed out and what came back: folder_init_done and done_object
// calls by path, block buffers still charged (handed out, not yet given back
// with free_block_mem), and misuse of the walk (a second folder_init_done).
struct RestoreLedger {
  std::map<std::string, int> folder_init_done;
  std::map<std::string, int> done_object;
  std::map<std::string, bool> done_write_error;
  uint64_t block_bytes_charged = 0;
  int blocks_handed_out = 0;
};
FAKEVELMAR_API RestoreLedger restore_ledger();

// restore_estimate's record.
struct EstimateScript {
  uint64_t size = 0, file_count = 0, folder_count = 0;
  std::vector<std::array<uint64_t, 3>> distribution;  // key range, size, count
};
FAKEVELMAR_API void script_estimate(EstimateScript e);

// One object record as lookup and the map-rebuild stream hand it out.
struct ObjectRecord {
  std::string path;
  std::string sync_method;
  uint64_t size = 0;
  std::vector<std::pair<std::string, std::string>> attrs;  // names may repeat
  std::string blob_checksum;
  bool uncommitted = false;
  int64_t mtime = 0;
  std::string stat_attr;  // bytes as stored
  std::string err_code;   // the object's stored error, empty for none
  // Components by id, each with its chunks' block ids.
  std::vector<std::pair<std::string, std::vector<std::string>>> components;
};
// lookup answers with this record (an error script still wins).
FAKEVELMAR_API void script_lookup(ObjectRecord r);
// get_next_list_obj hands these out in order, then the end record (done set).
FAKEVELMAR_API void script_rebuild_stream(std::vector<ObjectRecord> objects);
// Stream and lookup records handed out and not yet given back with free_qn_object.
FAKEVELMAR_API int live_object_records();

// get_read_stats's record.
FAKEVELMAR_API void set_read_stats(const ::ReadStats& stats);

// network_check_data answers one result per target added, in order; these
// targets answer with an engine error.
FAKEVELMAR_API void fail_network_target(const std::string& url, EngineError e);
// network_check_meta answers with this error (none: reachable).
FAKEVELMAR_API void fail_network_meta(std::optional<EngineError> e);

// Proxy token requests. get_auth_token answers with the next queued request and
// waits while none is queued. Closing the session the handler came with (or
// freeing the handler, or shutting its dispatcher down) closes the queue:
// waiting and later calls answer "ProxyAuthToken Channel dropped.".
// Until use_token_queue(), get_auth_token answers at once with an empty request.
FAKEVELMAR_API void use_token_queue();
struct TokenRequest {
  std::string type, challenge, cookie, address;
};
FAKEVELMAR_API void push_token_request(TokenRequest r);
// What set_auth_token received, in arrival order.
struct TokenAnswer {
  std::string type, address, response, gssapi, cookie;
};
FAKEVELMAR_API std::vector<TokenAnswer> token_answers();
// get_auth_token calls answered with a request so far.
FAKEVELMAR_API int token_requests_taken();

}  // namespace fakevelmar
