#pragma once
// The C records that results become, and the storage behind the C handles.

#include <optional>
#include <string>
#include <string_view>

#include "engine_objects.h"
#include "infra/mem.h"
#include "ipc_cmd_rsp.h"

// Storage of its own behind each opaque C handle: one share of the engine object.
struct Backup { syncer_ipc::BackupRef ref; };
struct BackupFile { syncer_ipc::FileRef ref; };
struct BackupContainer { syncer_ipc::ContainerRef ref; };
struct Read { syncer_ipc::ReadRef ref; };
struct Restore { syncer_ipc::RestoreRef ref; };
struct CachedRead { syncer_ipc::CachedReadRef ref; };
struct Expunge { syncer_ipc::ExpungeRef ref; };
struct NetworkCheck { syncer_ipc::NetworkCheckRef ref; };
struct ObjCtx { syncer_ipc::ObjCtxRef ref; };
struct ComponentCtx { syncer_ipc::ComponentCtxRef ref; };
struct ObjectReceiver { syncer_ipc::ObjectReceiverRef ref; };
struct ProxyAuthToken { syncer_ipc::ProxyAuthTokenRef ref; };
struct ChecksumObj { syncer_ipc::ChecksumRef ref; };

namespace csyncer {

// A Buffer that takes a copy of the bytes; empty gives {NULL, 0, 0, 1}.
Buffer buffer_from_bytes(std::string_view bytes);
// The same record as the engine's infra::mem::Buffer.
Buffer to_c(infra::mem::Buffer b);
infra::mem::Buffer from_c(Buffer b);
// Frees a Buffer's storage when it owns any (cap != 0).
void buffer_free(Buffer b);

// ErrObj of an optional engine error: its printed text twice, or two empty Buffers.
ErrObj err_obj_from_error(const std::optional<syncer::error::Error>& e);
void err_obj_free(ErrObj o);
void qn_obj_stat_free(QnObjStat s);

namespace types {
// "Error { kind: <text>, abort_hint: true|false }" with the code and the hint.
ErrInfo err_info_from(const syncer::error::Error& e);
// The same in storage of its own, as the pointer fields and returns carry it.
ErrInfo* new_err_info(const syncer::error::Error& e);
// Releases msg and the storage; NULL is ignored.
void free_err_info(ErrInfo* e);
}  // namespace types

// Fills the caller's record from one response: reqid and the fields of its
// result; other fields keep what the caller put there.
void map_value(syncer_ipc::IpcResponse rsp, Value& value);

}  // namespace csyncer
