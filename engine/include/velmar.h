/*
 * libvelmar: the engine's C interface.
 *
 * The one declaration of every record that crosses the boundary and of every
 * exported function, shared by the engine and by the service that links it.
 *
 * Rules that hold everywhere:
 *  - A null pointer in a checked argument stops the process with
 *    "assertion failed: !<name>.is_null()"; it is never an error result.
 *  - Texts are NUL-terminated UTF-8 and are copied; paths are NUL-terminated
 *    raw bytes and are copied without decoding.
 *  - Queued functions take (reqid, disp_ptr, ...) and answer later through
 *    get_response(); a failed command answers with err_ptr set.
 *  - Every record or Buffer the engine hands out stays engine memory until
 *    its one release call, which must receive it unchanged.
 */
#ifndef VELMAR_H
#define VELMAR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(VELMAR_BUILDING_LIBRARY)
#define VELMAR_API __attribute__((visibility("default")))
#else
#define VELMAR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Opaque engine objects, known to the caller only by pointer.
 * ------------------------------------------------------------------------- */
typedef struct Dispatcher Dispatcher;
typedef struct Backup Backup;
typedef struct BackupFile BackupFile;
typedef struct BackupContainer BackupContainer;
typedef struct Read Read;
typedef struct Restore Restore;
typedef struct CachedRead CachedRead;
typedef struct Expunge Expunge;
typedef struct NetworkCheck NetworkCheck;
typedef struct ObjCtx ObjCtx;
typedef struct ComponentCtx ComponentCtx;
typedef struct ObjectReceiver ObjectReceiver;
typedef struct ChecksumObj ChecksumObj;
typedef struct ProxyAuthHandler ProxyAuthHandler;
typedef struct ProxyAuthToken ProxyAuthToken;
typedef struct CheckPointInfo CheckPointInfo;
typedef struct Session Session;
typedef struct BackupParams BackupParams;
typedef struct ReadParams ReadParams;
typedef struct RestoreParams RestoreParams;
typedef struct CacheParams CacheParams;
typedef struct ExpungeParams ExpungeParams;
typedef struct NetworkCheckParams NetworkCheckParams;
typedef struct HCacheType HCacheType;
typedef struct LoggerType LoggerType;
typedef struct RollingType RollingType;
typedef struct ContainerStat ContainerStat;
typedef struct SpecialChunk SpecialChunk;
typedef struct Vec_String Vec_String;                 /* list of texts */
typedef struct Vec_PathBuf Vec_PathBuf;               /* list of paths */
typedef struct Vec_u64 Vec_u64;                       /* list of numbers */
typedef struct Vec_FetchChunksReq Vec_FetchChunksReq; /* chunk-fetch requests */
typedef struct Vec_MultiSnapshotReqFilter Vec_MultiSnapshotReqFilter;
typedef struct Vec_AttributeFilter Vec_AttributeFilter;
typedef struct PathRange PathRange;
typedef struct HashMap_String__AttrValue HashMap_String__AttrValue; /* attribute map */
typedef struct HashMap_String__Vec_u8 HashMap_String__Vec_u8;       /* name -> bytes */
typedef struct HashMap_String__CallerBuffer HashMap_String__CallerBuffer; /* block reads */

/* ---------------------------------------------------------------------------
 * Records. Natural C alignment; fields in this order; bool is one byte.
 * ------------------------------------------------------------------------- */

/* Bytes or text without a terminating zero. cap 0 owns no storage. */
typedef struct Buffer {
  uint8_t* ptr;
  uint64_t len;
  uint64_t cap;
  uint64_t alignment;
} Buffer;

/* A list of records of one type; it belongs to the record that holds it. */
#define VELMAR_OBJVEC(T) \
  typedef struct ObjVec_##T { \
    struct T* ptr; \
    uint64_t len; \
    uint64_t cap; \
  } ObjVec_##T

typedef struct ErrInfo {
  int64_t code;   /* 100001..100107, or 400 for a logger that could not start */
  Buffer msg;     /* "Error { kind: ..., abort_hint: ... }" */
  bool abort_hint;
} ErrInfo;

typedef struct ErrObj {
  Buffer err_code;
  Buffer err_msg;
} ErrObj;

typedef struct QnObjStat {
  uint64_t dusize;
  int64_t mtime;
  uint64_t size;
  Buffer sync_method;
  Buffer stat_attr;
} QnObjStat;

typedef struct FileStatInput {
  uint64_t size;
  uint64_t dusize;
  int64_t mtime;
  Buffer stat_attr;
  uint64_t prev_size;
  uint64_t prev_dusize;
  int64_t prev_mtime;
} FileStatInput;

typedef struct QnObjAttr {
  Buffer attr_id;
  Buffer attr_buf;
} QnObjAttr;
VELMAR_OBJVEC(QnObjAttr);

typedef struct ChunkObj {
  Buffer block_id;
  Buffer checksum;
  Buffer checksum_algo;
  ErrObj err_obj;
  uint64_t offset;
  uint64_t size;
  bool success;
} ChunkObj;
VELMAR_OBJVEC(ChunkObj);

typedef struct FetchComponentInfo {
  Buffer id;
  QnObjStat stat;
  ObjVec_ChunkObj chunks;
  ObjVec_QnObjAttr attrs;
  bool last;
  ErrObj err_obj;
} FetchComponentInfo;
VELMAR_OBJVEC(FetchComponentInfo);

typedef struct QnObj {
  Buffer path;
  QnObjStat qn_obj_stat;
  ObjVec_QnObjAttr attrs;
  ErrObj err_obj;
  bool done;
  bool uncommitted;
  bool is_quarantined;
  CheckPointInfo* ckpt_info_ptr;
  bool large_attrs_exist;
  Buffer blob_checksum;
  Buffer target_path;
  bool success;
  bool last;
  ObjVec_FetchComponentInfo components;
} QnObj;
VELMAR_OBJVEC(QnObj);

typedef struct QnObjVec {
  Buffer cookie;
  ObjVec_QnObj elements;
} QnObjVec;

typedef struct ComponentInfo {
  Buffer component_id;
  QnObjStat qn_obj_stat;
} ComponentInfo;

typedef struct AttrObj {
  Buffer attr_id;
  Buffer attr_buf;
  Buffer checksum;
  Buffer checksum_algo;
  Buffer block_id;
  ErrObj err_obj;
  uint64_t size;
  bool success;
} AttrObj;
VELMAR_OBJVEC(AttrObj);

typedef struct FetchObj {
  ObjVec_AttrObj attrs;
  ObjVec_ChunkObj chunks;
  Buffer path;
  bool last;
  QnObjStat stat;
  bool success;
  ErrObj err_obj;
} FetchObj;
VELMAR_OBJVEC(FetchObj);

typedef struct FetchRsp {
  Buffer cookie;
  ObjVec_FetchObj paths;
} FetchRsp;

typedef struct MultiSnapshotComponentObj {
  Buffer id;
  QnObjStat stat;
  ObjVec_QnObjAttr attrs;
} MultiSnapshotComponentObj;
VELMAR_OBJVEC(MultiSnapshotComponentObj);

typedef struct VersionsObj {
  ObjVec_QnObjAttr attrs;
  Buffer snapshot_id;
  Buffer qn_obj_ver_token;
  QnObjStat qn_obj_stat;
  bool is_quarantined;
  bool is_last_of_gen;
  ObjVec_MultiSnapshotComponentObj components;
  Buffer target_path;
} VersionsObj;
VELMAR_OBJVEC(VersionsObj);

typedef struct PathsObj {
  ObjVec_VersionsObj versions;
  bool last;
  Buffer path;
  bool success;
} PathsObj;
VELMAR_OBJVEC(PathsObj);

typedef struct MultiSnapShotObjVec {
  Buffer cookie;
  ObjVec_PathsObj paths;
} MultiSnapShotObjVec;

typedef struct DownloadInfoHeaderObj {
  Buffer key;
  Buffer value;
} DownloadInfoHeaderObj;
VELMAR_OBJVEC(DownloadInfoHeaderObj);

