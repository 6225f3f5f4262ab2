#pragma once
// Engine objects that commands carry across the dispatcher, as seen from the
// C interface. They are defined by the components that own them; here they are
// only named, shared by reference, and asked for what the dispatcher needs:
// their debug form in a command's text form and the error report of a failed
// command.

#include <cstdint>
#include <memory>
#include <string>

#include <velmar.h>

namespace syncer::error {
class Error;
}

namespace syncer::bkp {
class FileArgs;
}
namespace syncer::bkp::backup {
class Backup;
}
namespace syncer::bkp::file {
class BackupFile;
}
namespace syncer::bkp::container {
class BackupContainer;
}
namespace syncer::rd::read {
class Read;
}
namespace syncer::rd {
class MSFetchParams;
}
namespace syncer::rst::restore {
class Restore;
}
namespace syncer::rst::restore_object {
class ObjCtx;
class ComponentCtx;
}  // namespace syncer::rst::restore_object
namespace syncer::chdrd {
class CachedRead;
}
namespace syncer::expunge::expunge {
class Expunge;
}
namespace syncer::network_check {
class NetworkCheck;
}
namespace syncer::checksum {
class ChecksumObj;
}
namespace qnproxy {
class ProxyAuthToken;
}
namespace syncer_ipc::backup {
class ObjectReceiver;
}
namespace syncer_ipc::types {
class ProxyAuthHandler;
}

namespace syncer_ipc {

using BackupRef = std::shared_ptr<syncer::bkp::backup::Backup>;
using FileRef = std::shared_ptr<syncer::bkp::file::BackupFile>;
using ContainerRef = std::shared_ptr<syncer::bkp::container::BackupContainer>;
using ReadRef = std::shared_ptr<syncer::rd::read::Read>;
using RestoreRef = std::shared_ptr<syncer::rst::restore::Restore>;
using ObjCtxRef = std::shared_ptr<syncer::rst::restore_object::ObjCtx>;
using ComponentCtxRef = std::shared_ptr<syncer::rst::restore_object::ComponentCtx>;
using CachedReadRef = std::shared_ptr<syncer::chdrd::CachedRead>;
using ExpungeRef = std::shared_ptr<syncer::expunge::expunge::Expunge>;
using NetworkCheckRef = std::shared_ptr<syncer::network_check::NetworkCheck>;
using ChecksumRef = std::shared_ptr<syncer::checksum::ChecksumObj>;
using ObjectReceiverRef = std::shared_ptr<syncer_ipc::backup::ObjectReceiver>;
using ProxyAuthHandlerRef = std::shared_ptr<syncer_ipc::types::ProxyAuthHandler>;
using ProxyAuthTokenRef = std::shared_ptr<qnproxy::ProxyAuthToken>;

// Records built by the argument builders and carried by commands.
using FileArgsRef = std::shared_ptr<const syncer::bkp::FileArgs>;
using BackupParamsRef = std::shared_ptr<const BackupParams>;
using ReadParamsRef = std::shared_ptr<const ReadParams>;
using RestoreParamsRef = std::shared_ptr<RestoreParams>;
using CacheParamsRef = std::shared_ptr<const CacheParams>;
using ExpungeParamsRef = std::shared_ptr<const ExpungeParams>;
using NetworkCheckParamsRef = std::shared_ptr<const NetworkCheckParams>;
using HCacheTypeRef = std::shared_ptr<const HCacheType>;
using MSFetchParamsRef = std::shared_ptr<const syncer::rd::MSFetchParams>;
using AttrMapRef = std::shared_ptr<HashMap_String__AttrValue>;
using StringVecMapRef = std::shared_ptr<HashMap_String__Vec_u8>;
using FetchChunksReqRef = std::shared_ptr<Vec_FetchChunksReq>;
using ReadBlocksReqRef = std::shared_ptr<HashMap_String__CallerBuffer>;
using SpecialChunkRef = std::shared_ptr<SpecialChunk>;
using ContainerStatRef = std::shared_ptr<ContainerStat>;
using FileStatRef = std::shared_ptr<FileStatInput>;

// Debug forms used in a command's text form. Secrets never appear in them.
std::string debug_form(const syncer::bkp::FileArgs& v);
std::string debug_form(const BackupParams& v);
std::string debug_form(const CacheParams& v);
std::string debug_form(const ExpungeParams& v);
std::string debug_form(const NetworkCheckParams& v);
std::string debug_form(const HCacheType& v);
std::string debug_form(const syncer::rd::MSFetchParams& v);
std::string debug_form(const HashMap_String__Vec_u8& v);  // keys only; values never
std::string debug_form(const Vec_FetchChunksReq& v);

// Fields of a backup file that the text forms of CommitFile and CloseFile show.
struct FileDebugFields {
  uint64_t file_id = 0;
  std::string comp_algo;
  int64_t comp_level = 0;
  std::string sync_method;
  std::string path;
};
FileDebugFields file_debug_fields(const syncer::bkp::file::BackupFile& f);

// Error reports of failed commands (what the owner of the failed work records).
syncer::error::Error report_to_session(const BackupRef& bkp, syncer::error::Error e);
syncer::error::Error report_to_container(const ContainerRef& c, syncer::error::Error e);
syncer::error::Error report_to_restore(const RestoreRef& r, syncer::error::Error e);
syncer::error::Error report_to_object(const ObjCtxRef& o, syncer::error::Error e);
syncer::error::Error report_to_component(const ComponentCtxRef& c, syncer::error::Error e);
syncer::error::Error report_to_read(const ReadRef& r, syncer::error::Error e);
syncer::error::Error report_to_expunge(const ExpungeRef& x, syncer::error::Error e);

}  // namespace syncer_ipc