typedef struct DownloadInfoObj {
  Buffer download_type;
  ObjVec_DownloadInfoHeaderObj header;
  Buffer url;
  Buffer url_type;
} DownloadInfoObj;

typedef struct DownloadInfoMapObj {
  Buffer download_id;
  DownloadInfoObj download_info;
} DownloadInfoMapObj;
VELMAR_OBJVEC(DownloadInfoMapObj);

typedef struct BlockInfoObj {
  uint64_t block_offset;
  uint64_t block_size;
  Buffer checksum;
  Buffer checksum_algo;
  Buffer compression_algo;
  Buffer download_id;
} BlockInfoObj;

typedef struct BlockInfoMapObj {
  Buffer block_id;
  BlockInfoObj block_info;
} BlockInfoMapObj;
VELMAR_OBJVEC(BlockInfoMapObj);

typedef struct FetchDownloadInfoRsp {
  ObjVec_BlockInfoMapObj block_info_map;
  ObjVec_DownloadInfoMapObj download_info_map;
} FetchDownloadInfoRsp;

typedef struct QnObjBlock {
  Buffer block_id;
  uint64_t block_offset;
  uint64_t block_size;
  Buffer checksum;
  Buffer checksum_algo;
  Buffer download_id;
  ErrObj err_obj;
} QnObjBlock;

typedef struct QnObjChunk {
  QnObjBlock block;
  uint64_t offset;
  uint64_t size;
} QnObjChunk;
VELMAR_OBJVEC(QnObjChunk);

typedef struct QnObjComponent {
  Buffer id;
  ObjVec_QnObjChunk chunks;
  bool last;
  ErrObj err_obj;
} QnObjComponent;
VELMAR_OBJVEC(QnObjComponent);

typedef struct QnObjBMap {
  ObjVec_QnObjChunk chunks;
  Buffer object_path;
  ErrObj err_obj;
  Buffer snapshot_id;
  bool last;
  ObjVec_QnObjComponent components;
} QnObjBMap;
VELMAR_OBJVEC(QnObjBMap);

typedef struct QnObjFetchChunksRsp {
  Buffer cookie;
  ObjVec_QnObjBMap paths;
} QnObjFetchChunksRsp;

typedef struct BlockTypeInfo {
  Buffer block_id;
  Buffer block_type;
} BlockTypeInfo;
VELMAR_OBJVEC(BlockTypeInfo);

typedef struct BlockTypeInfoVec {
  ObjVec_BlockTypeInfo blocks;
} BlockTypeInfoVec;

typedef struct Attr {
  Buffer name;
  Buffer value;
} Attr;
VELMAR_OBJVEC(Attr);

typedef struct PaginatedAttrVec {
  Buffer next_page_token;
  ObjVec_Attr elements;
} PaginatedAttrVec;

typedef struct FileDistributionElement {
  uint64_t key_range;
  uint64_t file_size_stat;
  uint64_t file_count_stat;
} FileDistributionElement;
VELMAR_OBJVEC(FileDistributionElement);

typedef struct EstimateStatsObj {
  uint64_t size;
  uint64_t file_count;
  uint64_t folder_count;
  ObjVec_FileDistributionElement file_distribution;
} EstimateStatsObj;

typedef struct StartSnapInfo {
  Buffer snap_id;
  Buffer checksum_algo;
  Buffer resync_mode;
  Buffer resync_stage;
  bool cache_resync;
} StartSnapInfo;

typedef struct CommitSnapInfo {
  Buffer snap_id;
  Buffer name;
} CommitSnapInfo;

typedef struct ObjectInfo {
  Buffer path;
  bool resume;
  QnObjStat qn_obj_stat;
  bool dummy;
  ErrObj err_obj;
} ObjectInfo;

typedef struct BlockInfo {
  uint64_t offset;
  uint64_t len;
  Buffer checksum;
  Buffer path;
  Buffer block_type;
} BlockInfo;

typedef struct AttributesInfo {
  Buffer path;
  Buffer attr_id;
  Buffer attr_buf;
} AttributesInfo;

typedef struct ConnectivityInfo {
  ErrInfo* err; /* NULL: the metadata service answered */
} ConnectivityInfo;

typedef struct TargetStoreConnectivityInfo {
  Buffer url;
  Buffer store_type;
  ErrInfo* err;
} TargetStoreConnectivityInfo;
VELMAR_OBJVEC(TargetStoreConnectivityInfo);

typedef struct TargetStoreConnectivityInfoVec {
  ObjVec_TargetStoreConnectivityInfo items;
} TargetStoreConnectivityInfoVec;

typedef struct CachedReadStats {
  uint64_t block_cache_hits;
  uint64_t block_cache_misses;
  uint64_t block_cache_inflight_hits;
  uint64_t meta_cache_hits;
  uint64_t meta_cache_misses;
  uint64_t meta_cache_inflight_hits;
} CachedReadStats;

typedef struct CProxyAuthToken {
  Buffer tokentype;
  Buffer challenge;
  Buffer cookie;
  Buffer address;
  ProxyAuthToken* inner;
} CProxyAuthToken;

typedef struct BackupStats {
  uint32_t num_qnapi_nw_retry;
  uint64_t qnapi_nw_retry_duration;
  uint32_t num_s3api_nw_retry;
  uint64_t s3api_nw_retry_duration;
  uint64_t data_transferred_to_cloud;
  uint64_t data_transferred_to_cache;
  uint64_t src_data_transferred_to_cloud;
  uint64_t src_data_transferred_to_cache;
  uint64_t hc_deduped_size;
  uint64_t probe_deduped_size;
  uint64_t upload_deduped_size;
  uint64_t failed_blocks_on_cloud;
  uint64_t failed_blocks_on_cache;
  uint64_t failed_blocks_on_quennar;
  uint64_t bag_count;
  uint64_t blocks_bagged_count;
  uint64_t src_bytes_bagged;
  uint64_t comp_bytes_bagged;
  uint64_t qn_bytes_inbound;
  uint64_t s3_bytes_inbound;
  uint64_t kw_bytes_inbound;
  uint64_t qn_bytes_outbound;
  uint64_t s3_bytes_outbound;
  uint64_t kw_bytes_outbound;
  uint64_t hc_rebuild_block_bmaps_write_elapsed;
  uint64_t hc_rebuild_blob_bmaps_write_elapsed;
  uint64_t hc_rebuild_block_bmaps_written;
  uint64_t hc_rebuild_blob_bmaps_written;
  uint64_t hc_rebuild_fetch_elapsed;
  uint64_t hc_rebuild_fetch_count;
  uint64_t hc_rebuild_objects_received;
  uint64_t hc_rebuild_bmaps_received;
  uint64_t smap_rebuild_objects_written;
  uint64_t smap_rebuild_objects_sent;
  uint64_t checkpoint_disk_write_elapsed;
} BackupStats;

typedef struct ReadStats {
  uint32_t num_qnapi_nw_retry;
  uint64_t qnapi_nw_retry_duration;
  uint32_t num_s3api_nw_retry;
  uint64_t s3api_nw_retry_duration;
  uint64_t data_fetched_from_cloud;
  uint64_t data_fetched_from_cache;
  uint64_t blocks_restored_from_bag;
  uint64_t blocks_restored_regular;
  uint64_t restored_bag_comp_bytes;
  uint64_t qn_bytes_inbound;
  uint64_t s3_bytes_inbound;
  uint64_t kw_bytes_inbound;
  uint64_t qn_bytes_outbound;
  uint64_t s3_bytes_outbound;
  uint64_t kw_bytes_outbound;
} ReadStats;

typedef struct BackupState {
  bool window_expired;
  bool is_paused;
} BackupState;

typedef struct CacheStatus {
  bool kw_configured;
  bool kw_connected;
  int64_t kw_disconnect_error_code;
  bool kw_fall_back_enabled;
  bool fall_back_to_cloud_occurred;
} CacheStatus;

typedef struct NWInterfaceInfo {
  Buffer ip;
  Buffer name;
  Buffer friendly_name;
  Buffer description;
  Buffer connected_wifi_name;
  bool is_wireless;
  bool is_ipv6;
} NWInterfaceInfo;

typedef struct CProbeDedupedSyncMethodEntry {
  Buffer sync_method;
  uint64_t size;
} CProbeDedupedSyncMethodEntry;
VELMAR_OBJVEC(CProbeDedupedSyncMethodEntry);
VELMAR_OBJVEC(Buffer);

/* The response record. The caller passes it zero-filled to get_response();
 * the engine writes reqid and the fields of the one result it returns. */
typedef struct Value {
  uint64_t reqid;
  Buffer buf;
  Backup* backup_ptr;
  BackupFile* file_ptr;
  BackupContainer* container_ptr;
  Restore* restore_ptr;
  Read* read_ptr;
  Expunge* expunge_ptr;
  CachedRead* cached_read_ptr;
  EstimateStatsObj est_ptr;
  ObjCtx* obj_ptr;
  ComponentCtx* component_ptr;
  BlockInfo* binfo_ptr;
  ObjectInfo* oinfo_ptr;
  ComponentInfo* cinfo_ptr;
  ErrInfo* err_ptr;
  StartSnapInfo* start_snap_ptr;
  CommitSnapInfo* commit_snap_ptr;
  QnObjVec qn_obj_vec_ptr;
  QnObjFetchChunksRsp qn_obj_fetch_chunks_ptr;
  QnObj qn_obj_ptr;
  PaginatedAttrVec paginated_attr_vec;
  AttributesInfo* attrinfo_ptr;
  MultiSnapShotObjVec multi_snap_fetch_ptr;
  BlockTypeInfoVec block_type_info_vec_ptr;
  ObjectReceiver* object_receiver_ptr;
  uint64_t updated_cksumbuf_len;
  bool drop_map;
  FetchRsp fetch_rsp;
  FetchDownloadInfoRsp fetch_download_info_rsp;
  CProxyAuthToken* proxy_auth_token;
  bool dispatcher_shutdown;
  CachedReadStats* cached_read_stats_ptr;
  NetworkCheck* network_check_ptr;
  ConnectivityInfo* connectivity_ptr;
  TargetStoreConnectivityInfoVec target_store_results;
} Value;

/* ===========================================================================
 * Dispatcher and response queue
 * ======================================================================== */
VELMAR_API int64_t new_dispatcher(uint32_t io_threads, uint32_t blocking_threads, uint32_t cap,
                                  Dispatcher** out, uint64_t job_id, const char* operation);
VELMAR_API int64_t get_response(Dispatcher* disp_ptr, Value* out);
VELMAR_API int64_t ipc_channel_len(Dispatcher* disp_ptr, uint64_t* out);
VELMAR_API void shutdown_dispatcher(Dispatcher* ptr);
VELMAR_API void close_dispatcher(Dispatcher* ptr);

/* ===========================================================================
 * Engine log
 * ======================================================================== */
VELMAR_API RollingType* get_daily_rolling(void);
VELMAR_API RollingType* get_size_rolling(uint32_t size, uint32_t max_files);
VELMAR_API LoggerType* get_file_logger(const char* log_base_path, const char* log_folder_name,
                                       const char* log_file_name, RollingType* rolling_type_ptr);
VELMAR_API LoggerType* get_stdout_logger(void);
/* NULL on success, else an ErrInfo with code 400 (release with free_err_info). */
VELMAR_API ErrInfo* init_logger(const char* filter_ptr, bool use_local_time,
                                LoggerType* logger_type_ptr);

/* ===========================================================================
 * Error records
 * ======================================================================== */
/* Releases an ErrInfo reached through Value.err_ptr, init_logger or the
 * synchronous write calls: its msg and its storage. NULL is ignored. */
VELMAR_API void free_err_info(ErrInfo* err_ptr);

/* ===========================================================================
 * Server sessions and proxy tokens
 * ======================================================================== */
VELMAR_API Session* new_session(const char* session_id, const char* refresh_token);
VELMAR_API Session* new_session_with_platform_token(const char* platform_token);
VELMAR_API void get_auth_token(uint64_t reqid, Dispatcher* disp_ptr,
                               ProxyAuthHandler* proxy_auth_handler_ptr);
VELMAR_API void set_auth_token(uint64_t reqid, Dispatcher* disp_ptr,
                               ProxyAuthHandler* proxy_auth_handler_ptr,
                               CProxyAuthToken* c_proxy_auth_token_ptr, const char* cookie_ptr,
                               const char* response_token_ptr, const char* gssapi_token_ptr);
VELMAR_API void free_proxy_auth_handler(ProxyAuthHandler* proxy_auth_handler);

/* ===========================================================================
 * Argument lists, maps, filters and hash-cache kinds
 * ======================================================================== */
VELMAR_API Vec_String* new_str_vec(void);
VELMAR_API void add_str_to_vec(Vec_String* vec_ptr, const char* text);
VELMAR_API Vec_PathBuf* new_path_buf_vec(void);
VELMAR_API void add_path_buf_to_vec(Vec_PathBuf* vec_ptr, const char* path);
VELMAR_API Vec_u64* new_u64_vec(void);
VELMAR_API void add_u64_element_to_vec(Vec_u64* vec_ptr, uint64_t element);
VELMAR_API Vec_FetchChunksReq* new_fetch_chunks_req_vec(void);
VELMAR_API void add_fetch_chunks_req_to_vec(Vec_FetchChunksReq* vec_ptr, const char* path,
                                            const char* snapshot_id, uint64_t start_offset,
                                            uint64_t size);
VELMAR_API Vec_MultiSnapshotReqFilter* new_multi_snapshot_req_filter_vec(void);
VELMAR_API void add_filter_to_multi_snap_fetch_v2_req(
    Vec_MultiSnapshotReqFilter* vec_ptr, const char* qn_obj_type, bool has_mtime_filter,
    uint64_t start_time, uint64_t end_time, const char* start_snapshot_id,
    const char* end_snapshot_id, const char* selection_criteria,
    Vec_AttributeFilter* attr_filters_ptr);
VELMAR_API Vec_AttributeFilter* new_attribute_filters_vec(void);
VELMAR_API void add_attribute_filter_to_vec(Vec_AttributeFilter* vec_ptr, const char* attr_id,
                                            const char* data_type, const char* operator_,
                                            Buffer value);
VELMAR_API PathRange* new_path_range(const char* start_prefix, const char* end_prefix);
VELMAR_API HashMap_String__Vec_u8* new_string_vec_map(void);
VELMAR_API void add_vec_in_string_vec_map(HashMap_String__Vec_u8* map_ptr, const char* key,
                                          Buffer value);
VELMAR_API HashMap_String__AttrValue* new_attribute_map(void);
VELMAR_API void add_attribute_in_map(HashMap_String__AttrValue* map_ptr, const char* attr_id,
                                     Buffer value, const char* encrypt);
VELMAR_API HCacheType* get_sqlitehcache(const char* hc_root_dir);
VELMAR_API HCacheType* get_nohcache(void);
VELMAR_API HCacheType* get_cloud_sqlite_hc(const char* work_dir);

/* ===========================================================================
 * Backup parameters
 * ======================================================================== */
VELMAR_API BackupParams* new_backup_params(const char* quennar_url, uint32_t storage_id,
                                           uint32_t cset_id, Session* session_ptr,
                                           const char* tenant_id, uint64_t job_id,
                                           const char* workload_type);
VELMAR_API void set_window_expiry(BackupParams* ptr, uint64_t window_expiry);
VELMAR_API void set_io_threads(BackupParams* ptr, uint32_t io_threads);
VELMAR_API void set_cpu_threads(BackupParams* ptr, uint32_t cpu_threads);
VELMAR_API void set_blocking_threads(BackupParams* ptr, uint32_t blocking_threads);
VELMAR_API void set_ssl_insecure(BackupParams* ptr, bool ssl_insecure);
VELMAR_API void set_kw_ssl_insecure(BackupParams* ptr, bool ssl_insecure);
VELMAR_API void set_abort_on_api_error(BackupParams* ptr, bool abort_on_api_error);
VELMAR_API void set_skip_blob_hcache(BackupParams* ptr, bool skip_blob_hcache);
VELMAR_API void set_network_timeouts(BackupParams* ptr, uint64_t connect_timeout,
                                     uint64_t meta_timeout, uint64_t data_timeout);
VELMAR_API void set_bw_limit(BackupParams* ptr, uint64_t bw_limit);
VELMAR_API void set_kw_bw_limit(BackupParams* ptr, uint64_t bw_limit);
VELMAR_API void set_mem_limit(BackupParams* ptr, uint64_t mem_limit);
VELMAR_API void set_failed_op_limit(BackupParams* ptr, uint64_t failed_op_limit);
VELMAR_API void set_buffer_alignment(BackupParams* ptr, uint64_t alignment);
VELMAR_API void set_meta_retry_info(BackupParams* ptr, uint32_t init_interval,
                                    uint32_t max_interval, float exponent, uint32_t duration,
                                    uint32_t jitter);
VELMAR_API void set_data_retry_info(BackupParams* ptr, uint32_t init_interval,
                                    uint32_t max_interval, float exponent, uint32_t duration,
                                    uint32_t jitter);
VELMAR_API void set_data_limit(BackupParams* ptr, uint32_t data_limit);
VELMAR_API void set_allow_without_proxy_bkp(BackupParams* ptr);
VELMAR_API void add_backup_proxy(BackupParams* ptr, const char* proxy_type, const char* addr,
                                 const char* user_name, const char* pwd, bool is_auth);
VELMAR_API ProxyAuthHandler* set_token_auth_supported_bkp(BackupParams* ptr);
/* Wipes the record's secrets and releases it; NULL is ignored. new_backup copies
 * the record, so it may be released once that call returns. */
VELMAR_API void free_backup_params(BackupParams* ptr);
VELMAR_API void set_nwfilter_params(BackupParams* ptr, Vec_String* nwblacklist_ptr,
                                    Vec_String* nwwhitelist_ptr, bool unlisted_is_whitelist,
                                    uint32_t ssid_detection_timeout);

/* ===========================================================================
 * Backup session
 * ======================================================================== */
VELMAR_API int64_t new_backup(uint64_t reqid, Dispatcher* disp_ptr, BackupParams* params_ptr);
VELMAR_API void start_backup(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr);
VELMAR_API void commit_backup(int64_t custom_ts, int64_t utc_off, Vec_String* tags_ptr,
                              HashMap_String__Vec_u8* event_attr_map_ptr, uint64_t reqid,
                              Dispatcher* disp_ptr, Backup* bkp_ptr);
VELMAR_API void end_session(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr, int8_t state);
VELMAR_API void abort_backup(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr);
VELMAR_API void update_resync(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                              const char* stage);
VELMAR_API void get_access_token(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr);
VELMAR_API void set_cloud_retry_duration(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                                         uint32_t duration);
VELMAR_API void set_qn_retry_duration(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                                      uint32_t duration);
VELMAR_API void backup_fetch_qn_objects(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                                        const char* snapshot_id, const char* path,
                                        const char* cookie, bool resync, uint64_t limit,
                                        Vec_String* include_attrs_ptr, bool recurse,
                                        bool fetch_uncommitted, bool exclude_quarantined);
VELMAR_API void backup_fetch_qn_objects_v2(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                                           const char* snapshot_id, const char* path,
                                           const char* cookie, bool resync, uint64_t limit,
                                           Vec_String* include_attrs_ptr, bool recurse,
                                           bool fetch_uncommitted, bool fetch_bmap,
                                           bool include_components);
VELMAR_API void backup_fetch_qn_objects_with_attrs(uint64_t reqid, Dispatcher* disp_ptr,
                                                   Backup* bkp_ptr, const char* snapshot_id,
                                                   const char* path, const char* cookie,
                                                   bool resync, uint64_t limit,
                                                   Vec_String* include_attrs_ptr, bool recurse,
                                                   bool fetch_uncommitted);
VELMAR_API void backup_multi_snapshots_lookup(uint64_t reqid, Dispatcher* disp_ptr,
                                              Backup* bkp_ptr, const char* snapshot_id,
                                              const char* path, Vec_String* include_attrs_ptr);
VELMAR_API void get_cset_attr(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                              Vec_String* attrlist_ptr, const char* next_page_token);
VELMAR_API void get_snapshot_attr(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                                  Vec_String* attrlist_ptr, const char* next_page_token);
VELMAR_API void set_cset_attr(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                              HashMap_String__Vec_u8* attr_map_ptr);
VELMAR_API void set_snapshot_attr(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                                  HashMap_String__Vec_u8* attr_map_ptr);
VELMAR_API void init_hcache(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                            HCacheType* hc_ptr);
VELMAR_API void init_map(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                         HCacheType* hc_ptr, Vec_String* include_attrs_ptr,
                         bool force_smap_download);
VELMAR_API void get_hcache_file_name(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                                     const char* path);
VELMAR_API void rebuild_file_hc(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                                const char* path);
VELMAR_API void get_next_list_obj(uint64_t reqid, Dispatcher* disp_ptr,
                                  ObjectReceiver* receiver_ptr);
/* Releases the rebuild stream handle of an init_map answer. */
VELMAR_API void free_object_receiver(ObjectReceiver* receiver_ptr);
VELMAR_API ChecksumObj* get_new_checksum_obj(const char* hashalgo);
VELMAR_API void update_checksum_buf(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                                    ChecksumObj* chkobj, uint64_t size, const uint8_t* buf_ptr);
VELMAR_API void finish_checksum_obj(uint64_t reqid, Dispatcher* disp_ptr, ChecksumObj* chkobj);
VELMAR_API void close_backup(Backup* bkp_ptr);
VELMAR_API void free_start_snapshot_info(StartSnapInfo* sinfo_ptr);
VELMAR_API void free_commit_snapshot_info(CommitSnapInfo* cinfo_ptr);
VELMAR_API void free_qn_objects(QnObjVec objs);
VELMAR_API void backup_free_paginated_attr_vec(PaginatedAttrVec attrs);

/* ===========================================================================
 * Backup session status
 * ======================================================================== */
VELMAR_API Buffer get_sync_method(Backup* bkp_ptr, const char* path, FileStatInput* stat_ptr,
                                  const char* prev_sync_method, bool no_blob);
VELMAR_API BackupStats* get_backup_stats(Backup* bkp_ptr);
VELMAR_API void free_backup_stats(BackupStats* bstats);
VELMAR_API BackupState* get_backup_state(Backup* bkp_ptr);
VELMAR_API void free_backup_state(BackupState* bstate);
VELMAR_API CacheStatus* bkp_get_cache_status(Backup* bkp_ptr);
VELMAR_API void free_kwstatus(CacheStatus* cstatus);
VELMAR_API ObjVec_CProbeDedupedSyncMethodEntry* backup_get_probe_deduped_sync_method_map(
    Backup* bkp_ptr);
VELMAR_API void free_probe_deduped_sync_method_map(ObjVec_CProbeDedupedSyncMethodEntry* map_ptr);
VELMAR_API ObjVec_Buffer* get_inuse_interfaces_stats(Backup* bkp_ptr);
VELMAR_API void free_inuse_interfaces_stats(ObjVec_Buffer* nwstats);
VELMAR_API NWInterfaceInfo* get_data_network_interface(Backup* bkp_ptr);
VELMAR_API NWInterfaceInfo* get_meta_network_interface(Backup* bkp_ptr);
VELMAR_API void free_nw_interface_info(NWInterfaceInfo* nw_info);
VELMAR_API uint64_t get_max_small_attr_size(Backup* bkp_ptr);
VELMAR_API void backup_pause(Backup* bkp_ptr);
VELMAR_API void backup_resume(Backup* bkp_ptr);
VELMAR_API void refresh_bwlimit(Backup* bkp_ptr, uint64_t bwlimit);

/* ===========================================================================
 * Backup data, files, folders and containers
 * ======================================================================== */
VELMAR_API Buffer alloc_buf(uint64_t len);
VELMAR_API void free_buffer(Buffer buf);
VELMAR_API void free_mem(Backup* bkp_ptr, Buffer buf);
VELMAR_API FileStatInput* new_file_stat(uint64_t dusize, int64_t mtime, uint64_t size,
                                        uint64_t prev_dusize, int64_t prev_mtime,
                                        uint64_t prev_size, Buffer stat_attr);
VELMAR_API SpecialChunk* new_special_block(uint64_t range_start, uint64_t size,
                                           const char* special_chunk_type);
VELMAR_API void alloc_mem(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                          uint32_t mem_size);
VELMAR_API void start_file(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                           const char* path, FileStatInput* stat_ptr, const char* sync_method);
VELMAR_API ErrInfo* file_write(Dispatcher* disp_ptr, BackupFile* file_ptr, uint64_t offset,
                               Buffer buf, bool cloud_only);
VELMAR_API ErrInfo* file_write_attributes(Dispatcher* disp_ptr, BackupFile* file_ptr,
                                          HashMap_String__AttrValue* attr_map_ptr);
VELMAR_API void file_write_special(uint64_t reqid, Dispatcher* disp_ptr, BackupFile* file_ptr,
                                   SpecialChunk* chunk_ptr);
VELMAR_API void commit_file(uint64_t reqid, Dispatcher* disp_ptr, BackupFile* file_ptr,
                            FileStatInput* stat_ptr);
VELMAR_API void close_backup_file(uint64_t reqid, Dispatcher* disp_ptr, BackupFile* file_ptr);
VELMAR_API void backup_blob(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                            const char* path, FileStatInput* stat_ptr, Buffer buf,
                            HashMap_String__AttrValue* attr_map_ptr,
                            HashMap_String__Vec_u8* cksum_map_ptr);
VELMAR_API void delete_file(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                            const char* path, uint64_t prev_size, uint64_t prev_dusize,
                            int64_t prev_mtime, const char* sync_method,
                            HashMap_String__AttrValue* attr_map_ptr);
VELMAR_API void create_folder(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                              const char* path, FileStatInput* stat_ptr,
                              HashMap_String__AttrValue* attr_map_ptr, bool skip_batch_wait);
VELMAR_API void delete_folder(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                              const char* path, uint64_t prev_size, uint64_t prev_dusize,
                              int64_t prev_mtime, HashMap_String__AttrValue* attr_map_ptr);
VELMAR_API void delete_symlink(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                               const char* symlink_path, uint64_t prev_size,
                               uint64_t prev_dusize, int64_t prev_mtime,
                               HashMap_String__AttrValue* attr_map_ptr);
VELMAR_API void create_folder_with_symlink(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                                           const char* folder_path,
                                           FileStatInput* folder_stat_ptr,
                                           HashMap_String__AttrValue* folder_attr_map_ptr,
                                           const char* symlink_path, const char* target_path,
                                           FileStatInput* symlink_stat_ptr,
                                           HashMap_String__AttrValue* symlink_attr_map_ptr);
VELMAR_API void delete_folder_with_symlink(
    uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr, const char* folder_path,
    uint64_t folder_prev_size, uint64_t folder_prev_dusize, int64_t folder_prev_mtime,
    HashMap_String__AttrValue* folder_attr_map_ptr, const char* symlink_path,
    uint64_t symlink_prev_size, uint64_t symlink_prev_dusize, int64_t symlink_prev_mtime,
    HashMap_String__AttrValue* symlink_attr_map_ptr);
VELMAR_API void start_container(uint64_t reqid, Dispatcher* disp_ptr, Backup* bkp_ptr,
                                const char* path);
VELMAR_API ContainerStat* new_container_stat(void);
VELMAR_API void set_container_stat_filestat(ContainerStat* stat_ptr, FileStatInput* file_stat_ptr);
VELMAR_API void add_container_stat_component(ContainerStat* stat_ptr, const char* component_id,
                                             FileStatInput* file_stat_ptr,
                                             const char* sync_method);
VELMAR_API void free_container_stat(ContainerStat* stat_ptr);
VELMAR_API ErrInfo* container_write_component_blob(uint64_t reqid, Dispatcher* disp_ptr,
                                                   BackupContainer* container_ptr,
                                                   const char* component_id,
                                                   FileStatInput* stat_ptr,
                                                   HashMap_String__AttrValue* attr_map_ptr,
                                                   Buffer buf,
                                                   HashMap_String__Vec_u8* cksum_map_ptr,
                                                   const char* sync_method);
VELMAR_API ErrInfo* container_write_attributes(uint64_t reqid, Dispatcher* disp_ptr,
                                               BackupContainer* container_ptr,
                                               HashMap_String__AttrValue* attr_map_ptr);
VELMAR_API void container_commit(uint64_t reqid, Dispatcher* disp_ptr,
                                 BackupContainer* container_ptr, ContainerStat* stat_ptr);
VELMAR_API void close_container(uint64_t reqid, Dispatcher* disp_ptr,
                                BackupContainer* container_ptr);
VELMAR_API void free_container(BackupContainer* container_ptr);

/* ===========================================================================
 * Read parameters and read session
 * ======================================================================== */
VELMAR_API ReadParams* new_read_params(const char* quennar_url, uint32_t storage_id,
                                       uint32_t cset_id, const char* snapshot_id,
                                       Session* session_ptr, const char* tenant_id,
                                       uint64_t job_id, const char* workload_type);
VELMAR_API void set_restore_io_threads(ReadParams* ptr, uint32_t io_threads);
VELMAR_API void set_restore_cpu_threads(ReadParams* ptr, uint32_t cpu_threads);
VELMAR_API void set_restore_blocking_threads(ReadParams* ptr, uint32_t blocking_threads);
VELMAR_API void set_restore_ssl_insecure(ReadParams* ptr, bool ssl_insecure);
VELMAR_API void set_restore_kw_ssl_insecure(ReadParams* ptr, bool kw_ssl_insecure);
VELMAR_API void set_restore_bw_limit(ReadParams* ptr, uint64_t bwlimit);
VELMAR_API void set_restore_mem_limit(ReadParams* ptr, uint64_t mem_limit);
VELMAR_API void set_restore_network_timeouts(ReadParams* ptr, uint64_t connect_timeout,
                                             uint64_t meta_timeout, uint64_t data_timeout);
VELMAR_API void set_restore_meta_retry_info(ReadParams* ptr, uint32_t init_interval,
                                            uint32_t max_interval, float exponent,
                                            uint32_t duration, uint32_t jitter);
VELMAR_API void set_restore_data_retry_info(ReadParams* ptr, uint32_t init_interval,
                                            uint32_t max_interval, float exponent,
                                            uint32_t duration, uint32_t jitter);
VELMAR_API void add_restore_proxy(ReadParams* ptr, const char* proxy_type, const char* addr,
                                  const char* user_name, const char* pwd, bool is_auth);
VELMAR_API void set_allow_without_proxy_rd(ReadParams* ptr);
VELMAR_API ProxyAuthHandler* set_token_auth_supported_rd(ReadParams* ptr);
VELMAR_API void set_restore_buffer_alignment(ReadParams* ptr, uint64_t alignment);
VELMAR_API void set_read_data_limit(ReadParams* ptr, uint32_t data_in_flight);
VELMAR_API void set_read_file_limit(ReadParams* ptr, uint64_t file_limit);
VELMAR_API void set_read_file_weight_factor(ReadParams* ptr, uint8_t weight_factor);
VELMAR_API int64_t new_read(uint64_t reqid, Dispatcher* disp_ptr, ReadParams* params_ptr);
VELMAR_API void read_fetch(uint64_t reqid, Dispatcher* disp_ptr, Read* rd_ptr,
                           const char* c_snapshot_id, const char* c_path, const char* c_cookie,
                           uint64_t limit, Vec_String* include_attrs, bool recurse,
                           bool fetch_bmap, bool continue_on_block_error,
                           const char* c_diff_fetch_base_snapshot_id, bool fetch_all_bmap);
VELMAR_API void read_fetch_download_info(uint64_t reqid, Dispatcher* disp_ptr, Read* rd_ptr,
                                         Vec_String* block_ids);
VELMAR_API void read_dir(uint64_t reqid, Dispatcher* disp_ptr, Read* r_ptr, const char* path,
                         uint64_t limit, const char* next_cookie);
VELMAR_API void multi_snapshots_fetch(uint64_t reqid, Dispatcher* disp_ptr, Read* rd_ptr,
                                      const char* cookie, const char* path, bool latest_only,
                                      bool recurse, uint64_t limit, Vec_String* include_attrs);
VELMAR_API void multi_snapshots_fetch_v2(uint64_t reqid, Dispatcher* disp_ptr, Read* rd_ptr,
                                         const char* cookie, const char* path, bool latest_only,
                                         bool recurse, uint64_t limit, Vec_String* include_attrs,
                                         const char* path_snapshot_id, bool include_deleted_rp,
                                         bool exclude_quarantined,
                                         Vec_MultiSnapshotReqFilter* filters,
                                         PathRange* path_range);
VELMAR_API void ranged_snapshot_fetch(uint64_t reqid, Dispatcher* disp_ptr, Read* rd_ptr,
                                      const char* cookie, const char* path,
                                      const char* start_snapshot_id, const char* end_snapshot_id,
                                      bool recurse, uint64_t limit, Vec_String* include_attrs);
VELMAR_API void lookup(uint64_t reqid, Dispatcher* disp_ptr, Read* r_ptr, const char* path,
                       Vec_String* include_attrs);
VELMAR_API void multi_snapshots_lookup(uint64_t reqid, Dispatcher* disp_ptr, Read* r_ptr,
                                       const char* snap_id, const char* path,
                                       Vec_String* include_attrs);
VELMAR_API void fetch_chunks(uint64_t reqid, Dispatcher* disp_ptr, Read* r_ptr,
                             Vec_FetchChunksReq* paths, const char* cookie);
VELMAR_API void read_fetch_qn_objects(uint64_t reqid, Dispatcher* disp_ptr, Read* rd_ptr,
                                      const char* snapshot_id, const char* path,
                                      const char* cookie, bool resync, uint64_t limit,
                                      Vec_String* include_attrs, bool recurse,
                                      bool fetch_uncommitted, bool exclude_quarantined);
VELMAR_API void read_fetch_qn_objects_v2(uint64_t reqid, Dispatcher* disp_ptr, Read* rd_ptr,
                                         const char* snapshot_id, const char* path,
                                         const char* cookie, bool resync, uint64_t limit,
                                         Vec_String* include_attrs, bool recurse,
                                         bool exclude_quarantined, bool fetch_bmap,
                                         bool include_components);
VELMAR_API void read_fetch_qn_objects_with_attrs(uint64_t reqid, Dispatcher* disp_ptr,
                                                 Read* rd_ptr, const char* snapshot_id,
                                                 const char* path, const char* cookie,
                                                 bool resync, uint64_t limit,
                                                 Vec_String* include_attrs, bool recurse);
VELMAR_API HashMap_String__CallerBuffer* new_read_blocks_req(void);
VELMAR_API void add_read_blocks_req_in_map(HashMap_String__CallerBuffer* map_ptr,
                                           const char* block_id, uint8_t* buf_ptr,
                                           uint64_t buf_len);
VELMAR_API void read_blocks(uint64_t reqid, Dispatcher* disp_ptr, Read* r_ptr,
                            HashMap_String__CallerBuffer* req_map_ptr);
VELMAR_API void end_read_session(uint64_t reqid, Dispatcher* disp_ptr, Read* rst_ptr,
                                 uint32_t state);
VELMAR_API void rd_set_file_limit(uint64_t reqid, Dispatcher* disp_ptr, Read* rd_ptr,
                                  uint64_t limit);
VELMAR_API ReadStats* get_read_stats(Read* rd_ptr);
VELMAR_API void free_read_stats(ReadStats* rstats);
/* Wipes the record's secrets and releases it; NULL is ignored. new_read copies
 * the record, so it may be released once that call returns. */
VELMAR_API void free_read_params(ReadParams* ptr);
VELMAR_API CacheStatus* rd_get_cache_status(Read* rd_ptr);
VELMAR_API void done_read(Read* rd_ptr);
VELMAR_API void close_read(Read* rd_ptr);
VELMAR_API void free_read_fetch_rsp(FetchRsp rsp);
VELMAR_API void free_read_fetch_download_info_rsp(FetchDownloadInfoRsp rsp);
VELMAR_API void read_free_qn_objects(QnObjVec objs);
VELMAR_API void free_qn_object(QnObj obj, bool write_error);
VELMAR_API void free_qn_fetch_chunks_objects(QnObjFetchChunksRsp rsp);
VELMAR_API void free_multi_snap_objects(MultiSnapShotObjVec objs);
VELMAR_API void free_block_type_info_ptr(BlockTypeInfoVec blocks);

/* ===========================================================================
 * Restore
 * ======================================================================== */
VELMAR_API RestoreParams* new_restore_params(const char* checkpoint_path,
                                             uint64_t checkpoint_after);
VELMAR_API void set_diff_base_snapshot_id(RestoreParams* ptr, const char* diff_base_snapshot_id);
VELMAR_API void set_exclude_quarantined(RestoreParams* ptr, bool exclude_quarantined);
VELMAR_API void set_download_meta_worker_count(RestoreParams* ptr, uint32_t count);
VELMAR_API void set_download_meta_max_size(RestoreParams* ptr, uint32_t max_size);
VELMAR_API void set_ordered_restore(RestoreParams* ptr, bool ordered_restore);
/* 0 block level, 1 file level, 2 container level, 3 none; others: block level. */
VELMAR_API void set_checkpoint_mode(RestoreParams* ptr, uint8_t mode);
VELMAR_API void set_checkpoint_after_container(RestoreParams* ptr, uint64_t checkpoint_after);
VELMAR_API void set_restore_containers(RestoreParams* ptr, bool restore_containers);
VELMAR_API void set_restore_include_containers(RestoreParams* ptr, Vec_PathBuf* names_ptr);
VELMAR_API Vec_PathBuf* new_restore_path(void);
VELMAR_API void add_restore_path(Vec_PathBuf* vec_ptr, const char* path);
VELMAR_API void init_restore(uint64_t reqid, Dispatcher* disp_ptr, Read* rd_ptr,
                             RestoreParams* params_ptr);
VELMAR_API void start_restore(uint64_t reqid, Dispatcher* disp_ptr, Restore* rst_ptr,
                              Vec_PathBuf* paths, Vec_String* include_attrs,
                              Vec_String* exclude_attrs);
VELMAR_API void restore_estimate(uint64_t reqid, Dispatcher* disp_ptr, Restore* rst_ptr,
                                 Vec_PathBuf* paths, Vec_u64* ed_keys);
VELMAR_API void get_next_obj(uint64_t reqid, Dispatcher* disp_ptr, ObjCtx* obj_ptr);
VELMAR_API void get_next_attr(uint64_t reqid, Dispatcher* disp_ptr, ObjCtx* obj_ptr);
VELMAR_API void get_next_block(uint64_t reqid, Dispatcher* disp_ptr, ObjCtx* obj_ptr);
VELMAR_API void get_next_component(uint64_t reqid, Dispatcher* disp_ptr, ObjCtx* obj_ptr);
VELMAR_API void get_next_component_block(uint64_t reqid, Dispatcher* disp_ptr,
                                         ComponentCtx* comp_ptr);
VELMAR_API void get_next_component_attr(uint64_t reqid, Dispatcher* disp_ptr,
                                        ComponentCtx* comp_ptr);
VELMAR_API void free_block_mem(uint64_t reqid, Dispatcher* disp_ptr, Buffer buf, uint64_t len,
                               uint64_t offset, const char* block_type, ObjCtx* obj_ptr);
VELMAR_API void free_component_block_mem(uint64_t reqid, Dispatcher* disp_ptr, Buffer buf,
                                         uint64_t len, uint64_t offset, const char* block_type,
                                         ComponentCtx* comp_ptr);
VELMAR_API void checkpoint_block(uint64_t reqid, Dispatcher* disp_ptr, BlockInfo* binfo_ptr,
                                 ObjCtx* obj_ptr, bool write_error);
VELMAR_API void checkpoint_component_block(uint64_t reqid, Dispatcher* disp_ptr,
                                           BlockInfo* binfo_ptr, ComponentCtx* comp_ptr,
                                           bool write_error);
VELMAR_API void done_object(uint64_t reqid, Dispatcher* disp_ptr, ObjCtx* obj_ptr,
                            ObjectInfo* oinfo_ptr, bool write_error);
VELMAR_API void folder_init_done(uint64_t reqid, Dispatcher* disp_ptr, ObjCtx* obj_ptr);
VELMAR_API void get_restore_checkpoint_file_name(uint64_t reqid, Dispatcher* disp_ptr,
                                                 Restore* rst_ptr);
VELMAR_API void cleanup_checkpoint(uint64_t reqid, Dispatcher* disp_ptr, Restore* rst_ptr);
VELMAR_API void close_restore(uint64_t reqid, Dispatcher* disp_ptr, Restore* rst_ptr);
VELMAR_API void abort_restore(Restore* ptr);
VELMAR_API void done_attribute(AttributesInfo* attr_info);
VELMAR_API void free_component_info(ComponentInfo* cinfo_ptr);
/* Releases the caller's share of a restore component; NULL is ignored. */
VELMAR_API void free_component_handle(ComponentCtx* comp_ptr);
VELMAR_API void free_rst_est_stat_obj(EstimateStatsObj est);

/* ===========================================================================
 * Cached read
 * ======================================================================== */
VELMAR_API CacheParams* new_cache_params(uint64_t meta_ahead_count, uint64_t cache_entries,
                                         uint64_t read_ahead_count);
VELMAR_API void init_cache(uint64_t reqid, Dispatcher* disp_ptr, Read* rd_ptr,
                           CacheParams* params_ptr);
VELMAR_API void read_file(uint64_t reqid, Dispatcher* disp_ptr, CachedRead* cr_ptr,
                          const char* path, uint64_t offset, uint64_t size, uint8_t* buf);
VELMAR_API void multi_snapshots_read_file(uint64_t reqid, Dispatcher* disp_ptr,
                                          CachedRead* cr_ptr, const char* snap_id,
                                          const char* path, uint64_t offset, uint64_t size,
                                          uint8_t* buf);
VELMAR_API void cached_lookup(uint64_t reqid, Dispatcher* disp_ptr, CachedRead* cr_ptr,
                              const char* path);
VELMAR_API void cached_multi_snapshots_lookup(uint64_t reqid, Dispatcher* disp_ptr,
                                              CachedRead* cr_ptr, const char* path,
                                              const char* snap_id);
VELMAR_API void get_cached_read_stats(uint64_t reqid, Dispatcher* disp_ptr, CachedRead* cr_ptr);
VELMAR_API void close_cached_read(uint64_t reqid, Dispatcher* disp_ptr, CachedRead* cr_ptr);
VELMAR_API void free_cached_read_stats(CachedReadStats* stats_ptr);

/* ===========================================================================
 * Expunge
 * ======================================================================== */
VELMAR_API ExpungeParams* new_expunge_params(const char* quennar_url, uint32_t storage_id,
                                             uint32_t cset_id, const char* snapshot_id,
                                             Session* session_ptr, const char* tenant_id,
                                             uint64_t job_id, const char* workload_type);
VELMAR_API void set_expunge_io_threads(ExpungeParams* ptr, uint32_t io_threads);
VELMAR_API void set_expunge_cpu_threads(ExpungeParams* ptr, uint32_t cpu_threads);
VELMAR_API void set_expunge_blocking_threads(ExpungeParams* ptr, uint32_t blocking_threads);
VELMAR_API void set_expunge_ssl_insecure(ExpungeParams* ptr, bool ssl_insecure);
VELMAR_API void set_expunge_kwssl_insecure(ExpungeParams* ptr, bool kw_ssl_insecure);
VELMAR_API void set_expunge_bw_limit(ExpungeParams* ptr, uint64_t bwlimit);
VELMAR_API void set_expunge_mem_limit(ExpungeParams* ptr, uint64_t mem_limit);
VELMAR_API void set_expunge_network_timeouts(ExpungeParams* ptr, uint64_t connect_timeout,
                                             uint64_t meta_timeout, uint64_t data_timeout);
VELMAR_API void set_expunge_meta_retry_info(ExpungeParams* ptr, uint32_t init_interval,
                                            uint32_t max_interval, float exponent,
                                            uint32_t duration, uint32_t jitter);
VELMAR_API void set_expunge_data_retry_info(ExpungeParams* ptr, uint32_t init_interval,
                                            uint32_t max_interval, float exponent,
                                            uint32_t duration, uint32_t jitter);
VELMAR_API void add_expunge_proxy(ExpungeParams* ptr, const char* proxy_type, const char* addr,
                                  const char* user_name, const char* pwd, bool is_auth);
VELMAR_API void set_allow_without_proxy_exp(ExpungeParams* ptr);
VELMAR_API ProxyAuthHandler* set_token_auth_supported_exp(ExpungeParams* ptr);
VELMAR_API int64_t new_expunge(uint64_t reqid, Dispatcher* disp_ptr, ExpungeParams* params_ptr,
                               HCacheType* hc_ptr);
VELMAR_API void expunge(uint64_t reqid, Dispatcher* disp_ptr, Expunge* e_ptr,
                        const char* snapshot_id_str, const char* path_ptr);
VELMAR_API void end_expunge_session(uint64_t reqid, Dispatcher* disp_ptr, Expunge* e_ptr,
                                    uint32_t state);
VELMAR_API void close_expunge(Expunge* e_ptr);
/* Wipes the record's secrets and releases it; NULL is ignored. */
VELMAR_API void free_expunge_params(ExpungeParams* ptr);

/* ===========================================================================
 * Network check
 * ======================================================================== */
VELMAR_API NetworkCheckParams* new_network_check_params(const char* quennar_url, uint64_t job_id);
VELMAR_API void network_check_set_ssl_insecure(NetworkCheckParams* ptr, bool ssl_insecure,
                                               bool kw_ssl_insecure);
VELMAR_API void network_check_set_network_timeouts(NetworkCheckParams* ptr,
                                                   uint64_t connect_timeout,
                                                   uint64_t meta_timeout, uint64_t data_timeout);
VELMAR_API void network_check_set_retry_info(NetworkCheckParams* ptr, uint32_t init_interval,
                                             uint32_t max_interval, float exponent,
                                             uint32_t duration, uint32_t jitter);
VELMAR_API void network_check_add_proxy(NetworkCheckParams* ptr, const char* proxy_type,
                                        const char* addr, const char* user_name, const char* pwd,
                                        bool is_auth);
VELMAR_API void network_check_set_allow_without_proxy(NetworkCheckParams* ptr);
VELMAR_API ProxyAuthHandler* network_check_set_token_auth_supported(NetworkCheckParams* ptr);
VELMAR_API void network_check_set_nwfilter_params(NetworkCheckParams* ptr,
                                                  Vec_String* nwblacklist_ptr,
                                                  Vec_String* nwwhitelist_ptr,
                                                  bool unlisted_is_whitelist,
                                                  uint32_t ssid_detection_timeout);
VELMAR_API void network_check_add_target_store_url(NetworkCheckParams* ptr, const char* url,
                                                   const char* store_type);
VELMAR_API int64_t new_network_check(uint64_t reqid, Dispatcher* disp_ptr,
                                     NetworkCheckParams* params_ptr);
VELMAR_API void network_check_meta(uint64_t reqid, Dispatcher* disp_ptr, NetworkCheck* util_ptr);
VELMAR_API void network_check_data(uint64_t reqid, Dispatcher* disp_ptr, NetworkCheck* util_ptr);
VELMAR_API void free_connectivity_info(ConnectivityInfo* ptr);
VELMAR_API void free_target_store_results(TargetStoreConnectivityInfoVec results);
VELMAR_API void close_network_check(NetworkCheck* util_ptr);
/* Wipes the record's secrets and releases it; NULL is ignored. */
VELMAR_API void free_network_check_params(NetworkCheckParams* ptr);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---------------------------------------------------------------------------
 * Layout checks: both sides compile these, so a drift breaks the build.
 * ------------------------------------------------------------------------- */
#ifdef __cplusplus
#define VELMAR_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VELMAR_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
#define VELMAR_CHECK_SIZE(T, n) VELMAR_STATIC_ASSERT(sizeof(T) == (n), "size of " #T)
#define VELMAR_CHECK_OFFSET(T, f, n) \
  VELMAR_STATIC_ASSERT(offsetof(T, f) == (n), "offset of " #T "." #f)

VELMAR_CHECK_SIZE(Buffer, 32);
VELMAR_CHECK_OFFSET(Buffer, alignment, 24);
VELMAR_CHECK_SIZE(ObjVec_QnObj, 24);
VELMAR_CHECK_SIZE(ErrInfo, 48);
VELMAR_CHECK_OFFSET(ErrInfo, msg, 8);
VELMAR_CHECK_OFFSET(ErrInfo, abort_hint, 40);
VELMAR_CHECK_SIZE(ErrObj, 64);
VELMAR_CHECK_SIZE(QnObjStat, 88);
VELMAR_CHECK_OFFSET(QnObjStat, stat_attr, 56);
VELMAR_CHECK_SIZE(FileStatInput, 80);
VELMAR_CHECK_OFFSET(FileStatInput, prev_mtime, 72);
VELMAR_CHECK_SIZE(ChunkObj, 184);
VELMAR_CHECK_OFFSET(ChunkObj, success, 176);
VELMAR_CHECK_SIZE(FetchComponentInfo, 240);
VELMAR_CHECK_OFFSET(FetchComponentInfo, err_obj, 176);
VELMAR_CHECK_SIZE(QnObj, 328);
VELMAR_CHECK_OFFSET(QnObj, done, 208);
VELMAR_CHECK_OFFSET(QnObj, ckpt_info_ptr, 216);
VELMAR_CHECK_OFFSET(QnObj, large_attrs_exist, 224);
VELMAR_CHECK_OFFSET(QnObj, blob_checksum, 232);
VELMAR_CHECK_OFFSET(QnObj, success, 296);
VELMAR_CHECK_OFFSET(QnObj, components, 304);
VELMAR_CHECK_SIZE(QnObjVec, 56);
VELMAR_CHECK_SIZE(ComponentInfo, 120);
VELMAR_CHECK_SIZE(AttrObj, 240);
VELMAR_CHECK_SIZE(FetchObj, 248);
VELMAR_CHECK_OFFSET(FetchObj, stat, 88);
VELMAR_CHECK_SIZE(VersionsObj, 240);
VELMAR_CHECK_SIZE(PathsObj, 72);
VELMAR_CHECK_SIZE(DownloadInfoObj, 120);
VELMAR_CHECK_SIZE(DownloadInfoMapObj, 152);
VELMAR_CHECK_SIZE(BlockInfoObj, 144);
VELMAR_CHECK_SIZE(BlockInfoMapObj, 176);
VELMAR_CHECK_SIZE(QnObjBlock, 208);
VELMAR_CHECK_SIZE(QnObjChunk, 224);
VELMAR_CHECK_SIZE(QnObjComponent, 128);
VELMAR_CHECK_SIZE(QnObjBMap, 184);
VELMAR_CHECK_OFFSET(QnObjBMap, components, 160);
VELMAR_CHECK_SIZE(EstimateStatsObj, 48);
VELMAR_CHECK_SIZE(StartSnapInfo, 136);
VELMAR_CHECK_SIZE(CommitSnapInfo, 64);
VELMAR_CHECK_SIZE(ObjectInfo, 200);
VELMAR_CHECK_OFFSET(ObjectInfo, qn_obj_stat, 40);
VELMAR_CHECK_OFFSET(ObjectInfo, err_obj, 136);
VELMAR_CHECK_SIZE(BlockInfo, 112);
VELMAR_CHECK_SIZE(AttributesInfo, 96);
VELMAR_CHECK_SIZE(TargetStoreConnectivityInfo, 72);
VELMAR_CHECK_SIZE(CachedReadStats, 48);
VELMAR_CHECK_SIZE(CProxyAuthToken, 136);
VELMAR_CHECK_SIZE(BackupStats, 280);
VELMAR_CHECK_OFFSET(BackupStats, num_s3api_nw_retry, 16);
VELMAR_CHECK_OFFSET(BackupStats, checkpoint_disk_write_elapsed, 272);
VELMAR_CHECK_SIZE(ReadStats, 120);
VELMAR_CHECK_SIZE(BackupState, 2);
VELMAR_CHECK_SIZE(CacheStatus, 24);
VELMAR_CHECK_OFFSET(CacheStatus, kw_fall_back_enabled, 16);
VELMAR_CHECK_SIZE(NWInterfaceInfo, 168);
VELMAR_CHECK_SIZE(CProbeDedupedSyncMethodEntry, 40);

VELMAR_CHECK_OFFSET(Value, buf, 8);
VELMAR_CHECK_OFFSET(Value, backup_ptr, 40);
VELMAR_CHECK_OFFSET(Value, cached_read_ptr, 88);
VELMAR_CHECK_OFFSET(Value, est_ptr, 96);
VELMAR_CHECK_OFFSET(Value, obj_ptr, 144);
VELMAR_CHECK_OFFSET(Value, err_ptr, 184);
VELMAR_CHECK_OFFSET(Value, commit_snap_ptr, 200);
VELMAR_CHECK_OFFSET(Value, qn_obj_vec_ptr, 208);
VELMAR_CHECK_OFFSET(Value, qn_obj_fetch_chunks_ptr, 264);
VELMAR_CHECK_OFFSET(Value, qn_obj_ptr, 320);
VELMAR_CHECK_OFFSET(Value, paginated_attr_vec, 648);
VELMAR_CHECK_OFFSET(Value, attrinfo_ptr, 704);
VELMAR_CHECK_OFFSET(Value, multi_snap_fetch_ptr, 712);
VELMAR_CHECK_OFFSET(Value, block_type_info_vec_ptr, 768);
VELMAR_CHECK_OFFSET(Value, object_receiver_ptr, 792);
VELMAR_CHECK_OFFSET(Value, updated_cksumbuf_len, 800);
VELMAR_CHECK_OFFSET(Value, drop_map, 808);
VELMAR_CHECK_OFFSET(Value, fetch_rsp, 816);
VELMAR_CHECK_OFFSET(Value, fetch_download_info_rsp, 872);
VELMAR_CHECK_OFFSET(Value, proxy_auth_token, 920);
VELMAR_CHECK_OFFSET(Value, dispatcher_shutdown, 928);
VELMAR_CHECK_OFFSET(Value, cached_read_stats_ptr, 936);
VELMAR_CHECK_OFFSET(Value, connectivity_ptr, 952);
VELMAR_CHECK_OFFSET(Value, target_store_results, 960);
VELMAR_CHECK_SIZE(Value, 984);

#endif /* VELMAR_H */
